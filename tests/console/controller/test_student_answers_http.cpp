// Answers, select-one choices and paper submission of a logged-in student over the console's
// HTTP server, on the demo service (paper T-100 with every common question type; T-200 with a
// select-one group of the alternatives alt-0 and alt-1).
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/student_paper_view.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"

#include "console/controller/refusal_log.h"
#include "tests/console/controller/controller_test_support.h"
#include "tests/support/log_capture.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ctltest::json;
using ctltest::str;

using ctltest::kStudentCode;

class StudentAnswersTest : public ctltest::ApiServerTest {
protected:
    void SetUp() override {
        ctltest::ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        // The handlers read the console's own port from the process-wide configuration.
        loadProcessConfig();
    }
    void TearDown() override {
        cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
        cv_mivo::SvrTimeService::instance().setLocalClock({});
        cv_mivo::SvrTimeService::instance().reset();
        ctltest::ApiServerTest::TearDown();
    }

    QJsonObject start(const QString& paperId = QStringLiteral("T-100")) {
        return student("start", {{"paperId", paperId}});
    }
    // `signedByAgent`: sent as the agent sends it, signed.
    QJsonObject answer(const QJsonValue& questionId, int type, const QJsonValue& value, QJsonObject more = {},
                       const httplib::Headers& h = {}, const std::string& route = "submit/answer",
                       bool signedByAgent = false) {
        more.insert("questionId", questionId);
        more.insert("questionType", type);
        if (!value.isUndefined()) more.insert("answer", value);
        if (!signedByAgent) return student(route, more, h);
        QJsonObject body = studentBody();
        for (auto it = more.begin(); it != more.end(); ++it) body.insert(it.key(), it.value());
        return postAsAgent("/api/mivo/student/" + route, body, h);
    }
    static QJsonObject data(const QJsonObject& r) { return r.value("data").toObject(); }
    // (student_answer, student_score) of one answer row.
    QVariantList row(const QString& questionId, const QString& subId = QString(), const char* table = "answer_dynamic") {
        const auto r = svc.rows(QStringLiteral("SELECT student_answer, student_score FROM %1 WHERE student_code = ? AND "
                                               "question_id = ? AND sub_id = ?")
                                    .arg(QLatin1String(table)),
                                {kStudentCode, questionId, subId.isNull() ? QStringLiteral("") : subId});
        return r.isEmpty() ? QVariantList() : r.first();
    }
    int examState() {
        return svc.scalar("SELECT exam_state FROM student_state WHERE student_code = ?", {kStudentCode}).toInt();
    }
    static void clockAt(int64_t seconds) {
        cv_mivo::SvrTimeService::instance().reset();
        cv_mivo::SvrTimeService::instance().setLocalClock(
            [seconds] { return QDateTime::currentSecsSinceEpoch() + seconds; });
    }
    QString enzPath() const {
        return cv_mivo::MivoPathCfg::instance().serviceSubDir(svc.userCode(), svc.serviceId(), "student_paper") +
               "/paper_" + kStudentCode + ".json.enz";
    }
    QJsonObject finalPaper() const {
        QFile f(enzPath());
        if (!f.open(QIODevice::ReadOnly)) return QJsonObject();
        const std::vector<uint8_t> k = cv_common::KeyStore::instance().documentKey();
        QByteArray plain;
        if (!cv_common::CvEncrypt::decryptGcmBytes(
                f.readAll(), QByteArray(reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size())), plain))
            return QJsonObject();
        return ctltest::bodyOf(plain);
    }
    std::string port_() const { return std::to_string(port); }
};

