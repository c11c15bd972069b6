// The whole exam road over real HTTP: a teacher creates, closes and activates a service; a
// student logs in, starts, beats, reads, answers every question type of the exam (the Word
// question as the agent's engine posts it), chooses a select-one alternative, submits twice and
// reads his analysis; his final paper file holds each answer's points and correctness; a class
// of 20 runs the same road at once; the teacher finishes the service.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "tests/support/scripted/scripted_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;
using cv_script::Student;

const std::string kService = "26121511";
constexpr int kClass = 20;

// The demo exam under kService with a select-one module (two judge alternatives) and a class of
// kClass more students (S2026101.., password "pw" and the number).
Json roadDocument() {
    Json doc = cv_script::examDocument(kService, -3600, 604800, 60);
    Json& paper = doc["paper"];
    Json module = {{"title", "选做题"}, {"moduleDesc", "二选一"}, {"type", 3}, {"groupList", Json::array()}};
    for (const char* id : {"900801", "900802"}) {
        module["groupList"].push_back({{"questionType", 3}, {"questionTypeCaption", "判断题"}, {"optionOrder", 0},
                                       {"questionOrder", 0}, {"selectType", 1},
                                       {"examinationPaperQuestions", Json::array({{{"questionId", id}, {"score", 5}}})}});
    }
    paper["moduleList"].push_back(module);
    paper["score"] = 105;
    for (int i = 0; i < 2; ++i) {
        Json q = doc["questionList"][3];   // a judge question as the pattern
        q["id"] = 900801 + i;
        q["selectType"] = 1;
        q["knowledgeId"] = "4901";   // out of the judge group's draw
        q["difficultyLevel"] = 2;
        q["answer"] = i == 0 ? "A" : "B";
        doc["questionList"].push_back(q);
    }
    const Json pattern = doc["studentList"][0];
    for (int i = 0; i < kClass; ++i) {
        Json s = pattern;
        s["id"] = 3101 + i;
        s["code"] = "S2026" + std::to_string(101 + i);
        s["name"] = "学生" + std::to_string(i + 1);
        s["password"] = "pw" + std::to_string(i);
        s["photo"] = "";
        doc["studentList"].push_back(s);
    }
    return doc;
}

// Every question object of a paper (each with "id" and "type") below `v`, sub-questions included.
void eachQuestion(const Json& v, const std::function<void(const Json&)>& fn) {
    if (v.is_object()) {
        if (v.contains("id") && v.contains("type") && !v.contains("groupList")) fn(v);
        for (auto it = v.begin(); it != v.end(); ++it) eachQuestion(*it, fn);
    } else if (v.is_array()) {
        for (const Json& e : v) eachQuestion(e, fn);
    }
}

std::string idOf(const Json& q) { return q["id"].is_string() ? q["id"].get<std::string>() : q["id"].dump(); }

// The option code that the student's paper shows for the option of `content`.
std::string codeOf(const Json& question, const std::string& content) {
    for (const Json& o : question.value("optionList", Json::array()))
        if (o.value("content", "") == content) return o.value("code", "");
    return std::string();
}

// A POST from `from` with an Origin header, as the exam page's browser sends it.
Reply postFromPage(int port, const std::string& from, const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_interface(from);
    c.set_read_timeout(30, 0);
    auto r = c.Post(path.c_str(), {{"Origin", "http://127.0.0.1:29295"}}, body.dump(), "application/json");
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.raw = r->body;
    reply.body = Json::parse(r->body, nullptr, false);
    return reply;
}

Json studentAuth(const Student& s) {
    return {{"serviceId", s.serviceId()}, {"studentCode", s.code()}, {"token", s.token()}};
}

// The final paper file of a student, decrypted with the document key the console derives.
Json finalPaper(const ConsoleRig& rig, const std::string& code) {
    const std::string path = rig.appRoot() + "/cv_data/users/" + cv_script::kDemoTeacher + "/services/" + kService +
                             "/student_paper/paper_" + code + ".json.enz";
    std::ifstream in(path, std::ios::binary);
    if (!in) return Json();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string blob = ss.str();
    if (!cv_common::KeyStore::instance().init(rig.appRoot() + "/cv_cfg")) return Json();
    std::vector<uint8_t> plain;
    if (!cv_common::CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end()),
                                          cv_common::KeyStore::instance().documentKey(), plain))
        return Json();
    return Json::parse(std::string(plain.begin(), plain.end()), nullptr, false);
}

class ApiExamRoadE2E : public ::testing::Test {
protected:
    void SetUp() override {
        CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
        Reply login;
        teacher = rig.loginTeacher(cv_script::kDemoTeacher, &login);
        ASSERT_TRUE(teacher.loggedIn()) << login.describe();
        doc = roadDocument();
        ASSERT_TRUE(rig.sim().serveExam(kService, doc));
        for (const Json& q : doc["questionList"]) standards[idOf(q)] = q;
    }

