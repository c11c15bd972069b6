// The relay control on the relay port setting (a free port per test): the relay program launched
// through the suite's protocol, ended by name, probed on 127.0.0.1 at that port.
#include "op/wpssdk/wps_sdk.h"

#include "op/wpssdk/wps_server.h"
#include "tests/op/wpssdk/relay_port_support.h"
#include "tools/office-host-sim/office_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using cv_wpssdk::SdkSettings;
using cv_wpssdk::WpsSdk;
using cv_wpssdk::WpsServer;
using cv_wpssdk_test::relayPort;
using cv_wpssdk_test::pieces;
using cv_wpssdk_test::portHolder;
using cv_wpssdk_test::waitUntil;
using nlohmann::json;

namespace {

bool portOpen() { return cv_wpssdk::isPortOpen("127.0.0.1", relayPort(), 100); }

json sim(const std::string& what, const json& body) {
    httplib::Client c("127.0.0.1", relayPort());
    auto r = c.Post(("/__sim/" + what).c_str(), body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
}

class RelayControl : public cv_wpssdk_test::RelayPortTest {};

} // namespace

// Another engine may hold sessions on a running relay: a healthy one is kept, by the owner and by
// an attached engine alike; the owner replaces one that does not answer an accepted version, an
// attached engine never ends or starts one.
TEST_F(RelayControl, InitKeepsAHealthyRelayAndOnlyTheOwnerReplacesAnUnhealthyOne) {
    relayWith("");
    ASSERT_TRUE(cv_wpssdk::execDetached(WpsServer::kLaunchCommand));
    ASSERT_TRUE(waitUntil(portOpen, cv_test::kHangGuardMs));
    const std::string before = portHolder(relayPort());
    ASSERT_NE(before.find("wpscloudsvr"), std::string::npos) << before;

    {
        WpsSdk attached;
        EXPECT_EQ(attached.init({{"attach", true}}),
                  json({{"code", "0"}, {"data", nullptr}, {"msg", "WPS server started (cloud service 1.0.3)"}}));
        WpsSdk sdk;
        EXPECT_EQ(sdk.init(json::object()),
                  json({{"code", "0"}, {"data", nullptr}, {"msg", "WPS server started (cloud service 1.0.3)"}}));
        // Inits again (every open makes one) keep it too.
        EXPECT_EQ(sdk.init(json::object())["code"], "0");
        EXPECT_EQ(attached.init({{"attach", true}})["code"], "0");
        EXPECT_EQ(portHolder(relayPort()), before);
        const std::string t = log_.text();
        EXPECT_EQ(t.find("[WpsServer] cloud service killed"), std::string::npos);
        EXPECT_EQ(t.find("[WpsServer] cloud service launch initiated"), std::string::npos);
        EXPECT_NE(t.find(pieces({"[WpsServer] cloud service running, kept: version= ", "1.0.3", " (owner)"})),
                  std::string::npos);
        EXPECT_NE(t.find(pieces({"[WpsServer] cloud service running, kept: version= ", "1.0.3", " (attached)"})),
                  std::string::npos);
        EXPECT_EQ(sdk.getClientsInfo(), json::object());

        // The attached engine's stop leaves the relay to its owner; the owner's stop ends it.
        EXPECT_EQ(attached.stop()["msg"], "WPS server stopped");
        EXPECT_EQ(portHolder(relayPort()), before);
        EXPECT_EQ(sdk.stop(), json({{"code", "0"}, {"data", nullptr}, {"msg", "WPS server stopped"}}));
        EXPECT_FALSE(portOpen());
        EXPECT_EQ(sdk.stop(), json({{"code", "0"}, {"data", json::object()}, {"msg", "success"}}));
    }

    // A relay with a version no engine accepts: the attached engine leaves it alone and fails, the
    // owner ends it and launches the registered one.
    ASSERT_TRUE(cv_wpssdk::execDetached("\"" + relayProgram() + "\" --version-text 2.0.3"));
    ASSERT_TRUE(waitUntil(portOpen, cv_test::kHangGuardMs));
    const std::string unhealthy = portHolder(relayPort());
    log_.mark();
    WpsSdk attached;
    EXPECT_EQ(attached.init({{"attach", true}, {"attachWaitMs", 300}}),
              json({{"code", "1"},
                    {"data", json::object()},
                    {"msg", "WPS cloud service on port " + std::to_string(relayPort()) +
                                " is not ready; it belongs to another engine"}}));
    EXPECT_EQ(attached.stop()["msg"], "WPS server stopped");
    EXPECT_EQ(portHolder(relayPort()), unhealthy);
    EXPECT_FALSE(log_.has("[WpsServer] cloud service killed"));
    WpsSdk owner;
    EXPECT_EQ(owner.init(json::object())["msg"], "WPS server started (cloud service 1.0.3)");
    EXPECT_NE(portHolder(relayPort()), unhealthy);
    EXPECT_TRUE(log_.has("[WpsServer] cloud service killed"));
    EXPECT_TRUE(log_.has("[WpsServer] cloud service launch initiated"));
    EXPECT_TRUE(log_.has(pieces({"[WpsServer] started successfully, cloud service version= ", "1.0.3"})));
    // With the owner's relay gone an attached engine does not bring it back.
    EXPECT_EQ(owner.stop()["msg"], "WPS server stopped");
    EXPECT_FALSE(portOpen());
    EXPECT_EQ(attached.init({{"attach", true}, {"attachWaitMs", 300}})["code"], "1");
    EXPECT_FALSE(portOpen());
}

// The owner's heartbeat starts its relay again once it has gone (and only then); an attached
// engine's start waits for the relay that its owner brings back.
TEST_F(RelayControl, TheOwnersHeartbeatBringsADeadRelayBackAndAnAttachedStartWaitsForIt) {
    relayWith("");
    const auto holderPid = [] {
        const std::string h = portHolder(relayPort());
        return h.empty() ? 0L : std::atol(h.c_str());
    };
    WpsSdk owner;
    EXPECT_EQ(owner.keepRelay()["msg"], "no relay started");   // an engine that never used one
    EXPECT_FALSE(portOpen());
    ASSERT_EQ(owner.init(json::object())["code"], "0");
    const long first = holderPid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(owner.keepRelay()["msg"], "relay running");
    EXPECT_EQ(holderPid(), first);

    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    EXPECT_EQ(owner.keepRelay(), json({{"code", "0"}, {"data", nullptr}, {"msg", "WPS server started (cloud service 1.0.3)"}}));
    const long second = holderPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(log_.has("[WpsSdk] the relay no longer answers; starting it again"));

    // Down again while an attached engine starts: it waits until the owner's next beat.
    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    WpsSdk attached;
    std::thread beat([&] {
        waitUntil([&] { return log_.has("[WpsServer] attached: the relay of the owning engine is not ready"); }, cv_test::kHangGuardMs);
        owner.keepRelay();
    });
    EXPECT_EQ(attached.init({{"attach", true}, {"attachWaitMs", 20000}})["code"], "0");
    beat.join();
    EXPECT_TRUE(log_.has(pieces({"[WpsServer] attached: the relay is back, version= ", "1.0.3"})));

    // A relay that listens, though with a version no engine takes, is left to the next open.
    ASSERT_TRUE(cv_wpssdk::killProcess("wpscloudsvr"));
    ASSERT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    ASSERT_TRUE(cv_wpssdk::execDetached("\"" + relayProgram() + "\" --version-text 2.0.3"));
    ASSERT_TRUE(waitUntil(portOpen, cv_test::kHangGuardMs));
    const std::string unhealthy = portHolder(relayPort());
    EXPECT_EQ(owner.keepRelay()["msg"], "relay running");
    EXPECT_EQ(portHolder(relayPort()), unhealthy);
}

TEST_F(RelayControl, StopKillsOnlyAfterItsOwnStartAndRepeats) {
    relayWith("");
    SdkSettings s;
    {
        WpsServer server(s);
        ASSERT_EQ(server.start()["code"], "0");
        EXPECT_TRUE(log_.has(pieces({"[WpsServer] killCloudService: ", "no cloud service process found to kill"})));
        EXPECT_TRUE(server.ownsCloudService());
        EXPECT_EQ(server.stop()["msg"], "WPS server stopped");
        EXPECT_FALSE(portOpen());
        log_.mark();
        EXPECT_EQ(server.stop()["msg"], "WPS server stopped");
        EXPECT_TRUE(log_.has(pieces({"[WpsServer] Cloud service kill failed: ", "no cloud service process found to kill"})));
    }
    // A relay this object did not start stays.
    ASSERT_TRUE(cv_wpssdk::execDetached(WpsServer::kLaunchCommand));
    ASSERT_TRUE(waitUntil(portOpen, cv_test::kHangGuardMs));
    log_.mark();
    {
        WpsServer server(s);
        EXPECT_EQ(server.stop()["msg"], "WPS server stopped");
        EXPECT_EQ(server.stop()["msg"], "WPS server stopped");
    }
    EXPECT_EQ(log_.count("[WpsServer] cloud service was reused — not killing"), 3);
    EXPECT_TRUE(portOpen());
}

TEST_F(RelayControl, EachStartFailureHasItsAnswerAndLeavesTheRelayAlone) {
    struct Case {
        std::string protocol;  // empty: no entry
        std::string msg;
        bool relayStays;
    };
    const std::vector<Case> cases = {
        {"", "Cloud service init failed: failed to launch cloud service", false},
        {"\"" + root_.file("missing/wpscloudsvr.exe") + "\" \"%1\"", "Cloud service init failed: failed to launch cloud service",
         false},
        {"/bin/true \"%1\"", "WPS cloud service did not become available on port " + std::to_string(relayPort()), false},
        {"\"" + relayProgram() + "\" --version-text \"\" \"%1\"",
         "WPS cloud service on port " + std::to_string(relayPort()) + " does not answer /version", true},
        {"\"" + relayProgram() + "\" --version-text 2.0.3 \"%1\"", "unexpected WPS cloud service version: 2.0.3", true},
    };
    for (const Case& c : cases) {
        if (c.protocol.empty()) {
            ASSERT_TRUE(cv_test::writeFile(root_.local() + "/cv_registry/HKEY_CLASSES_ROOT.ini", ""));
        } else {
            cv_wpssdk_test::setRelayProtocol(c.protocol);
        }
        log_.mark();
        WpsSdk sdk;
        EXPECT_EQ(sdk.init(json::object()), json({{"code", "1"}, {"data", json::object()}, {"msg", c.msg}})) << c.protocol;
        if (c.msg.find("did not become available") != std::string::npos)
            EXPECT_FALSE(log_.has("/version")) << "no version request without a listener";
        EXPECT_EQ(sdk.stop()["msg"], "WPS server stopped");
        EXPECT_TRUE(log_.has("[WpsServer] cloud service was reused — not killing"));
        EXPECT_EQ(portOpen(), c.relayStays) << c.protocol;
        cv_wpssdk::killProcess("wpscloudsvr");
        ASSERT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    }
}

TEST_F(RelayControl, AVersionWithASuffixIsAccepted) {
    for (const char* version : {"1.0.2.1156-beta", "v1.0.3 (build 7)"}) {
        relayWith(std::string("--version-text \"") + version + "\"");
        WpsSdk sdk;
        EXPECT_EQ(sdk.init(json::object())["msg"], std::string("WPS server started (cloud service ") + version + ")");
        EXPECT_EQ(sdk.stop()["msg"], "WPS server stopped");
        EXPECT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    }
}

TEST_F(RelayControl, TheProbesUseTheRelayPortWhateverTheBaseUrlSays) {
    // The version comes from the base URL (here a relay on another free port); the port wait and
    // the kill look at the relay port only.
    cv_office_host_sim::RelayOptions opt;
    opt.port = 0;
    opt.versionText = "1.0.3-on-the-base-url";
    cv_office_host_sim::OfficeRelay versionRelay(opt);
    std::string err;
    ASSERT_TRUE(versionRelay.start(&err)) << err;
    relayWith("--version-text 9.9.9");
    WpsSdk sdk;
    EXPECT_EQ(sdk.init({{"netType", "https"}, {"baseUrl", versionRelay.baseUrl()}})["msg"],
              "WPS server started (cloud service 1.0.3-on-the-base-url)");
    EXPECT_TRUE(portOpen());
    EXPECT_EQ(sdk.stop()["msg"], "WPS server stopped");
    EXPECT_FALSE(portOpen());
    EXPECT_TRUE(cv_wpssdk::isPortOpen("127.0.0.1", versionRelay.port(), 200));
    versionRelay.stop();
}

TEST_F(RelayControl, PollingOutlivesTheRelayAndResumesWithTheNextOne) {
    relayWith("");
    WpsSdk sdk;
    std::mutex mu;
    std::vector<std::string> got;
    sdk.setOnMessage([&](int32_t, const json& m) {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(m.value("msgName", std::string()));
    });
    ASSERT_EQ(sdk.init(json::object())["code"], "0");
    ASSERT_EQ(sdk.createClient(1, "wps")["code"], "0");
    ASSERT_TRUE(sim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", "OpenFileFinished"}}).is_object());
    ASSERT_TRUE(waitUntil([&] { std::lock_guard<std::mutex> l(mu); return got.size() == 1; }, cv_test::kHangGuardMs));

    const std::string idleLine = pieces({"[WpsClient] notify poll idle (further failures suppressed): clientId=", "1"});
    const size_t killAt = log_.text().size();
    ASSERT_TRUE(cv_wpssdk::killProcess("wpscloudsvr"));
    ASSERT_TRUE(waitUntil([] { return !portOpen(); }, cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    ASSERT_TRUE(cv_wpssdk::execDetached(WpsServer::kLaunchCommand));
    ASSERT_TRUE(waitUntil(portOpen, cv_test::kHangGuardMs));
    // The same client polls the new relay, acknowledging nothing of the old one's: the new relay
    // numbers its messages afresh.
    json polls;
    ASSERT_TRUE(waitUntil([&] {
        polls = sim("journal", json::object());
        return polls.is_object() && !polls["requests"].empty();
    }, cv_test::kHangGuardMs));
    EXPECT_EQ(polls["requests"][0]["path"], "/askwebnotify");
    EXPECT_FALSE(json::parse(polls["requests"][0].value("body", std::string("{}")), nullptr, false).contains("messageId"))
        << polls["requests"][0].dump();
    EXPECT_TRUE(log_.has("[WpsClient] relay listening again after it had gone; acknowledgements start over: clientId="));
    EXPECT_EQ(sdk.getClientsInfo().size(), 1u);
    ASSERT_TRUE(sim("emit", {{"name", "DorIvuvuro"}, {"app", "wps"}, {"msgName", "QuitWps"}}).is_object());
    ASSERT_TRUE(waitUntil([&] { std::lock_guard<std::mutex> l(mu); return got.size() == 2; }, cv_test::kHangGuardMs));
    EXPECT_EQ(got[1], "QuitWps");
    const std::string all = log_.text();
    const std::string t = all.substr(killAt);
    // Between the two messages one idle stretch, whether it began with the relay's empty polls
    // or with the outage: one idle line.
    const size_t first = all.find(pieces({"[WpsClient] received message: clientId=", "1", ", msgName=", "OpenFileFinished"}));
    ASSERT_NE(first, std::string::npos);
    int idleLines = 0;
    for (size_t at = all.find(idleLine, first); at != std::string::npos; at = all.find(idleLine, at + 1)) ++idleLines;
    EXPECT_EQ(idleLines, 1);
    const size_t again = t.find(pieces({"[WpsClient] notify poll answered again: clientId=", "1"}));
    const size_t received = t.find(pieces({"[WpsClient] received message: clientId=", "1", ", msgName=", "QuitWps"}));
    ASSERT_NE(again, std::string::npos);
    ASSERT_NE(received, std::string::npos);
    EXPECT_LT(again, received);
    EXPECT_EQ(sdk.stop()["msg"], "WPS server stopped");
}
