// Fuzz target: the console's HTTP frame over bytes a client sends on one connection: the head
// check, the library's request parsing with the listener's header renaming, bodies (lengths,
// chunks, forms, multipart uploads) and their limits, then the request mapper with a router that
// has one echo route, the static files of a temporary folder (traversal, byte ranges, symbolic
// links out of it) and the single-page-app fallback. Served in memory, without a socket.
#include "console/httpsvr/http_listener.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/request_mapper.h"
#include "console/httpsvr/router.h"
#include "console/httpsvr/spa_fallback.h"
#include "console/httpsvr/static_file_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// The content of a file beside the static folder; no reply may carry it.
const char kSecret[] = "outside-0c5e91d7a2b44f08-not-served";

class EchoApi : public QObject {
    Q_OBJECT
public slots:
    void handleEcho(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        QJsonObject params;
        for (auto it = request->params.constBegin(); it != request->params.constEnd(); ++it)
            params.insert(it.key(), it.value());
        const cv_httpsvr::UploadedFile file = request->uploadedFile("file");
        response->success(QJsonObject{{"method", request->method},
                                      {"path", request->path},
                                      {"params", params},
                                      {"body", QString::fromUtf8(request->body)},
                                      {"range", request->header("Range")},
                                      {"file", file.fileName},
                                      {"fileSize", file.length()}});
    }
};

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

struct Frame {
    QString root;
    EchoApi api;
    cv_httpsvr::Router rootRouter;
    cv_httpsvr::Router apiRouter;
    QList<cv_httpsvr::ServerFilter> filters;
    std::unique_ptr<cv_httpsvr::StaticFileController> statics;
    std::unique_ptr<cv_httpsvr::RequestMapper> mapper;
    std::unique_ptr<cv_httpsvr::HttpListener> listener;

    Frame() {
        char tmpl[] = "/tmp/cv_fuzz_http_XXXXXX";
        const char* base = ::mkdtemp(tmpl);
        if (!base) std::abort();
        root = QString::fromLocal8Bit(base);
        const QString web = root + "/static";
        for (const char* sub : {"/static/web_student/assets", "/static/urlfile", "/static/update", "/outside"})
            QDir().mkpath(root + sub);
        writeFile(web + "/web_student/index.html", "<html>student</html>");
        writeFile(web + "/web_student/assets/app.js", "run();");
        writeFile(web + "/urlfile/a b.txt", "material");
        writeFile(web + "/update/release.bin", QByteArray(4096, 'r'));
        writeFile(root + "/outside/secret.txt", kSecret);
        QFile::link(root + "/outside", web + "/urlfile/out");

        const char* sig = "handleEcho(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
        for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
            apiRouter.addRoute(method, "/echo", &api, sig);
        rootRouter.mount("/api/test", &apiRouter);

        statics = std::make_unique<cv_httpsvr::StaticFileController>(web);
        mapper = std::make_unique<cv_httpsvr::RequestMapper>(
            &rootRouter, &filters, QStringList{"/web_student", "/urlfile", "/update"}, true);
        mapper->setStaticController(statics.get());
        cv_httpsvr::SpaSettings spa;
        spa.root = QDir(web).canonicalPath();
        spa.prefixes = QStringList{"/web_student"};
        mapper->setSpaSettings(spa);

        cv_httpsvr::HttpListenerConfig cfg;   // port 0: serves only in memory
        cfg.maxRequestSize = 16000;
        cfg.maxMultipartSize = 100000;
        cfg.maxThreads = 1;
        listener = std::make_unique<cv_httpsvr::HttpListener>(cfg, mapper.get());
    }
};

Frame* gFrame = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    gFrame = new Frame;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply = gFrame->listener->serveBytes(std::string(reinterpret_cast<const char*>(data), size));
    // Whatever is written back starts as an HTTP reply, and never carries the file outside.
    if (!reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
    if (reply.find(kSecret) != std::string::npos) std::abort();
    return 0;
}

#include "http_frame.moc"
