// Select-one choices on a running service: implicitly on the first answer of an alternative,
// explicitly through rebuild, once per student, also under concurrent calls.
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"

#include "service_test_support.h"

#include <QJsonDocument>

#include <atomic>
#include <thread>
#include <vector>

using cv_mivo::ExamService;
using cv_mivo::PaperService;

namespace {

using svctest::kS1;

class ChoiceTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        start(kS1, QStringLiteral("T-200"));   // j1, then alt-0 and alt-1 waiting
    }

    cv_paper::PaperBuildResult rebuild(const QString& question, int* errKind, const QString& student = kS1) {
        return PaperService::instance().rebuild(svc.userCode(), svc.serviceId(), student, question, errKind);
    }
    bool answer(const QString& question, int* outCode, const QString& student = kS1) {
        const int type = question == QLatin1String("j1") ? 3 : 21;
        const QString text = type == 3 ? QStringLiteral("T") : QStringLiteral(R"({"answerList":[]})");
        return ExamService::instance().submitAnswer(svc.userCode(), svc.serviceId(), student, question, "", type, text,
                                                    outCode, dbtest::agentOrigin());
    }
    // (has_choice_ques, wait_select_ques_ids, update_secs)
    QVariantList snapshot(const QString& student = kS1) {
        const auto r = svc.rows("SELECT has_choice_ques, wait_select_ques_ids, update_secs FROM student_paper WHERE "
                                "student_code = ?",
                                {student});
        return r.isEmpty() ? QVariantList() : r.first();
    }
    QStringList storedQuestions(const QString& student = kS1) {
        const cv_paper::Paper p = cv_paper::paperFromJsonBytes(
            svc.scalar("SELECT paper FROM student_paper WHERE student_code = ?", {student}).toString().toUtf8());
        QStringList ids;
        for (const auto& m : p.moduleList)
            for (const auto& g : m.groupList)
                for (const auto& q : g.questionList)
                    ids << q.id;
        return ids;
    }
    QStringList rowQuestions(const QString& student = kS1) {
        QStringList ids;
        for (const auto& r : svc.rows("SELECT question_id FROM answer_dynamic WHERE student_code = ? ORDER BY question_id",
                                      {student}))
            ids << r.value(0).toString();
        return ids;
    }
    void backdateSnapshot() { svc.exec("UPDATE student_paper SET update_secs = 1 WHERE student_code = ?", {kS1}); }
};

TEST_F(ChoiceTest, TheFirstAnswerOfAnAlternativeChoosesItOnce) {
    ASSERT_EQ(snapshot().mid(0, 2), (QVariantList{0, "alt-0,alt-1"}));
    ASSERT_EQ(rowQuestions(), (QStringList{"alt-0", "alt-1", "j1"}));

    // An ordinary question decides nothing.
    int outCode = -1;
    ASSERT_TRUE(answer("j1", &outCode));
    EXPECT_EQ(outCode, 0);
    EXPECT_EQ(snapshot().value(0).toInt(), 0);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(answer("alt-1", &outCode));
    EXPECT_EQ(outCode, 0);
    backdateSnapshot();
    ASSERT_TRUE(answer("alt-1", &outCode));   // decided: no second rebuild
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string selected = "implicitly selected on first answer";
    EXPECT_NE(log.find(selected), std::string::npos) << log;
    EXPECT_EQ(log.find(selected, log.find(selected) + 1), std::string::npos) << log;

    EXPECT_EQ(snapshot(), (QVariantList{1, "alt-0,alt-1", 1}));   // the waiting list is never changed
    EXPECT_EQ(storedQuestions(), (QStringList{"j1", "alt-1"}));
    EXPECT_EQ(rowQuestions(), (QStringList{"alt-1", "j1"}));
    EXPECT_EQ(svc.scalar("SELECT state FROM answer_dynamic WHERE question_id = 'j1'").toInt(), 1);

    // The other alternative is refused with code 2 and stores nothing.
    EXPECT_FALSE(answer("alt-0", &outCode));
    EXPECT_EQ(outCode, 2);
    EXPECT_EQ(rowQuestions(), (QStringList{"alt-1", "j1"}));
}

