// Multipart uploads through the facade and the Qt backend.
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::q;

namespace {

class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::initHttp();
        server.server().Post("/up", [this](const httplib::Request& req, httplib::Response& res) {
            server.hit();
            std::string out = req.is_multipart_form_data() ? "multipart" : "plain";
            for (const auto& [name, part] : req.files)
                out += "\n" + name + "|" + part.filename + "|" + part.content_type + "|" + part.content;
            res.set_content(out, "text/plain");
        });
    }
    LocalServer server;
    cv_test::TempDir dir{"cv_http_up"};
};

TEST_F(HttpUploadTest, SendsTextAndFilePartsAsFormData) {
    std::string binary("bin\0ary\r\n--x", 12);
    ASSERT_TRUE(cv_test::writeFile(dir.file("report.dat"), binary));

    const Http::Response r = Http::Call::upload(server.qurl("/up"))
                                 .formField(QStringLiteral("examId"), QStringLiteral("E-1"))
                                 .formField(QStringLiteral("title"), QStringLiteral("期中"))
                                 .formFile(QStringLiteral("file"), q(dir.file("report.dat")))
                                 .timeout(2000)
                                 .execute();
    ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
    const std::string body = r.body.toStdString();
    EXPECT_EQ(body.rfind("multipart", 0), 0u) << body;
    EXPECT_NE(body.find("\nexamId|||E-1"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntitle|||期中"), std::string::npos) << body;
    EXPECT_NE(body.find("\nfile|report.dat|application/octet-stream|" + binary), std::string::npos) << body;
}

TEST_F(HttpUploadTest, RefusesUploadsWithoutPartsOrWithAMissingFile) {
    Http::Response r = Http::Call::upload(server.qurl("/up")).timeout(2000).execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "No form fields for upload");

    const std::string missing = dir.file("nope.bin");
    LogCapture cap;
    r = Http::Call::upload(server.qurl("/up"))
            .formField(QStringLiteral("a"), QStringLiteral("b"))
            .formFile(QStringLiteral("file"), q(missing))
            .timeout(2000)
            .execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Failed to open upload file: " + missing);
    EXPECT_NE(cap.take().find("[ERROR] Failed to open upload file:  " + missing), std::string::npos);
    EXPECT_EQ(server.hits(), 0);
}

// TCP_NODELAY of this process's TCP socket whose local port is `port`; -1 when there is none.
int noDelayOfLocalPort(int port) {
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in local {};
        socklen_t length = sizeof local;
        if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        int value = 0;
        socklen_t valueLength = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &valueLength) == 0) found = value != 0 ? 1 : 0;
    }
    ::closedir(dir);
    return found;
}

// Uploads and plain calls through the Qt backend go out without Nagle's delay and on one kept-alive
// connection.
TEST(QtHttpConnections, NoNagleDelayAndOneConnectionForManyRequests) {
    http_test::initHttp();
    httplib::Server server;
    server.set_keep_alive_max_count(1000);
    std::mutex mu;
    std::set<int> clientPorts;
    std::atomic<int> delayed{0};
    auto note = [&](const httplib::Request& req, httplib::Response& res) {
        // The client's socket lives in this process: its options can be read here.
        if (noDelayOfLocalPort(req.remote_port) != 1) ++delayed;
        std::lock_guard<std::mutex> lock(mu);
        clientPorts.insert(req.remote_port);
        res.set_content("ok", "text/plain");
    };
    server.Post("/up", note);
    server.Get("/ping", note);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    cv_test::TempDir dir{"cv_http_nodelay"};
    ASSERT_TRUE(cv_test::writeFile(dir.file("shot.webp"), std::string(100 * 1024, 'w')));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    for (int i = 0; i < 5; ++i) {
        const Http::Response up = Http::Call::upload(base + QStringLiteral("/up"))
                                      .formField(QStringLiteral("n"), QString::number(i))
                                      .formFile(QStringLiteral("file"), q(dir.file("shot.webp")))
                                      .timeout(5000)
                                      .execute();
        EXPECT_EQ(up.errorType, Http::NoError) << up.message.toStdString();
        const Http::Response ping = Http::Call::get(base + QStringLiteral("/ping")).timeout(5000).execute();
        EXPECT_EQ(ping.errorType, Http::NoError) << ping.message.toStdString();
    }
    server.stop();
    thread.join();
    EXPECT_EQ(delayed.load(), 0) << "a client socket with Nagle's algorithm on";
    EXPECT_EQ(clientPorts.size(), 1u) << "every request on the same connection";
}

} // namespace
