// The console's main road over real HTTP, as the teacher page and the students' exam pages drive
// it: the simulated platform and a real console program, a teacher logged in through a platform
// session, services created from per-test exam documents, and students that each connect from a
// loopback address of their own.
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;
using cv_script::Student;
using cv_script::Teacher;

const std::string kFirst = "26121502";
const std::string kSecond = "26121503";
const std::string kThird = "26121504";

// Every material address of the document pointed at a file nobody provides.
void pointMaterialsNowhere(Json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "pathUrl" && it->is_string()) *it = "{{SIM_BASE}}/materials/nobody-provides-this.docx";
            else pointMaterialsNowhere(*it);
        }
    } else if (v.is_array()) {
        for (Json& e : v) pointMaterialsNowhere(e);
    }
}

bool isLowerUuid(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

class ApiMainRoadE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
        Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
    }
    void serve(const std::string& id, long from = -3600, long to = 604800, int minutes = 60) {
        ASSERT_TRUE(rig.sim().serveExam(id, cv_script::examDocument(id, from, to, minutes)));
    }

    ConsoleRig rig;
    Teacher teacher;
};

// Create, list, login, start, heartbeats, countdown, information, close, activate and finish.
TEST_F(ApiMainRoadE2E, CreateLoginStartHeartbeatInformationAndFinish) {
    serve(kFirst);
    Reply r = teacher.createService(kFirst, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["status"], "created");
    EXPECT_EQ(r.data()["closedServices"], Json::array());
    EXPECT_FALSE(r.data().contains("warning"));
    EXPECT_EQ(r.data()["serviceInfo"]["id"], kFirst);
    EXPECT_TRUE(r.data()["localIp"].is_array());
    EXPECT_TRUE(r.data()["recommendedIp"].is_string());

    r = teacher.listServices();
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.data()["service_count"], 1) << r.describe();
    EXPECT_EQ(r.data()["services"][0]["serviceId"], kFirst);
    EXPECT_EQ(r.data()["services"][0]["state"], "running");
    EXPECT_EQ(r.data()["services"][0]["examFrom"], 21);
    EXPECT_EQ(r.data()["orphanCount"], 0);

    // The student at 127.0.0.2; the console takes the peer for its machine, not the body's ip.
    Student li = rig.student(0, "127.0.0.2");
    r = li.login({{"pcName", "PC-02"}, {"ip", "10.1.1.2"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(isLowerUuid(li.token())) << li.token();
    EXPECT_EQ(li.serviceId(), kFirst);
    EXPECT_EQ(r.data()["serviceConfig"]["durationSeconds"], 3600);
    EXPECT_TRUE(r.data()["serviceConfig"]["envQuesTypes"].is_array());
    // No policy saved for the service: the default policy, monitoring off.
    EXPECT_EQ(r.data()["serviceConfig"]["monitor"]["enabled"], false);
    EXPECT_EQ(r.data()["serviceConfig"]["monitor"]["screenshot"]["intervalSecs"], 60);
    EXPECT_EQ(r.data()["studentInfo"]["studentCode"], li.code());
    EXPECT_TRUE(rig.waitForDataLog(
        "student", "handleLogin: enter studentCode=" + li.code() + " ip=127.0.0.2 ipSource=peer bodyIp=10.1.1.2", cv_test::kHangGuardMs))
        << rig.dataLog("student");

    EXPECT_EQ(li.info("paper").msgKey(), "mivo.student.paper.notFound");
    r = li.start();
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["remainingSecs"], 3600);
    EXPECT_FALSE(r.data()["paper"].empty());
    EXPECT_TRUE(li.start().ok());   // a resume
    EXPECT_EQ(li.start("9999").msgKey(), "mivo.student.paper.paperMismatch");

    // Another machine naming the student's address in its body is still another machine.
    Student other = rig.student(0, "127.0.0.3");
    r = other.login({{"pcName", "PC-03"}, {"ip", "127.0.0.2"}});
    EXPECT_EQ(r.msgKey(), "mivo.student.login.alreadyExamining") << r.describe();

    // Heartbeats only lower the remaining time.
    struct Beat {
        Json reported;
        int stored;
    };
    for (const Beat& b : {Beat{1200, 1200}, Beat{99999, 1200}, Beat{600, 600}, Beat{"120", 600}, Beat{-5, 0}}) {
        SCOPED_TRACE(b.reported.dump());
        r = li.heartbeat(b.reported);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(r.data()["serverRemainingSecs"], b.stored);
        EXPECT_EQ(r.data()["commands"], Json::array());
    }
    r = li.countdown();
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["remainingSecs"], 0);
    EXPECT_EQ(r.data()["durationSeconds"], 3600);

    r = li.info("paper");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(r.data()["paper"].empty());
    r = li.info("manual");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["studentState"], 1);
    EXPECT_EQ(r.data()["manualInfo"],
              (Json{{"manualType", 1}, {"manualList", Json::array({{{"id", "5001"}, {"title", "信息技术期末演示卷"}}})}}));
    // The analysis as the paper service builds it: none before the hand-in.
    r = li.info("analysis");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), (Json{{"available", false}, {"reason", "not_submitted"}}));

    // A new login ends the old token.
    const std::string oldToken = li.token();
    ASSERT_TRUE(li.login({{"pcName", "PC-02"}}).ok());
    Student stale = li;
    stale.setToken(oldToken);
    EXPECT_EQ(stale.countdown().msgKey(), "mivo.auth.tokenMismatch");

    // Close: the students are turned away; activate: back; finish: the student still in the
    // exam is handed in, and his paper kept for later (this console has no cloud): gone from the
    // services.
    ASSERT_TRUE(teacher.close(kFirst).ok());
    EXPECT_FALSE(li.heartbeat(500).ok());
    EXPECT_EQ(teacher.finish(kFirst).msgKey(), "mivo.common.serviceNotRunning");
    ASSERT_TRUE(teacher.activate(kFirst).ok());
    EXPECT_TRUE(li.heartbeat(0).ok());
    r = teacher.finish(kFirst);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), (Json{{"serviceId", kFirst},
                              {"status", "finished"},
                              {"handedIn", 1},
                              {"notDelivered", 1},
                              {"notDeliveredCodes", {li.code()}}}));
    r = teacher.listServices();
    EXPECT_EQ(r.data()["service_count"], 0) << r.describe();
    EXPECT_EQ(li.login().msgKey(), "mivo.common.noRunningService");
    EXPECT_TRUE(teacher.finish(kFirst).ok());   // unknown by now: idempotent
}

