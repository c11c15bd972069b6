// A real answer-role engine with a fake driver for every operation type, the agent's document
// transport, the stored route settings pointing at it, and a scripted console that serves the
// question's data and its document; requests go straight to the route handlers.
#pragma once

#include "agent/relay/agent_http_transport.h"
#include "agent/relay/op_open.h"
#include "agent/relay/op_request.h"
#include "agent/relay/teacher_api.h"
#include "op/session/capability.h"
#include "tests/agent/relay/relay_test_support.h"
#include "tests/op/op_test_support.h"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace relaytest {

inline std::vector<int32_t> allOpTypes() {
    std::vector<int32_t> t{21, 22, 23};
    for (int i = 51; i <= 59; ++i) t.push_back(i);
    return t;
}

class OpRouteTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        tmpEnv = std::make_unique<cv_test::ScopedEnv>("TMPDIR", root.path());
        cv_op::CapabilityConfig cfg;
        cfg.role = cv_op::kRoleAnswer;
        cfg.workRoot = workRoot();
        cfg.vdiskRoot = vdiskRoot();
        cfg.downloadHosts = {"127.0.0.1", "localhost"};
        cfg.transport = std::make_shared<cv_agent::AgentHttpTransport>(50331648);
        cfg.assessWaitSec = 1;
        cfg.shellOpen = [](const std::string&, std::string*) { return true; };
        engine = std::make_shared<cv_op::Capability>(cfg);
        engine->setClockForTest(&engineClock);
        driver = std::make_shared<optest::FakeDriver>(allOpTypes());
        engine->registerDriver(driver);
        routes.workRoot = workRoot();
        routes.vdiskRoot = vdiskRoot();
        routes.downloadHosts = {"127.0.0.1", "localhost"};
        cv_agent::setOpRouteSettingsForTest(routes, engine);
        materialUrl = console.url("/files/m.docx");
        console.setDefault("/files/m.docx", Scripted{200, "docx-bytes", "application/octet-stream"});
        console.setDefault(cv_agent::kOpInfoPath, Scripted{200, infoReply(materialUrl, "{\"items\":[]}")});
    }
    void TearDown() override {
        cv_agent::setThreadStarterForTest(nullptr);
        // Let open workers of this test end before the engine goes.
        eventually([&] { return locked([] { return cv_agent::opRegistry().pendingOpen.empty(); }); }, 2000);
        cv_agent::setOpRouteSettingsForTest(cv_agent::OpRouteSettings(), std::weak_ptr<cv_op::Capability>());
        engine.reset();
        RelayTest::TearDown();
    }

    std::string workRoot() const { return root.path() + "/work/op"; }
    std::string vdiskRoot() const { return workRoot() + "/vdisk"; }

    static std::string infoReply(const std::string& material, const std::string& rule) {
        json data = json::object();
        if (!material.empty()) data["materialUrl"] = material;
        if (!rule.empty()) data["ruleString"] = rule;
        return json{{"code", "0"}, {"msg", "ok"}, {"msgKey", "mivo.success"}, {"data", data}}.dump();
    }

    static json openBody(int type = 21, const std::string& student = "stu01", const std::string& service = "S1",
                         const std::string& question = "Q1") {
        return json{{"serviceId", service}, {"studentCode", student}, {"token", "tok-1"},
                    {"questionId", question}, {"questionType", type}};
    }
    json open(const json& body) { return callHandler(cv_agent::handleOpOpen, body.dump()); }

    // The engine's session of sid brought to ready by the add-in's report.
    void engineReady(const std::string& sid) {
        ASSERT_TRUE(eventually([&] { return engine->findSession(sid) != nullptr; }));
        ASSERT_TRUE(eventually([&] { return driver->openCount() > 0; }));
        engine->notify(sid, "open-finished", json::object());
        ASSERT_TRUE(eventually([&] {
            auto s = engine->findSession(sid);
            return s && optest::stateOf(s) == cv_op::kStateReady;
        }));
    }
    // The engine's session of sid closing and never ending.
    void engineSessionStuckClosing(const std::string& sid) {
        auto s = engine->findSession(sid);
        ASSERT_TRUE(s);
        std::lock_guard<std::mutex> g(s->lock);
        s->state = cv_op::kStateClosing;
        s->closeRequested = true;
        s->bumpRev();
    }
    int32_t engineState(const std::string& sid) {
        auto s = engine->findSession(sid);
        return s ? optest::stateOf(s) : -1;
    }
    bool pending(const std::string& sid) {
        return locked([&] { return cv_agent::opRegistry().pendingOpen.count(sid) > 0; });
    }
    size_t recordCount() {
        return locked([&] { return cv_agent::opRegistry().records.size(); });
    }

    std::unique_ptr<cv_test::ScopedEnv> tmpEnv;
    optest::ManualClock engineClock;
    std::shared_ptr<cv_op::Capability> engine;
    std::shared_ptr<optest::FakeDriver> driver;
    cv_agent::OpRouteSettings routes;
    std::string materialUrl;
};

} // namespace relaytest
