// Throughput and latency of the console's HTTP frame next to a bare cpp-httplib server.
//
// Both servers run in this process on loopback ports and answer the same bytes: a routed JSON
// reply (request mapper, router, handler slot, JSON body) and a static file. A load generator
// keeps many keep-alive connections busy, one request in flight on each, and reports requests per
// second, latency percentiles and errors (a connection refused, closed, never answered within
// 5 s, or a reply other than 200). The bare server carries the tuning the frame applies (pool of
// 100 workers, TCP_NODELAY, long keep-alive, SO_REUSEADDR only); its connections each hold a
// worker while open, the frame's only while a request is served.
//
// Runs: 100, 300 and 1000 keep-alive connections; a slow-client run, 50 connections from one
// peer (127.0.0.2) dribbling request heads while 300 normal clients run; the static file at 100.
// Each run prints "ok" with 0 errors, else "FAILED" (the bare server is expected to fail the
// larger runs). Verdicts: no run of the frame failed; routed JSON and the static file at 100
// connections each at least 0.8 of the bare server's requests per second (the median ratio of
// three pairs); the exit code is 1 when one missed.
//
//   bench_httpsvr [seconds=3]
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <httplib.h>

#include "bench/load_generator.h"
#include "bench/verdict.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace cv_bench;

const QJsonObject kPayload{{"service", "exam-2026-12"}, {"remainingSeconds", 2700},
                           {"commands", QJsonObject()}, {"state", "running"}};

class BenchApi : public QObject {
    Q_OBJECT
public slots:
    void handleStatus(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse* response) {
        response->success(kPayload);
    }
};

// Connections from one peer that send their request heads a byte every 100 ms, over and over,
// and drop whatever comes back. They are load, not measured.
class Dribblers {
public:
    Dribblers(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom("127.0.0.2", port);
            if (fd >= 0) fds_.push_back(fd);
        }
        if (!fds_.empty()) thread_ = std::thread([this] { run(); });
    }
    ~Dribblers() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
    }

private:
    void run() {
        const std::string head = "GET /api/bench/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: dribbling\r\n\r\n";
        char sink[4096];
        for (size_t at = 0; !done_; at = (at + 1) % head.size()) {
            for (int fd : fds_) {
                (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> done_ {false};
};

// A bare cpp-httplib server with the frame's tuning (the listen backlog too: the library's 5
// drops connections of a lab connecting at once), answering fixed bytes.
class BareServer {
public:
    BareServer(int port, const std::string& json, const std::string& file) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(100); };
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(100000);
        server_.set_keep_alive_timeout(10);
        server_.set_read_timeout(10, 0);
        server_.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        server_.Get("/api/bench/status", [json](const httplib::Request&, httplib::Response& res) {
            res.set_content(json, "application/json; charset=utf-8");
        });
        server_.Get("/web_student/index.html", [file](const httplib::Request&, httplib::Response& res) {
            res.set_content(file, "text/html; charset=utf-8");
        });
        ok_ = server_.bind_to_port("127.0.0.1", port);
        if (ok_) server_.widenBacklog();
        if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (ok_ && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BareServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }

private:
    struct Server : httplib::Server {
        void widenBacklog() { ::listen(svr_sock_, 1024); }
    };
    Server server_;
    std::thread thread_;
    bool ok_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("cv_mivo");
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    const int threads = static_cast<int>(std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2)));

    // Two ends of up to 1350 connections live in this process.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/static/web_student");
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>exam</title></head><body>";
    while (page.size() < 2048) page += "<p>student exam page</p>";
    page += "</body></html>";
    {
        FILE* f = std::fopen((dir.path() + "/static/web_student/index.html").toLocal8Bit().constData(), "wb");
        std::fwrite(page.data(), 1, page.size(), f);
        std::fclose(f);
    }

    BenchApi api;
    cv_httpsvr::Router router;
    router.addRoute("GET", "/status", &api,
                    "handleStatus(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)");
    cv_httpsvr::HttpServer frame;
    const int framePort = freePort();
    frame.config().port = framePort;
    frame.config().bindAddress = "127.0.0.1";
    frame.config().staticDir = dir.path() + "/static";
    frame.config().maxConnectionsPerPeer = 0;   // every client of the benchmark is one address
    frame.mount("/api/bench", &router);
    if (!frame.start()) {
        std::fprintf(stderr, "frame server did not start\n");
        return 1;
    }

    // The bare server answers exactly the bytes of the frame's bodies.
    cv_httpsvr::HttpResponse sample;
    sample.success(kPayload);
    const std::string json = sample.body.toStdString();
    const int barePort = freePort();

    const std::string jsonRequest = "GET /api/bench/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string fileRequest = "GET /web_student/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::printf("%d client threads, %.1f s per run, JSON body %zu bytes, file %zu bytes; "
                "errors: refused, closed, non-200 or unanswered within %d ms\n",
                threads, seconds, json.size(), page.size(), kAnswerWithinMs);
    bool frameOk = true;
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    auto pair = [&](const std::string& what, const std::string& request, int connections, int dribblers) {
        Result framed;
        {
            Dribblers slow(framePort, dribblers);
            framed = load(framePort, request, connections, seconds, threads);
        }
        settle();
        Result plain;
        {
            // Started for its own runs only: its accept loop polls without pause.
            BareServer bare(barePort, json, page);
            if (bare.ok()) {
                Dribblers slow(barePort, dribblers);
                plain = load(barePort, request, connections, seconds, threads);
            } else {
                plain.errors = connections;
            }
        }
        settle();
        frameOk = print("frame " + what, connections, framed) && frameOk;
        print("bare  " + what, connections, plain);
        return std::make_pair(framed, plain);
    };

    // The ratios of the verdicts: the median of three pairs run one after another, so that a
    // change of the machine's load during one run does not decide alone.
    const auto medianRatio = [&](const std::string& what, const std::string& request) {
        std::vector<double> ratios;
        for (int round = 0; round < 3; ++round) {
            const auto p = pair(what, request, 100, 0);
            ratios.push_back(p.second.rps > 0 ? p.first.rps / p.second.rps : 0);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%s at 100, frame/bare per pair: %.2f %.2f %.2f (median %.2f)\n", what.c_str(), ratios[0],
                    ratios[1], ratios[2], ratios[1]);
        return ratios[1];
    };
    const double jsonRatio = medianRatio("routed JSON", jsonRequest);
    pair("routed JSON", jsonRequest, 300, 0);
    pair("routed JSON", jsonRequest, 1000, 0);
    pair("JSON + 50 slow heads", jsonRequest, 300, 50);
    const double fileRatio = medianRatio("static file", fileRequest);
    Verdicts verdicts;
    verdicts.holds("frame runs without errors", frameOk);
    verdicts.atLeast("routed JSON at 100, frame/bare req/s", jsonRatio, 0.8);
    verdicts.atLeast("static 2 KB file at 100, frame/bare req/s", fileRatio, 0.8);
    return verdicts.exitCode();
}

#include "bench_httpsvr.moc"