// A second create closes the first; the service's window governs login and start.
TEST_F(ApiMainRoadE2E, SecondCreateClosesTheFirstAndTheWindowGovernsTheStudents) {
    serve(kFirst);
    ASSERT_TRUE(teacher.createService(kFirst, 1).ok());
    serve(kSecond, 3600, 7200);   // starts in an hour
    Reply r = teacher.createService(kSecond, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["closedServices"], Json::array({kFirst}));
    EXPECT_EQ(r.data()["warning"], "previous running service closed");
    EXPECT_EQ(teacher.createService(kSecond, 21).msgKey(), "mivo.service.create.alreadyExists");

    r = teacher.listServices();
    ASSERT_EQ(r.data()["service_count"], 2) << r.describe();
    EXPECT_EQ(r.data()["services"][0]["state"], "closed");
    EXPECT_EQ(r.data()["services"][1]["state"], "running");

    Student s = rig.student(1, "127.0.0.5");
    EXPECT_EQ(s.login().msgKey(), "mivo.student.service.notStarted");

    // A material the platform cannot deliver: the create fails without naming its step and the
    // running service stays.
    Json doc = cv_script::examDocument(kThird);
    pointMaterialsNowhere(doc);
    ASSERT_TRUE(rig.sim().serveExam(kThird, doc));
    r = teacher.createService(kThird, 21);
    EXPECT_EQ(r.code(), "1") << r.describe();
    EXPECT_EQ(r.msg(), "客户端同步数据出错") << r.describe();
    r = teacher.listServices();
    ASSERT_EQ(r.data()["service_count"], 2) << r.describe();
    EXPECT_EQ(r.data()["services"][1]["serviceId"], kSecond);
    EXPECT_EQ(r.data()["services"][1]["state"], "running");
    // Back to the first service, which has begun.
    ASSERT_TRUE(teacher.activate(kFirst).ok());
    r = s.login();
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(s.serviceId(), kFirst);
    EXPECT_TRUE(s.start().ok());
}

} // namespace