TEST_F(StudentAnswersTest, ANumberOrBooleanAnswerIsRefusedBeforeAnyCheck) {
    for (const QJsonValue& v : {QJsonValue(5), QJsonValue(true)}) {
        EXPECT_EQ(str(answer("j1", 3, v, {}, {}), "msgKey"), "mivo.student.answer.invalidQuestionType");
        EXPECT_EQ(str(student("submit/answer", {{"questionId", "j1"}, {"questionType", 3}, {"answer", v}}, {},
                              "wrong-token"),
                      "msgKey"),
                  "mivo.student.answer.invalidQuestionType");
    }
    // A text passes on to the token check.
    EXPECT_EQ(str(student("submit/answer", {{"questionId", "j1"}, {"questionType", 3}, {"answer", "T"}}, {}, "wrong"),
                  "msgKey"),
              "mivo.auth.tokenMismatch");
}

TEST_F(StudentAnswersTest, EachSavedAnswerIsStoredAndScoredInItsRow) {
    ASSERT_EQ(str(start(), "code"), "0");
    QJsonObject r = answer("j1", 3, "T");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r), (QJsonObject{{"status", "saved"}, {"questionId", "j1"}}));
    EXPECT_EQ(row("j1"), (QVariantList{"T", 1.0}));
    ASSERT_EQ(str(answer("j1", 3, "F"), "code"), "0");
    EXPECT_EQ(row("j1"), (QVariantList{"F", 0.0}));
    ASSERT_EQ(str(answer("b1", 4, "x$$$y"), "code"), "0");
    EXPECT_EQ(row("b1"), (QVariantList{"x$$$y", 2.0}));

    // An object as its compact text; null and missing as the empty text.
    ASSERT_EQ(str(answer("b1", 4, QJsonObject{{"items", QJsonArray{"w"}}, {"a", 1}}), "code"), "0");
    EXPECT_EQ(row("b1").value(0), R"({"a":1,"items":["w"]})");
    ASSERT_EQ(str(answer("b1", 4, QJsonArray{"x", "y"}), "code"), "0");
    EXPECT_EQ(row("b1").value(0), R"(["x","y"])");
    ASSERT_EQ(str(answer("b1", 4, QJsonValue::Null), "code"), "0");
    EXPECT_EQ(row("b1").value(0), "");
    ASSERT_EQ(str(answer("b1", 4, "x$$$y"), "code"), "0");
    ASSERT_EQ(str(answer("b1", 4, QJsonValue::Undefined), "code"), "0");
    EXPECT_EQ(row("b1"), (QVariantList{"", 0.0}));

    // A composite question's sub-question in its own row; the page may send the office answer of
    // a sub-question with its Origin.
    const auto sub = svc.rows("SELECT question_id, sub_id FROM answer_dynamic WHERE student_code = ? AND sub_id <> '' "
                              "ORDER BY rowid",
                              {kStudentCode});
    ASSERT_FALSE(sub.isEmpty());
    r = answer(sub[0][0].toString(), 20, "A", {{"subId", sub[0][1].toString()}, {"subType", 1}},
               {{"Origin", "http://127.0.0.1:29295"}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(row(sub[0][0].toString(), sub[0][1].toString()).value(0), "A");
}

TEST_F(StudentAnswersTest, QuestionTypesAreCheckedTwiceAndOutOfRangeNumbersAreInvalid) {
    ASSERT_EQ(str(start(), "code"), "0");
    struct Case {
        const char* name;
        QJsonObject fields;
        const char* key;   // empty: saved
    };
    const Case cases[] = {
        {"a text type", {{"questionType", "3"}}, "mivo.student.answer.invalidQuestionType"},
        {"type 103", {{"questionType", 103}}, "mivo.student.answer.invalidQuestionType"},
        {"type 103 with a valid subType", {{"questionType", 103}, {"subId", "a"}, {"subType", 4}},
         "mivo.student.answer.invalidQuestionType"},
        {"beyond 32 bits (21 after a wrapping cast)", {{"questionType", 4294967317.0}},
         "mivo.student.answer.invalidQuestionType"},
        {"type 20, subType 103", {{"questionType", 20}, {"subId", "a"}, {"subType", 103}},
         "mivo.student.answer.invalidQuestionType"},
        {"missing type", {{"questionType", QJsonValue::Undefined}}, "mivo.student.answer.invalidQuestionType"},
        {"type 20, subType 1", {{"questionType", 20}, {"subId", "a"}, {"subType", 1}}, ""},
        {"type 20, subType 4 (not the stored one)", {{"questionType", 20}, {"subId", "a"}, {"subType", 4}},
         "mivo.student.answer.invalidQuestionType"},
        {"type 20, subType 0 checks 20 twice", {{"questionType", 20}, {"subId", "a"}, {"subType", 0}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject body{{"questionId", "cp-0"}, {"answer", "A"}};
        for (auto it = c.fields.begin(); it != c.fields.end(); ++it)
            if (it.value().isUndefined()) body.remove(it.key()); else body.insert(it.key(), it.value());
        const QJsonObject r = student("submit/answer", body);
        if (*c.key) {
            EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
        } else {
            EXPECT_EQ(str(r, "code"), "0") << json(r);
        }
    }
    EXPECT_EQ(str(answer("", 3, "T"), "msgKey"), "mivo.student.answer.questionIdRequired");
    EXPECT_EQ(str(answer(QJsonValue::Null, 3, "T"), "msgKey"), "mivo.student.answer.questionIdRequired");
}

// An operation question's grade (office 21-23, web 51-59) is taken only from the agent's signed
// answer on the engine's route; types 31-33 and the browser's 60 from nobody. The gate goes by
// the question's stored type: a page's Origin, a missing one, another type named or a sub-question
// id change nothing, and a refused save leaves the row as it was.
TEST_F(StudentAnswersTest, OperationGradesOnlyFromTheAgentsSignedAnswer) {
    registerScoringDefaults();
    ASSERT_EQ(str(start(), "code"), "0");
    const httplib::Headers page{{"origin", "http://10.0.0.5:29292"}};
    const QJsonObject flags{{"answerList", QJsonArray{QJsonObject{{"itemId", "r1"}, {"isCorrect", true}}}}};
    const QJsonObject webFlags{{"items", QJsonArray{QJsonObject{{"itemId", "w"}, {"isCorrect", true}}}}};
    const char* kAuto = "mivo.student.answer.operationAuto";
    const char* kType = "mivo.student.answer.invalidQuestionType";
    struct Case {
        const char* name;
        const char* questionId;
        int type;
        QJsonObject answer;
        QJsonObject more;
        httplib::Headers headers;
        const char* route;
        bool signedByAgent;
        const char* key;   // empty: saved
    };
    const Case cases[] = {
        {"Word, page with Origin", "op1", 21, flags, {}, page, "submit/answer", false, kAuto},
        {"Word, script without Origin", "op1", 21, flags, {}, {}, "submit/answer", false, kAuto},
        {"Word, empty Origin", "op1", 21, flags, {}, {{"Origin", ""}}, "submit/answer", false, kAuto},
        {"Word named a judge", "op1", 3, flags, {}, {}, "submit/answer", false, kType},
        {"Word named another office type", "op1", 22, flags, {}, {}, "submit/answer", false, kType},
        {"Word with a subId", "op1", 21, flags, {{"subId", "r1"}}, page, "submit/answer", false, kAuto},
        {"Word as a sub-question", "op1", 20, flags, {{"subId", "r1"}, {"subType", 1}}, {}, "submit/answer", false,
         "mivo.student.answer.submitFailed"},
        {"Word on the engine's route unsigned", "op1", 21, flags, {}, {}, "op/ques/answer", false, kAuto},
        {"Word signed on the page's route", "op1", 21, flags, {}, {}, "submit/answer", true, kAuto},
        {"web, script", "w1", 52, webFlags, {}, {}, "submit/answer", false, kAuto},
        {"web named a judge", "w1", 3, webFlags, {}, {}, "submit/answer", false, kType},
        {"web on the engine's route unsigned", "w1", 52, webFlags, {}, {}, "op/ques/answer", false, kAuto},
        {"browser signed", "br1", 60, QJsonObject{{"items", QJsonArray{QJsonObject{{"isRight", true}}}}}, {}, {},
         "op/ques/answer", true, kAuto},
        {"Word signed on the engine's route", "op1", 21, flags, {}, {}, "op/ques/answer", true, ""},
        {"a judge from a page", "j1", 3, QJsonObject(), {}, page, "submit/answer", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantList before = row(c.questionId);
        const QJsonValue value = c.answer.isEmpty() ? QJsonValue("T") : QJsonValue(c.answer);
        const QJsonObject r = answer(c.questionId, c.type, value, c.more, c.headers, c.route, c.signedByAgent);
        if (*c.key) {
            EXPECT_EQ(str(r, "msgKey"), c.key) << json(r);
            EXPECT_EQ(row(c.questionId), before);
        } else {
            EXPECT_EQ(str(r, "code"), "0") << json(r);
        }
    }
    EXPECT_EQ(row("op1").value(1).toDouble(), 3.0) << "the agent's grade";
}

TEST_F(StudentAnswersTest, RefusalsByStateTimeAndSaveOutcome) {
    // Not started: the answer service's own refusal (writeErr 1).
    cv_test::LogCapture log;
    EXPECT_EQ(str(answer("j1", 3, "T"), "msgKey"), "mivo.student.answer.submitted");
    EXPECT_EQ(cv_test::countOf(log.take(), "handleSubmitAnswer: rejected mivo.student.answer.submitted studentCode=" +
                                               kStudentCode.toStdString() + " questionId=j1 writeErr=1"),
              1);

    ASSERT_EQ(str(start(), "code"), "0");
    clockAt(700000);
    EXPECT_EQ(str(answer("j1", 3, "T"), "msgKey"), "mivo.student.service.ended");
    clockAt(-7200);
    EXPECT_EQ(str(answer("j1", 3, "T"), "msgKey"), "mivo.student.service.notStarted");
    clockAt(0);

    // Finishing: any other failure (writeErr 3).
    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    EXPECT_EQ(str(answer("j1", 3, "T"), "msgKey"), "mivo.student.answer.submitFailed");
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());

    // Submitted: refused before the window is looked at.
    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    clockAt(700000);
    EXPECT_EQ(str(answer("j1", 3, "T"), "msgKey"), "mivo.student.answer.submitted");
    EXPECT_EQ(str(answer("j1", 3, "T", {}, {}, "op/ques/answer"), "msgKey"), "mivo.student.answer.submitted");
}

TEST_F(StudentAnswersTest, LinksToTheConsoleAreStoredWithThePlaceholderBase) {
    ASSERT_EQ(str(start(), "code"), "0");
    const std::string p = port_();
    struct Case {
        std::string in;
        std::string stored;
    };
    const Case cases[] = {
        {"<img src=\"http://10.9.8.7:" + p + "/urlfile/26121501/a.png\"> ok",
         "<img src=\"http://192.0.2.1:29292/urlfile/26121501/a.png\"> ok"},
        {"http://localhost:" + p + "/avatar", "http://192.0.2.1:29292/avatar"},
        {"http://x:" + p + "/web_wps/i.html", "http://192.0.2.1:29292/web_wps/i.html"},
        {"https://x:" + p + "/urlfile/a", "https://x:" + p + "/urlfile/a"},
        {"http://x:" + p + "/urlfiles/a", "http://x:" + p + "/urlfiles/a"},
        {"http://x:1" + p + "/urlfile/a", "http://x:1" + p + "/urlfile/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(str(answer("b1", 4, QString::fromStdString(c.in)), "code"), "0");
        EXPECT_EQ(row("b1").value(0).toString().toStdString(), c.stored);
    }
}

TEST_F(StudentAnswersTest, SelectOneChoosesOnceAlsoAfterTheEnd) {
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "alt-0"}}, {}, "wrong"), "msgKey"),
              "mivo.auth.tokenMismatch");
    ASSERT_EQ(str(start("T-200"), "code"), "0");
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", ""}}), "msgKey"),
              "mivo.student.answer.questionIdRequired");
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "j1"}}), "msgKey"),
              "mivo.student.paper.selectQuesNotOptional");

    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "alt-1"}}), "msgKey"), "mivo.service.finishing");
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());

    clockAt(700000);   // no window on this route
    QJsonObject r = student("paper/selectques", {{"questionId", "alt-1"}});
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(data(r).value("questionId").toString(), "alt-1");
    QStringList ids;
    for (const QJsonValue& m : data(r).value("paper").toObject().value("moduleList").toArray())
        for (const QJsonValue& g : m.toObject().value("groupList").toArray())
            for (const QJsonValue& q : g.toObject().value("questionList").toArray())
                ids << q.toObject().value("id").toString();
    EXPECT_EQ(ids, (QStringList{"j1", "alt-1"}));
    EXPECT_EQ(data(r).value("paper").toObject(),
              cv_mivo::buildStudentPaperView(svc.userCode(), svc.serviceId(), kStudentCode));

    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "alt-1"}}), "code"), "0");
    cv_test::LogCapture log;
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "alt-0"}}), "msgKey"),
              "mivo.student.paper.selectQuesDecided");
    EXPECT_EQ(cv_test::countOf(log.take(), "handlePaperSelectQues: failed mivo.student.paper.selectQuesDecided"), 1);

    // The other alternative's answer is refused too (writeErr 2).
    clockAt(0);
    EXPECT_EQ(str(answer("alt-0", 21, "a", {}, {}, "op/ques/answer"), "msgKey"),
              "mivo.student.paper.selectQuesDecided");

    ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = 2 WHERE student_code = ?", {kStudentCode}));
    EXPECT_EQ(str(student("paper/selectques", {{"questionId", "alt-1"}}), "msgKey"), "mivo.student.answer.submitted");
}

