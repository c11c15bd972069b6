// The exam room over real HTTP against a real console: the teacher's views, overview and
// control of students, the operation engine's document upload with its answer document behind
// the /urlfile gate, and media uploads, each student connecting from a loopback address of its own.
#include "tests/support/agent_signing.h"
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;
using cv_script::Student;
using cv_script::Teacher;

const std::string kRoomService = "26121502";

class ExamRoomE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
        Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
        ASSERT_TRUE(rig.sim().serveExam(kRoomService, cv_script::examDocument(kRoomService, -3600, 604800, 60)));
        const Reply r = teacher.createService(kRoomService, 21);
        ASSERT_TRUE(r.ok()) << r.describe();
    }
    // A multipart upload from the student's own address, its fields in the query string.
    httplib::Result upload(const Student& s, const std::string& route, const std::string& more,
                           const std::string& fileName, const std::string& content) {
        httplib::Client c("127.0.0.1", rig.port());
        c.set_interface(s.address());
        const std::string path = "/api/mivo/student/" + route + "?serviceId=" + s.serviceId() +
                                 "&studentCode=" + s.code() + "&token=" + s.token() + more;
        // Signed as the agent's engine signs its uploads (the media routes take no signature).
        std::string contentType;
        const std::string body = cv_test::multipartBody({}, "fileToUpload", fileName, content, &contentType);
        return c.Post(path.c_str(), cv_test::agentSignature("POST", path, body, s.token()), body, contentType.c_str());
    }

    ConsoleRig rig;
    Teacher teacher;
};

TEST_F(ExamRoomE2E, ViewsControlAndDocuments) {
    Student first = rig.student(0, "127.0.0.2");
    Student second = rig.student(1, "127.0.0.3");
    for (Student* s : {&first, &second}) {
        Reply r = s->login({{"pcName", "PC-" + s->code()}});
        ASSERT_TRUE(r.ok()) << r.describe();
        r = s->start();
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    // Views and overview.
    Reply r = teacher.call("class");
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_FALSE(r.data()["items"].empty());
    EXPECT_EQ(r.data()["items"][0]["studentCount"], 4);
    r = teacher.call("students", {{"page", 1}, {"pageSize", 20}, {"state", 1}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["total"], 2);
    r = teacher.call("examining", {{"page", 1}, {"pageSize", 1}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["total"], 2);
    EXPECT_EQ(r.data()["pages"], 2);
    r = teacher.call("overview");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["serviceId"], kRoomService);
    EXPECT_EQ(r.data()["startedCount"], 2);
    EXPECT_EQ(r.data()["dbQueried"], true);
    EXPECT_TRUE(teacher.call("machine-info").ok());

    // Add time reaches the student's heartbeat and turns delivered.
    r = teacher.call("add-time", {{"serviceId", kRoomService}, {"studentCode", first.code()}, {"seconds", 300}});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string commandId = r.data()["commandId"];
    r = first.heartbeat(3000);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.raw.find(commandId), std::string::npos) << r.describe();
    r = teacher.call("command/list", {{"serviceId", kRoomService}, {"studentCode", first.code()}});
    EXPECT_EQ(r.data()["command"]["state"], 1) << r.describe();
    r = teacher.call("add-time", {{"serviceId", kRoomService}, {"studentCode", first.code()}, {"seconds", 4294967596.0}});
    EXPECT_EQ(r.msgKey(), "mivo.teacher.secondsTooLarge");

    // A document for a question the paper lacks is stored nowhere.
    auto up = upload(first, "op/ques/upload", "&questionId=Q7&questionType=21", "work.docx", "answer bytes");
    ASSERT_TRUE(up);
    EXPECT_EQ(Json::parse(up->body, nullptr, false).value("msgKey", ""), "apiOpInvalidRequest") << up->body;
    httplib::Client fetch("127.0.0.1", rig.port());
    auto owned = [&](const std::string& name) {
        return "/urlfile/" + kRoomService + "/" + name + "?serviceId=" + kRoomService +
               "&studentCode=" + first.code() + "&token=" + first.token();
    };
    auto got = fetch.Get(owned(first.code() + "_21_Q7.docx").c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404);
    // The operation engine stores an answer document of the paper's operation question; it is
    // served to the owner with no-store.
    up = upload(first, "op/ques/upload", "&questionId=900601&questionType=21", "work.docx", "answer bytes");
    ASSERT_TRUE(up);
    EXPECT_EQ(Json::parse(up->body, nullptr, false).value("code", ""), "0") << up->body;
    got = fetch.Get(owned(first.code() + "_21_900601.docx").c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "answer bytes");
    EXPECT_EQ(got->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(rig.systemLog().find(first.token()), std::string::npos);

    // A screenshot lands in its folder.
    up = upload(first, "upload/screen", "", "shot.webp", "png bytes");
    ASSERT_TRUE(up);
    EXPECT_NE(up->body.find("\"status\":\"uploaded\""), std::string::npos) << up->body;

    // Force end submits the paper; change-pc lets the second student in from another machine.
    r = teacher.call("force-end", {{"serviceId", kRoomService}, {"studentCode", first.code()}});
    ASSERT_TRUE(r.ok()) << r.describe();
    r = teacher.call("students", {{"page", 1}, {"pageSize", 20}, {"exam_state", 2}});
    EXPECT_EQ(r.data()["total"], 1) << r.describe();
    EXPECT_EQ(teacher.call("force-end", {{"serviceId", kRoomService}, {"studentCode", first.code()}}).msgKey(),
              "mivo.teacher.service.studentAlreadySubmitted");

    Student moved = rig.student(1, "127.0.0.4");
    EXPECT_EQ(moved.login({{"pcName", "PC-other"}}).msgKey(), "mivo.student.login.alreadyExamining");
    r = teacher.call("change-pc", {{"serviceId", kRoomService}, {"studentCode", second.code()}});
    ASSERT_TRUE(r.ok()) << r.describe();
    r = moved.login({{"pcName", "PC-other"}});
    EXPECT_TRUE(r.ok()) << r.describe();
}

} // namespace