    // The student's whole road to the submission; false with the reason at the first step
    // that fails. `answers` counts the answers saved.
    bool runRoad(Student& s, std::string* why, int* answers = nullptr) {
        auto fail = [&](const std::string& step, const Reply& r) {
            *why = s.code() + " " + step + ": " + r.describe();
            return false;
        };
        Reply r = s.login();
        if (!r.ok()) return fail("login", r);
        r = s.start();
        if (!r.ok()) return fail("start", r);
        const Json paper = r.data()["paper"];
        r = s.heartbeat(3500);
        if (!r.ok()) return fail("heartbeat", r);
        int saved = 0;
        std::string failed;
        eachQuestion(paper, [&](const Json& q) {
            if (!failed.empty()) return;
            const int type = q["type"].get<int>();
            if (type != 3 && type != 4) return;
            const auto it = standards.find(idOf(q));
            if (it == standards.end() || it->second.value("selectType", 0) == 1) return;
            const Reply a = s.call("submit/answer", {{"questionId", idOf(q)}, {"questionType", type},
                                                     {"answer", type == 3 ? "A" : "CPU,$$$,内存"}});
            if (!a.ok()) failed = "answer " + idOf(q) + ": " + a.describe();
            ++saved;
        });
        if (!failed.empty()) {
            *why = s.code() + " " + failed;
            return false;
        }
        r = s.call("paper/selectques", {{"questionId", "900801"}});
        if (!r.ok()) return fail("selectques", r);
        r = s.call("submit/paper");
        if (!r.ok()) return fail("submit", r);
        if (answers) *answers = saved;
        return true;
    }

    ConsoleRig rig;
    cv_script::Teacher teacher;
    Json doc;
    std::map<std::string, Json> standards;
};

