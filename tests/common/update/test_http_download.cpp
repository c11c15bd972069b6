// httpDownloadFile against the simulator's release bucket and a small local server for the
// protocol's corner cases (ignored ranges, no length, redirects, HTTPS).
#include "common/update/http_download.h"

#include "common/child_process.h"
#include "tests/support/test_support.h"
#include "tools/central-sim/sim_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using namespace cv_update;
using nlohmann::json;

namespace {

using Report = std::pair<int64_t, int64_t>;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// The simulator with a bucket holding one payload.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bucket.path() + "/corvelware_update/cv_updaters");
        ASSERT_TRUE(cv_test::writeFile(bucket.path() + rel, payload));
        cv_central_sim::SimOptions opt;
        opt.bucketRoot = bucket.path();
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        control = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
    }

    std::string url(const std::string& path) const { return sim->baseUrl() + path; }

    HttpDownloadOptions options(const std::string& path = std::string()) const {
        HttpDownloadOptions o;
        o.url = url(path.empty() ? rel : path);
        o.destPath = dest;
        return o;
    }

    void fault(const json& f) {
        auto r = control->Post("/__sim/faults", f.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(json::parse(r->body)["code"], "0") << r->body;
    }

    json journal() {
        auto r = control->Get(("/__sim/journal?path=" + rel).c_str());
        return r ? json::parse(r->body)["data"]["entries"] : json();
    }

    cv_test::TempDir bucket{"cvdlbucket"}, storage{"cvdlstore"}, out{"cvdlout"};
    const std::string rel = "/corvelware_update/cv_updaters/payload.bin";
    const std::string payload = pattern(150000);
    const std::string dest = out.file("bin/cv_updater.staged.download");
    const std::string part = dest + ".part";
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> control;
};

// A loopback server (plain or TLS) whose handlers the test sets.
class LocalServer {
public:
    explicit LocalServer(httplib::Server* server) : server_(server) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~LocalServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server* server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace

TEST_F(DownloadTest, AWholeFileIntoANewFolderAndOverAnOldOne) {
    std::vector<std::pair<int64_t, int64_t>> reports;
    HttpDownloadOptions o = options();
    o.progress = [&](int64_t got, int64_t total) { reports.emplace_back(got, total); };
    HttpDownloadResult r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(r.systemError, 0u);
    EXPECT_FALSE(r.resumed);
    EXPECT_EQ(cv_test::readFile(dest), payload);
    EXPECT_FALSE(cv_test::fileExists(part));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), Report(0, 150000));
    EXPECT_EQ(reports.back(), Report(150000, 150000));
    const json j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["headers"]["User-Agent"], "cv_updater/1.0");
    EXPECT_FALSE(j[0]["headers"].contains("Range"));   // resume set, but no side file

    ASSERT_TRUE(cv_test::writeFile(dest, "old"));
    o = options();
    o.url = "HTTP://127.0.0.1:" + std::to_string(sim->port()) + rel;   // the scheme in any case
    r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(cv_test::readFile(dest), payload);
}

TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
    struct Case {
        std::string url;
        uint32_t systemError;
        std::string error;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x", 2, "unsupported scheme"},
        {"127.0.0.1/x", 2, "unsupported scheme"},
        {"http:///x", 2, "invalid URL: missing host"},
        {"http://127.0.0.1:99999/x", 2, "invalid URL: bad port"},
        {"http://user:pw@127.0.0.1/x", 2, "invalid URL: user information is not supported"},
        {"http://127.0.0.1/\xff", 2, "invalid URL (UTF-8 conversion failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpDownloadOptions o = options();
        o.url = c.url;
        const HttpDownloadResult r = httpDownloadFile(o);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.httpStatus, 0);
    }
    EXPECT_TRUE(journal().empty());

    ASSERT_TRUE(cv_test::writeFile(out.file("file"), "x"));
    HttpDownloadOptions o = options();
    o.destPath = out.file("file/sub/dest");
    const HttpDownloadResult r = httpDownloadFile(o);
    EXPECT_EQ(r.systemError, 1u);
    EXPECT_EQ(r.error, "failed to create directory: " + out.file("file/sub"));
    EXPECT_FALSE(isHttpUrl("http:/"));
    EXPECT_TRUE(isHttpUrl("HtTpS://"));
}

