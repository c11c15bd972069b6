// Multipart uploads through the facade and the Qt backend.
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
                                 .timeout(cv_test::kHangGuardMs)
                                 .execute();
    ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
    const std::string body = r.body.toStdString();
    EXPECT_EQ(body.rfind("multipart", 0), 0u) << body;
    EXPECT_NE(body.find("\nexamId|||E-1"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntitle|||期中"), std::string::npos) << body;
    EXPECT_NE(body.find("\nfile|report.dat|application/octet-stream|" + binary), std::string::npos) << body;
}

TEST_F(HttpUploadTest, RefusesUploadsWithoutPartsOrWithAMissingFile) {
    Http::Response r = Http::Call::upload(server.qurl("/up")).timeout(cv_test::kHangGuardMs).execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "No form fields for upload");

    const std::string missing = dir.file("nope.bin");
    LogCapture cap;
    r = Http::Call::upload(server.qurl("/up"))
            .formField(QStringLiteral("a"), QStringLiteral("b"))
            .formFile(QStringLiteral("file"), q(missing))
            .timeout(cv_test::kHangGuardMs)
            .execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Failed to open upload file: " + missing);
    EXPECT_NE(cap.take().find("[ERROR] Failed to open upload file:  " + missing), std::string::npos);
    EXPECT_EQ(server.hits(), 0);
}

// A loopback server that keeps the raw bytes of each request (head and Content-Length body) and
// answers each with a short 200, closing the connection.
class CapturingServer {
public:
    CapturingServer() {
        fd_ = cv_test::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~CapturingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    QString url(const std::string& path) const {
        return q("http://127.0.0.1:" + std::to_string(port_) + path);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void run() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[8192];
            for (;;) {
                const size_t headEnd = in.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    std::string head = in.substr(0, headEnd);
                    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    size_t length = 0;
                    const size_t at = head.find("\r\ncontent-length:");
                    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                    if (in.size() >= headEnd + 4 + length) {
                        {
                            std::lock_guard<std::mutex> lock(mutex_);
                            requests_.push_back(in.substr(0, headEnd + 4 + length));
                        }
                        static const char kReply[] =
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                        ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
                        break;
                    }
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// `raw` with the value of its first header `name` written as "*".
std::string keepHeaderName(std::string raw, const std::string& name) {
    const size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return raw;
    const size_t from = at + 2 + name.size() + 2;
    raw.replace(from, raw.find("\r\n", from) - from, "*");
    return raw;
}

// The bytes of a multipart upload: the request head and the body. Fields and files keep their
// order; a file part carries its name and application/octet-stream, whatever its size; the
// boundary is "boundary_.oOo._" and 32 random base64 characters.
TEST(QtHttpUploadWire, RequestBytesAreTheFormOfTheParts) {
    http_test::initHttp();
    cv_test::TempDir dir{"cv_http_wire"};
    struct Case {
        const char* label;
        std::string fileBytes;
        bool given;   // the caller passes the bytes; the file on disk holds something else
    };
    std::string big(200 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const Case cases[] = {
        {"empty file", std::string(), false},
        {"binary with CRLF and dashes", std::string("bin\0ary\r\n--x\r\n\r\n", 17), false},
        {"larger than the socket chunks", big, false},
        {"bytes given by the caller", std::string("given\0bytes\r\n", 13), true},
        {"large bytes given by the caller", big, true},
        // Above the in-memory limit the file is streamed from the disk: the same bytes.
        {"streamed from the disk", std::string(static_cast<size_t>(Http::kInMemoryFormFileBytes) + 5, 's'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CapturingServer server;
        ASSERT_TRUE(cv_test::writeFile(dir.file("截图 1.webp"), c.given ? std::string("on disk") : c.fileBytes));
        Http::Call call = Http::Call::upload(server.url("/up/b//k?x=1"))
                              .formField(QStringLiteral("policy"), QStringLiteral("eyJh=="))
                              .formField(QStringLiteral("title"), QStringLiteral("期中 \"a\""));
        if (c.given)
            call.formFile(QStringLiteral("file"), q(dir.file("截图 1.webp")),
                          QByteArray(c.fileBytes.data(), static_cast<int>(c.fileBytes.size())));
        else
            call.formFile(QStringLiteral("file"), q(dir.file("截图 1.webp")));
        const Http::Response r =
            call.header(QStringLiteral("X-Extra"), QStringLiteral("v")).timeout(cv_test::kHangGuardMs).execute();
        ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
        EXPECT_EQ(r.body.toStdString(), "ok");
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::string raw = requests[0];
        const std::string marker = "boundary=\"";
        const size_t at = raw.find(marker);
        ASSERT_NE(at, std::string::npos) << raw.substr(0, 600);
        const size_t from = at + marker.size();
        const std::string boundary = raw.substr(from, raw.find('"', from) - from);
        EXPECT_EQ(boundary.rfind("boundary_.oOo._", 0), 0u) << boundary;
        EXPECT_EQ(boundary.size(), 47u) << boundary;
        // The agent's name and the languages come from the application and the locale.
        raw = keepHeaderName(keepHeaderName(raw, "User-Agent"), "Accept-Language");
        const std::string body = "--" + boundary + "\r\n"
                                 "Content-Disposition: form-data; name=\"policy\"\r\n\r\n"
                                 "eyJh==\r\n"
                                 "--" + boundary + "\r\n"
                                 "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
                                 "期中 \"a\"\r\n"
                                 "--" + boundary + "\r\n"
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"截图 1.webp\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 c.fileBytes +
                                 "\r\n"
                                 "--" + boundary + "--\r\n";
        const std::string head = "POST /up/b//k?x=1 HTTP/1.1\r\n"
                                 "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                 "User-Agent: *\r\n"
                                 "X-Extra: v\r\n"
                                 "Content-Type: multipart/form-data; boundary=\"" + boundary + "\"\r\n"
                                 "MIME-Version: 1.0\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                 "Connection: Keep-Alive\r\n"
                                 "Accept-Encoding: gzip, deflate\r\n"
                                 "Accept-Language: *\r\n"
                                 "\r\n";
        EXPECT_EQ(raw.substr(0, 700), (head + body).substr(0, 700));
        EXPECT_EQ(raw.size(), head.size() + body.size());
        EXPECT_TRUE(raw == head + body);
        EXPECT_EQ(raw.substr(raw.size() - 200), (head + body).substr(head.size() + body.size() - 200));
    }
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
                                      .timeout(cv_test::kHangGuardMs)
                                      .execute();
        EXPECT_EQ(up.errorType, Http::NoError) << up.message.toStdString();
        const Http::Response ping = Http::Call::get(base + QStringLiteral("/ping")).timeout(cv_test::kHangGuardMs).execute();
        EXPECT_EQ(ping.errorType, Http::NoError) << ping.message.toStdString();
    }
    server.stop();
    thread.join();
    EXPECT_EQ(delayed.load(), 0) << "a client socket with Nagle's algorithm on";
    EXPECT_EQ(clientPorts.size(), 1u) << "every request on the same connection";
}

} // namespace
