// Add-in clients and the client table against the simulated relay, in-process on a free port.
#include "op/wpssdk/wps_client.h"

#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/wps_server.h"
#include "tests/op/wpssdk/sdk_test_support.h"
#include "tools/office-host-sim/office_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cv_wpssdk::SdkSettings;
using cv_wpssdk::WpsAction;
using cv_wpssdk::WpsClientManager;
using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;
using nlohmann::json;

namespace {

using cv_test::msSince;

WpsAction action(const std::string& name, int clientId = 0) {
    WpsAction a;
    a.cmdType = 2;
    a.cmdName = name;
    a.clientId = clientId;
    a.params = {{"msg", name}};
    return a;
}

// Messages a callback received, in order.
struct Inbox {
    std::mutex mu;
    std::vector<std::pair<int, json>> got;
    cv_wpssdk::ClientMessageFn fn() {
        return [this](int index, const json message) {
            std::lock_guard<std::mutex> lock(mu);
            got.emplace_back(index, message);
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
    json at(size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return got.at(i).second;
    }
};

class ClientTable : public ::testing::Test {
protected:
    void SetUp() override {
        cv_office_host_sim::RelayOptions opt;
        opt.port = 0;
        opt.pollHoldMs = 200;
        relay_ = std::make_unique<cv_office_host_sim::OfficeRelay>(opt);
        std::string err;
        ASSERT_TRUE(relay_->start(&err)) << err;
        ASSERT_TRUE(cv_wpssdk::PluginXmlUtils::createPublishXml("DorIvuvuro", "http://127.0.0.1:29295/addin/"));
        settings_.baseUrl = relay_->baseUrl();
        log_.mark();
    }
    void TearDown() override { relay_->stop(); }

    json control(const std::string& what, const json& body) {
        httplib::Client c("127.0.0.1", relay_->port());
        auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    json requests(const std::string& path) {
        json out = json::array();
        const json journal = relay_->journal();
        for (const json& e : journal["requests"])
            if (e["path"] == path) out.push_back(e);
        return out;
    }
    std::vector<std::string> actionNames() {
        std::vector<std::string> out;
        const json journal = relay_->journal();
        for (const json& a : journal["actions"]) out.push_back(a.value("action", std::string()));
        return out;
    }
    int64_t emit(const json& data, const std::string& app = "wps") { return relay_->emit("DorIvuvuro", app, data); }

    SdkLog log_;
    OwnDataRoot root_;
    std::unique_ptr<cv_office_host_sim::OfficeRelay> relay_;
    SdkSettings settings_;
};

} // namespace

TEST_F(ClientTable, CreateChecksIndexAndTypeAndListsClientsByTextKey) {
    WpsClientManager table(settings_);
    struct Case {
        int index;
        const char* type;
        const char* code;
        const char* msg;
    };
    const Case cases[] = {
        {0, "wps", "1", "client index out of range: 0 (1..15)"},
        {16, "et", "1", "client index out of range: 16 (1..15)"},
        {-3, "wps", "1", "client index out of range: -3 (1..15)"},
        {2, "DorIvuvuro", "1", "invalid clientType: DorIvuvuro"},
        {2, "", "1", "invalid clientType: "},
        {15, "wpp", "0", "success"},
        {10, "et", "0", "success"},
        {2, "wps", "0", "success"},
    };
    for (const Case& c : cases) {
        const json r = table.createClient(c.index, c.type);
        EXPECT_EQ(r["code"], c.code) << c.index << " " << c.type;
        EXPECT_EQ(r["msg"], c.msg) << c.index << " " << c.type;
        if (std::string(c.code) == "0") EXPECT_EQ(r["data"], json({{"clientId", c.index}, {"clientType", c.type}}));
        else EXPECT_EQ(r["data"], json::object());
    }
    const json info = table.getClientsInfo();
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "15", "2"}));
    EXPECT_EQ(info["2"], json({{"baseUrl", relay_->baseUrl()}, {"clientId", 2}, {"pluginName", "DorIvuvuro"},
                               {"type", "wps"}}));
    EXPECT_EQ(info.dump().find("\"10\""), info.dump().find('"'));