TEST_F(StudentAnswersTest, SubmissionAfterTheEndIsFinalAndARepeatChangesNothing) {
    EXPECT_EQ(str(student("submit/paper"), "msgKey"), "mivo.student.paper.notStarted");
    ASSERT_EQ(str(start(), "code"), "0");
    ASSERT_EQ(str(answer("j1", 3, "T"), "code"), "0");
    ASSERT_EQ(str(answer("b1", 4, "x$$$y"), "code"), "0");
    ASSERT_EQ(str(answer("g7", 7, "wrong"), "code"), "0");

    clockAt(700000);
    QJsonObject r = student("submit/paper");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(r.value("data"), QJsonObject());
    EXPECT_EQ(examState(), 2);
    EXPECT_EQ(row("j1", QString(), "answer_static"), (QVariantList{"T", 1.0}));
    EXPECT_EQ(row("b1", QString(), "answer_static"), (QVariantList{"x$$$y", 2.0}));
    ASSERT_TRUE(QFile::exists(enzPath()));
    const QJsonObject final1 = finalPaper();
    const std::string text = json(final1);
    EXPECT_NE(text.find("x$$$y"), std::string::npos);
    EXPECT_EQ(final1.value("studentCode").toString(), kStudentCode);

    const QVariantList before = svc.rows("SELECT exam_state, end_time FROM student_state WHERE student_code = ?",
                                         {kStudentCode}).value(0);
    const int tasks = svc.scalar("SELECT COUNT(*) FROM upload_task WHERE student_code = ?", {kStudentCode}).toInt();
    r = student("submit/paper");
    ASSERT_EQ(str(r, "code"), "0") << json(r);
    EXPECT_EQ(r.value("data"), QJsonObject());
    EXPECT_EQ(svc.rows("SELECT exam_state, end_time FROM student_state WHERE student_code = ?", {kStudentCode}).value(0),
              before);
    EXPECT_EQ(svc.scalar("SELECT COUNT(*) FROM upload_task WHERE student_code = ?", {kStudentCode}).toInt(), tasks);
    EXPECT_EQ(finalPaper(), final1);
}

