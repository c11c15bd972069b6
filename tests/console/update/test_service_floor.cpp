#include "console/update/service_floor.h"

#include "common/cv_log.h"
#include "common/qt/http.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/qt_test_app.h"

using cv_update_qt::ServiceFloorHooks;
using cv_update_qt::ServiceFloorReason;
using cv_update_qt::ServiceFloorResult;

namespace {

void ensureApp() { cv_test::ensureQtApp(); }

QJsonObject readJson(const std::string& path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(cv_test::readFile(path))).object();
}

// A post operation that answers from a fixed reply and remembers what it was asked.
struct FakePost {
    bool replied = true;
    int status = 200;
    std::string body;
    bool timedOut = false;
    std::string error;
    std::vector<std::string> urls;

    ServiceFloorHooks hooks() {
        ServiceFloorHooks h;
        h.post = [this](const std::string& url, uint32_t, int* st, std::string* b, bool* to, std::string* err) {
            urls.push_back(url);
            if (!replied) {
                *to = timedOut;
                *err = error;
                return false;
            }
            *st = status;
            *b = body;
            return true;
        };
        return h;
    }
};

TEST(ServiceFloorReply, EachTestDecidesInOrder) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string current;
        ServiceFloorReason reason;
        std::string message;
        std::string minVersion;
    };
    const Case cases[] = {
        {"equal versions, numeric code", 200, R"({"code":0,"data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::Ok, "",
         "3.0.0"},
        {"lower floor, code 0.0", 204, R"({"code":0.0,"data":{"val":"2.9.9"},"x":1})", "3.0.0", ServiceFloorReason::Ok,
         "", "2.9.9"},
        {"below floor", 200, R"({"code":"0","data":{"val":"3.0.1"}})", "3.0.0", ServiceFloorReason::BelowFloor,
         "current 3.0.0 < required 3.0.1", "3.0.1"},
        {"ordering is numeric", 200, R"({"code":"0","data":{"val":"10.2.999"}})", "9.9.9",
         ServiceFloorReason::BelowFloor, "current 9.9.9 < required 10.2.999", "10.2.999"},
        {"5xx", 503, "anything", "3.0.0", ServiceFloorReason::InvalidResponse, "HTTP status 503", ""},
        {"3xx", 302, R"({"code":0,"data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::InvalidResponse,
         "HTTP status 302", ""},
        {"not JSON", 200, "<html>", "3.0.0", ServiceFloorReason::InvalidResponse, "invalid JSON", ""},
        {"JSON array", 200, "[1]", "3.0.0", ServiceFloorReason::InvalidResponse, "invalid JSON", ""},
        {"code string 1", 200, R"({"code":"1","data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::CodeNonzero,
         "code != 0", ""},
        {"no code", 200, R"({"data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::CodeNonzero, "code != 0", ""},
        {"code 0.5", 200, R"({"code":0.5,"data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::CodeNonzero,
         "code != 0", ""},
        {"code bool", 200, R"({"code":false,"data":{"val":"3.0.0"}})", "3.0.0", ServiceFloorReason::CodeNonzero,
         "code != 0", ""},
        {"data a string", 200, R"({"code":0,"data":"3.0.0"})", "3.0.0", ServiceFloorReason::InvalidResponse,
         "data is not an object", ""},
        {"val a number", 200, R"({"code":0,"data":{"val":3}})", "3.0.0", ServiceFloorReason::InvalidResponse,
         "data.val is not a string", ""},
        {"val not strict", 200, R"({"code":0,"data":{"val":"3.0"}})", "3.0.0", ServiceFloorReason::InvalidResponse,
         "data.val is not a strict version: 3.0", "3.0"},
        {"val four digits", 200, R"({"code":0,"data":{"val":"1000.0.0"}})", "3.0.0",
         ServiceFloorReason::InvalidResponse, "data.val is not a strict version: 1000.0.0", "1000.0.0"},
        {"current not strict", 200, R"({"code":0,"data":{"val":"3.0.0"}})", "3.0.0-dev",
         ServiceFloorReason::InvalidResponse, "current version is not a strict version: 3.0.0-dev", "3.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServiceFloorResult r = cv_update_qt::parseServiceFloorReply(c.status, c.body, c.current);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.minVersion, c.minVersion);
        EXPECT_EQ(r.httpStatus, c.status);
    }
}

