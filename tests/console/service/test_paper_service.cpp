// Paper assembly at a student's start on a real service.db: one transaction for snapshot, answer
// rows and state; the Start report; refusals; contention with answer saves.
#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/db/db_manager.h"
#include "console/paper/paper_engine.h"
#include "console/scoring/scoring_engine.h"
#include "console/service/answer_static_provider.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include "tests/console/db/db_test_support.h"
#include "tests/console/service/service_test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <thread>
#include <vector>

using cv_mivo::PaperService;
using cv_mivo::ReportEntry;
using cv_mivo::ReportService;
using cv_mivo::ServiceLifecycle;
using cv_mivo::ServiceState;
using dbtest::ServiceDb;

namespace {

using svctest::kS1;

class AssembleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
        ASSERT_TRUE(ServiceLifecycle::resetNode(QString(), ServiceState::Finished));
        ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch()));
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());   // loads the roster, arms the node
        ASSERT_EQ(ServiceLifecycle::state(), ServiceState::Running);
        for (const dbtest::FixtureStudent& s : svc.fixture().students)
            ReportService::instance().discardForStudent(svc.serviceId(), s.studentCode);
        ASSERT_TRUE(svc.holdConnection(cv_mivo::AnswerDao(svc.userCode(), svc.serviceId()).connectionName()));
    }
    void TearDown() override {
        cv_mivo::ServiceRuntime::instance().clear();
        ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    }

    cv_paper::PaperBuildResult assemble(const QString& student = kS1, const QString& paperId = QStringLiteral("T-100")) {
        return PaperService::instance().assemble(svc.userCode(), svc.serviceId(), paperId, student);
    }
    int count(const char* table, const QString& student = kS1) {
        return svc.scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE student_code = ?").arg(QLatin1String(table)),
                          {student})
            .toInt();
    }
    QList<ReportEntry> reports(const QString& student = kS1) {
        QList<ReportEntry> out;
        for (const ReportEntry& e : ReportService::instance().pending())
            if (e.studentCode == student && e.serviceId == svc.serviceId())
                out << e;
        return out;
    }
    // (exam_state, remaining, start_time > 0, end_time, ip)
    QVariantList state(const QString& student = kS1) {
        const auto r = svc.rows("SELECT exam_state, remaining, start_time > 0, end_time, ip FROM student_state "
                                "WHERE student_code = ?",
                                {student});
        return r.isEmpty() ? QVariantList() : r.first();
    }

    ServiceDb svc;
};

} // namespace

TEST_F(AssembleTest, ANewStudentGetsSnapshotRowsStateAndAStartReport) {
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const cv_paper::PaperBuildResult r = assemble();
    ASSERT_EQ(r.code, 0) << r.message.toStdString();
    EXPECT_EQ(r.paper.id, "T-100");

    const auto snap = svc.rows("SELECT paper_id, paper_title, total_score, score, has_choice_ques, "
                               "wait_select_ques_ids, paper, create_secs = update_secs FROM student_paper "
                               "WHERE student_code = ?",
                               {kS1});
    ASSERT_EQ(snap.size(), 1);
    EXPECT_EQ(snap.first().mid(0, 6), (QVariantList{"T-100", "Mixed template", 100.0, 0.0, 0, ""}));
    EXPECT_EQ(snap.first().value(6).toString(), QString::fromUtf8(cv_paper::paperToStudentJsonBytes(r.paper)));
    EXPECT_EQ(snap.first().value(7).toInt(), 1);
    EXPECT_EQ(count("answer_dynamic"), 17);
    EXPECT_EQ(state(), (QVariantList{1, 3600, 1, 0, ""}));

    const QList<ReportEntry> rep = reports();
    ASSERT_EQ(rep.size(), 1);
    EXPECT_EQ(rep.first().kind, ReportEntry::Start);
    EXPECT_EQ(rep.first().studentId, "3001");
    EXPECT_GE(rep.first().eventSecs, before);

    // Every registration of the call was released.
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(svc.connectionName()));
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(svc.connectionName() + "_q"));

    // The student can answer now.
    int outcome = -1;
    EXPECT_TRUE(cv_mivo::AnswerDao(svc.userCode(), svc.serviceId()).saveStudentAnswer(kS1, "j1", "", 3, "T", &outcome));
}

