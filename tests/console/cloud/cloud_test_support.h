// Shared pieces of the cloud storage tests: the application object Qt networking needs, the HTTP
// facade without retries, log capture, the simulated platform in-process with its Upyun side and
// control API, and the Upyun configuration that points at it.
#pragma once

#include "common/cv_log.h"
#include "common/qt/http.h"
#include "console/app/config/cloud_config.h"
#include "tests/support/test_support.h"
#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QString>

#include <memory>
#include <string>
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/qt_test_helpers.h"
#include "tests/support/sim_cloud_account.h"

namespace cloud_test {

using nlohmann::json;

using cv_test::q;
using cv_test::s;

using cv_test::ensureApp;

// A cloud configuration from its JSON text.
inline cv_cloud::CloudConfig parse(const std::string& json) {
    return cv_cloud::CloudConfig::fromJson(QJsonDocument::fromJson(QByteArray::fromStdString(json)).object());
}

// The facade with one attempt per call and short pauses.
inline void initHttp() {
    ensureApp();
    cv_common_qt::HttpConfig c;
    c.maxRetries = 0;
    c.intervalMs = 10;
    ASSERT_TRUE(cv_common_qt::Http::initialize(c));
}

using cv_test::countOf;

inline json loadJson(const std::string& name) {
    const std::string text = cv_test::readFile(std::string(CV_TEST_DATA_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return json::parse(text, nullptr, false);
}

using cv_test::LogCapture;

// The simulated platform on a free loopback port with its own storage folder.
class SimHost {
public:
    explicit SimHost(cv_central_sim::SimOptions opt = cv_central_sim::SimOptions()) {
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
        client->set_read_timeout(10, 0);
    }
    ~SimHost() {
        client.reset();
        sim.reset();
    }

    std::string base() const { return sim->baseUrl(); }

    json control(const std::string& method, const std::string& path, const json& body = json::object()) {
        httplib::Result r = method == "GET"      ? client->Get(path.c_str())
                            : method == "DELETE" ? client->Delete(path.c_str())
                                                 : client->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return json();
        const json j = json::parse(r->body, nullptr, false);
        EXPECT_EQ(j.value("code", ""), "0") << path << ": " << r->body;
        return j.value("data", json());
    }

    void fault(const json& f) { control("POST", "/__sim/faults", f); }
    json journal(const std::string& query = std::string()) {
        return control("GET", "/__sim/journal" + query)["entries"];
    }

    // The Upyun account of the demo fixture with the simulator's URLs.
    cv_cloud::CloudConfig upyunConfig() const {
        const json cfg = cv_test::simUpyunAccount(base());
        return cv_cloud::CloudConfig::fromJson(
            QJsonDocument::fromJson(QByteArray::fromStdString(cfg.dump())).object());
    }
    std::string storedPath(const std::string& key) const { return storage.path() + "/upyun/cv-sim-bucket" + key; }

    cv_test::TempDir storage{"cvcloudsim"};
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> client;
    bool started = false;
};

} // namespace cloud_test
