// Failing requests whose URLs carry a session id: the log files show the id only masked.
#include "common/cv_log.h"
#include "common/qt/file_downloader.h"
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDirIterator>

#include <string>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::q;

namespace {

const std::string kSessionId = "F3A9C0D1E2B34567890ABCDEF1234XYZ";
const std::string kToken = "tok-7d1f0a9be2c84f5b9e11-END9";

std::string allLogText(const std::string& folder) {
    std::string text;
    QDirIterator it(q(folder), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) text += cv_test::readFile(it.next().toStdString());
    return text;
}

TEST(HttpLogSecrets, NoRawSessionIdInAnyLogFile) {
    http_test::ensureApp();
    cv_test::TempDir logs("cv_http_logs");
    cv_test::TempDir files("cv_http_files");
    cv_common::CvLog& log = cv_common::CvLog::instance();
    if (log.isInitialized()) log.shutdown();
    ASSERT_TRUE(log.init(logs.path(), "mivo_system.log", "", 5, 5, 10, 20, 10));

    LocalServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.server().Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        server.holdUntilReleased();
        res.status = 200;
    });
    int closedPort = 0;
    {
        LocalServer gone;
        closedPort = gone.port();
    }
    const std::string query = "?JSESSIONID=" + kSessionId + "&token=" + kToken + "&page=2";
    auto url = [&](const std::string& path) { return server.qurl(path + query); };

    HttpConfig c;
    c.maxRetries = 1;
    c.intervalMs = 1;
    ASSERT_TRUE(Http::initialize(c));

    EXPECT_EQ(Http::Call::get(url("/missing")).timeout(cv_test::kHangGuardMs).execute().errorType, Http::NotFound);
    EXPECT_EQ(Http::Call::get(url("/busy")).timeout(cv_test::kHangGuardMs).execute().errorType, Http::ServiceUnavailable);
    EXPECT_EQ(Http::Call::get(url("/slow")).timeout(60).execute().errorType, Http::Timeout);
    EXPECT_EQ(Http::Call::get(q("http://127.0.0.1:" + std::to_string(closedPort) + "/x;jsessionid=" + kSessionId + query))
                  .timeout(cv_test::kHangGuardMs).execute().errorType,
              Http::ConnectionRefused);
    const FileDownloader::Options o{cv_test::kHangGuardMs, 1, 0, false, true};
    EXPECT_FALSE(FileDownloader::download(url("/busy"), q(files.file("a.bin")), o).ok);
    EXPECT_FALSE(FileDownloader::download(url("/missing"), q(files.file("b.bin")), o).ok);
    Http::Request slow;
    slow.url = url("/slow");
    slow.savePath = q(files.file("c.bin"));
    slow.timeoutMs = 60;
    EXPECT_EQ(QtHttpClient().download(slow).errorType, Http::Timeout);
    server.release();

    log.flush();
    const std::string text = allLogText(logs.path());
    log.shutdown();
    ASSERT_TRUE(Http::initialize(HttpConfig()));

    for (const char* line : {"QtHttpClient http error:", "HTTP request retry ", "QtHttpClient request timeout:",
                             "QtHttpClient network error:", "FileDownloader retry ", "FileDownloader download failed",
                             "QtHttpClient download http error:", "QtHttpClient download timeout:"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(kSessionId), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find("JSESSIONID=***4XYZ&token=***END9&page=2"), std::string::npos) << text;
    EXPECT_NE(text.find("jsessionid=***4XYZ"), std::string::npos) << text;
}

} // namespace