TEST_F(AssembleTest, AStudentAlreadyInTheExamOrSubmittedIsNotReassembled) {
    ASSERT_EQ(assemble().code, 0);
    const QVariantList snapshot = svc.rows("SELECT paper, create_secs FROM student_paper").first();
    svc.exec("UPDATE answer_dynamic SET student_answer = 'kept'");

    const cv_paper::PaperBuildResult again = assemble();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(svc.rows("SELECT paper, create_secs FROM student_paper").first(), snapshot);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic WHERE student_answer = 'kept'").toInt(), 17);
    EXPECT_EQ(reports().size(), 1);

    svc.exec("UPDATE student_state SET exam_state = 2, end_time = 99 WHERE student_code = ?", {kS1});
    testing::internal::CaptureStderr();
    const cv_paper::PaperBuildResult submitted = assemble();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected, student already submitted"), std::string::npos);
    EXPECT_EQ(submitted.code, 4);
    EXPECT_EQ(submitted.message, "already submitted");
    EXPECT_TRUE(submitted.paper.id.isEmpty());
    EXPECT_EQ(svc.rows("SELECT paper, create_secs FROM student_paper").first(), snapshot);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic WHERE student_answer = 'kept'").toInt(), 17);
    EXPECT_EQ(state().value(0).toInt(), 2);
    EXPECT_EQ(reports().size(), 1);
}

TEST_F(AssembleTest, RemainingTimeAndAResetStudent) {
    svc.exec("UPDATE service_config SET duration_seconds = 600");
    ASSERT_TRUE(svc.setExamState(kS1, 0, 900));
    ASSERT_TRUE(svc.setExamState("S2026002", 0, 0));
    ASSERT_EQ(assemble().code, 0);
    ASSERT_EQ(assemble("S2026002").code, 0);
    EXPECT_EQ(state().value(1).toInt(), 900);
    EXPECT_EQ(state("S2026002").value(1).toInt(), 600);

    // Back at 0 after a reset: the snapshot row is replaced.
    svc.exec("UPDATE student_paper SET has_choice_ques = 1, create_secs = 1 WHERE student_code = ?", {kS1});
    svc.exec("UPDATE student_state SET exam_state = 0 WHERE student_code = ?", {kS1});
    ASSERT_EQ(assemble().code, 0);
    EXPECT_EQ(svc.rows("SELECT has_choice_ques, create_secs > 1 FROM student_paper WHERE student_code = ?", {kS1}),
              (QList<QVariantList>{{0, 1}}));

    // Without a service_config row the duration is 0.
    svc.exec("DELETE FROM service_config");
    ASSERT_EQ(assemble("S2026003").code, 0);
    EXPECT_EQ(state("S2026003").value(1).toInt(), 0);
}