    EXPECT_EQ(table.deleteClient(4), json({{"code", "1"}, {"data", json::object()}, {"msg", "client not found at index: 4"}}));
    EXPECT_EQ(table.deleteClient(10), json({{"code", "0"}, {"data", nullptr}, {"msg", "deleted"}}));
    EXPECT_TRUE(log_.has(pieces({"[WpsClientManager] deleted client at index ", "10"})));
    table.clear();
    EXPECT_EQ(table.getClientsInfo(), json::object());
    EXPECT_TRUE(log_.has("[WpsClientManager] cleared all clients"));
}

TEST_F(ClientTable, RouteActionChecksTheClientIdBeforeTheTable) {
    WpsClientManager table(settings_);
    ASSERT_EQ(table.createClient(3, "wps")["code"], "0");
    struct Case {
        int index;
        int clientId;
        const char* code;
        const char* msg;
    };
    const Case cases[] = {
        {3, 0, "0", "action queued"},
        {3, 3, "0", "action queued"},
        {3, 4, "1", "clientId mismatch: action=4, route=3"},
        {5, 4, "1", "clientId mismatch: action=4, route=5"},
        {5, 0, "1", "client not found at index: 5"},
    };
    for (const Case& c : cases) {
        const json r = table.routeAction(c.index, action("ShowMsg", c.clientId));
        EXPECT_EQ(r["code"], c.code) << c.index << "/" << c.clientId;
        EXPECT_EQ(r["msg"], c.msg) << c.index << "/" << c.clientId;
    }
    EXPECT_TRUE(cv_test::waitUntil([&] { return actionNames().size() == 2; }, cv_test::kHangGuardMs, 20));
}

TEST_F(ClientTable, ActionsAreSentOneAfterAnotherWhileQueueingAnswersAtOnce) {
    WpsClientManager table(settings_);
    ASSERT_EQ(table.createClient(1, "wps")["code"], "0");
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"times", 2}, {"holdMs", 700}}}));
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* name : {"EditAnswer", "ShowMsg", "EndExam"})
        EXPECT_EQ(table.routeAction(1, action(name))["msg"], "action queued");
    EXPECT_LT(msSince(t0), 300);
    EXPECT_TRUE(log_.has(pieces({"[WpsClient] action queued: clientId=", "1", " cmdName=", "EndExam", " pending="})));
    ASSERT_TRUE(cv_test::waitUntil([&] { return actionNames().size() == 3; }, cv_test::kHangGuardMs, 20));
    EXPECT_EQ(actionNames(), (std::vector<std::string>{"EditAnswer", "ShowMsg", "EndExam"}));
    // Each action's request starts only after the previous one has finished.
    ASSERT_TRUE(cv_test::waitUntil([&] { return log_.count("[WpsClient] action finished: clientId=") == 3; }, cv_test::kHangGuardMs, 20));
    const std::string t = log_.text();
    const size_t firstDone = t.find(pieces({"[WpsClient] action finished: clientId=", "1", " cmdName=", "EditAnswer"}));
    const size_t secondStart = t.find(pieces({" cmd=", "ShowMsg"}));
    ASSERT_NE(firstDone, std::string::npos);
    ASSERT_NE(secondStart, std::string::npos);
    EXPECT_LT(firstDone, secondStart);
    EXPECT_GE(msSince(t0), 1400);
}

