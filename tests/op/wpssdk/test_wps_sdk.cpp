// The facade and the client record: identifiers, results without a started relay, settings from
// init, the callback's way to the current server, and concurrent calls. No launch protocol is
// registered here, so every start fails at the launch and no relay port is touched; clients talk
// to the simulated relay in-process on a free port.
#include "op/wpssdk/wps_sdk.h"

#include "op/wpssdk/client_cfg_data.h"
#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sdk_result.h"
#include "tests/op/wpssdk/sdk_test_support.h"
#include "tests/support/test_support.h"
#include "tools/office-host-sim/host_install.h"
#include "tools/office-host-sim/office_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cv_wpssdk::ClientCfgData;
using cv_wpssdk::SdkSettings;
using cv_wpssdk::WpsSdk;
using cv_wpssdk_test::OwnDataRoot;
using cv_wpssdk_test::SdkLog;
using cv_wpssdk_test::pieces;
using nlohmann::json;

namespace {

const char* kLaunchFailed = "Cloud service init failed: failed to launch cloud service";

} // namespace

TEST(ClientIds, GeneratorsHaveTheirShapes) {
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex base36("^[0-9a-z]+$");
    const std::regex stamp("^[0-9]{13}_-?[0-9]{1,10}$");
    std::set<std::string> uuids, variants;
    bool negativeStamp = false;
    for (int i = 0; i < 400; ++i) {
        const std::string u = cv_wpssdk::makeUuid();
        EXPECT_TRUE(std::regex_match(u, uuid)) << u;
        uuids.insert(u);
        variants.insert(u.substr(19, 1));
        const std::string g = cv_wpssdk::makeGuid();
        EXPECT_TRUE(std::regex_match(g, base36)) << g;
        EXPECT_NE(g.substr(0, 1), "0") << g;
        const std::string s = cv_wpssdk::makeStampId();
        EXPECT_TRUE(std::regex_match(s, stamp)) << s;
        if (s.find("_-") != std::string::npos) negativeStamp = true;
    }
    EXPECT_EQ(uuids.size(), 400u);
    EXPECT_EQ(variants, (std::set<std::string>{"8", "9", "a", "b"}));
    EXPECT_TRUE(negativeStamp);
    // The stamp's milliseconds are the clock's.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    const long long ms = std::stoll(cv_wpssdk::makeStampId());
    EXPECT_LE(std::llabs(ms - now), 5000);
}

TEST(ClientIds, InitFillsTheRecordOnlyForTheThreeApplications) {
    SdkLog log;
    struct Case {
        const char* type;
        bool ok;
    };
    for (const Case& c : {Case{"wps", true}, Case{"et", true}, Case{"wpp", true}, Case{"DorIvuvuro", false},
                          Case{"WPS", false}, Case{"", false}}) {
        ClientCfgData r;
        EXPECT_EQ(r.init(7, c.type, "http://127.0.0.1:58890", "ZozEdedazu"), c.ok) << c.type;
        EXPECT_EQ(r.clientId, 7);
        EXPECT_EQ(r.clientType, c.type);
        EXPECT_FALSE(r.mode);
        EXPECT_TRUE(r.showToFront);
        if (c.ok) {
            EXPECT_EQ(r.baseUrl, "http://127.0.0.1:58890");
            EXPECT_EQ(r.pluginName, "ZozEdedazu");
            EXPECT_EQ(r.guid.size(), 36u);
            EXPECT_FALSE(r.id.empty());
            EXPECT_FALSE(r.businessId.empty());
            EXPECT_TRUE(log.has(pieces({"[ClientCfgData] initialized: clientId=", "7", ", clientType=", c.type, ", guid=",
                                        r.guid, ", businessId=", r.businessId})));
        } else {
            EXPECT_TRUE(r.baseUrl.empty() && r.pluginName.empty() && r.guid.empty() && r.id.empty() &&
                        r.businessId.empty());
            EXPECT_TRUE(log.has(pieces({"[ClientCfgData] invalid clientType: ", c.type})));
        }
    }
}

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        cv_office_host_sim::RelayOptions opt;
        opt.port = 0;
        opt.pollHoldMs = 200;
        relay_ = std::make_unique<cv_office_host_sim::OfficeRelay>(opt);
        std::string err;
        ASSERT_TRUE(relay_->start(&err)) << err;
        ASSERT_TRUE(cv_wpssdk::PluginXmlUtils::createPublishXml("DorIvuvuro", "http://127.0.0.1:29295/addin/"));
        log_.mark();
    }
    void TearDown() override { relay_->stop(); }
    // An init whose server talks to the in-process relay; its start fails at the launch.
    json initLocal(WpsSdk& sdk) { return sdk.init({{"baseUrl", relay_->baseUrl()}}); }

    SdkLog log_;
    OwnDataRoot root_;
    std::unique_ptr<cv_office_host_sim::OfficeRelay> relay_;
    // The relay port the starts probe: the test's own, where nothing listens.
    cv_wpssdk_test::OwnRelayPort relayPort_;
};