TEST_F(ChoiceTest, AnExplicitChoiceIsAppliedOnceAndThenOnlyConfirmed) {
    int errKind = -1;
    cv_paper::PaperBuildResult r = rebuild("alt-0", &errKind);
    ASSERT_EQ(r.code, 0) << r.message.toStdString();
    EXPECT_EQ(errKind, 0);
    EXPECT_EQ(r.paper.moduleList.size(), 2);
    EXPECT_EQ(storedQuestions(), (QStringList{"j1", "alt-0"}));
    EXPECT_EQ(rowQuestions(), (QStringList{"alt-0", "j1"}));
    backdateSnapshot();

    // The chosen one again: the stored paper, nothing written.
    r = rebuild("alt-0", &errKind);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(errKind, 0);
    EXPECT_EQ(QString::fromUtf8(cv_paper::paperToStudentJsonBytes(r.paper)),
              svc.scalar("SELECT paper FROM student_paper WHERE student_code = ?", {kS1}).toString());
    EXPECT_EQ(snapshot().value(2).toLongLong(), 1);

    const struct {
        const char* question;
        int code;
        int errKind;
        const char* message;
    } refused[] = {
        {"alt-1", 1, 2, "another group already selected"},
        {"j1", 1, 2, "another group already selected"},
    };
    for (const auto& c : refused) {
        r = rebuild(c.question, &errKind);
        EXPECT_EQ(r.code, c.code) << c.question;
        EXPECT_EQ(errKind, c.errKind) << c.question;
        EXPECT_EQ(r.message, c.message) << c.question;
        EXPECT_TRUE(r.paper.moduleList.isEmpty());
    }
    EXPECT_EQ(snapshot().value(2).toLongLong(), 1);
    EXPECT_EQ(rebuild("alt-1", nullptr).code, 1);   // errKind is optional
}

TEST_F(ChoiceTest, RefusalsBeforeAnyChoiceChangeNothing) {
    const QVariantList before = snapshot();
    int errKind = -1;
    cv_paper::PaperBuildResult r = rebuild("j1", &errKind);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(errKind, 1);
    EXPECT_EQ(r.message, "question is not in a selectable group");

    r = rebuild("alt-0", &errKind, "S2026002");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(errKind, 0);
    EXPECT_EQ(r.message, "no snapshot for student S2026002");
    EXPECT_TRUE(PaperService::instance().ensureChoiceForAnswer(svc.userCode(), svc.serviceId(), "S2026002", "alt-0"));

    for (int state : {0, 2}) {
        svc.exec("UPDATE student_state SET exam_state = ? WHERE student_code = ?", {state, kS1});
        r = rebuild("alt-0", &errKind);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.message, "student is not in exam state");
    }
    svc.exec("UPDATE student_state SET exam_state = 1 WHERE student_code = ?", {kS1});

    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    r = rebuild("alt-0", &errKind);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.message, "service not running: 26121501");
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));
    ExamService::instance().setFinishing(svc.serviceId());
    r = rebuild("alt-0", &errKind);
    ExamService::instance().clearFinishing(svc.serviceId());
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.message, "mivo.service.finishing");

    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rowQuestions(), (QStringList{"alt-0", "alt-1", "j1"}));
}

TEST_F(ChoiceTest, TheWaitingListIsSplitAtCommasWithoutTrimming) {
    svc.exec("UPDATE student_paper SET wait_select_ques_ids = ' alt-0,,alt-1' WHERE student_code = ?", {kS1});
    // " alt-0" is not alt-0: nothing is chosen and the answer goes to the store.
    EXPECT_TRUE(PaperService::instance().ensureChoiceForAnswer(svc.userCode(), svc.serviceId(), kS1, "alt-0"));
    EXPECT_EQ(snapshot().value(0).toInt(), 0);
    EXPECT_TRUE(PaperService::instance().ensureChoiceForAnswer(svc.userCode(), svc.serviceId(), kS1, "alt-1"));
    EXPECT_EQ(snapshot().value(0).toInt(), 1);
    EXPECT_EQ(storedQuestions(), (QStringList{"j1", "alt-1"}));
}