TEST_F(ClientTable, ReplacingAClientDropsItsQueueAndEndsItsThreadsFirst) {
    WpsClientManager table(settings_);
    ASSERT_EQ(table.createClient(2, "wps")["code"], "0");
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"times", 1}, {"holdMs", 1200}}}));
    for (const char* name : {"EditAnswer", "ShowMsg", "EndExam"}) ASSERT_EQ(table.routeAction(2, action(name))["code"], "0");
    ASSERT_TRUE(cv_test::waitUntil([&] { return requests("/transfer/runParams").size() == 1; }, cv_test::kHangGuardMs, 20));
    const auto t0 = std::chrono::steady_clock::now();
    const json r = table.createClient(2, "et");
    EXPECT_EQ(r["msg"], "success");
    // The in-flight action was finished before the answer; the two queued ones were dropped.
    EXPECT_GE(msSince(t0), 600);
    const std::string t = log_.text();
    EXPECT_NE(t.find(pieces({"[WpsClientManager] replacing existing client at index ", "2"})), std::string::npos);
    EXPECT_NE(t.find(pieces({"[WpsClient] notify stopped for clientId=", "2"})), std::string::npos);
    EXPECT_NE(t.find(pieces({"[WpsClient] actionLoop stopped for clientId=", "2"})), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(actionNames(), std::vector<std::string>{"EditAnswer"});
    const json info = table.getClientsInfo();
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(info["2"]["type"], "et");
}

TEST_F(ClientTable, DeletingAClientWaitsForTheActionInFlight) {
    WpsClientManager table(settings_);
    ASSERT_EQ(table.createClient(4, "wps")["code"], "0");
    control("faults", json::array({{{"path", "/transfer/runParams"}, {"times", 1}, {"holdMs", 1500}}}));
    ASSERT_EQ(table.routeAction(4, action("EditAnswer"))["code"], "0");
    ASSERT_TRUE(cv_test::waitUntil([&] { return requests("/transfer/runParams").size() == 1; }, cv_test::kHangGuardMs, 20));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(table.deleteClient(4)["msg"], "deleted");
    EXPECT_GE(msSince(t0), 900);
    const std::string t = log_.text();
    const size_t finished = t.find(pieces({"[WpsClient] action finished: clientId=", "4", " cmdName=", "EditAnswer"}));
    const size_t deleted = t.find(pieces({"[WpsClientManager] deleted client at index ", "4"}));
    ASSERT_NE(finished, std::string::npos);
    ASSERT_NE(deleted, std::string::npos);
    EXPECT_LT(finished, deleted);
    EXPECT_EQ(actionNames(), std::vector<std::string>{"EditAnswer"});
}

TEST_F(ClientTable, NotifyHandsMessagesOverAndAcknowledgesThem) {
    WpsClientManager table(settings_);
    Inbox inbox;
    table.setOnMessage(inbox.fn());
    ASSERT_EQ(table.createClient(5, "wps")["code"], "0");

    const int64_t quit = emit({{"action", "QuitWps"}, {"msgData", {{"why", "user"}}}});
    const int64_t saved = emit({{"msgName", "SaveMaterial"}, {"path", "/x/a.docx"}});
    const int64_t bare = emit({{"action", "UploadMaterial"}});
    ASSERT_TRUE(cv_test::waitUntil([&] { return inbox.size() == 3; }, cv_test::kHangGuardMs, 20));
    EXPECT_EQ(inbox.at(0), json({{"clientId", 5}, {"clientType", "wps"}, {"msgData", {{"why", "user"}}}, {"msgName", "QuitWps"}}));
    // Without msgData the whole data object is the payload; the name falls back to msgName.
    EXPECT_EQ(inbox.at(1)["msgName"], "SaveMaterial");
    EXPECT_EQ(inbox.at(1)["msgData"], json({{"msgName", "SaveMaterial"}, {"path", "/x/a.docx"}}));
    EXPECT_EQ(inbox.at(2)["msgData"], json({{"action", "UploadMaterial"}}));
    EXPECT_TRUE(log_.has(pieces({"[WpsClient] received message: clientId=", "5", ", msgName=", "QuitWps", ", msgId=",
                                 std::to_string(quit)})));

    // Each poll after a message carries its msgId, so nothing is delivered twice.
    ASSERT_TRUE(cv_test::waitUntil([&] {
        for (const json& r : requests("/askwebnotify"))
            if (json::parse(r["body"].get<std::string>()).value("messageId", -1) == bare) return true;
        return false;
    }, cv_test::kHangGuardMs, 20));
    bool sawQuitAck = false;
    for (const json& r : requests("/askwebnotify")) {
        const json body = json::parse(r["body"].get<std::string>());
        if (body.value("messageId", -1) == quit) sawQuitAck = true;
        EXPECT_EQ(body["type"], "wps");
        EXPECT_EQ(body["name"], "DorIvuvuro");
    }
    EXPECT_TRUE(sawQuitAck);
    (void)saved;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(inbox.size(), 3u);
}