TEST_F(Facade, ServerMethodsBeforeInitAnswerServerNotStarted) {
    WpsSdk sdk;
    const json notStarted = {{"code", "1"}, {"data", json::object()}, {"msg", "Server not started"}};
    EXPECT_EQ(sdk.createClient(1, "wps"), notStarted);
    EXPECT_EQ(sdk.deleteClient(1), notStarted);
    EXPECT_EQ(sdk.getClientsInfo(), notStarted);
    EXPECT_EQ(sdk.sendAction(1, {{"cmdType", 1}, {"cmdName", "EndExam"}}), notStarted);
    EXPECT_EQ(sdk.stop(), json({{"code", "0"}, {"data", json::object()}, {"msg", "success"}}));
    EXPECT_EQ(sdk.setPluginInfo("ZozEdedazu", "http://a/"), json({{"code", "0"}, {"data", json::object()}, {"msg", "success"}}));
    EXPECT_EQ(sdk.settings().pluginName, "ZozEdedazu");
    EXPECT_EQ(sdk.settings().pluginUrl, "http://a/");
    EXPECT_EQ(sdk.setPluginInfo("", "")["msg"], "setPluginInfo: plugin name cannot be empty");
    EXPECT_EQ(sdk.setPluginInfo("x", "")["msg"], "setPluginInfo: plugin url cannot be empty");
    EXPECT_EQ(sdk.settings().pluginName, "ZozEdedazu");
}

TEST_F(Facade, AFailedStartLeavesTheNewServerForTheOtherCalls) {
    WpsSdk sdk;
    EXPECT_EQ(initLocal(sdk), json({{"code", "1"}, {"data", json::object()}, {"msg", kLaunchFailed}}));
    EXPECT_TRUE(log_.has(pieces({"[WpsServer] killCloudService: ", "no cloud service process found to kill"})));
    EXPECT_EQ(sdk.getClientsInfo(), json::object());
    EXPECT_EQ(sdk.createClient(2, "wps")["msg"], "success");
    EXPECT_EQ(sdk.sendAction(2, {{"cmdType", 2}, {"cmdName", "ShowMsg"}, {"params", {{"msg", "hi"}}}})["msg"],
              "action queued");
    EXPECT_EQ(sdk.sendAction(2, {{"cmdType", 2}, {"cmdName", "ShowMsg"}, {"params", json::object()}})["msg"],
              "invalid action JSON: 'params' is required when cmdType=2");
    EXPECT_EQ(sdk.sendAction(2, {{"cmdType", 1}, {"cmdName", "EndExam"}, {"clientId", 3}})["msg"],
              "clientId mismatch: action=3, route=2");
    EXPECT_EQ(sdk.getClientsInfo()["2"]["baseUrl"], relay_->baseUrl());
    // setPluginInfo reaches the existing client.
    EXPECT_EQ(sdk.setPluginInfo("ZozEdedazu", "http://127.0.0.1:1/x/"),
              json({{"code", "0"}, {"data", nullptr}, {"msg", "plugin info updated"}}));
    EXPECT_EQ(sdk.getClientsInfo()["2"]["pluginName"], "ZozEdedazu");
    EXPECT_EQ(sdk.deleteClient(2)["msg"], "deleted");
    EXPECT_EQ(sdk.stop(), json({{"code", "0"}, {"data", nullptr}, {"msg", "WPS server stopped"}}));
    EXPECT_TRUE(log_.has("[WpsServer] cloud service was reused — not killing"));
    EXPECT_EQ(sdk.stop()["msg"], "success");
    EXPECT_EQ(sdk.createClient(1, "wps")["msg"], "Server not started");
}

