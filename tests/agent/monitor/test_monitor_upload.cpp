#include "agent/monitor/monitor_upload.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace cv_agent;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MonitorCredentials::Snapshot creds() {
    MonitorCredentials::Snapshot c;
    c.serviceId = "svc";
    c.studentCode = "S01";
    c.token = "tok";
    c.valid = true;
    return c;
}

TEST(UploadNames, ExtensionNameAndBackoff) {
    const std::pair<std::string, std::string> ext[] = {
        {"a.jpg", "jpg"}, {"a.b.WEBP", "WEBP"}, {"noext", "png"}, {"a.", "png"},
        {"a.abcdefghijk", "png"}, {"a.j-g", "png"}, {"x.0123456789", "0123456789"},
    };
    for (const auto& e : ext) EXPECT_EQ(uploadFileExtension(e.first), e.second) << e.first;
    const std::pair<std::string, std::string> sent[] = {
        {"screen_S_260101_010101_001_periodic.jpg", "screen_S_260101_010101_001_periodic.jpg"},
        {"shot.j-g", "shot.png"}, {"noext", "noext.png"}, {".png", ".png"}, {"x.png", "x.png"}, {"a.", "a.png"},
    };
    for (const auto& s : sent) EXPECT_EQ(uploadFileName(s.first), s.second) << s.first;
    const std::pair<int, int64_t> backoff[] = {{-1, 5}, {0, 5}, {1, 5}, {2, 15}, {3, 60}, {4, 300}, {40, 300}};
    for (const auto& b : backoff) EXPECT_EQ(uploadBackoffSecs(b.first), b.second) << b.first;
}

TEST(UploadReply, Classification) {
    struct Case {
        int status;
        const char* body;
        bool ok, retryable;
        const char* code;
        const char* detail;
    };
    const Case cases[] = {
        {200, R"({"code":"0","msg":"ok"})", true, false, "0", "ok"},
        {200, R"({"code":0})", true, false, "0", ""},
        {200, R"({"code":"2","msg":"busy"})", false, true, "2", "busy"},
        {200, "not json", false, true, "", "http 200"},
        {201, R"({"code":"0"})", true, false, "0", ""},
        {403, R"({"code":"mivo.auth.invalidToken","msg":"bad token"})", false, false, "mivo.auth.invalidToken",
         "bad token"},
        {400, R"({"code":7})", false, false, "7", "http 400"},
        {404, "<html>", false, true, "", "http 404"},
        {409, R"({"code":"0"})", false, true, "0", "http 409"},
        {413, R"({"msg":"too big"})", false, true, "", "http 413"},
        {500, R"({"code":"1","msg":"boom"})", false, true, "1", "boom"},
        {503, "", false, true, "", "http 503"},
        {200, R"({"code":true,"msg":"m"})", false, true, "", "m"},
        {200, R"({"code":"0","msg":5})", true, false, "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        MonitorUploadResult r;
        classifyUploadReply(c.status, c.body, &r);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.retryable, c.retryable);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.detail, c.detail);
    }
}

class UploadExchange : public ::testing::Test {
protected:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string replyBody = R"({"code":"0"})";
    int replyStatus = 200;
    std::mutex mu;
    std::vector<std::string> partOrder;
    std::vector<httplib::MultipartFormData> parts;
    httplib::Request last;

    void SetUp() override {
        server.Post("/api/mivo/student/upload/screen",
                    [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                        std::lock_guard<std::mutex> lock(mu);
                        last = req;
                        partOrder.clear();
                        parts.clear();
                        // The parts in the order they come.
                        reader(
                            [this](const httplib::MultipartFormData& part) {
                                partOrder.push_back(part.name);
                                parts.push_back(part);
                                return true;
                            },
                            [this](const char* data, size_t size) {
                                parts.back().content.append(data, size);
                                return true;
                            });
                        res.status = replyStatus;
                        res.set_content(replyBody, "application/json");
                    });
        server.Post("/hold", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            res.set_content("{}", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }
};

TEST_F(UploadExchange, FourPartsInOrderAndTheReply) {
    MonitorUploadContext context;
    MonitorUploadResult r;
    uploadMonitorFile(context, &r, "127.0.0.1", port, creds(), "screen_S01_x.jpg", "JPEGDATA", 0, steadyMs);
    EXPECT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(r.status, 200);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(partOrder, (std::vector<std::string>{"serviceId", "studentCode", "token", "fileToUpload"}));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].content, "svc");
    EXPECT_EQ(parts[1].content, "S01");
    EXPECT_EQ(parts[2].content, "tok");
    EXPECT_EQ(parts[3].content, "JPEGDATA");
    EXPECT_EQ(parts[3].filename, "screen_S01_x.jpg");
    EXPECT_EQ(parts[3].content_type, "application/octet-stream");
    EXPECT_TRUE(parts[0].filename.empty());
    EXPECT_EQ(last.get_header_value("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(UploadExchange, RefusalsBeforeSending) {
    MonitorUploadContext context;
    MonitorUploadResult r;
    MonitorCredentials::Snapshot none;
    uploadMonitorFile(context, &r, "127.0.0.1", port, none, "a.jpg", "x", 0, steadyMs);
    EXPECT_EQ(r.detail, "no credentials");
    EXPECT_FALSE(r.retryable);
    uploadMonitorFile(context, &r, "", port, creds(), "a.jpg", "x", 0, steadyMs);
    EXPECT_EQ(r.detail, "invalid teacher endpoint");
    EXPECT_TRUE(r.retryable);
    uploadMonitorFile(context, &r, "127.0.0.1", 70000, creds(), "a.jpg", "x", 0, steadyMs);
    EXPECT_EQ(r.detail, "invalid teacher endpoint");
    uploadMonitorFile(context, &r, "127.0.0.1", port, creds(), "a.jpg", "", 0, steadyMs);
    EXPECT_EQ(r.detail, "empty file");
    EXPECT_FALSE(r.retryable);
    uploadMonitorFile(context, &r, "127.0.0.1", port, creds(), "a.jpg", "x", 4999999, [] { return int64_t(5000000); });
    EXPECT_EQ(r.detail, "upload deadline exceeded before start");
    EXPECT_TRUE(r.retryable);
    context.cancelled = true;
    uploadMonitorFile(context, &r, "127.0.0.1", port, creds(), "a.jpg", "x", 0, steadyMs);
    EXPECT_EQ(r.detail, "cancelled");
    EXPECT_FALSE(r.retryable);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(parts.empty()) << "nothing was sent";
}

TEST_F(UploadExchange, NetworkErrorAndCancelInFlight) {
    MonitorUploadContext context;
    MonitorUploadResult r;
    uploadMonitorFile(context, &r, "127.0.0.1", cv_test::freeLoopbackPort(), creds(), "a.jpg", "x", 0, steadyMs);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.detail.rfind("network error (", 0), 0u) << r.detail;

    context.path = "/hold";
    const auto t0 = std::chrono::steady_clock::now();
    std::thread canceller([&context] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelMonitorUpload(context);
    });
    uploadMonitorFile(context, &r, "127.0.0.1", port, creds(), "a.jpg", "x", 0, steadyMs);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(r.detail, "cancelled");
    EXPECT_FALSE(r.retryable);
}

} // namespace