TEST_F(DownloadTest, AnHttpErrorLeavesTheSideFileAsItWas) {
    HttpDownloadResult r = httpDownloadFile(options("/corvelware_update/cv_updaters/missing.bin"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_EQ(r.error, "HTTP status 404");
    EXPECT_EQ(r.systemError, 0u);
    EXPECT_FALSE(cv_test::fileExists(part));
    EXPECT_FALSE(cv_test::fileExists(dest));

    ASSERT_TRUE(cv_test::writeFile(part, payload.substr(0, 10)));
    fault({{"path", rel}, {"status", 503}});
    r = httpDownloadFile(options());
    EXPECT_EQ(r.httpStatus, 503);
    EXPECT_EQ(cv_test::readFile(part), payload.substr(0, 10));
}

TEST_F(DownloadTest, ResumeAppendsTheRangeReply) {
    ASSERT_TRUE(std::filesystem::create_directories(out.file("bin")));
    ASSERT_TRUE(cv_test::writeFile(part, payload.substr(0, 1000)));
    std::vector<std::pair<int64_t, int64_t>> reports;
    HttpDownloadOptions o = options();
    o.progress = [&](int64_t got, int64_t total) { reports.emplace_back(got, total); };
    const HttpDownloadResult r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.resumed);
    EXPECT_EQ(r.httpStatus, 206);
    EXPECT_EQ(r.bytes, 150000);
    EXPECT_EQ(cv_test::readFile(dest), payload);
    EXPECT_EQ(reports.front(), Report(1000, 150000));
    const json j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["headers"]["Range"], "bytes=1000-");

    // Without resume the side file is started over.
    ASSERT_TRUE(cv_test::writeFile(part, "garbage"));
    o = options();
    o.resume = false;
    ASSERT_TRUE(httpDownloadFile(o).ok);
    EXPECT_EQ(cv_test::readFile(dest), payload);
}

TEST_F(DownloadTest, ADroppedConnectionNeverGivesAShortDestination) {
    ASSERT_TRUE(std::filesystem::create_directories(out.file("bin")));
    ASSERT_TRUE(cv_test::writeFile(dest, "previous"));
    fault({{"path", rel}, {"dropAfterBytes", 70000}});
    HttpDownloadResult r = httpDownloadFile(options());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "incomplete body: got 70000 of 150000 bytes");
    EXPECT_EQ(r.bytes, 70000);
    EXPECT_EQ(cv_test::readFile(dest), "previous");
    EXPECT_EQ(cv_test::readFile(part), payload.substr(0, 70000));   // kept for a resume

    r = httpDownloadFile(options());   // the resume completes it
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.resumed);
    EXPECT_EQ(cv_test::readFile(dest), payload);

    fault({{"path", rel}, {"dropAfterBytes", 0}});
    HttpDownloadOptions o = options();
    o.keepPartial = false;
    r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "incomplete body: got 0 of 150000 bytes");
    EXPECT_FALSE(cv_test::fileExists(part));
    EXPECT_EQ(cv_test::readFile(dest), payload);

    // A resumed range cut short counts against the whole file.
    ASSERT_TRUE(cv_test::writeFile(part, payload.substr(0, 1000)));
    fault({{"path", rel}, {"dropAfterBytes", 10}});
    r = httpDownloadFile(options());
    EXPECT_EQ(r.error, "incomplete body: got 1010 of 150000 bytes");
    EXPECT_EQ(cv_test::readFile(part), payload.substr(0, 1010));
}

TEST_F(DownloadTest, TheSizeCapAndTheCancelFlag) {
    HttpDownloadOptions o = options();
    o.maxBytes = 149999;
    HttpDownloadResult r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "download exceeds 149999 bytes");
    EXPECT_EQ(r.systemError, static_cast<uint32_t>(EFBIG));
    EXPECT_FALSE(cv_test::fileExists(dest));
    o.maxBytes = 150000;
    EXPECT_TRUE(httpDownloadFile(o).ok);

    ::unlink(dest.c_str());
    std::atomic<bool> cancel{true};
    o = options();
    o.cancelFlag = &cancel;
    r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(r.systemError, 0u);
    EXPECT_FALSE(cv_test::fileExists(dest));
    EXPECT_TRUE(cv_test::fileExists(part));

    // Cancelled from the progress report after the first chunk: the side file keeps what came.
    cancel = false;
    o = options();
    o.resume = false;
    o.keepPartial = false;
    o.cancelFlag = &cancel;
    o.progress = [&](int64_t got, int64_t) {
        if (got > 0) cancel = true;
    };
    r = httpDownloadFile(o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_GT(r.bytes, 0);
    EXPECT_LT(r.bytes, 150000);
    EXPECT_EQ(cv_test::readFile(part), payload.substr(0, static_cast<size_t>(r.bytes)));
}

TEST_F(DownloadTest, ARefusedPortFailsWithTheSystemError) {
    HttpDownloadOptions o = options();
    o.url = "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort()) + "/x";
    o.connectTimeoutMs = 2000;
    const HttpDownloadResult r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_NE(r.systemError, 0u);
    EXPECT_EQ(r.error.rfind("request failed: ", 0), 0u) << r.error;
    EXPECT_FALSE(cv_test::fileExists(part));
}