TEST_F(Facade, InitTakesItsSettingsFromTheArgument) {
    WpsSdk sdk;
    EXPECT_EQ(sdk.init({{"netType", "https"}})["msg"], kLaunchFailed);
    EXPECT_EQ(sdk.settings().baseUrl, "https://127.0.0.1:58891");
    EXPECT_EQ(sdk.settings().netType, "https");
    EXPECT_EQ(sdk.init({{"netType", "http"}})["msg"], kLaunchFailed);
    EXPECT_EQ(sdk.settings().baseUrl, "https://127.0.0.1:58891");
    EXPECT_EQ(sdk.init({{"netType", "https"}, {"baseUrl", relay_->baseUrl()}})["msg"], kLaunchFailed);
    EXPECT_EQ(sdk.settings().baseUrl, relay_->baseUrl());

    EXPECT_EQ(sdk.init({{"maxClients", 3.7}, {"pluginName", "ZozEdedazu"}, {"pluginUrl", "http://u/"},
                        {"pluginOnline", "false"}, {"readTimeoutSec", 25}, {"other", 1}})["msg"],
              kLaunchFailed);
    SdkSettings s = sdk.settings();
    EXPECT_EQ(s.maxClients, 3);
    EXPECT_EQ(s.pluginName, "ZozEdedazu");
    EXPECT_EQ(s.pluginUrl, "http://u/");
    EXPECT_EQ(s.pluginOnline, "false");
    EXPECT_EQ(s.readTimeoutSec, 25);
    EXPECT_EQ(sdk.createClient(4, "wps")["msg"], "client index out of range: 4 (1..3)");
    EXPECT_EQ(sdk.createClient(3, "wps")["msg"], "success");
    EXPECT_EQ(sdk.getClientsInfo()["3"]["pluginName"], "ZozEdedazu");

    EXPECT_EQ(sdk.init({{"readTimeoutSec", "30"}, {"maxClients", true}})["msg"], kLaunchFailed);
    EXPECT_EQ(sdk.settings().readTimeoutSec, 25);
    EXPECT_EQ(sdk.settings().maxClients, 1);
    // The new server has no clients.
    EXPECT_EQ(sdk.getClientsInfo(), json::object());

    // A member of the wrong type: the members before it stay, nothing is started or replaced.
    ASSERT_EQ(sdk.createClient(1, "et")["code"], "0");
    log_.mark();
    const json bad = sdk.init({{"pluginName", "Later"}, {"maxClients", "9"}});
    EXPECT_EQ(bad["code"], "1");
    EXPECT_EQ(bad["msg"].get<std::string>().rfind("Internal exception: ", 0), 0u) << bad.dump();
    EXPECT_EQ(sdk.settings().pluginName, "Later");
    EXPECT_EQ(sdk.settings().maxClients, 1);
    EXPECT_FALSE(log_.has("[WpsServer] starting"));
    EXPECT_TRUE(sdk.getClientsInfo().contains("1"));
    EXPECT_EQ(sdk.init({{"pluginName", 5}})["msg"].get<std::string>().rfind("Internal exception: ", 0), 0u);

    // An array applies nothing but still replaces and starts the server.
    log_.mark();
    EXPECT_EQ(sdk.init(json::array({1, 2}))["msg"], kLaunchFailed);
    EXPECT_TRUE(log_.has("[WpsServer] starting (restarting cloud service)..."));
    EXPECT_EQ(sdk.getClientsInfo(), json::object());
    EXPECT_EQ(sdk.settings().pluginName, "Later");
}

