// The agent's HTTP backend against loopback peers.
#include "common/httplib_http_client.h"

#include "tests/common/loopback_servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>

using cv_common::Http;
using cv_common::HttplibHttpClient;
using loopback::LocalServer;
using loopback::RawServer;

namespace {

Http::Request request(const std::string& url, int timeoutMs = cv_test::kHangGuardMs) {
    Http::Request r;
    r.url = url;
    r.timeoutMs = timeoutMs;
    return r;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

} // namespace

TEST(HttplibClient, ParseUrl) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string path;
    };
    const Case cases[] = {
        {"http://h", true, "h", 80, "/"},
        {"http://h/", true, "h", 80, "/"},
        {"http://h:8080", true, "h", 8080, "/"},
        {"http://h:8080/a/b?x=1", true, "h", 8080, "/a/b?x=1"},
        {"http://h/a:b", true, "h", 80, "/a:b"},
        {"http://h:12ab/x", true, "h", 12, "/x"},
        {"http://h: 77/", true, "h", 77, "/"},
        {"http://:80/x", true, "", 80, "/x"},
        {"http://h:0/", false, "", 0, ""},
        {"http://h:65536/", false, "", 0, ""},
        {"http://h:-5/", false, "", 0, ""},
        {"http://h:abc/", false, "", 0, ""},
        {"http://h:/", false, "", 0, ""},
        {"http://h:99999999999999999999/", false, "", 0, ""},
        {"https://h/", false, "", 0, ""},
        {"HTTP://h/", false, "", 0, ""},
        {"h/x", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string host = "untouched", path = "untouched";
        int port = -1;
        EXPECT_EQ(HttplibHttpClient::parseUrl(c.url, &host, &port, &path), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(HttplibClient, MappingsAndTimeouts) {
    const std::pair<int, int> seconds[] = {{1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {30000, 30}, {0, 1}};
    for (const auto& s : seconds) EXPECT_EQ(HttplibHttpClient::timeoutSeconds(s.first), s.second) << s.first;

    const std::pair<int, Http::ErrorType> statuses[] = {
        {200, Http::NoError},          {204, Http::NoError},         {299, Http::NoError},
        {100, Http::UnmappedStatus},   {302, Http::UnmappedStatus},  {400, Http::BadRequest},
        {401, Http::Unauthorized},     {403, Http::Forbidden},       {404, Http::NotFound},
        {405, Http::MethodNotAllowed}, {408, Http::RequestTimeout},  {409, Http::Conflict},
        {418, Http::ClientError},      {500, Http::InternalError},   {501, Http::NotImplemented},
        {502, Http::BadGateway},       {503, Http::ServiceUnavailable}, {504, Http::GatewayTimeout},
        {599, Http::ServerError},      {600, Http::UnmappedStatus},  {0, Http::UnmappedStatus},
    };
    for (const auto& s : statuses) EXPECT_EQ(HttplibHttpClient::mapHttpStatus(s.first), s.second) << s.first;

    struct Transport {
        httplib::Error error;
        bool timedOut;
        Http::ErrorType type;
    };
    const Transport transports[] = {
        {httplib::Error::Success, false, Http::NoError},
        {httplib::Error::Connection, false, Http::ConnectionRefused},
        {httplib::Error::ConnectionTimeout, false, Http::Timeout},
        {httplib::Error::Read, true, Http::Timeout},
        {httplib::Error::Read, false, Http::NetworkError},
        {httplib::Error::Canceled, false, Http::Aborted},
        {httplib::Error::SSLConnection, false, Http::SslError},
        {httplib::Error::SSLLoadingCerts, false, Http::SslError},
        {httplib::Error::SSLServerVerification, false, Http::SslError},
        {httplib::Error::UnsupportedMultipartBoundaryChars, false, Http::InvalidConfig},
        {httplib::Error::Unknown, false, Http::NetworkError},
        {httplib::Error::BindIPAddress, false, Http::NetworkError},
        {httplib::Error::Write, false, Http::NetworkError},
        {httplib::Error::ExceedRedirectCount, false, Http::NetworkError},
        {httplib::Error::Compression, false, Http::NetworkError},
    };
    for (const Transport& t : transports)
        EXPECT_EQ(HttplibHttpClient::mapTransportError(static_cast<int>(t.error), t.timedOut), t.type)
            << httplib::to_string(t.error);
}

TEST(HttplibClient, UserAgentOnlyWhenTheRequestHasNone) {
    HttplibHttpClient client;
    Http::Request r = request("http://h/");
    r.headers = {{"X-A", "1"}};
    EXPECT_EQ(client.buildHeaders(r).size(), 1u) << "the default configuration adds none";
    cv_common::HttpConfig c;
    c.userAgent = "cv-agent/3";
    ASSERT_TRUE(client.configure(c));
    auto h = client.buildHeaders(r);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].name + "=" + h[1].value, "User-Agent=cv-agent/3");
    r.headers.push_back({"uSeR-aGeNt", "mine"});
    h = client.buildHeaders(r);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].value, "mine");

    LocalServer server;
    std::string seen;
    server.server().Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.get_header_value("User-Agent");
        res.set_content("ok", "text/plain");
    });
    EXPECT_EQ(client.get(request(server.url("/ua"))).errorType, Http::NoError);
    EXPECT_EQ(seen, "cv-agent/3");
    Http::Request own = request(server.url("/ua"));
    own.headers = {{"user-agent", "mine"}};
    EXPECT_EQ(client.get(own).errorType, Http::NoError);
    EXPECT_EQ(seen, "mine");
}

