// The console's HTTP server (ApiServerTest) with its platform client pointed at the simulated
// central platform, started in-process on a free loopback port; `control` drives the simulator's
// control API.
#pragma once

#include "console/app/config/server_config.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"

#include "common/qt/http.h"
#include "tests/console/controller/controller_test_support.h"
#include "tools/central-sim/sim_server.h"
#include "tests/support/test_support.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace ctltest {

class SimApiServerTest : public ApiServerTest {
protected:
    using json_t = nlohmann::json;
    using ApiServerTest::ApiServerTest;

    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        cv_central_sim::SimOptions opt;
        opt.storageDir = simStorage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        simClient = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
        simClient->set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));

        cv_common_qt::HttpConfig c;
        c.maxRetries = 0;
        c.intervalMs = 10;
        ASSERT_TRUE(cv_common_qt::Http::initialize(c));
        cv_mivo::ServerConfig::instance().setBaseUrl(QString::fromStdString(simBase()));
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::resetCloudResolveForTest();
    }

    void TearDown() override {
        ApiServerTest::TearDown();   // the console's connection threads end first
        simClient.reset();
        sim.reset();
        cv_mivo::ServerApiClient::instance().setSessionId(QString());
        cv_mivo::ServerConfig::instance().setBaseUrl(QString());
        cv_mivo::resetCloudResolveForTest();
    }

    std::string simBase() const { return "http://127.0.0.1:" + std::to_string(sim->port()); }

    // A control call ("GET", "DELETE", "PUT" with raw bytes, else POST with JSON); it must answer
    // code "0", and its `data` is returned.
    json_t control(const std::string& method, const std::string& path, const json_t& body = json_t::object()) {
        httplib::Result r = method == "GET"      ? simClient->Get(path.c_str())
                            : method == "DELETE" ? simClient->Delete(path.c_str())
                            : method == "PUT"    ? simClient->Put(path.c_str(), body.dump(), "application/octet-stream")
                                                 : simClient->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return json_t();
        const json_t j = json_t::parse(r->body, nullptr, false);
        EXPECT_EQ(j.value("code", ""), "0") << path << ": " << r->body;
        return j.value("data", json_t());
    }

    // A platform session of the fixture's teacher, which the console's platform client then uses.
    void useTeacherSession() {
        const json_t session =
            control("POST", "/__sim/sessions", {{"userCode", svc.userCode().toStdString()}, {"userType", "teacher"}});
        cv_mivo::ServerApiClient::instance().setSessionId(QString::fromStdString(session.value("sessionId", "")));
    }

    // The simulator's demo exam served under another id (changed first when given).
    void serveDemoExam(const QString& id, const std::function<void(json_t&)>& change = {}) {
        if (demoDocument.is_null()) {
            std::ifstream in(std::string(CV_SOURCE_DIR) + "/tools/central-sim/fixtures/demo.json");
            const json_t fixture = json_t::parse(in, nullptr, false);
            ASSERT_TRUE(fixture.is_object());
            demoDocument = fixture["exams"][0]["document"];
        }
        json_t doc = demoDocument;
        doc["examInfo"]["examId"] = std::stoll(id.toStdString());
        if (change) change(doc);
        control("POST", "/__sim/exams/" + id.toStdString(), doc);
    }

    json_t demoDocument;
    cv_test::TempDir simStorage{"cvctlsim"};
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> simClient;
};

} // namespace ctltest