TEST_F(AssembleTest, FailuresLeaveNothingBehind) {
    const cv_paper::PaperBuildResult missing = assemble(kS1, "nope");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.message, "paper not found: nope");

    svc.exec("INSERT INTO paper (paper_id, title, json_str, create_secs, update_secs) VALUES ('bad', 'b', 'not json', 0, 0)");
    testing::internal::CaptureStderr();
    const cv_paper::PaperBuildResult bad = assemble(kS1, "bad");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PaperService::assemble: createPaper failed"), std::string::npos);
    EXPECT_NE(bad.code, 0);
    EXPECT_NE(bad.code, 4);

    // Seeding fails inside the transaction: snapshot and state are rolled back.
    ASSERT_TRUE(svc.setExamState(kS1, 0, 5));
    svc.exec("CREATE TRIGGER no_rows BEFORE INSERT ON answer_dynamic BEGIN SELECT RAISE(ABORT, 'full'); END");
    testing::internal::CaptureStderr();
    const cv_paper::PaperBuildResult failed = assemble();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.code, 4);
    EXPECT_NE(log.find("PaperService::assemble: step failed [initAnswerRows]"), std::string::npos) << log;
    EXPECT_NE(log.find("PaperService::assemble: failed at step [initAnswerRows] db="), std::string::npos);
    svc.exec("DROP TRIGGER no_rows");
    svc.exec("CREATE TRIGGER no_state BEFORE UPDATE ON student_state BEGIN SELECT RAISE(ABORT, 'locked'); END");
    EXPECT_EQ(assemble().code, 4);
    svc.exec("DROP TRIGGER no_state");

    EXPECT_EQ(count("student_paper"), 0);
    EXPECT_EQ(count("answer_dynamic"), 0);
    EXPECT_EQ(state(), (QVariantList{0, 5, 0, 0, ""}));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(AssembleTest, AServiceThatIsNotRunningOrIsFinishingIsRefused) {
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Closed));
    cv_paper::PaperBuildResult r = assemble();
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.message, "service not running: 26121501");
    ASSERT_TRUE(ServiceLifecycle::resetNode(svc.serviceId(), ServiceState::Running));
    r = PaperService::instance().assemble(svc.userCode(), "26121502", "T-100", kS1);
    EXPECT_EQ(r.code, 3);

    cv_mivo::ExamService::instance().setFinishing(svc.serviceId());
    r = assemble();
    cv_mivo::ExamService::instance().clearFinishing(svc.serviceId());
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.message, "mivo.service.finishing");
    EXPECT_EQ(count("student_paper"), 0);
    EXPECT_EQ(state(), QVariantList());
}

TEST_F(AssembleTest, TheStartReportNeedsTheStudentInTheCachedRoster) {
    svc.exec("INSERT INTO student_base (student_code, student_id, name, create_secs, update_secs) "
             "VALUES ('S2026009', '3009', 'late', 0, 0)");
    svc.exec("UPDATE student_base SET student_id = '' WHERE student_code = 'S2026002'");
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    svc.exec("INSERT INTO student_base (student_code, student_id, name, create_secs, update_secs) "
             "VALUES ('S2026010', '3010', 'later', 0, 0)");
    testing::internal::CaptureStderr();
    EXPECT_EQ(assemble("S2026010").code, 0);
    EXPECT_EQ(assemble("S2026002").code, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("skip enqueueStart, student not found,  serviceId= 26121501  studentCode= S2026010"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("skip enqueueStart, student_id empty,"), std::string::npos);
    EXPECT_EQ(state("S2026010").value(0).toInt(), 1);
    EXPECT_TRUE(reports("S2026010").isEmpty());
    EXPECT_TRUE(reports("S2026002").isEmpty());
    EXPECT_EQ(assemble("S2026009").code, 0);
    EXPECT_EQ(reports("S2026009").size(), 1);
}

TEST_F(AssembleTest, NoStartReportFromTheRosterOfAnotherService) {
    // The snapshot holds another service of the teacher (same student codes, other ids) while the
    // lifecycle still runs this one: its roster must not name the student to the platform.
    dbtest::ServiceDbSpec other = svc.fixture();
    other.serviceId = QStringLiteral("26121502");
    for (dbtest::FixtureStudent& st : other.students)
        st.studentId = "other-" + st.studentId;
    QString error;
    ASSERT_TRUE(dbtest::writeServiceDb(other, cv_mivo::MivoPathCfg::instance().serviceDbPath(svc.userCode(), other.serviceId),
                                       &error))
        << error.toStdString();
    ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch() + 100, other.serviceId));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    ASSERT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), other.serviceId);
    ASSERT_EQ(ServiceLifecycle::serviceId(), svc.serviceId());

    EXPECT_EQ(assemble().code, 0);
    EXPECT_EQ(state().value(0).toInt(), 1);
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(AssembleTest, TwoStartsOfOneStudentMakeOneSnapshotAndOneReport) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (assemble().code != 0)
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("student_paper"), 1);
    EXPECT_EQ(count("answer_dynamic"), 17);
    EXPECT_EQ(reports().size(), 1);
}

