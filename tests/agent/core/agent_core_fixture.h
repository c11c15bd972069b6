// A temporary data root with the log up and a fresh ConfigLoader over it, for the agent core's
// tests that read the log or pin the teacher.
#pragma once

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/config_loader.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace cv_agent_test {

// Holds the log's thread in a job of its own until release() (or the end of the scope): the jobs
// deferred meanwhile wait in its queue. The log must be up.
class HeldLogThread {
public:
    HeldLogThread() {
        std::promise<void> holding;
        std::future<void> held = holding.get_future();
        cv_common::CvLog::instance().defer([released = released_, &holding] {
            holding.set_value();
            released.wait();
        });
        held.wait();
    }
    ~HeldLogThread() { release(); }
    HeldLogThread(const HeldLogThread&) = delete;
    HeldLogThread& operator=(const HeldLogThread&) = delete;
    void release() {
        if (released_now_) return;
        released_now_ = true;
        release_.set_value();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool released_now_ = false;
};

struct AgentCoreFixture : ::testing::Test {
    cv_test::TempDir root{"cvagentcore"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    std::unique_ptr<cv_agent::ConfigLoader> cfg;
    std::string logDir = root.file("logs");

    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        cv_agent::registerAgentMessages(cv_agent::defaultAgentProfile());
        cfg = std::make_unique<cv_agent::ConfigLoader>(cv_agent::defaultAgentProfile());
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    std::string cfgDir() const { return root.path() + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string ini() const { return cfgDir() + "/cv_agent_mivo.ini"; }
    // Loads a fresh configuration from this INI text.
    void loadIni(const std::string& text) {
        std::filesystem::create_directories(cfgDir());
        ASSERT_TRUE(cv_test::writeFile(ini(), text));
        cfg = std::make_unique<cv_agent::ConfigLoader>(cv_agent::defaultAgentProfile());
        ASSERT_TRUE(cfg->load());
    }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
    std::string dataLog(const std::string& type) {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/data_" + type + ".txt");
    }
    size_t count(const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

} // namespace cv_agent_test