TEST_F(Facade, FileMethodsAndInstallInfoNeedNoServer) {
    WpsSdk sdk;
    EXPECT_EQ(sdk.getWpsInfo(), json({{"code", "1"}, {"data", json::object()}, {"msg", "未检测到WPS安装信息"}}));
    std::string err;
    ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CURRENT_USER", "SOFTWARE\\Kingsoft\\Office\\6.0\\Common",
                                                      "InstallRoot", "/opt/kingsoft", &err)) << err;
    ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CURRENT_USER", "SOFTWARE\\Kingsoft\\Office\\6.0\\Common",
                                                      "Version", "12.1.0.17900", &err)) << err;
    EXPECT_EQ(sdk.getWpsInfo(), json({{"code", "0"}, {"data", {{"path", "/opt/kingsoft"}, {"version", "12.1.0.17900"}}},
                                      {"msg", "success"}}));

    EXPECT_EQ(sdk.createPublishXml(json::object()),
              json({{"code", "0"}, {"data", json::object()}, {"msg", "publish.xml written"}}));
    const std::string publish = cv_test::readFile(root_.jsaddons() + "/publish.xml");
    EXPECT_NE(publish.find("name=\"DorIvuvuro\""), std::string::npos) << publish;
    EXPECT_EQ(sdk.createAuthwebsiteXml({{"pluginName", "ZozEdedazu"}})["msg"], "authwebsite.xml written");
    EXPECT_NE(cv_test::readFile(root_.jsaddons() + "/authwebsite.xml").find("ZozEdedazu"), std::string::npos);
    EXPECT_EQ(sdk.checkAuthaddinJson({{"pluginName", "ZozEdedazu"}, {"pluginUrl", "http://u/"}})["msg"],
              "authaddin.json checked (WPS writes it after you confirm the add-in prompt)");

    // A cfg that is no object, a file that cannot be written, an entry the check cannot read.
    for (const json& cfg : {json("DorIvuvuro"), json::array(), json(3)}) {
        for (const json& r : {sdk.createPublishXml(cfg), sdk.createAuthwebsiteXml(cfg), sdk.checkAuthaddinJson(cfg)}) {
            EXPECT_EQ(r["code"], "1");
            EXPECT_EQ(r["msg"].get<std::string>().rfind("Internal exception: ", 0), 0u) << r.dump();
            EXPECT_NE(r["msg"].get<std::string>().find("cannot use value() with"), std::string::npos) << r.dump();
        }
    }
    cv_wpssdk::PluginXmlUtils::setFileWriterForTest([](const std::string&, const std::string&, std::string* e) {
        if (e) *e = "disk full";
        return false;
    });
    EXPECT_EQ(sdk.createPublishXml(json::object())["msg"], "createPublishXml failed");
    EXPECT_EQ(sdk.createAuthwebsiteXml(json::object())["msg"], "createAuthwebsiteXml failed");
    cv_wpssdk::PluginXmlUtils::setFileWriterForTest(nullptr);
    ASSERT_TRUE(cv_test::writeFile(root_.jsaddons() + "/authaddin.json", R"({"wps":{"namelist":"a;","a":3}})"));
    EXPECT_EQ(sdk.checkAuthaddinJson({{"pluginName", "ZozEdedazu"}})["msg"].get<std::string>().rfind("Internal exception: ", 0),
              0u);
}

// Each facade is one engine: its add-in stays in publish.xml beside the others' until it ends.
TEST_F(Facade, ItsAddinStaysPublishedUntilTheFacadeEnds) {
    const auto listed = [&](const std::string& url) {
        return cv_test::readFile(root_.jsaddons() + "/publish.xml").find("url=\"" + url + "\"") != std::string::npos;
    };
    const std::string mine = "http://127.0.0.1:1/web_wps", theirs = "http://10.0.0.5:1/web_wps";
    auto console = std::make_unique<WpsSdk>();
    {
        WpsSdk agent;
        ASSERT_EQ(console->createPublishXml({{"pluginName", "ZozEdedazu"}, {"pluginUrl", mine}})["code"], "0");
        ASSERT_EQ(agent.createPublishXml({{"pluginName", "DorIvuvuro"}, {"pluginUrl", theirs}})["code"], "0");
        EXPECT_TRUE(listed(mine));
        EXPECT_TRUE(listed(theirs));
    }
    EXPECT_TRUE(listed(mine));
    EXPECT_FALSE(listed(theirs));
    console.reset();
    EXPECT_FALSE(listed(mine));
}