// A finish that waits in its drain for a request still inside the service refuses a submission.
TEST_F(StudentAnswersTest, ASubmissionWhileAFinishDrainsIsRefusedAsFinishing) {
    ASSERT_EQ(str(start(), "code"), "0");
    cv_mivo::ExamService& exam = cv_mivo::ExamService::instance();
    exam.setFinishDrainTimeoutMs(3000);
    std::atomic<bool> admitted{false}, release{false};
    std::thread inside([&] {
        cv_mivo::ServiceRequestGuard guard(svc.serviceId(), cv_mivo::ServiceState::Running);
        admitted = guard.admitted();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    while (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread finisher([&] {
        QString err;
        exam.finish(svc.userCode(), svc.serviceId(), err);
    });
    for (int i = 0; i < 2000 && !exam.isFinishing(svc.serviceId()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(exam.isFinishing(svc.serviceId()));
    const QJsonObject r = student("submit/paper");
    release = true;
    inside.join();
    finisher.join();
    EXPECT_EQ(str(r, "msgKey"), "mivo.service.finishing") << json(r);
}

} // namespace

// The student's row that cannot be read (its exam_state column is gone) is a service error on
// every student route, logged once with the database's error; never "already submitted",
// "not started" or a reply with made-up values. The token and the state are one row of the
// running service's view, so the token check is where it shows.
TEST_F(StudentAnswersTest, AStateThatCannotBeReadIsTheRoutesServiceError) {
    ASSERT_EQ(str(start(), "code"), "0");
    // The state table without its exam_state column (this SQLite has no RENAME COLUMN).
    ASSERT_TRUE(svc.exec("CREATE TABLE student_state_keep AS SELECT * FROM student_state"));
    ASSERT_TRUE(svc.exec("DROP TABLE student_state"));
    ASSERT_TRUE(svc.exec("CREATE TABLE student_state AS SELECT student_code, up_state, re_state, remaining, start_time, "
                         "end_time, ip, update_secs, token, pc_name FROM student_state_keep"));
    const std::vector<std::pair<std::string, QJsonObject>> routes = {
        {"submit/answer", {{"questionId", "j1"}, {"questionType", 3}, {"answer", "T"}}},
        {"submit/paper", {}},
        {"paper/selectques", {{"questionId", "alt-0"}}},
        {"heartbeat", {{"remainingSecs", 300}}},
        {"info/manual", {}},
        {"info/paper", {}},
        {"op/ques/reset", {{"questionId", "j1"}, {"questionType", 3}}},
        {"start", {{"paperId", "T-100"}}},
    };
    // Each route's refusal comes a second after the last one: its line is written as it stands.
    int64_t now = 0;
    cv_mivo::RefusalLog::studentAuth().setClock([&now] { return now; });
    for (const auto& route : routes) {
        now += 1000;
        cv_test::LogCapture log;
        const QJsonObject r = student(route.first, route.second);
        const std::string text = log.take();
        EXPECT_EQ(str(r, "code"), "1") << route.first << " " << json(r);
        EXPECT_EQ(str(r, "msgKey"), "mivo.student.upload.dbErrorRetry") << route.first;
        EXPECT_EQ(cv_test::countOf(text, "no such column: exam_state"), 1) << route.first << "\n" << text;
        EXPECT_EQ(cv_test::countOf(text, "token query failed (db error)"), 1) << route.first;
    }
    cv_mivo::RefusalLog::studentAuth().setClock({});
    // Nothing was written meanwhile.
    EXPECT_EQ(svc.scalar("SELECT exam_state FROM student_state_keep WHERE student_code = ?", {kStudentCode}).toInt(), 1);
    EXPECT_TRUE(row("j1").value(0).isNull());
}