TEST(ServiceFloorReasonName, NamesAndUnknown) {
    const char* names[] = {"ok", "config_missing", "http_not_initialized", "connect_failed", "timeout",
                           "invalid_response", "code_nonzero", "below_floor"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(cv_update_qt::serviceFloorReasonName(i), names[i]);
    EXPECT_STREQ(cv_update_qt::serviceFloorReasonName(8), "unknown");
    EXPECT_STREQ(cv_update_qt::serviceFloorReasonName(-1), "unknown");
}

TEST(ServiceFloorProbe, AddressReadinessAndTransportFailures) {
    FakePost post;
    post.body = R"({"code":"0","data":{"val":"3.0.0"}})";

    // Trailing slashes go before the path is appended.
    ServiceFloorResult r = cv_update_qt::probeServiceFloor({"http://h:1/mivo///", "3.0.0", 10000}, post.hooks());
    EXPECT_EQ(r.reason, ServiceFloorReason::Ok);
    ASSERT_EQ(post.urls.size(), 1u);
    EXPECT_EQ(post.urls[0], "http://h:1/mivo/sysCommonConfig/getVersion");

    r = cv_update_qt::probeServiceFloor({"", "3.0.0", 10000}, post.hooks());
    EXPECT_EQ(r.reason, ServiceFloorReason::ConfigMissing);
    EXPECT_EQ(r.message, "server_addr is missing or empty");
    EXPECT_EQ(post.urls.size(), 1u);   // nothing sent

    ServiceFloorHooks notReady = post.hooks();
    notReady.isHttpReady = [] { return false; };
    r = cv_update_qt::probeServiceFloor({"http://h", "3.0.0", 10000}, notReady);
    EXPECT_EQ(r.reason, ServiceFloorReason::HttpNotInitialized);
    EXPECT_EQ(post.urls.size(), 1u);

    post.replied = false;
    post.timedOut = true;
    post.error = "Timeout: no reply";
    r = cv_update_qt::probeServiceFloor({"http://h", "3.0.0", 10000}, post.hooks());
    EXPECT_EQ(r.reason, ServiceFloorReason::Timeout);
    EXPECT_EQ(r.message, "Timeout: no reply");
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_TRUE(r.minVersion.empty());

    post.timedOut = false;
    post.error = "Connection refused";
    r = cv_update_qt::probeServiceFloor({"http://h", "3.0.0", 10000}, post.hooks());
    EXPECT_EQ(r.reason, ServiceFloorReason::ConnectFailed);
    EXPECT_EQ(r.message, "Connection refused");
}

// The default post operation against a real server on the loopback interface.
class ServiceFloorHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        ASSERT_TRUE(cv_common_qt::Http::initialize(cv_common_qt::HttpConfig()));
        server_.set_keep_alive_max_count(1);
        server_.Post("/x/sysCommonConfig/getVersion", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            seenBody_ = req.body;
            if (hold_) {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
            }
            res.status = status_;
            res.set_content(reply_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x/"; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> hits_{0};
    std::string seenBody_ = "unset";
    int status_ = 200;
    std::string reply_ = R"({"code":"0","msg":"ok","data":{"val":"3.0.0"}})";
    bool hold_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST_F(ServiceFloorHttpTest, PassesAndReportsEveryReplyStatus) {
    ServiceFloorResult r = cv_update_qt::probeServiceFloor({base(), "3.0.0", 5000}, {});
    EXPECT_EQ(r.reason, ServiceFloorReason::Ok) << r.message;
    EXPECT_EQ(r.minVersion, "3.0.0");
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(seenBody_, "");
    EXPECT_EQ(hits_.load(), 1);

    status_ = 503;   // a 5xx is a reply, judged by the parser, and not retried
    r = cv_update_qt::probeServiceFloor({base(), "3.0.0", 5000}, {});
    EXPECT_EQ(r.reason, ServiceFloorReason::InvalidResponse);
    EXPECT_EQ(r.message, "HTTP status 503");
    EXPECT_EQ(r.httpStatus, 503);
    EXPECT_EQ(hits_.load(), 2);
}

TEST_F(ServiceFloorHttpTest, TimeoutAndRefusedConnection) {
    hold_ = true;
    ServiceFloorResult r = cv_update_qt::probeServiceFloor({base(), "3.0.0", 150}, {});
    EXPECT_EQ(r.reason, ServiceFloorReason::Timeout);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_FALSE(r.message.empty());

    const std::string closed = "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort());
    r = cv_update_qt::probeServiceFloor({closed, "3.0.0", 2000}, {});
    EXPECT_EQ(r.reason, ServiceFloorReason::ConnectFailed);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_FALSE(r.message.empty());
}

TEST(ServiceFloorRecords, FailureAndHealthFiles) {
    cv_test::TempDir tmp;
    const std::string dir = tmp.path() + "/update/cv_mivo";   // created on demand

    ServiceFloorResult below;
    below.reason = ServiceFloorReason::BelowFloor;
    below.httpStatus = 200;
    below.minVersion = "3.0.1";
    below.message = "current 3.0.0 < required 3.0.1";
    std::string error;
    ASSERT_TRUE(cv_update_qt::writeServiceFloorFailure(dir + "/last_failure.floor.json", "cv_mivo", "", below, &error))
        << error;
    const QJsonObject f = readJson(dir + "/last_failure.floor.json");
    EXPECT_EQ(f.value("schema").toInt(), 1);
    EXPECT_EQ(f.value("app").toString(), "cv_mivo");
    EXPECT_EQ(f.value("txid").toString(), "");
    EXPECT_EQ(f.value("reason").toString(), "service_floor_below_floor");
    EXPECT_EQ(f.value("message").toString(), "current 3.0.0 < required 3.0.1");
    EXPECT_EQ(f.value("min_version").toString(), "3.0.1");
    EXPECT_EQ(f.value("http_status").toInt(), 200);
    EXPECT_GT(f.value("at").toDouble(), 1.7e9);
    EXPECT_EQ(f.size(), 8);

    ASSERT_TRUE(cv_update_qt::writeServiceHealth({"cv_mivo", "", "3.0.0", "20261123144802", dir + "/service_health.ok"},
                                                 &error))
        << error;
    const std::string raw = cv_test::readFile(dir + "/service_health.ok");
    EXPECT_EQ(raw.find('\n'), std::string::npos);   // compact
    const QJsonObject h = readJson(dir + "/service_health.ok");
    EXPECT_EQ(h.value("schema").toInt(), 1);
    EXPECT_EQ(h.value("app").toString(), "cv_mivo");
    EXPECT_EQ(h.value("txid").toString(), "");
    EXPECT_EQ(h.value("mode").toString(), "service");
    EXPECT_EQ(h.value("version").toString(), "3.0.0");
    EXPECT_EQ(h.value("build").toString(), "20261123144802");
    EXPECT_EQ(h.value("checks").toObject(),
              (QJsonObject{{"http", true}, {"db", true}, {"controllers", true}}));
    EXPECT_GT(h.value("at").toDouble(), 1.7e9);
    EXPECT_EQ(h.size(), 8);

    // A folder that cannot be created: the error names it and no file appears.
    ASSERT_TRUE(cv_test::writeFile(tmp.path() + "/blocker", "x"));
    error.clear();
    EXPECT_FALSE(cv_update_qt::writeServiceHealth({"cv_mivo", "", "3.0.0", "1", tmp.path() + "/blocker/sub/h.ok"},
                                                  &error));
    EXPECT_EQ(error.rfind("cannot create directory: ", 0), 0u) << error;
    EXPECT_FALSE(cv_test::fileExists(tmp.path() + "/blocker/sub/h.ok"));
}

} // namespace