TEST(HttplibClient, MethodsAndStatuses) {
    LocalServer server;
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.body + " " + req.get_header_value("Content-Type"), "text/plain");
    };
    server.server().Get("/echo", echo);
    server.server().Post("/echo", echo);
    server.server().Put("/echo", echo);
    server.server().Delete("/echo", echo);
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/echo");
        res.set_content("moved away", "text/plain");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such thing", "text/plain");
    });
    HttplibHttpClient client;
    Http::Request body = request(server.url("/echo"));
    body.body = "{\"a\":1}";
    body.contentType = "application/json";

    struct Case {
        const char* label;
        Http::Response r;
        int status;
        Http::ErrorType type;
        std::string body, message;
    };
    const Case cases[] = {
        {"get", client.get(body), 200, Http::NoError, "GET  ", ""},
        {"post", client.post(body), 200, Http::NoError, "POST {\"a\":1} application/json", ""},
        {"put", client.put(body), 200, Http::NoError, "PUT {\"a\":1} application/json", ""},
        {"delete", client.del(body), 200, Http::NoError, "DELETE  ", ""},
        {"302", client.get(request(server.url("/moved"))), 302, Http::UnmappedStatus, "moved away", "moved away"},
        {"404", client.get(request(server.url("/missing"))), 404, Http::NotFound, "no such thing", "no such thing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.r.httpStatus, c.status);
        EXPECT_EQ(c.r.errorType, c.type);
        EXPECT_EQ(c.r.body, c.body);
        EXPECT_EQ(c.r.message, c.message);
    }
}

TEST(HttplibClient, TransportFailures) {
    HttplibHttpClient client;
    // Nothing listens.
    Http::Response r = client.get(request("http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/"));
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.errorType, Http::ConnectionRefused);
    EXPECT_EQ(r.message, "Connection");

    // The peer hangs up without an answer.
    RawServer hangUp("");
    r = client.get(request(hangUp.url("/")));
    EXPECT_EQ(r.errorType, Http::NetworkError);
    // It hangs up before reading the request: the client fails on sending or on reading.
    EXPECT_TRUE(r.message == "Read" || r.message == "Write") << r.message;

    // The peer answers only after the client gave up: the handler holds its answer until the
    // client's call has returned (a minute at most, as a guard).
    LocalServer slow;
    std::promise<void> gaveUp;
    const std::shared_future<void> clientDone = gaveUp.get_future().share();
    slow.server().Get("/slow", [clientDone](const httplib::Request&, httplib::Response& res) {
        clientDone.wait_for(std::chrono::seconds(60));
        res.set_content("late", "text/plain");
    });
    const auto t0 = std::chrono::steady_clock::now();
    r = client.get(request(slow.url("/slow"), 900));
    const auto waited = std::chrono::steady_clock::now() - t0;
    gaveUp.set_value();
    EXPECT_EQ(r.errorType, Http::Timeout);
    EXPECT_EQ(r.body, "");
    EXPECT_GE(waited, std::chrono::milliseconds(950)) << "a whole second";

    // Only plain http.
    RawServer counter("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string https = "https" + counter.url("/").substr(4);
    r = client.get(request(https));
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
    EXPECT_EQ(r.message, "Failed to parse URL: " + https);
    r = client.upload(request(https));
    EXPECT_EQ(r.errorType, Http::InvalidUrl);
    EXPECT_EQ(counter.connections(), 0);
}

