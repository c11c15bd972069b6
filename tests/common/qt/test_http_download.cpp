// Downloads of the Qt backend into files: file-name checks, the size cap, resumption from the
// ".meta" sidecar (206, 200, 412, a misplaced range, 416), time-outs with partial data, redirects.
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <string>
#include <vector>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::q;

namespace {

std::string makeBody(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

const std::string kBody = makeBody(1500);
const char* const kEtag = "\"v1\"";
const char* const kLastModified = "Tue, 01 Dec 2026 08:00:00 GMT";

// How /file answers a ranged request.
enum class RangeMode { Partial, Full, WrongRange, Precondition, Unsatisfiable };

class HttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::ensureApp();
        server.server().Get(R"(/file/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
            server.hit();
            const long long start = http_test::takeRangeStart(req);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ranges.push_back(req.get_header_value("Range"));
                ifRange = req.get_header_value("If-Range");
                ifUnmodifiedSince = req.get_header_value("If-Unmodified-Since");
            }
            res.set_header("ETag", kEtag);
            res.set_header("Last-Modified", kLastModified);
            if (start >= 0) {
                switch (mode) {
                case RangeMode::Partial:
                    res.status = 206;
                    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                        std::to_string(kBody.size() - 1) + "/" + std::to_string(kBody.size()));
                    res.set_content(kBody.substr(static_cast<size_t>(start)), "application/octet-stream");
                    return;
                case RangeMode::WrongRange:
                    res.status = 206;
                    res.set_header("Content-Range", "bytes 0-" + std::to_string(kBody.size() - 1) + "/" +
                                                        std::to_string(kBody.size()));
                    res.set_content(kBody, "application/octet-stream");
                    return;
                case RangeMode::Precondition:
                    res.status = 412;
                    return;
                case RangeMode::Unsatisfiable:
                    res.status = 416;
                    return;
                case RangeMode::Full:
                    break;
                }
            }
            res.status = 200;
            res.set_content(kBody, "application/octet-stream");
        });
        // 100 bytes, then nothing until the server is released; with a Range, as a matching 206.
        server.server().Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
            const long long start = http_test::takeRangeStart(req);
            if (start >= 0) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-9999/10000");
            }
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                sink.write(kBody.data(), 100);
                server.holdUntilReleased();
                sink.done();
                return true;
            });
        });
        server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("error page", "text/html");
        });
        server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file/final.bin"); });
        server.server().Get("/stuck", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_content("redirect page", "text/html");
        });
    }

    Http::Request fileRequest(const std::string& path, const std::string& savePath, int timeoutMs = cv_test::kHangGuardMs) {
        Http::Request r;
        r.url = server.qurl(path);
        r.savePath = q(savePath);
        r.timeoutMs = timeoutMs;
        return r;
    }

    // A finished resumable download of /file, cut back to its first `keep` bytes.
    std::string interruptedDownload(size_t keep) {
        const std::string target = dir.file("data.bin");
        QFile::remove(q(target));
        QFile::remove(q(target + ".meta"));
        Http::Request r = fileRequest("/file/data.bin", target);
        r.resume = true;
        const Http::Response first = client.download(r);
        EXPECT_EQ(first.errorType, Http::NoError) << first.message.toStdString();
        EXPECT_TRUE(cv_test::fileExists(target + ".meta"));
        EXPECT_TRUE(QFile::resize(q(target), static_cast<qint64>(keep)));
        return target;
    }

    LocalServer server;
    QtHttpClient client;
    cv_test::TempDir dir{"cv_http_dl"};
    std::atomic<RangeMode> mode{RangeMode::Partial};
    std::mutex mutex;
    std::vector<std::string> ranges;
    std::string ifRange;
    std::string ifUnmodifiedSince;
};

