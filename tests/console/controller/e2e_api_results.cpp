// Results, policies, family and maintenance over real HTTP: the simulator and a real console as
// programs, driven by the scripted client. Retests (reset, and the platform asked only when
// someone is pending), statistics on demand read back, a result file from the simulator's
// material store, the monitoring policy and the agents' client configuration, the family
// routes with a platform session, and the maintenance reset on the rig's temporary data root.
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;

const std::string kResultsService = "26121521";

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

size_t journalCount(ConsoleRig& rig, const std::string& path) {
    return rig.sim().control("GET", "/__sim/journal?path=" + path).data().value("entries", Json::array()).size();
}

TEST(ApiResultsE2E, RetestsStatisticsFilesAndPolicies) {
    ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    ASSERT_TRUE(rig.sim().serveExam(kResultsService, cv_script::examDocument(kResultsService)));
    ASSERT_TRUE(teacher.createService(kResultsService, 21).ok());

    cv_script::Student s = rig.student(0, "127.0.0.2");
    ASSERT_TRUE(s.login().ok());
    ASSERT_TRUE(s.start().ok());
    ASSERT_TRUE(s.call("submit/paper").ok());

    // Submitted but never uploaded (this build uploads nothing): no application.
    Reply r = teacher.call("retest/apply", {{"serviceId", kResultsService}, {"studentCode", s.code()}, {"reason", "ill"}});
    EXPECT_EQ(r.msgKey(), "mivo.teacher.retest.submittedNotUploaded") << r.describe();
    // Nobody pending: the platform is not asked.
    r = teacher.call("retest/query", {{"serviceId", kResultsService}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.msgKey(), "mivo.teacher.retest.nonePending");
    EXPECT_EQ(journalCount(rig, "/examCheckStudent/getStudents"), 0u);
    EXPECT_EQ(journalCount(rig, "/restRecord/createRestRecord"), 0u);

    // Statistics of the live service, then read back.
    r = teacher.call("stats/archive", {{"serviceId", kResultsService}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("trigger", ""), "manual");
    r = teacher.call("stats/get_local", {{"serviceId", kResultsService}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("source", ""), "local");
    EXPECT_EQ(r.data()["data"].value("serviceId", ""), kResultsService);

    // The reset needs no application; the student starts over.
    r = teacher.call("retest/reset", {{"serviceId", kResultsService}, {"studentCode", s.code()}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data().value("status", ""), "reset");
    r = teacher.call("retest/reset", {{"serviceId", kResultsService}, {"studentCode", s.code()}});
    EXPECT_EQ(r.msgKey(), "mivo.teacher.retest.studentNotStartedNoReset");
    ASSERT_TRUE(s.login().ok());
    EXPECT_TRUE(s.start().ok());
    r = teacher.call("retest/reset", {{"serviceId", kResultsService}, {"studentCode", s.code()}});
    EXPECT_EQ(r.msgKey(), "mivo.teacher.retest.studentInExamCannotReset");

    // A result file below the cloud's public base (a configuration override naming the
    // simulator's material store); one on another host is never fetched.
    const std::string cfg = rig.appRoot() + "/cv_cfg/cloud-upyun.json";
    const Json upyun = {{"type", "upyun"},
                        {"data", {{"serverName", "b"}, {"serverKey", "k"}, {"resUrl", rig.sim().url() + "/materials"},
                                  {"operatorName", "o"}, {"operatorPassword", "p"}, {"apiUsername", "u"},
                                  {"apiPassword", "a"}}}};
    ASSERT_TRUE(cv_test::writeFile(cfg, upyun.dump()));
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    ASSERT_EQ(rig.sim().control("PUT", "/__sim/materials/result.json", {{"score", 90}}).status, 200);
    r = teacher.call("file/parse", {{"fileUrl", rig.sim().url() + "/materials/result.json"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), (Json{{"score", 90}}));
    r = teacher.call("file/parse", {{"fileUrl", "http://127.0.0.1:9/elsewhere/result.json"}});
    EXPECT_EQ(r.msgKey(), "mivo.teacher.file.urlInvalid");

    // The monitoring policy and the agents' configuration, which agents read without login.
    r = teacher.call("monitor/policy", {{"serviceId", kResultsService}, {"policy", {{"enabled", true}, {"colour", 1}}}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["ignored"], Json::array({"colour"}));
    r = teacher.call("client/config", {{"config", {{"webpage", {{"open_mode", "kiosk"}}}}}});
    ASSERT_TRUE(r.ok()) << r.describe();
    r = rig.get("/api/agent/config", "127.0.0.3");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(r.data().value("exists", false));
    EXPECT_EQ(r.data()["config"]["webpage"].value("open_mode", ""), "kiosk");
}

TEST(ApiResultsE2E, FamilyUsersSeeTheRunningExam) {
    ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    const std::string session = rig.sim().newSession("F2026001", "family", "家长");
    ASSERT_FALSE(session.empty());
    Reply r = rig.post("/api/mivo/common/login", {{"userCode", "F2026001"}, {"userType", "family"}, {"sessionId", session}});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string token = r.data().value("token", "");
    ASSERT_FALSE(token.empty());

    auto family = [&](const std::string& route, const Json& body, const std::string& authorization) {
        httplib::Client c("127.0.0.1", rig.port());
        c.set_read_timeout(20, 0);
        httplib::Headers headers;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        auto res = c.Post(("/api/mivo/family/" + route).c_str(), headers, body.dump(), "application/json");
        Reply out;
        if (res) {
            out.status = res->status;
            out.raw = res->body;
            out.body = Json::parse(res->body, nullptr, false);
        }
        return out;
    };
    const Json me = {{"userCode", "F2026001"}};
    r = family("papers", me, "Bearer " + token);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["papers"], Json::array());

    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(rig.sim().serveExam(kResultsService, cv_script::examDocument(kResultsService)));
    ASSERT_TRUE(teacher.createService(kResultsService, 1).ok());
    r = family("papers", me, token);
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.data()["papers"].size(), 1u);
    EXPECT_EQ(r.data()["papers"][0].value("serviceId", ""), kResultsService);
    EXPECT_EQ(r.data()["papers"][0].value("state", ""), "running");
    EXPECT_FALSE(r.data()["papers"][0].value("name", "").empty());
    for (const char* route : {"start", "submit"}) {
        SCOPED_TRACE(route);
        r = family(route, me, token);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.data(), Json::object());
        EXPECT_EQ(family(route, {{"userCode", "F2026001"}, {"token", token}}, "").msgKey(), "mivo.auth.missingToken");
        EXPECT_EQ(family(route, {{"userCode", teacher.userCode()}}, teacher.token()).msgKey(),
                  "mivo.auth.forbiddenUserType");
    }
}

TEST(ApiResultsE2E, MaintenanceReportsAndPurgesTheDataRoot) {
    ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(rig.sim().serveExam(kResultsService, cv_script::examDocument(kResultsService)));
    ASSERT_TRUE(teacher.createService(kResultsService, 1).ok());
    const std::string db = rig.appRoot() + "/cv_data/users/T2026001/services/" + kResultsService + "/service.db";
    ASSERT_TRUE(exists(db));
    const Json preserved = Json::array({rig.appRoot() + "/static", rig.appRoot() + "/cv_cfg/cv_mivo.ini",
                                        rig.appRoot() + "/cv_update", rig.appRoot() + "/logs"});

    Reply r = teacher.call("maintenance/reset", {{"reason", "term end"}});
    EXPECT_EQ(r.msgKey(), "mivo.maintenance.serviceRunning") << r.describe();
    // The running service is tracked by the lifecycle, which is what the wipe names.
    EXPECT_FALSE(r.data().value("errorDetail", "").empty()) << r.describe();
    EXPECT_EQ(r.data().value("reason", ""), "term end");
    EXPECT_EQ(r.data()["preserved"], preserved);

    ASSERT_TRUE(teacher.close(kResultsService).ok());
    r = teacher.call("maintenance/reset", {{"mode", "report"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(r.data().value("purged", true));
    EXPECT_EQ(r.data()["preserved"], preserved);
    EXPECT_TRUE(exists(db)) << "a report changes nothing";

    r = teacher.call("maintenance/reset", {{"mode", "purge"}, {"confirm", "WIPE-EVERY-BIT "}});
    EXPECT_EQ(r.msgKey(), "mivo.maintenance.reset.confirmRequired");
    r = teacher.call("maintenance/reset", {{"mode", "purge"}, {"confirm", "WIPE-EVERY-BIT"}, {"reason", "wipe"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(r.data().value("purged", false));
    EXPECT_TRUE(r.data().value("restartRequired", false));
    EXPECT_EQ(r.data()["preserved"], preserved);
    EXPECT_FALSE(exists(rig.appRoot() + "/cv_data"));
    EXPECT_TRUE(exists(rig.appRoot() + "/cv_cfg/cv_mivo.ini"));
    EXPECT_TRUE(exists(rig.appRoot() + "/logs"));
}

} // namespace
