// Answer-row maintenance on a real service.db: resetting one row, the documents of operation
// questions, the move to answer_static at submission, deleting a student's rows, the rows of the
// paper view.
#include "console/db/answer_dao.h"
#include "console/db/question_dao.h"
#include "console/paper/paper_engine.h"
#include "console/paper/paper_template.h"
#include "console/scoring/scoring_engine.h"

#include "db_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using cv_mivo::AnswerDao;
using dbtest::ServiceDb;
using dbtest::ServiceDbSpec;

namespace {

const QString kMaintainedStudent = QStringLiteral("S2026001");

using cv_test::obj;

// The demo exam with a composite question whose sub-question "n" is itself composite, and paper
// T-400: a single choice, an operation question and that composite.
ServiceDbSpec maintenanceSpec() {
    ServiceDbSpec spec = ServiceDbSpec::demo();
    spec.questions << dbtest::bankQuestion(obj(R"({"level":"1","id":"cpx","type":20,"score":6,"subQuestionList":[
        {"id":"n","type":20,"weight":1,"extraInfo":"nested","subQuestionList":[
            {"id":"n1","type":1,"score":2,"answer":"B","optionList":[{"code":"A"},{"code":"B"}]},
            {"id":"n2","type":3,"score":1,"answer":"T"}]},
        {"id":"j","type":3,"weight":1,"answer":"F"}]})"));
    dbtest::FixturePaper p;
    p.paperId = QStringLiteral("T-400");
    p.title = QStringLiteral("Maintenance");
    p.score = 10;
    p.jsonStr = QStringLiteral(R"({"id":"T-400","title":"Maintenance","score":10,"moduleList":[{"title":"M","groupList":[
        {"questionType":1,"examinationPaperQuestions":[{"questionId":"c1-0","score":2}]},
        {"questionType":21,"examinationPaperQuestions":[{"questionId":"op1","score":3}]},
        {"questionType":20,"examinationPaperQuestions":[{"questionId":"cpx","score":5}]}]}]})");
    spec.papers << p;
    return spec;
}

class AnswerMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
        ASSERT_TRUE(svc.holdConnection(dao.connectionName()));
        ASSERT_TRUE(svc.holdConnection(svc.connectionName()));
        seed(kMaintainedStudent);
        ASSERT_TRUE(svc.setExamState(kMaintainedStudent, 1));
    }

    void seed(const QString& student) {
        const QByteArray tpl = svc.scalar("SELECT json_str FROM paper WHERE paper_id = 'T-400'").toString().toUtf8();
        cv_mivo::QuestionDao bank(svc.userCode(), svc.serviceId());
        const cv_paper::PaperBuildResult built =
            cv_paper::PaperEngine::instance().createPaper(cv_paper::templateFromJsonBytes(tpl), &bank);
        ASSERT_EQ(built.code, 0) << built.message.toStdString();
        cv_mivo::DbTransactionGuard tx(svc.connectionName());
        ASSERT_TRUE(dao.initAnswerRows(svc.connectionName(), built.paper, student));
        ASSERT_TRUE(tx.commit());
    }

    // (student_answer, student_score, correct_state, state, answer_details, material_attach, up_cloud_state)
    QVariantList row(const QString& q, const QString& sub = "", const char* table = "answer_dynamic") {
        const auto r = svc.rows(QStringLiteral("SELECT student_answer, student_score, correct_state, state, "
                                               "answer_details, material_attach, up_cloud_state FROM %1 WHERE "
                                               "student_code = ? AND question_id = ? AND sub_id = ?")
                                    .arg(QLatin1String(table)),
                                {kMaintainedStudent, q, sub});
        return r.isEmpty() ? QVariantList() : r.first();
    }
    int count(const char* table, const QString& student = kMaintainedStudent) {
        return svc.scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE student_code = ?").arg(QLatin1String(table)),
                          {student})
            .toInt();
    }

    ServiceDb svc{maintenanceSpec()};
    AnswerDao dao{svc.userCode(), svc.serviceId()};
};