TEST(HttpDownloadFileName, ChecksInOrder) {
    const std::string reserved = "Download filename is a Windows reserved name: ";
    const std::string dot = "Download filename starts or ends with a dot";
    const std::string illegal = "Download filename contains illegal characters";
    const struct {
        QString name;
        QString url;
        std::string accepted;   // empty: refused with `error`
        std::string error;
    } table[] = {
        {QStringLiteral("con.txt"), QString(), "", reserved + "con"},
        {QStringLiteral("LPT9"), QString(), "", reserved + "LPT9"},
        {QStringLiteral("CON.tar.gz"), QString(), "CON.tar.gz", ""},
        {QStringLiteral(".env"), QString(), "", dot},
        {QStringLiteral("report."), QString(), "", dot},
        {QStringLiteral("a?b"), QString(), "", illegal},
        {QStringLiteral("tab\there"), QString(), "", illegal},
        {QStringLiteral("a\\b"), QString(), "", illegal},
        {QString(256, QLatin1Char('x')), QString(), "", "Download filename exceeds 255 characters"},
        {QString(255, QLatin1Char('x')), QString(), std::string(255, 'x'), ""},
        {QStringLiteral("  paper.pdf "), QString(), "paper.pdf", ""},
        {QString(), QStringLiteral("http://h/dir/exam%20paper.zip?x=1"), "exam paper.zip", ""},
        {QString(), QStringLiteral("http://h/dir/"), "",
         "Cannot determine download filename: no name provided and URL has no filename"},
        // A name decoded from the URL cannot climb out of the folder.
        {QString(), QStringLiteral("http://h/a%2F..%2F..%2Fevil.sh"), "", illegal},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name.toStdString() + " " + row.url.toStdString());
        QString accepted, error;
        const bool ok = QtHttpClient::checkDownloadFileName(row.name, row.url, &accepted, &error);
        EXPECT_EQ(ok, !row.accepted.empty());
        EXPECT_EQ(accepted.toStdString(), row.accepted);
        EXPECT_EQ(error.toStdString(), row.error);
    }
}

TEST_F(HttpDownloadTest, TargetFolderAndName) {
    Http::Response r = client.download(fileRequest("/file/from-url.bin", dir.path() + "/"));
    ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.savedPath.toStdString(), dir.file("from-url.bin"));
    EXPECT_EQ(cv_test::readFile(dir.file("from-url.bin")), kBody);

    r = client.download(fileRequest("/file/", dir.path() + "/"));
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Cannot determine download filename: no name provided and URL has no filename");

    r = client.download(fileRequest("/file/x.bin", dir.path() + "/sub/../x.bin"));
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Unsafe download directory");
    EXPECT_EQ(server.hits(), 1);

    // Without a save path the body stays in memory; progress is reported.
    Http::Request mem = fileRequest("/file/m.bin", "");
    qint64 lastReceived = -1;
    mem.progress = [&](qint64 received, qint64) { lastReceived = received; };
    r = client.download(mem);
    EXPECT_EQ(r.errorType, Http::NoError);
    EXPECT_EQ(r.body.toStdString(), kBody);
    EXPECT_TRUE(r.savedPath.isEmpty());
    EXPECT_EQ(lastReceived, static_cast<qint64>(kBody.size()));
}

TEST_F(HttpDownloadTest, ErrorAnswersAndLeftRedirectsNeverWriteTheTarget) {
    const std::string target = dir.file("keep.bin");
    ASSERT_TRUE(cv_test::writeFile(target, "old content"));
    Http::Response r = client.download(fileRequest("/missing", target));
    EXPECT_EQ(r.errorType, Http::NotFound);
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_EQ(cv_test::readFile(target), "old content");

    r = client.download(fileRequest("/stuck", dir.file("stuck.bin")));
    EXPECT_NE(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 302);
    EXPECT_FALSE(cv_test::fileExists(dir.file("stuck.bin")));

    // A redirect that is followed saves the final answer.
    r = client.download(fileRequest("/moved", dir.file("moved.bin")));
    ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
    EXPECT_EQ(cv_test::readFile(dir.file("moved.bin")), kBody);
}

TEST_F(HttpDownloadTest, SizeCapRemovesTheTarget) {
    Http::Request r = fileRequest("/file/big.bin", dir.file("big.bin"));
    r.maxBytes = 1000;
    LogCapture cap;
    Http::Response res = client.download(r);
    EXPECT_EQ(res.errorType, Http::FileTooLarge);
    EXPECT_EQ(res.message.toStdString(), "Download exceeds limit of 1000 bytes");
    EXPECT_FALSE(cv_test::fileExists(dir.file("big.bin")));
    EXPECT_NE(cap.take().find("[ERROR] Download exceeds maxBytes:  " + dir.file("big.bin") + "  limit= 1000"),
              std::string::npos);

    r.maxBytes = 1500;
    EXPECT_EQ(client.download(r).errorType, Http::NoError);

    // A resumed file that would grow past the cap goes as well.
    const std::string target = interruptedDownload(600);
    Http::Request resumed = fileRequest("/file/data.bin", target);
    resumed.resume = true;
    resumed.maxBytes = 1000;
    EXPECT_EQ(client.download(resumed).errorType, Http::FileTooLarge);
    EXPECT_FALSE(cv_test::fileExists(target));
}