TEST_F(ChoiceTest, APaperWithoutSelectOneGroupsNeverRebuilds) {
    start("S2026002");   // T-100
    const QVariantList before = snapshot("S2026002");
    ASSERT_EQ(before.value(1).toString(), "");
    svc.exec("UPDATE student_paper SET update_secs = 1 WHERE student_code = 'S2026002'");
    EXPECT_TRUE(PaperService::instance().ensureChoiceForAnswer(svc.userCode(), svc.serviceId(), "S2026002", "j1"));
    EXPECT_EQ(snapshot("S2026002"), (QVariantList{0, "", 1}));
}

TEST_F(ChoiceTest, AFailedImplicitChoiceRefusesTheAnswer) {
    // The compare-and-set finds the snapshot decided (a trigger drops the update).
    svc.exec("CREATE TRIGGER keep_snapshot BEFORE UPDATE ON student_paper BEGIN SELECT RAISE(IGNORE); END");
    int errKind = -1;
    const cv_paper::PaperBuildResult r = rebuild("alt-0", &errKind);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(errKind, 2);
    EXPECT_EQ(r.message, "snapshot changed concurrently (has_choice_ques != 0)");

    int outCode = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(answer("alt-0", &outCode));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outCode, 2);
    EXPECT_NE(log.find("implicit select failed"), std::string::npos) << log;
    EXPECT_NE(log.find("multi-select-one choice not applied"), std::string::npos) << log;
    svc.exec("DROP TRIGGER keep_snapshot");

    // A failed row deletion rolls the choice back.
    svc.exec("CREATE TRIGGER keep_rows BEFORE DELETE ON answer_dynamic BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(rebuild("alt-0", &errKind).code, 4);
    svc.exec("DROP TRIGGER keep_rows");
    EXPECT_EQ(snapshot().value(0).toInt(), 0);
    EXPECT_EQ(rowQuestions(), (QStringList{"alt-0", "alt-1", "j1"}));
}

TEST_F(ChoiceTest, ConcurrentChoicesLeaveExactlyOneAlternative) {
    for (int round = 0; round < 3; ++round) {
        const QString student = round == 0 ? kS1 : QStringLiteral("S200600%1").arg(round);
        if (round > 0) {
            svc.exec("INSERT INTO student_base (student_code, student_id, name, create_secs, update_secs) "
                     "VALUES (?, '', 'x', 0, 0)",
                     {student});
            start(student, "T-200");
        }
        std::atomic<int> chose0{0}, chose1{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&, i] {
                const QString q = i % 2 ? QStringLiteral("alt-1") : QStringLiteral("alt-0");
                int errKind = -1;
                const cv_paper::PaperBuildResult r = i < 4 ? rebuild(q, &errKind, student) : cv_paper::PaperBuildResult();
                if (i >= 4) {
                    int outCode = -1;
                    if (answer(q, &outCode, student))
                        ++(i % 2 ? chose1 : chose0);
                    else if (outCode == 2)
                        ++refused;
                    else
                        ++other;
                    return;
                }
                if (r.code == 0)
                    ++(i % 2 ? chose1 : chose0);
                else if (r.code == 1 && errKind == 2)
                    ++refused;
                else
                    ++other;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(other.load(), 0);
        EXPECT_TRUE((chose0 == 3 && chose1 == 0) || (chose0 == 0 && chose1 == 3))
            << chose0.load() << " " << chose1.load();
        EXPECT_EQ(refused.load(), 3);
        const QStringList kept = storedQuestions(student);
        EXPECT_EQ(kept.size(), 2);
        EXPECT_EQ(rowQuestions(student), (QStringList{kept.at(1), "j1"}));
    }
}

} // namespace