TEST_F(AnswerMaintenanceTest, ResetRowsStartAgainFromTheirSeededDetails) {
    ASSERT_EQ(count("answer_dynamic"), 4);   // c1-0, op1, cpx:n, cpx:j
    int outcome = -1;
    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "c1-0", "", 1, "B", &outcome));
    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "op1", "", 21, R"({"answerList":[],"extraInfo":"done"})", &outcome,
                                      dbtest::agentOrigin()));
    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "cpx", "n", 20, R"([{"id":"n1","stuAnswer":"B"}])", &outcome));
    ASSERT_EQ(row("c1-0").value(3).toInt(), 1);

    const struct {
        const char* question;
        const char* sub;
        int type;
        const char* details;
        const char* startText;   // what the caller gets back; "" for an objective row
        int rowType;
    } cases[] = {
        {"c1-0", "", 1, "{}", "", 1},
        {"op1", "", 21, R"({"answerList":[],"extraInfo":"op1-extra"})", "op1-extra", 21},
        // A composite-graded row holds the record of its nested questions as its answer; the page
        // starts again from the bank's extraInfo, never from that record.
        {"cpx", "n", 20, R"({"answerList":[],"extraInfo":"nested"})", "nested", 20},
    };
    for (const auto& c : cases) {
        QString text = QStringLiteral("untouched");
        int rowType = -1;
        ASSERT_TRUE(dao.resetAnswerRow(kMaintainedStudent, c.question, c.sub, c.type, &text, &rowType)) << c.question;
        const QVariantList r = row(c.question, c.sub);
        EXPECT_TRUE(r.value(0).isNull()) << c.question;
        EXPECT_EQ(r.mid(1, 4), (QVariantList{0.0, 0, 0, QString(c.details)})) << c.question;
        EXPECT_EQ(text, *c.startText ? QString(c.startText) : QStringLiteral("untouched")) << c.question;
        EXPECT_EQ(rowType, c.rowType) << c.question;
    }
    EXPECT_TRUE(dao.resetAnswerRow(kMaintainedStudent, "op1", "", 21, nullptr, nullptr));
}

TEST_F(AnswerMaintenanceTest, ResetAndAttachAreRefusedOutsideTheExamOrWithoutARow) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dao.resetAnswerRow(kMaintainedStudent, "cpx", "", 20, nullptr, nullptr));
    EXPECT_FALSE(dao.resetAnswerRow(kMaintainedStudent, "nope", "", 1, nullptr, nullptr));
    EXPECT_FALSE(dao.attachMaterial(kMaintainedStudent, "nope", "", "http://x/doc"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("combination question requires subId to locate child row"), std::string::npos) << log;
    EXPECT_NE(log.find("no answer_dynamic row for"), std::string::npos) << log;
    EXPECT_NE(log.find("refusing to attach material"), std::string::npos) << log;

    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "c1-0", "", 1, "B", nullptr));
    for (int state : {0, 2}) {
        ASSERT_TRUE(svc.exec("UPDATE student_state SET exam_state = ? WHERE student_code = ?", {state, kMaintainedStudent}));
        EXPECT_FALSE(dao.resetAnswerRow(kMaintainedStudent, "c1-0", "", 1, nullptr, nullptr));
        EXPECT_FALSE(dao.attachMaterial(kMaintainedStudent, "op1", "", "http://x/doc"));
        EXPECT_EQ(row("c1-0").value(0).toString(), "B");
        EXPECT_TRUE(row("op1").value(5).isNull());
    }
}

TEST_F(AnswerMaintenanceTest, AttachedDocumentsAwaitTheirCloudCopy) {
    ASSERT_TRUE(dao.attachMaterial(kMaintainedStudent, "op1", "", "http://h/urlfile/26121501/a.docx"));
    EXPECT_EQ(row("op1").mid(5, 2), (QVariantList{"http://h/urlfile/26121501/a.docx", 0}));
    EXPECT_EQ(dao.materialAttachOf(kMaintainedStudent, "op1", ""), "http://h/urlfile/26121501/a.docx");

    // Copied by the upload service, then replaced by a new document: not copied again yet.
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET up_cloud_state = 1 WHERE question_id = 'op1'"));
    ASSERT_TRUE(dao.attachMaterial(kMaintainedStudent, "op1", QString(), "http://h/urlfile/26121501/b.docx"));
    EXPECT_EQ(row("op1").mid(5, 2), (QVariantList{"http://h/urlfile/26121501/b.docx", 0}));

    ASSERT_TRUE(dao.attachMaterial(kMaintainedStudent, "op1", "", QString()));   // the reset of the question
    EXPECT_TRUE(row("op1").value(5).isNull());
    EXPECT_EQ(dao.materialAttachOf(kMaintainedStudent, "op1", ""), "");
    EXPECT_EQ(dao.materialAttachOf(kMaintainedStudent, "nope", ""), "");
}