TEST_F(HttpDownloadTest, ResumeFromTheSidecar) {
    struct Case {
        const char* name;
        RangeMode mode;
        Http::ErrorType type;
        int requests;           // requests of the resumed call
        std::string content;    // of the target afterwards
    };
    const Case cases[] = {
        {"partialAppends", RangeMode::Partial, Http::NoError, 1, kBody},
        {"fullRewrites", RangeMode::Full, Http::NoError, 1, kBody},
        {"preconditionRestarts", RangeMode::Precondition, Http::NoError, 2, kBody},
        {"misplacedRangeRestarts", RangeMode::WrongRange, Http::NoError, 2, kBody},
        {"unsatisfiableLeavesTheFile", RangeMode::Unsatisfiable, Http::ClientError, 1, kBody.substr(0, 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode = RangeMode::Partial;
        const std::string target = interruptedDownload(500);
        const int before = server.hits();
        mode = c.mode;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.clear();
        }

        Http::Request r = fileRequest("/file/data.bin", target);
        r.resume = true;
        LogCapture cap;
        const Http::Response res = client.download(r);
        const std::string log = cap.take();

        EXPECT_EQ(res.errorType, c.type) << res.message.toStdString();
        EXPECT_EQ(server.hits() - before, c.requests);
        EXPECT_EQ(cv_test::readFile(target), c.content);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front(), "bytes=500-");
        if (c.requests == 2) EXPECT_EQ(ranges.back(), "");   // the restart asks for the whole file
        EXPECT_EQ(ifRange, c.requests == 2 ? "" : kEtag);
        if (c.mode == RangeMode::Precondition)
            EXPECT_NE(log.find("Download ETag mismatch for  " + server.url("/file/data.bin") + " , restarting download"),
                      std::string::npos) << log;
        if (c.type == Http::NoError) {
            const QJsonObject meta = QJsonDocument::fromJson(QByteArray::fromStdString(cv_test::readFile(target + ".meta"))).object();
            EXPECT_EQ(meta.value(QStringLiteral("etag")).toString().toStdString(), kEtag);
            EXPECT_EQ(meta.value(QStringLiteral("lastModified")).toString().toStdString(), kLastModified);
            EXPECT_EQ(meta.value(QStringLiteral("fileSize")).toInt(), static_cast<int>(kBody.size()));
        }
    }
    EXPECT_EQ(ifUnmodifiedSince, kLastModified);
}

TEST_F(HttpDownloadTest, ResumeNeedsASidecarWithAValidator) {
    const std::string target = dir.file("data.bin");
    ASSERT_TRUE(cv_test::writeFile(target, kBody.substr(0, 300)));
    ASSERT_TRUE(cv_test::writeFile(target + ".meta", R"({"etag":"","lastModified":"","fileSize":300})"));
    Http::Request r = fileRequest("/file/data.bin", target);
    r.resume = true;
    ASSERT_EQ(client.download(r).errorType, Http::NoError);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ranges.back(), "");
    EXPECT_EQ(cv_test::readFile(target), kBody);
}

TEST_F(HttpDownloadTest, TimeOutRemovesANewFileAndKeepsAResumedOne) {
    const std::string fresh = dir.file("fresh.bin");
    LogCapture cap;
    Http::Response r = client.download(fileRequest("/stall", fresh, 150));
    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(r.message.toStdString(), "Request timeout after 150ms");
    EXPECT_FALSE(cv_test::fileExists(fresh));
    EXPECT_NE(cap.take().find("QtHttpClient download timeout: after= 150 ms  url="), std::string::npos);

    const std::string resumed = dir.file("stall");
    ASSERT_TRUE(cv_test::writeFile(resumed, std::string(400, 'z')));
    ASSERT_TRUE(cv_test::writeFile(resumed + ".meta", R"({"etag":"\"s\"","lastModified":"","fileSize":400})"));
    Http::Request req = fileRequest("/stall", resumed, 150);
    req.resume = true;
    r = client.download(req);
    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(cv_test::readFile(resumed), std::string(400, 'z') + kBody.substr(0, 100));
}

} // namespace