TEST_F(Facade, TheCallbackReachesTheCurrentServerWhenSetBeforeOrAfterInit) {
    WpsSdk sdk;
    std::mutex mu;
    std::vector<std::string> first, second;
    sdk.setOnMessage([&](int32_t index, const json& m) {
        std::lock_guard<std::mutex> lock(mu);
        first.push_back(std::to_string(index) + ":" + m.value("msgName", std::string()));
    });
    initLocal(sdk);
    EXPECT_TRUE(log_.has("[WpsSdk] onMessage callback re-installed on new WpsServer"));
    ASSERT_EQ(sdk.createClient(2, "wps")["code"], "0");
    relay_->emit("DorIvuvuro", "wps", {{"action", "OpenFileFinished"}, {"msgData", {{"f", 1}}}});
    ASSERT_TRUE(cv_test::waitUntil([&] { std::lock_guard<std::mutex> l(mu); return first.size() == 1; }, cv_test::kHangGuardMs, 20));
    EXPECT_EQ(first[0], "2:OpenFileFinished");
    EXPECT_TRUE(log_.has(pieces({"[WpsServer] callback message queued: index=", "2", ", msgName=", "OpenFileFinished"})));

    sdk.setOnMessage([&](int32_t index, const json& m) {
        std::lock_guard<std::mutex> lock(mu);
        second.push_back(std::to_string(index) + ":" + m.value("msgName", std::string()));
    });
    // A message without a name is stored and logged as "unknown" and reaches the callback as it is.
    relay_->emit("DorIvuvuro", "wps", {{"msgName", "SaveMaterial"}});
    ASSERT_TRUE(cv_test::waitUntil([&] { std::lock_guard<std::mutex> l(mu); return second.size() == 1; }, cv_test::kHangGuardMs, 20));
    EXPECT_EQ(second[0], "2:SaveMaterial");
    EXPECT_EQ(first.size(), 1u);
}

TEST(ServerCallback, AMessageWithoutNameIsQueuedAsUnknownAndPassedOnUnchanged) {
    SdkLog log;
    cv_wpssdk::SdkSettings s;
    s.baseUrl = "http://127.0.0.1:1";
    cv_wpssdk::WpsServer server(s);
    json seen;
    server.setOnMessage([&](int32_t, const json& m) { seen = m; });
    const json message = {{"clientId", 4}, {"msgData", {{"a", 1}}}};
    server.onCallback(4, message);
    EXPECT_EQ(seen, message);
    EXPECT_EQ(server.messageQueue().size(4), 1u);
    EXPECT_TRUE(log.has(pieces({"[WpsServer] callback message queued: index=", "4", ", msgName=", "unknown"})));
    server.onCallback(4, json("not an object"));
    EXPECT_EQ(server.messageQueue().size(4), 2u);
    EXPECT_EQ(seen, json("not an object"));
    server.stop();
    EXPECT_EQ(server.messageQueue().size(4), 0u);
}

TEST_F(Facade, ConcurrentCallsEndWithoutDeadlock) {
    for (int round = 0; round < 3; ++round) {
        WpsSdk sdk;
        initLocal(sdk);
        std::atomic<bool> go{true};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                initLocal(sdk);
                sdk.stop();
            }
        });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                while (go) {
                    sdk.createClient(1 + t, t ? "et" : "wps");
                    sdk.sendAction(1 + t, {{"cmdType", 2}, {"cmdName", "ShowMsg"}, {"params", {{"msg", "x"}}}});
                    sdk.getClientsInfo();
                    // A pause between rounds: a loop that takes the lock back at once would starve
                    // init and stop on a loaded machine (the lock is not fair), and the case would
                    // measure that instead of ending.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        threads.emplace_back([&] {
            while (go) {
                sdk.setOnMessage([](int32_t, const json&) {});
                sdk.setPluginInfo("DorIvuvuro", "http://127.0.0.1:29295/addin/");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        threads[0].join();
        go = false;
        for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
        EXPECT_EQ(sdk.stop()["code"], "0");
    }
}

// One setting names the relay port for the simulated relay, the SDK's transports and its probes:
// 58890 (the office suite's own) unless CV_WPS_RELAY_PORT holds a port number.
TEST(RelayPortSetting, TheRelayTheTransportsAndTheProbesFollowIt) {
    struct Case {
        std::optional<std::string> value;
        int port;
    };
    const Case cases[] = {{std::nullopt, 58890}, {"41234", 41234}, {"1", 1},    {"65535", 65535}, {"", 58890},
                          {"0", 58890},          {"65536", 58890}, {"12a", 58890}, {"-5", 58890},  {" 80", 58890}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
        cv_test::ScopedEnv env(cv_common::kOfficeRelayPortVariable, c.value);
        EXPECT_EQ(cv_common::officeRelayPort(), c.port);
        EXPECT_EQ(cv_wpssdk::WpsServer::relayPort(), c.port);
        EXPECT_EQ(cv_wpssdk::SdkSettings().baseUrl, "http://127.0.0.1:" + std::to_string(c.port));
        EXPECT_EQ(cv_office_host_sim::RelayOptions().port, c.port);
    }
}