TEST_F(ClientTable, NotifyAcknowledgesAMessageWithoutNameAndLogsItOnce) {
    WpsClientManager table(settings_);
    Inbox inbox;
    table.setOnMessage(inbox.fn());
    control("faults", json::array({{{"path", "/askwebnotify"}, {"times", 4}, {"body", "{\"msgId\":9}"}},
                                   {{"path", "/askwebnotify"}, {"times", 2}, {"body", "{\"code\":\"1\",\"msgId\":12,\"data\":{\"action\":\"QuitWps\"}}"}}}));
    ASSERT_EQ(table.createClient(6, "wpp")["code"], "0");
    ASSERT_TRUE(cv_test::waitUntil([&] { return requests("/askwebnotify").size() >= 8; }, cv_test::kHangGuardMs, 20));
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_EQ(log_.count("[WpsClient] notify raw without msgName: clientId="), 2);
    EXPECT_EQ(log_.count(pieces({"[WpsClient] notify ack unparsable message: clientId=", "6", " msgId=", "9",
                                 " (no action field; acked to stop redelivery)"})), 1);
    // The failed reply (code "1") is no message; its msgId is acknowledged all the same.
    EXPECT_EQ(log_.count("notify ack unparsable message"), 2);
    EXPECT_EQ(log_.count("[WpsClient] notify poll idle (further failures suppressed): clientId="), 1);
    bool acked9 = false;
    for (const json& r : requests("/askwebnotify"))
        if (json::parse(r["body"].get<std::string>()).value("messageId", -1) == 9) acked9 = true;
    EXPECT_TRUE(acked9);

    // A message after the idle stretch: "answered again" first, then the message.
    log_.mark();
    emit({{"action", "QuitWps"}}, "wpp");
    ASSERT_TRUE(cv_test::waitUntil([&] { return inbox.size() == 1; }, cv_test::kHangGuardMs, 20));
    const std::string t = log_.text();
    const size_t again = t.find(pieces({"[WpsClient] notify poll answered again: clientId=", "6"}));
    const size_t received = t.find(pieces({"[WpsClient] received message: clientId=", "6"}));
    ASSERT_NE(again, std::string::npos);
    ASSERT_NE(received, std::string::npos);
    EXPECT_LT(again, received);
}

TEST_F(ClientTable, NotifyLogsStatisticsEverySixtyPollsOnChange) {
    WpsClientManager table(settings_);
    // Answers at once, so sixty polls take about twelve seconds.
    control("faults", json::array({{{"path", "/askwebnotify"}, {"body", "请求超时"}}}));
    ASSERT_EQ(table.createClient(7, "wps")["code"], "0");
    ASSERT_TRUE(cv_test::waitUntil([&] { return log_.has("[WpsClient] notify stats: clientId="); }, 30000, 20));
    EXPECT_TRUE(log_.has(pieces({"[WpsClient] notify stats: clientId=", "7", " polls=", "60", " messages=", "0",
                                 " idle=", "60", " odd=", "0", " lastMsgId=", "-1"})));
    EXPECT_EQ(log_.count("[WpsClient] notify poll idle (further failures suppressed): clientId="), 1);
    // The relay's timeout text is no raw reply worth logging.
    EXPECT_FALSE(log_.has("notify raw without msgName"));
}

