// FileDownloader against a server on 127.0.0.1: the part file, atomic replacement of the
// destination, retries of transient errors with their back-off, and the early refusals.
#include "common/qt/file_downloader.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::q;

namespace {

const std::string kNew = "new content of the file";

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FileDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::initHttp();
        server.server().Get("/new.bin", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            res.set_content(kNew, "application/octet-stream");
        });
        server.server().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            res.status = 404;
        });
        server.server().Get("/busy", [this](const httplib::Request&, httplib::Response& res) {
            server.hit();
            if (busyAnswers-- > 0) {
                res.status = 503;
                return;
            }
            res.set_content(kNew, "application/octet-stream");
        });
    }
    void TearDown() override { ASSERT_TRUE(Http::initialize(HttpConfig())); }

    static FileDownloader::Options options(int maxRetries = 0, int backoffMs = 0) {
        return FileDownloader::Options{2000, maxRetries, backoffMs, false, true};
    }

    LocalServer server;
    cv_test::TempDir dir{"cv_http_fd"};
    std::atomic<int> busyAnswers{1000};
};

TEST_F(FileDownloaderTest, ReplacesTheDestinationInOneRenameAndLeavesNoPartFiles) {
    const std::string dest = dir.file("paper.enz");
    ASSERT_TRUE(cv_test::writeFile(dest, "old"));
    ASSERT_TRUE(cv_test::writeFile(dest + ".part.meta", "{}"));   // left over from an earlier run
    const std::string partBefore = dest + ".part";

    LogCapture cap;
    const FileDownloader::Result r = FileDownloader::download(server.qurl("/new.bin"), q(dest), options());
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.errorType, Http::NoError);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.size, static_cast<qint64>(kNew.size()));
    EXPECT_TRUE(r.message.isEmpty());
    EXPECT_EQ(cv_test::readFile(dest), kNew);
    EXPECT_FALSE(cv_test::fileExists(partBefore));
    EXPECT_FALSE(cv_test::fileExists(partBefore + ".meta"));
    EXPECT_NE(cap.take().find("FileDownloader downloaded:  " + server.url("/new.bin") + "  ->  " + dest + "  ( " +
                              std::to_string(kNew.size()) + "  bytes)"),
              std::string::npos);
}

// The new file is renamed over the old one: a reader holding the old file keeps reading it, and
// the destination's name never points at nothing.
TEST_F(FileDownloaderTest, TheOldFileIsReplacedNotDeletedFirst) {
    const std::string dest = dir.file("bundle.zip");
    ASSERT_TRUE(cv_test::writeFile(dest, "old bundle"));
    FILE* reader = std::fopen(dest.c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    const ino_t oldInode = inodeOf(dest);

    ASSERT_TRUE(FileDownloader::download(server.qurl("/new.bin"), q(dest), options()).ok);
    EXPECT_NE(inodeOf(dest), oldInode);
    EXPECT_EQ(cv_test::readFile(dest), kNew);
    char buf[32] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, reader), 10u);
    EXPECT_EQ(std::string(buf, 10), "old bundle");
    std::fclose(reader);

    // A failed download leaves the destination as it was.
    const FileDownloader::Result r = FileDownloader::download(server.qurl("/missing"), q(dest), options(3, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(cv_test::readFile(dest), kNew);
}

TEST_F(FileDownloaderTest, ClientErrorsAreNotRetried) {
    const std::string dest = dir.file("x.bin");
    LogCapture cap;
    const FileDownloader::Result r = FileDownloader::download(server.qurl("/missing"), q(dest), options(3, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorType, Http::NotFound);
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_EQ(r.message.toStdString(), "NotFound: HTTP 404 Not Found");
    EXPECT_EQ(server.hits(), 1);
    EXPECT_FALSE(cv_test::fileExists(dest));
    EXPECT_FALSE(cv_test::fileExists(dest + ".part"));
    EXPECT_NE(cap.take().find("FileDownloader download failed after  1  attempt(s): "), std::string::npos);
}

TEST_F(FileDownloaderTest, TransientErrorsAreRetriedWithDoublingPauses) {
    const std::string dest = dir.file("busy.bin");
    LogCapture cap;
    FileDownloader::Result r = FileDownloader::download(server.qurl("/busy"), q(dest), options(3, 0));
    const std::string log = cap.take();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorType, Http::ServiceUnavailable);
    EXPECT_EQ(r.httpStatus, 503);
    EXPECT_EQ(r.message.toStdString(), "ServiceUnavailable: HTTP 503 Service Unavailable");
    EXPECT_EQ(server.hits(), 4);
    for (const auto& [n, delay] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 4}})
        EXPECT_NE(log.find("FileDownloader retry  " + std::to_string(n) + " / 3  for  " + server.url("/busy") +
                           "  error:  ServiceUnavailable  backoffMs= " + std::to_string(delay) + " "),
                  std::string::npos) << log;
    EXPECT_NE(log.find("download failed after  4  attempt(s)"), std::string::npos);

    busyAnswers = 1;
    r = FileDownloader::download(server.qurl("/busy"), q(dest), options(1, 0));
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(cv_test::readFile(dest), kNew);
}

TEST(FileDownloaderBackoff, DoublesUpToTenSeconds) {
    const struct {
        int base;
        int delays[3];
    } table[] = {{1000, {1000, 2000, 4000}}, {6000, {6000, 10000, 10000}}, {0, {1, 2, 4}}, {-5, {1, 2, 4}}};
    for (const auto& row : table)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(FileDownloader::backoffDelayMs(row.base, i), row.delays[i]) << row.base << " " << i;
    EXPECT_EQ(FileDownloader::backoffDelayMs(1, 40), 10000);
}

TEST_F(FileDownloaderTest, RefusalsBeforeAnyRequest) {
    const std::string existing = dir.file("have.bin");
    ASSERT_TRUE(cv_test::writeFile(existing, "12345"));
    FileDownloader::Options skip = options();
    skip.skipIfExists = true;
    FileDownloader::Result r = FileDownloader::download(server.qurl("/new.bin"), q(existing), skip);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.size, 5);
    EXPECT_EQ(cv_test::readFile(existing), "12345");

    r = FileDownloader::download(QString(), q(existing), options());
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
    EXPECT_EQ(r.message.toStdString(), "URL is empty");
    r = FileDownloader::download(server.qurl("/new.bin"), QString(), options());
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "destFile is empty");
    r = FileDownloader::download(server.qurl("/new.bin"), q(dir.path()), options());
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Download destination is a directory: " + dir.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(server.hits(), 0);
}

} // namespace