TEST(HttplibClient, UploadPartsAndTheSizeBoundary) {
    cv_test::TempDir t("cvupload");
    LocalServer server;
    std::string fields;
    size_t bytes = 0;
    server.server().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        server.hit();
        fields.clear();
        bytes = 0;
        for (const auto& f : req.files) {
            fields += f.first + "|" + f.second.filename + "|" + f.second.content_type + ";";
            bytes += f.second.content.size();
        }
        res.set_content("{\"code\":\"0\"}", "application/json");
    });
    HttplibHttpClient client;

    ASSERT_TRUE(cv_test::writeFile(t.file("answer.docx"), "DOC"));
    Http::Request up = request(server.url("/up"));
    up.parts = {{"serviceId", "42", false}, {"fileToUpload", t.file("answer.docx"), true}};
    up.body = "ignored";
    Http::Response r = client.upload(up);
    EXPECT_EQ(r.errorType, Http::NoError) << r.message;
    EXPECT_EQ(fields, "fileToUpload|answer.docx|application/octet-stream;serviceId||text/plain;");

    // Exactly 50 MiB goes out; one byte more is refused before any traffic.
    const std::string big = t.file("big.bin");
    ASSERT_TRUE(cv_test::writeFile(big, ""));
    ASSERT_EQ(::truncate(big.c_str(), HttplibHttpClient::kMaxUploadBytes), 0);
    up.parts = {{"f", big, true}};
    r = client.upload(up);
    EXPECT_EQ(r.errorType, Http::NoError) << r.message;
    EXPECT_EQ(bytes, static_cast<size_t>(HttplibHttpClient::kMaxUploadBytes));
    const int hitsBefore = server.hits();
    ASSERT_EQ(::truncate(big.c_str(), HttplibHttpClient::kMaxUploadBytes + 1), 0);
    loopback::LogCapture logs;
    r = client.upload(up);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message, "Upload file too large: " + big);
    EXPECT_EQ(server.hits(), hitsBefore) << "no request above the limit";
    EXPECT_NE(logs.take().find("Upload: file exceeds max upload size ( 50  MB):  " + big + "  ( 50  MB)"),
              std::string::npos);

    up.parts = {{"f", t.file("missing"), true}};
    r = client.upload(up);
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message, "Cannot open upload file: " + t.file("missing"));
    EXPECT_EQ(server.hits(), hitsBefore);
}