TEST(DownloadProtocol, IgnoredRangesNoLengthAndRedirects) {
    const std::string body = pattern(5000);
    httplib::Server server;
    server.Get("/ignore-range", [&](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 200;
        res.set_content(body, "application/octet-stream");
    });
    server.Get("/no-length", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
            return true;
        });
    });
    server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        res.status = 302;
        res.set_header("Location", n == 0 ? "../ignore-range" : "/hop/" + std::to_string(n - 1));
    });
    LocalServer local(&server);
    const std::string base = "http://127.0.0.1:" + std::to_string(local.port());
    cv_test::TempDir out;
    const std::string dest = out.file("d.bin");

    // A server that answers a range with the whole file: the side file starts over.
    ASSERT_TRUE(cv_test::writeFile(dest + ".part", std::string(1000, 'z')));
    HttpDownloadOptions o;
    o.url = base + "/ignore-range";
    o.destPath = dest;
    HttpDownloadResult r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.resumed);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(cv_test::readFile(dest), body);

    // Without a length the total is unknown, and the cap applies while the body streams.
    std::vector<int64_t> totals;
    o.url = base + "/no-length";
    o.progress = [&](int64_t, int64_t total) { totals.push_back(total); };
    r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(totals.front(), -1);
    EXPECT_EQ(cv_test::readFile(dest), body);
    o.progress = nullptr;
    o.maxBytes = 2500;
    o.keepPartial = false;
    r = httpDownloadFile(o);
    EXPECT_EQ(r.error, "download exceeds 2500 bytes");
    EXPECT_FALSE(cv_test::fileExists(dest + ".part"));
    EXPECT_EQ(cv_test::readFile(dest), body);   // the old file stays

    // Ten hops are followed (relative locations too), eleven are not.
    o.maxBytes = 0;
    ::unlink(dest.c_str());
    o.url = base + "/hop/9";
    r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(cv_test::readFile(dest), body);
    o.url = base + "/hop/10";
    r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Too many redirects");
}

TEST(DownloadProtocol, HttpsIsVerifiedAndNeverRedirectedToHttp) {
    const char* candidates[] = {"/usr/bin/openssl", "/bin/openssl", "/usr/local/bin/openssl"};
    std::string openssl;
    for (const char* c : candidates)
        if (::access(c, X_OK) == 0) openssl = c;
    if (openssl.empty()) CV_SKIP_OR_FAIL("openssl is not installed");
    cv_test::TempDir tls;
    {
        cv_common::ChildProcess child;
        int code = -1;
        ASSERT_TRUE(child.spawn(openssl,
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tls.file("key.pem"), "-out",
                                 tls.file("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1"},
                                tls.file("openssl.log"), tls.file("openssl.log")));
        ASSERT_TRUE(child.wait(30000, &code));
        ASSERT_EQ(code, 0) << cv_test::readFile(tls.file("openssl.log"));
    }
    const std::string body = pattern(3000);
    httplib::Server plain;
    plain.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    LocalServer plainServer(&plain);
    httplib::SSLServer secure(tls.file("cert.pem").c_str(), tls.file("key.pem").c_str());
    ASSERT_TRUE(secure.is_valid());
    secure.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    secure.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "http://127.0.0.1:" + std::to_string(plainServer.port()) + "/file");
    });
    secure.Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/file");
    });
    LocalServer secureServer(&secure);
    const std::string base = "https://127.0.0.1:" + std::to_string(secureServer.port());
    cv_test::TempDir out;
    HttpDownloadOptions o;
    o.destPath = out.file("d.bin");

    {
        // Not in the trust store: refused.
        cv_test::ScopedEnv untrusted("SSL_CERT_FILE", tls.file("none.pem"));
        cv_test::ScopedEnv noDir("SSL_CERT_DIR", tls.path());
        o.url = base + "/file";
        const HttpDownloadResult r = httpDownloadFile(o);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("SSLServerVerification"), std::string::npos) << r.error;
        EXPECT_FALSE(cv_test::fileExists(o.destPath));
    }
    cv_test::ScopedEnv trusted("SSL_CERT_FILE", tls.file("cert.pem"));
    o.url = base + "/to-https";
    HttpDownloadResult r = httpDownloadFile(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(cv_test::readFile(o.destPath), body);

    ::unlink(o.destPath.c_str());
    o.url = base + "/to-http";
    r = httpDownloadFile(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "insecure redirect refused");
    EXPECT_EQ(r.httpStatus, 301);
    EXPECT_FALSE(cv_test::fileExists(o.destPath));
}
