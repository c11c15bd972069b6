// Test fixture for the simulated central platform: runs the simulator in-process on a free
// loopback port with a temporary storage folder and drives it over HTTP the way the console does
// (form bodies sorted and URL-encoded with JSESSIONID as a field, JSON and multipart bodies with
// the session cookie, the session check with the id in the query).
#pragma once

#include "tests/support/test_support.h"
#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace cv_sim_test {

using nlohmann::json;

inline std::string encodeSortedForm(const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& f : fields) {
        if (!body.empty()) body += "&";
        body += cv_central_sim::formEncode(f.first) + "=" + cv_central_sim::formEncode(f.second);
    }
    return body;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { startSim(cv_central_sim::SimOptions()); }

    void startSim(cv_central_sim::SimOptions opt) {
        sim.reset();
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
        client->set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
    }

    void TearDown() override {
        client.reset();
        sim.reset();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(sim->port()); }

    static json parse(const httplib::Result& r) {
        if (!r) return json();
        return json::parse(r->body, nullptr, false);
    }

    // Control API.
    json control(const std::string& method, const std::string& path, const json& body = json::object()) {
        httplib::Result r = method == "GET"      ? client->Get(path.c_str())
                            : method == "DELETE" ? client->Delete(path.c_str())
                                                 : client->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r) << method << " " << path;
        json j = parse(r);
        EXPECT_EQ(j.value("code", ""), "0") << path << ": " << (r ? r->body : "");
        return j.value("data", json());
    }

    std::string issueSession(const std::string& userCode = "T2026001") {
        return control("POST", "/__sim/sessions", {{"userCode", userCode}})["sessionId"].get<std::string>();
    }

    json journal(const std::string& path = std::string()) {
        std::string q = "/__sim/journal";
        if (!path.empty()) q += "?path=" + cv_central_sim::formEncode(path);
        return control("GET", q)["entries"];
    }

    // Platform transports.
    httplib::Result postForm(const std::string& path, std::map<std::string, std::string> fields,
                             const std::string& session) {
        if (!session.empty()) fields["JSESSIONID"] = session;
        return client->Post(path.c_str(), encodeSortedForm(fields), "application/x-www-form-urlencoded");
    }

    httplib::Result postJson(const std::string& path, const json& body, const std::string& session) {
        httplib::Headers h;
        if (!session.empty()) h.emplace("Cookie", "JSESSIONID=" + session);
        return client->Post(path.c_str(), h, body.dump(), "application/json");
    }

    httplib::Result postMultipart(const std::string& path, const httplib::MultipartFormDataItems& items,
                                  const std::string& session) {
        httplib::Headers h;
        if (!session.empty()) h.emplace("Cookie", "JSESSIONID=" + session);
        return client->Post(path.c_str(), h, items);
    }

    cv_test::TempDir storage{"cvsim"};
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> client;
};

} // namespace cv_sim_test
