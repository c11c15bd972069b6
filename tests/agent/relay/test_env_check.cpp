// The check before an exam starts: the paper's types against the office install probe, the
// requirement read from the probe, and the probe over the simulated registry.
#include "agent/relay/env_check.h"
#include "tests/support/test_support.h"
#include "tools/office-host-sim/host_install.h"

#include <gtest/gtest.h>

namespace {

using cv_agent::checkEnvironment;
using cv_agent::EnvCheckResult;
using cv_agent::wpsInstallRequirement;
using nlohmann::json;

const json kNotInstalled = {{"code", "1"}, {"data", json::object()}, {"msg", "none"}};
const json kInstalled = {{"code", "0"}, {"data", {{"path", "/opt/kingsoft"}, {"version", "12.1.0.17900"}}}};

TEST(EnvCheck, TypesAgainstTheProbe) {
    struct Case {
        const char* label;
        json types;
        json probe;
        bool ok;
        const char* key;
        const char* wps;   // the data's "wps" member; "" when absent
    };
    const Case cases[] = {
        {"no types", json(), kInstalled, false, "agent.env.typesMissing", ""},
        {"a string", "21", kInstalled, false, "agent.env.typesInvalid", ""},
        {"an object", json::object(), kInstalled, false, "agent.env.typesInvalid", ""},
        {"a float", json::parse("[21.0]"), kInstalled, false, "agent.env.typesInvalid", ""},
        {"a negative", json::parse("[-1, 21]"), kInstalled, false, "agent.env.typesInvalid", ""},
        {"a text element", json::parse(R"([1, "2"])"), kInstalled, false, "agent.env.typesInvalid", ""},
        {"empty", json::array(), kInstalled, false, "agent.env.typesEmpty", ""},
        {"web types, no suite", json::parse("[51, 52]"), kNotInstalled, true, "agent.env.passed", ""},
        {"web types, probe garbage", json::parse("[1, 60]"), json("x"), true, "agent.env.passed", ""},
        {"office, installed", json::parse("[3, 22]"), kInstalled, true, "agent.env.passed",
         R"({"installed":true,"path":"/opt/kingsoft","version":"12.1.0.17900"})"},
        {"office, not installed", json::parse("[23]"), kNotInstalled, false, "agent.env.wpsMissing",
         R"({"installed":false})"},
        {"office, empty record", json::parse("[21]"), json{{"code", "0"}, {"data", {{"path", ""}, {"version", ""}}}},
         false, "agent.env.wpsMissing", R"({"installed":false})"},
        {"office, path only", json::parse("[21]"), json{{"code", "0"}, {"data", {{"path", "/opt/k"}}}}, true,
         "agent.env.passed", R"({"installed":true,"path":"/opt/k"})"},
        {"large unsigned", json::parse("[18446744073709551615, 21]"), kInstalled, true, "agent.env.passed",
         R"({"installed":true,"path":"/opt/kingsoft","version":"12.1.0.17900"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const EnvCheckResult r = checkEnvironment(c.types, c.probe);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.msgKey, c.key);
        ASSERT_TRUE(r.data.is_object());
        EXPECT_EQ(r.data["types"], c.types);
        if (*c.wps) EXPECT_EQ(r.data["wps"], json::parse(c.wps));
        else EXPECT_FALSE(r.data.contains("wps")) << r.data.dump();
    }
}

TEST(EnvCheck, RequirementReadFromTheProbe) {
    struct Case {
        const char* label;
        json probe;
        const char* requirement;
    };
    const Case cases[] = {
        {"installed", kInstalled, R"({"installed":true,"path":"/opt/kingsoft","version":"12.1.0.17900"})"},
        {"version only", json{{"code", "0"}, {"data", {{"version", "unknown"}}}},
         R"({"installed":true,"version":"unknown"})"},
        {"integer code", json{{"code", 0}, {"data", {{"version", "1"}}}}, R"({"installed":false})"},
        {"code 1", json{{"code", "1"}, {"data", {{"version", "1"}}}}, R"({"installed":false})"},
        {"data not an object", json{{"code", "0"}, {"data", "x"}}, R"({"installed":false})"},
        {"members not text", json{{"code", "0"}, {"data", {{"version", 12}, {"path", true}}}}, R"({"installed":false})"},
        {"not an object", json::array({"0"}), R"({"installed":false})"},
        {"null", json(), R"({"installed":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json req = "untouched";
        const bool installed = wpsInstallRequirement(c.probe, &req);
        EXPECT_EQ(req, json::parse(c.requirement));
        EXPECT_EQ(installed, req["installed"].get<bool>());
        EXPECT_EQ(wpsInstallRequirement(c.probe), installed) << "without an out parameter";
    }
}

// The probe reads the simulated registry of this test's own data root.
TEST(EnvCheck, ProbeFindsTheSuiteOnceItsInstallationIsRecorded) {
    cv_test::TempDir root{"cvenvprobe"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    const json before = cv_agent::probeWpsInstall();
    EXPECT_EQ(before["code"], "1") << before.dump();
    EXPECT_FALSE(checkEnvironment(json::parse("[21]"), before).ok);

    std::string err;
    const char* key = "SOFTWARE\\Kingsoft\\Office\\6.0\\Common";
    ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CURRENT_USER", key, "InstallRoot", "/opt/kso", &err)) << err;
    ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CURRENT_USER", key, "Version", "12.1.0.1", &err)) << err;
    const json after = cv_agent::probeWpsInstall();
    EXPECT_EQ(after["code"], "0") << after.dump();
    const EnvCheckResult r = checkEnvironment(json::parse("[21, 1]"), after);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data["wps"], json::parse(R"({"installed":true,"path":"/opt/kso","version":"12.1.0.1"})"));
}

} // namespace