TEST_F(AssembleTest, AssembliesAndAnswerSavesContendWithoutErrors) {
    // S2026001 answers on "_a" while the others start on the general connection.
    ASSERT_EQ(assemble().code, 0);
    std::atomic<int> failures{0};
    std::atomic<bool> starting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            cv_mivo::AnswerDao dao(svc.userCode(), svc.serviceId());
            for (int i = 0; i < 40 || starting.load(); ++i) {
                int outcome = -1;
                if (!dao.saveStudentAnswer(kS1, t == 0 ? "j1" : "b1", "", t == 0 ? 3 : 4, i % 2 ? "T" : "x", &outcome))
                    ++failures;
            }
        });
    std::vector<std::thread> starts;
    for (const char* code : {"S2026002", "S2026003", "S2026004"})
        starts.emplace_back([&, code] {
            if (assemble(QLatin1String(code)).code != 0)
                ++failures;
        });
    for (auto& t : starts)
        t.join();
    starting = false;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM student_state WHERE exam_state = 1").toInt(), 4);
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_dynamic").toInt(), 4 * 17);
}

TEST_F(AssembleTest, SubmittedAnswersLoadKeyedLikeTheAnswerMap) {
    ASSERT_EQ(assemble().code, 0);
    cv_mivo::DbConnectionGuard conn(svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false);
    {
        testing::internal::CaptureStderr();
        cv_mivo::AnswerStaticProvider none(cv_mivo::DbManager::instance(), conn.name(), kS1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "AnswerStaticProvider: loaded 0 answer_static row(s) for student S2026001"),
                  std::string::npos);
        EXPECT_TRUE(none.seeds().isEmpty());
        EXPECT_TRUE(none.standardAnswers.isEmpty());
    }
    svc.exec("UPDATE answer_dynamic SET student_answer = 'T', student_score = 1, correct_state = 1, state = 1 "
             "WHERE question_id = 'j1'");
    svc.exec("UPDATE answer_dynamic SET answer_details = NULL WHERE question_id = 'b1'");
    svc.exec("UPDATE answer_dynamic SET answer_details = '[1]' WHERE question_id = 'g7'");
    svc.exec("INSERT INTO answer_static SELECT * FROM answer_dynamic");

    cv_mivo::AnswerStaticProvider p(cv_mivo::DbManager::instance(), conn.name(), kS1);
    const cv_paper::AnswerMap seeds = p.seeds();
    EXPECT_EQ(seeds.size(), 17);
    // The keys of the answer map of the student's stored paper.
    const cv_paper::Paper stored =
        cv_paper::paperFromJsonBytes(svc.scalar("SELECT paper FROM student_paper").toString().toUtf8());
    EXPECT_EQ(seeds.keys(), cv_paper::PaperEngine::instance().buildAnswerMap(stored, "T-100", kS1).keys());
    for (const char* key : {"j1", "cp-0:a", "cp-0:b", "cp-0:c", "op1"})
        EXPECT_TRUE(seeds.contains(QLatin1String(key))) << key;
    const cv_paper::AnswerSeed j1 = seeds.value("j1");
    EXPECT_EQ(std::make_tuple(j1.studentCode, j1.questionId, j1.subId, int(j1.questionType), j1.studentAnswer,
                              j1.extraInfo, j1.studentScore, j1.correctState, j1.state),
              std::make_tuple(kS1, QString("j1"), QString(""), 3, QString("T"), QString("T"), 1.0, 1, 1));
    EXPECT_TRUE(j1.paperId.isEmpty());
    EXPECT_EQ(int(seeds.value("cp-0:b").subType), 4);
    EXPECT_EQ(p.standardAnswers.value("j1"), "T");
    EXPECT_EQ(p.standardAnswers.value("op1"), "op1-extra");
    EXPECT_TRUE(seeds.value("b1").answerDetails.isEmpty());
    EXPECT_TRUE(seeds.value("g7").answerDetails.isEmpty());
    EXPECT_EQ(seeds.value("op1").answerDetails.value("extraInfo").toString(), "op1-extra");
}