TEST(HttplibClient, DownloadsReplaceTheTargetOnlyAfterSuccess) {
    cv_test::TempDir t("cvdown");
    LocalServer server;
    server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("NEW CONTENT", "application/octet-stream");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.server().Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100000, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                     const std::string half(5000, 'x');
                                     sink.write(half.data(), half.size());
                                     return false;   // the peer goes away mid-body
                                 });
    });
    HttplibHttpClient client;
    const std::string target = t.file("sub/dir/doc.bin");

    Http::Request d = request(server.url("/file"));
    d.savePath = target;
    Http::Response r = client.download(d);
    EXPECT_EQ(r.errorType, Http::NoError) << r.message;
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.savedPath, target);
    EXPECT_EQ(cv_test::readFile(target), "NEW CONTENT");
    EXPECT_TRUE(r.body.empty()) << "the body is never kept in memory";

    ASSERT_TRUE(cv_test::writeFile(target, "OLD"));
    struct Failure {
        const char* path;
        int status;
        Http::ErrorType type;
        std::string message;
    };
    const Failure failures[] = {
        {"/missing", 404, Http::NotFound, "HTTP 404"},
        {"/dropped", 0, Http::NetworkError, "Read"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.path);
        d.url = server.url(f.path);
        r = client.download(d);
        EXPECT_EQ(r.httpStatus, f.status);
        EXPECT_EQ(r.errorType, f.type);
        EXPECT_EQ(r.message, f.message);
        EXPECT_EQ(cv_test::readFile(target), "OLD") << "the existing target stays";
        EXPECT_FALSE(exists(target + ".part"));
    }
    // Asked to keep what arrived: a cut body stays in the part with its status; a refusal does not.
    d.keepPartial = true;
    d.url = server.url("/dropped");
    r = client.download(d);
    EXPECT_EQ(r.errorType, Http::NetworkError);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(cv_test::readFile(target), "OLD");
    EXPECT_EQ(cv_test::readFile(target + ".part"), std::string(5000, 'x'));
    std::filesystem::remove(target + ".part");
    d.url = server.url("/missing");
    r = client.download(d);
    EXPECT_EQ(r.httpStatus, 404);
    EXPECT_FALSE(exists(target + ".part"));
    d.keepPartial = false;

    d.url = server.url("/file");
    r = client.download(d);
    EXPECT_EQ(cv_test::readFile(target), "NEW CONTENT");

    struct Refusal {
        std::string url, savePath;
        Http::ErrorType type;
        std::string message;
    };
    const Refusal refusals[] = {
        {server.url("/file"), "", Http::InvalidConfig, "Download requires a save path"},
        {server.url("/file"), t.file("dir/"), Http::InvalidConfig, "Unsafe save path: " + t.file("dir/")},
        {server.url("/file"), t.file("dir\\"), Http::InvalidConfig, "Unsafe save path: " + t.file("dir\\")},
        {"https://127.0.0.1/file", t.file("x.bin"), Http::InvalidUrl, "Failed to parse URL: https://127.0.0.1/file"},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.savePath);
        d.url = f.url;
        d.savePath = f.savePath;
        r = client.download(d);
        EXPECT_EQ(r.errorType, f.type);
        EXPECT_EQ(r.message, f.message);
    }
    EXPECT_FALSE(exists(t.file("x.bin")));
    EXPECT_FALSE(exists(t.file("x.bin.part")));

    // A folder part with ".." is used as given; only the name is cleaned.
    d.url = server.url("/file");
    d.savePath = t.file("sub/../flat.bin");
    r = client.download(d);
    EXPECT_EQ(r.savedPath, t.file("sub/../flat.bin"));
    EXPECT_EQ(cv_test::readFile(t.file("flat.bin")), "NEW CONTENT");

    // A file where the folder should be.
    ASSERT_TRUE(cv_test::writeFile(t.file("afile"), "x"));
    d.savePath = t.file("afile/doc.bin");
    r = client.download(d);
    EXPECT_EQ(r.errorType, Http::NetworkError);
    EXPECT_EQ(r.message, "Cannot create download directory: " + t.file("afile"));
}

TEST(HttplibClient, LogsNeverShowATokenValue) {
    const std::string secret = "SECRETVALUE1234567890";
    cv_test::TempDir t("cvmask");
    LocalServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    HttplibHttpClient client;
    loopback::LogCapture logs;
    const std::string query = "?user=u&token=" + secret;
    client.get(request("http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/x" + query));
    client.get(request("https://h/x" + query));
    client.get(request("http://h:bad/x" + query));
    client.get(request("http://h:0/x" + query));
    Http::Request d = request(server.url("/missing" + query));
    d.savePath = t.file("f.bin");
    const Http::Response r = client.download(d);
    d.url = "http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/x" + query;
    client.download(d);
    const std::string text = logs.take();
    EXPECT_EQ(r.errorType, Http::NotFound);
    EXPECT_NE(text.find("Download HTTP error:"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP request failed:"), std::string::npos) << text;
    EXPECT_NE(text.find("token="), std::string::npos) << "the lines do show the URL";
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}