TEST_F(ApiExamRoadE2E, OneStudentAndThenAClassRunTheWholeRoad) {
    Reply r = teacher.createService(kService, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(teacher.close(kService).ok());
    ASSERT_TRUE(teacher.activate(kService).ok());

    Student li = rig.student(0, "127.0.0.2");
    r = li.login({{"pcName", "PC-02"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    r = li.start();
    ASSERT_TRUE(r.ok()) << r.describe();
    const Json paper = r.data()["paper"];
    r = li.heartbeat(3000);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["serverRemainingSecs"], 3000);
    EXPECT_EQ(r.data()["commands"], Json::array());
    r = li.heartbeat(2990);
    EXPECT_EQ(r.data()["serverRemainingSecs"], 2990) << r.describe();
    EXPECT_EQ(r.data()["commands"], Json::array());
    EXPECT_TRUE(li.info("paper").ok());
    EXPECT_TRUE(li.info("manual").ok());
    r = li.countdown();
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["remainingSecs"], 2990);

    // Refusals the page can meet, over the wire.
    const std::string answerPath = "/api/mivo/student/submit/answer";
    Json bad = studentAuth(li);
    bad["questionId"] = "900101";
    bad["questionType"] = 4294967317.0;
    bad["answer"] = "B";
    EXPECT_EQ(rig.post(answerPath, bad, li.address()).msgKey(), "mivo.student.answer.invalidQuestionType");
    bad["questionType"] = 1;
    bad["answer"] = 5;
    bad["token"] = "wrong";
    EXPECT_EQ(rig.post(answerPath, bad, li.address()).msgKey(), "mivo.student.answer.invalidQuestionType");
    Json word = studentAuth(li);
    word["questionId"] = "900601";
    word["questionType"] = 21;
    word["answer"] = Json{{"answerList", Json::array({{{"itemId", "p1"}, {"isRight", true}}})}};
    EXPECT_EQ(postFromPage(rig.port(), li.address(), answerPath, word).msgKey(), "mivo.student.answer.operationAuto");
    EXPECT_EQ(postFromPage(rig.port(), li.address(), "/api/mivo/student/op/ques/answer", word).msgKey(),
              "mivo.student.answer.operationAuto");

    const std::string ownLink = "http://127.0.0.1:" + std::to_string(rig.port()) + "/urlfile/" + kService + "/a.png";
    const std::string storedLink = "http://192.0.2.1:29292/urlfile/" + kService + "/a.png";
    // An answer of every type, the standard one but for the second single choice.
    std::map<std::string, double> expectedPoints;
    std::map<std::string, int> expectedState;
    int types = 0;
    eachQuestion(paper, [&](const Json& q) {
        const std::string id = idOf(q);
        const int type = q["type"].get<int>();
        const auto st = standards.find(id);
        if (st == standards.end() || st->second.value("selectType", 0) == 1) return;
        SCOPED_TRACE(id);
        const Json& standard = st->second;
        const double score = q.value("score", 0.0);
        Json body = {{"questionId", id}, {"questionType", type}};
        std::string route = "submit/answer";
        if (type == 1) {
            std::string content;
            const bool wrong = id == "900102";
            for (const Json& o : standard["optionList"])
                if ((o["code"] == standard["answer"]) != wrong) {
                    content = o["content"];
                    break;
                }
            body["answer"] = codeOf(q, content);
            expectedPoints[id] = wrong ? 0.0 : score;
            expectedState[id] = wrong ? 2 : 1;
        } else if (type == 2 || type == 3) {
            body["answer"] = standard["answer"];
            expectedPoints[id] = score;
            expectedState[id] = 1;
        } else if (type == 4) {
            body["answer"] = "CPU,$$$,内存";
            expectedPoints[id] = score;
            expectedState[id] = 1;
        } else if (type == 20) {
            const Json subs = standard["subQuestionList"];
            for (const Json& sub : subs) {
                Json part = {{"questionId", id}, {"questionType", 20}, {"subId", idOf(sub)},
                             {"subType", sub["type"]}, {"answer", sub["type"] == 4 ? Json("云计算") : sub["answer"]}};
                const Reply a = li.call("submit/answer", part);
                EXPECT_TRUE(a.ok()) << a.describe();
            }
            expectedPoints[id] = score;
            ++types;
            return;
        } else if (type == 21) {
            body = word;
            route = "op/ques/answer";   // the engine's route, signed by the agent
        } else if (type == 51) {
            route = "op/ques/answer";
            // With a link to the console's files under the address the page used.
            body["answer"] = Json{{"answerList", Json::array({{{"itemId", "w1"},
                                                                {"studentAnswer", "<img src=\"" + ownLink + "\">"}}})}};
        } else {
            return;
        }
        const Reply a = route == "op/ques/answer" ? li.callAsAgent(route, body) : li.call(route, body);
        ASSERT_TRUE(a.ok()) << a.describe();
        EXPECT_EQ(a.data(), (Json{{"status", "saved"}, {"questionId", id}}));
        ++types;
    });
    EXPECT_GE(types, 8);
    EXPECT_EQ(expectedPoints.count("900101"), 1u);
    EXPECT_EQ(expectedPoints.count("900102"), 1u);

    // Select-one: the first alternative, then the other is decided.
    r = li.call("paper/selectques", {{"questionId", "900801"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["questionId"], "900801");
    EXPECT_FALSE(r.data()["paper"].empty());
    EXPECT_EQ(li.call("paper/selectques", {{"questionId", "900802"}}).msgKey(),
              "mivo.student.paper.selectQuesDecided");
    EXPECT_EQ(li.call("paper/selectques", {{"questionId", "900401"}}).msgKey(),
              "mivo.student.paper.selectQuesDecided");   // decided already, so no longer "not optional"
    r = li.call("submit/answer", {{"questionId", "900801"}, {"questionType", 3}, {"answer", "A"}});
    ASSERT_TRUE(r.ok()) << r.describe();
    expectedPoints["900801"] = 5;
    expectedState["900801"] = 1;

    // Submission, twice; the analysis afterwards.
    r = li.call("submit/paper");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), Json::object());
    r = li.call("submit/paper");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data(), Json::object());
    EXPECT_EQ(li.call("submit/answer", {{"questionId", "900101"}, {"questionType", 1}, {"answer", "B"}}).msgKey(),
              "mivo.student.answer.submitted");
    r = li.info("analysis");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["available"], true) << r.describe();

    const Json final = finalPaper(rig, li.code());
    ASSERT_TRUE(final.is_object()) << "no readable final paper";
    EXPECT_EQ(final["studentCode"], li.code());
    std::map<std::string, Json> got;
    eachQuestion(final, [&](const Json& q) { got[idOf(q)] = q; });
    for (const auto& [id, points] : expectedPoints) {
        SCOPED_TRACE(id);
        ASSERT_EQ(got.count(id), 1u);
        EXPECT_DOUBLE_EQ(got[id].value("studentScore", -1.0), points) << got[id].dump();
        if (expectedState.count(id)) EXPECT_EQ(got[id].value("correctState", -1), expectedState[id]) << got[id].dump();
    }
    EXPECT_EQ(got.count("900802"), 0u) << final.dump();   // the alternative not chosen is gone
    EXPECT_TRUE(got.count("900601") && got["900601"].contains("studentScore"));
    EXPECT_TRUE(got.count("900701") && got["900701"].contains("studentScore"));
    const std::string web = got["900701"].dump();
    EXPECT_NE(web.find(storedLink), std::string::npos) << web;
    EXPECT_EQ(web.find(ownLink), std::string::npos) << web;

    // A class at once, each from its own machine.
    std::vector<Student> pupils;
    for (int i = 0; i < kClass; ++i)
        pupils.emplace_back(&rig, "S2026" + std::to_string(101 + i), "pw" + std::to_string(i),
                            "127.0.1." + std::to_string(10 + i));
    std::vector<std::string> errors(kClass);
    std::vector<int> answered(kClass, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClass; ++i)
        threads.emplace_back([&, i] {
            std::string why;
            if (!runRoad(pupils[i], &why, &answered[i])) errors[i] = why;
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kClass; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_GT(answered[i], 0) << pupils[i].code();
        EXPECT_TRUE(finalPaper(rig, pupils[i].code()).is_object()) << pupils[i].code();
    }

    r = teacher.finish(kService);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.data()["status"], "finished");
}

} // namespace