TEST(ValidateAction, FillsTheActionOrNamesTheFirstFault) {
    struct Case {
        const char* json;
        bool ok;
        const char* err;
    };
    const Case cases[] = {
        {R"([1,2])", false, "input is not a JSON object"},
        {R"({"cmdName":"ShowMsg"})", false, "missing or invalid 'cmdType'"},
        {R"({"cmdType":"2","cmdName":"ShowMsg"})", false, "missing or invalid 'cmdType'"},
        {R"({"cmdType":2.0,"cmdName":"ShowMsg"})", false, "missing or invalid 'cmdType'"},
        {R"({"cmdType":3,"cmdName":"ShowMsg"})", false, "invalid 'cmdType': 3 (expected 1 or 2)"},
        {R"({"cmdType":4294967298,"cmdName":"ShowMsg","params":{"a":1}})", false,
         "invalid 'cmdType': 4294967298 (expected 1 or 2)"},
        {R"({"cmdType":2,"cmdName":7})", false, "missing or invalid 'cmdName'"},
        {R"({"cmdType":2,"cmdName":"ShowMsg","params":{}})", false, "'params' is required when cmdType=2"},
        {R"({"cmdType":2,"cmdName":"ShowMsg"})", false, "'params' is required when cmdType=2"},
        {R"({"cmdType":1,"cmdName":"EndExam"})", true, ""},
        {R"({"cmdType":1,"cmdName":"EndExam","params":[1],"clientId":"3"})", true, ""},
        {R"({"cmdType":2,"cmdName":"ShowMsg","params":{"msg":"x"},"clientId":4})", true, ""},
    };
    for (const Case& c : cases) {
        WpsAction a;
        std::string err = "stale";
        EXPECT_EQ(cv_wpssdk::WpsServer::validateAction(json::parse(c.json), &a, &err), c.ok) << c.json;
        EXPECT_EQ(err, c.err) << c.json;
    }
    WpsAction a;
    std::string err;
    ASSERT_TRUE(cv_wpssdk::WpsServer::validateAction(json::parse(R"({"cmdType":1,"cmdName":"EndExam","params":[1],"clientId":"3"})"), &a, &err));
    EXPECT_EQ(a.cmdType, 1);
    EXPECT_EQ(a.cmdName, "EndExam");
    EXPECT_EQ(a.clientId, 0);
    EXPECT_TRUE(a.params.is_null());
    ASSERT_TRUE(cv_wpssdk::WpsServer::validateAction(json::parse(R"({"cmdType":2,"cmdName":"ShowMsg","params":{"msg":"x"},"clientId":4})"), &a, &err));
    EXPECT_EQ(a.clientId, 4);
    EXPECT_EQ(a.params, json({{"msg", "x"}}));
}

TEST(NotifyReply, KeysOfTheWrongTypeCountAsAbsent) {
    struct Case {
        const char* reply;
        bool failed;
        int msgId;
        const char* name;
        const char* payload;
    };
    const Case cases[] = {
        {R"({"code":"0","msgId":7,"data":{"action":"QuitWps","msgData":{"a":1}}})", false, 7, "QuitWps", R"({"a":1})"},
        {R"({"msgId":8,"data":{"action":"","msgName":"SaveMaterial"}})", false, 8, "SaveMaterial",
         R"({"action":"","msgName":"SaveMaterial"})"},
        {R"({"msgId":8,"data":{"action":5,"msgName":"SaveMaterial","msgData":null}})", false, 8, "SaveMaterial", "null"},
        {R"({"code":1,"msgId":"9","data":{"msgName":["x"]}})", false, 2, "", R"({"msgName":["x"]})"},
        {R"({"code":"1","msgId":12,"data":{"action":"QuitWps"}})", true, 2, "", "{}"},
        {R"({"msgId":3.5,"data":"text"})", false, 2, "", "{}"},
        {R"({"msgId":4294967296})", false, 2, "", "{}"},
        {R"([1,2])", false, 2, "", "{}"},
        {R"("请求超时")", false, 2, "", "{}"},
    };
    for (const Case& c : cases) {
        const cv_wpssdk::NotifyReading r = cv_wpssdk::readNotifyReply(json::parse(c.reply), 2);
        EXPECT_EQ(r.failed, c.failed) << c.reply;
        EXPECT_EQ(r.msgId, c.msgId) << c.reply;
        EXPECT_EQ(r.name, c.name) << c.reply;
        EXPECT_EQ(r.payload, json::parse(c.payload)) << c.reply;
    }
}
