// Shared set-up of the platform-client tests: the simulated platform in-process on a free loopback port, a
// temporary application root, the HTTP facade, the platform client pointed at the simulator with
// a fresh session, and stderr capture of log lines.
#pragma once

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/qt/http.h"
#include "console/app/config/server_config.h"
#include "console/cloud/server_api_client.h"

#include "tests/support/test_support.h"
#include "tests/tools/central-sim/sim_test_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <functional>
#include <string>
#include <thread>
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/qt_test_helpers.h"

namespace cloudtest {

using cv_sim_test::json;

using cv_test::q;
using cv_test::s;

using cv_test::ensureApp;

using cv_test::countOf;

using cv_test::LogCapture;

// A port on 127.0.0.1 nobody listens on.
inline std::string refusedBase() { return "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort()); }

// The simulator with the console's platform client set up against it.
class CloudSimTest : public cv_sim_test::SimTest {
protected:
    void SetUp() override {
        ensureApp();
        cv_sim_test::SimTest::SetUp();
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        appRoot = q(cv_common::PathCfg::instance().appRoot());
        cv_common_qt::HttpConfig c;
        c.maxRetries = 0;
        c.intervalMs = 10;
        ASSERT_TRUE(cv_common_qt::Http::initialize(c));
        cv_mivo::ServerConfig::instance().setBaseUrl(q(base()));
        session = issueSession();
        cv_mivo::ServerApiClient::instance().setSessionId(q(session));
    }

    void TearDown() override {
        cv_mivo::ServerApiClient::instance().setSessionId(QString());
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
        cv_sim_test::SimTest::TearDown();
    }

    cv_mivo::ServerApiClient& api() { return cv_mivo::ServerApiClient::instance(); }

    // Runs `body` on a thread of its own. The HTTP client of a thread lives as long as the thread
    // and keeps its connections open; a thread that has ended leaves no idle connection for the
    // simulator's stop to wait for.
    static void onThread(const std::function<void()>& body) {
        std::thread t(body);
        t.join();
    }

    // The journal entries of one path.
    json calls(const std::string& path) { return journal(path); }

    // Injects a fault (see the simulator's README).
    void fault(const json& description) { control("POST", "/__sim/faults", description); }

    cv_test::TempDir dataRoot{"cvcloud"};
    cv_test::ScopedEnv localAppData{"LOCALAPPDATA", dataRoot.path() + "/"};
    QString appRoot;
    std::string session;
};

} // namespace cloudtest
