// The agent's process-wide configuration, client configuration and log over a temporary data
// root, for the tests of the parts that reach them directly (routes, page opening, tray callbacks).
#pragma once

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_profile.h"
#include "agent/core/agent_state.h"
#include "agent/core/client_cfg.h"
#include "agent/core/config_loader.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace cv_agent_test {

struct AgentSingletons : ::testing::Test {
    cv_test::TempDir root{"cvagentsingle"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    cv_test::ScopedEnv display{"DISPLAY", std::nullopt};
    std::string logDir = root.file("logs");
    cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();

    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        cv_agent::registerAgentMessages(profile);
        cv_agent::ClientCfg::instance().joinRefresh();
        cv_agent::ClientCfg::instance().setSnapshotPath(cfgDir() + "/agent_client_config.json");
        cv_agent::ClientCfg::instance().apply(nlohmann::json::object(), 0, "ini");
        cv_agent::activeTray = nullptr;
        cv_agent::agentRunning = true;
        loadIni("");
    }
    void TearDown() override {
        cv_agent::ClientCfg::instance().joinRefresh();
        cv_agent::activeTray = nullptr;
        cv_common::CvLog::instance().shutdown();
    }

    std::string cfgDir() const { return root.path() + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string iniPath() const { return cfgDir() + "/cv_agent_mivo.ini"; }
    // The process-wide configuration from this INI text (an [agent] id is added) and `teacherPort`.
    void loadIni(const std::string& text, int teacherPort = 29292) {
        std::filesystem::create_directories(cfgDir());
        ASSERT_TRUE(cv_test::writeFile(iniPath(), "[agent]\nid=0123456789abcdef0123456789abcdef\n" + text));
        profile.teacherPort = teacherPort;
        cv_agent::ConfigLoader::instance().setProfile(profile);
        cv_agent::ConfigLoader::instance().load();
    }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
    static nlohmann::json call(void (*handler)(const httplib::Request&, httplib::Response&),
                               const std::string& body = std::string(), const httplib::Params& params = {}) {
        httplib::Request req;
        req.body = body;
        req.params = params;
        httplib::Response res;
        handler(req, res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        return nlohmann::json::parse(res.body);
    }
};

} // namespace cv_agent_test