TEST_F(AnswerMaintenanceTest, MigrationMovesEveryRowOnceInsideTheCallersTransaction) {
    seed("S2026002");
    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "c1-0", "", 1, "B", nullptr));
    // An older submitted row of the same key is replaced by the newer dynamic row.
    ASSERT_TRUE(svc.exec("INSERT INTO answer_static (student_code, question_id, sub_id, question_type, "
                         "student_answer, create_secs, update_secs) VALUES (?, 'c1-0', '', 1, 'old', 1, 1)",
                         {kMaintainedStudent}));
    EXPECT_EQ(cv_mivo::firstAnswerQuestionId(svc.connectionName(), kMaintainedStudent), "c1-0");

    const QString name = dao.connectionName();
    {
        cv_mivo::DbTransactionGuard tx(name);
        ASSERT_TRUE(dao.migrateToStatic(name, kMaintainedStudent));
        // Twice in one submission: the second copies and deletes nothing.
        ASSERT_TRUE(dao.migrateToStatic(name, kMaintainedStudent));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count("answer_dynamic"), 0);
    EXPECT_EQ(count("answer_static"), 4);
    EXPECT_EQ(row("c1-0", "", "answer_static").mid(0, 4), (QVariantList{"B", 2.0, 1, 1}));
    EXPECT_GT(svc.scalar("SELECT min(update_secs) FROM answer_static WHERE student_code = ?", {kMaintainedStudent}).toLongLong(), 1);
    EXPECT_EQ(count("answer_dynamic", "S2026002"), 4);   // another student's rows stay
    EXPECT_EQ(cv_mivo::firstAnswerQuestionId(svc.connectionName(), kMaintainedStudent), "");

    {
        cv_mivo::DbTransactionGuard tx(name);
        ASSERT_TRUE(dao.clearStatic(name, kMaintainedStudent));
        ASSERT_TRUE(dao.clearDynamic(name, "S2026002"));
        ASSERT_TRUE(dao.clearDynamic(name, "S2026003"));   // nothing to delete
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count("answer_static"), 0);
    EXPECT_EQ(count("answer_dynamic", "S2026002"), 0);
}

TEST_F(AnswerMaintenanceTest, WorkCopiesKeepTheRowsWhoseDetailsAreNoObject) {
    ASSERT_TRUE(dao.saveStudentAnswer(kMaintainedStudent, "c1-0", "", 1, "B", nullptr));
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET answer_details = '[1,2]' WHERE question_id = 'op1'"));
    ASSERT_TRUE(svc.exec("UPDATE answer_dynamic SET answer_details = 'not json' WHERE sub_id = 'j'"));

    const QList<cv_mivo::WorkCopy> copies = dao.workCopies(kMaintainedStudent);
    ASSERT_EQ(copies.size(), 4);
    EXPECT_EQ(copies.at(0).questionId, "c1-0");
    EXPECT_EQ(copies.at(0).studentAnswer, "B");
    QStringList keys;
    for (const cv_mivo::WorkCopy& w : copies) {
        keys << w.questionId + ":" + w.subId;
        if (w.questionId == "op1" || w.subId == "j")
            EXPECT_TRUE(w.answerDetails.isEmpty()) << w.questionId.toStdString();
        if (w.subId == "n")
            EXPECT_EQ(w.answerDetails.value("extraInfo").toString(), "nested");
    }
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"c1-0:", "cpx:j", "cpx:n", "op1:"}));
    EXPECT_EQ(copies.at(3).questionId, "op1");   // question_id order
}

} // namespace
