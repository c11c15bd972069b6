// Per-student operations on the running service (reset, retest refusal, change of machine,
// clearing one answer) and the upload pass over submitted papers: acknowledgement, the failure
// classes, a reset racing an upload, an aborted pass, and a repeated submission of a failed task.
#include "console/cloud/upload_service.h"
#include "tests/console/cloud/upload_service_double.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"

#include "service_test_support.h"

#include <QDateTime>

#include <string>

using cv_mivo::CommandService;
using cv_mivo::CommandType;
using cv_mivo::ExamService;
using cv_mivo::UploadFailureClass;
using cv_mivo::UploadService;
using cv_mivo::UploadTask;

namespace {

using svctest::kS1;
using svctest::kS2;
using svctest::kS3;

class StudentOpsTest : public svctest::RunningServiceTest {
protected:
    void SetUp() override {
        RunningServiceTest::SetUp();
        CommandService::instance().clearAll();
        cv_test::scriptUploads(nullptr);
        ASSERT_TRUE(cv_mivo::AuthService::instance().login(svc.userCode(), "teacher", "", nullptr));
    }
    void TearDown() override {
        cv_test::clearUploadScript();
        CommandService::instance().clearAll();
        cv_mivo::AuthService::instance().clearAllSessions();
        RunningServiceTest::TearDown();
    }
    ExamService& exam() { return ExamService::instance(); }
    cv_mivo::StudentStateDao states() { return cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId()); }

    // Started and submitted (through a force-end, which leaves a command slot behind).
    void submitted(const QString& student) {
        start(student);
        QString error;
        ASSERT_FALSE(
            CommandService::instance().issue(CommandType::ForceEnd, svc.serviceId(), student, {}, &error).isEmpty())
            << error.toStdString();
        ASSERT_EQ(states().examStateOf(student), 2);
    }
    // (state, retry_count) of the student's tasks.
    QList<QVariantList> tasks(const QString& student) {
        return svc.rows("SELECT state, retry_count FROM upload_task WHERE student_code = ?", {student});
    }
    int upState(const QString& student) {
        return svc.scalar("SELECT up_state FROM student_state WHERE student_code = ?", {student}).toInt();
    }
    void pass() { exam().runUploader(svc.userCode(), svc.serviceId()); }
    // Makes every task due now.
    void makeDue() { ASSERT_TRUE(svc.exec("UPDATE upload_task SET update_secs = 0")); }
};

TEST_F(StudentOpsTest, ResetStudentDropsEverythingOfTheSubmittedStudent) {
    submitted(kS1);
    submitted(kS2);
    ASSERT_TRUE(CommandService::instance().slotOf(svc.serviceId(), kS1, nullptr));
    ASSERT_FALSE(reports(kS1).isEmpty());
    ASSERT_EQ(tasks(kS1).size(), 1);

    QString err;
    ASSERT_TRUE(exam().resetStudent(svc.userCode(), svc.serviceId(), kS1, err)) << err.toStdString();
    for (const char* table : {"upload_task", "answer_dynamic", "answer_static", "student_paper"})
        EXPECT_EQ(count(table, kS1), 0) << table;
    EXPECT_EQ(states().examStateOf(kS1), 0);
    EXPECT_FALSE(CommandService::instance().slotOf(svc.serviceId(), kS1, nullptr));
    EXPECT_TRUE(reports(kS1).isEmpty());
    // The other student is untouched.
    EXPECT_EQ(tasks(kS2).size(), 1);
    EXPECT_TRUE(CommandService::instance().slotOf(svc.serviceId(), kS2, nullptr));
    EXPECT_FALSE(reports(kS2).isEmpty());

    // Not submitted: in the exam, or no row at all.
    start(kS3);
    EXPECT_FALSE(exam().resetStudent(svc.userCode(), svc.serviceId(), kS3, err));
    EXPECT_EQ(err, "mivo.teacher.retest.studentInExamCannotReset");
    EXPECT_GT(count("answer_dynamic", kS3), 0);
    EXPECT_FALSE(exam().resetStudent(svc.userCode(), svc.serviceId(), QStringLiteral("S2026004"), err));
    EXPECT_EQ(err, "mivo.teacher.retest.studentNotStartedNoReset");
}

TEST_F(StudentOpsTest, RejectRetestNeedsTheStudentStillSubmitted) {
    submitted(kS1);
    ASSERT_TRUE(svc.exec("UPDATE student_state SET re_state = 1 WHERE student_code = ?", {kS1}));
    QString err;
    ASSERT_TRUE(exam().rejectRetest(svc.userCode(), svc.serviceId(), kS1, err)) << err.toStdString();
    EXPECT_EQ(states().reStateOf(kS1), 0);
    EXPECT_EQ(states().examStateOf(kS1), 2);

    // A reset slipped in between the controller's check and the refusal.
    ASSERT_TRUE(svc.exec("UPDATE student_state SET re_state = 1 WHERE student_code = ?", {kS1}));
    ASSERT_TRUE(exam().resetStudent(svc.userCode(), svc.serviceId(), kS1, err));
    ASSERT_TRUE(svc.exec("UPDATE student_state SET re_state = 1 WHERE student_code = ?", {kS1}));
    EXPECT_FALSE(exam().rejectRetest(svc.userCode(), svc.serviceId(), kS1, err));
    EXPECT_EQ(err, "mivo.teacher.retest.rejectFailed");
    EXPECT_EQ(states().reStateOf(kS1), 1) << "nothing changed";
    EXPECT_EQ(states().examStateOf(kS1), 0);
}

TEST_F(StudentOpsTest, OperationsNeedTheRunningServiceNotFinishing) {
    start(kS1);
    ASSERT_TRUE(states().setToken(kS1, "tok"));
    ASSERT_TRUE(states().bindIp(kS1, "10.0.0.7"));
    ASSERT_TRUE(states().setPcName(kS1, "PC-07"));
    QString err;
    struct Phase {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char* error;
    };
    const std::vector<Phase> phases = {
        {"closed", [&] { ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed)); },
         [&] { ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running)); },
         "mivo.common.serviceNotRunning"},
        {"finishing", [&] { exam().setFinishing(svc.serviceId()); }, [&] { exam().clearFinishing(svc.serviceId()); },
         "mivo.service.finishing"},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        p.arrange();
        EXPECT_FALSE(exam().changePc(svc.userCode(), svc.serviceId(), kS1));
        err.clear();
        EXPECT_FALSE(exam().resetStudent(svc.userCode(), svc.serviceId(), kS1, err));
        EXPECT_EQ(err, p.error);
        err.clear();
        EXPECT_FALSE(exam().rejectRetest(svc.userCode(), svc.serviceId(), kS1, err));
        EXPECT_EQ(err, p.error);
        EXPECT_FALSE(exam().resetAnswer(svc.userCode(), svc.serviceId(), kS1, "j1", "", 3, nullptr, nullptr));
        p.undo();
    }
    EXPECT_FALSE(states().tokenOf(kS1).isEmpty()) << "nothing changed while refused";

    ASSERT_TRUE(exam().changePc(svc.userCode(), svc.serviceId(), kS1));
    const auto row = svc.rows("SELECT token, ip, pc_name FROM student_state WHERE student_code = ?", {kS1});
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row.first(), (QVariantList{"", "", ""}));

    ASSERT_TRUE(exam().submitAnswer(svc.userCode(), svc.serviceId(), kS1, "j1", "", 3, "T", nullptr));
    int type = -1;
    EXPECT_TRUE(exam().resetAnswer(svc.userCode(), svc.serviceId(), kS1, "j1", "", 3, nullptr, &type));
    EXPECT_EQ(type, 3);
    EXPECT_EQ(svc.scalar("SELECT state FROM answer_dynamic WHERE student_code = ? AND question_id = 'j1'", {kS1}).toInt(),
              0);
    EXPECT_FALSE(exam().resetAnswer(svc.userCode(), svc.serviceId(), kS1, "no-such", "", 3, nullptr, nullptr));
}

TEST_F(StudentOpsTest, UploadPassAcknowledgesSuccessfulUploads) {
    submitted(kS1);
    submitted(kS2);
    ASSERT_TRUE(svc.exec("INSERT INTO upload_task (task_id, student_code, kind, payload, state, retry_count, "
                         "create_secs, update_secs) VALUES ('other', ?, 'video', '', 0, 0, 0, 0)",
                         {kS3}));
    const int queuedReports = cv_mivo::ReportService::instance().pending().size();
    QStringList uploaded;
    cv_test::scriptUploads([&](const QString&, const QString&, const QString& student,
                                            const UploadTask& task, QString*, UploadFailureClass*) {
        EXPECT_EQ(task.kind, "paper");
        uploaded << student;
        return true;
    });
    pass();
    EXPECT_EQ(uploaded, (QStringList{kS1, kS2}));
    for (const QString& s : {kS1, kS2}) {
        EXPECT_EQ(upState(s), 1);
        EXPECT_TRUE(tasks(s).isEmpty());
        EXPECT_EQ(count("answer_static", s), 0);
    }
    EXPECT_EQ(tasks(kS3), (QList<QVariantList>{{0, 0}})) << "another kind is left alone";
    // The report queue was flushed first; without a server address it keeps the entries.
    EXPECT_EQ(cv_mivo::ReportService::instance().pending().size(), queuedReports);

    uploaded.clear();
    pass();
    EXPECT_TRUE(uploaded.isEmpty());
}

TEST_F(StudentOpsTest, FailureClassesDecideHowThePassGoesOn) {
    submitted(kS1);
    submitted(kS2);
    ASSERT_TRUE(svc.exec("UPDATE upload_task SET create_secs = 1 WHERE student_code = ?", {kS1}));
    ASSERT_TRUE(svc.exec("UPDATE upload_task SET create_secs = 2 WHERE student_code = ?", {kS2}));
    struct Case {
        const char* name;
        UploadFailureClass cls;
        QList<QVariantList> first;    // S1's task after the pass
        int secondCalls;               // uploads of S2 in the pass
    };
    const std::vector<Case> cases = {
        {"unreachable ends the pass", UploadFailureClass::Unreachable, {{0, 1}}, 0},
        {"transient goes on", UploadFailureClass::Transient, {{0, 1}}, 1},
        {"permanent fails the task", UploadFailureClass::Permanent, {{2, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(svc.exec("UPDATE upload_task SET state = 0, retry_count = 0"));
        int second = 0;
        cv_test::scriptUploads([&](const QString&, const QString&, const QString& student,
                                                const UploadTask&, QString* e, UploadFailureClass* cls) {
            if (student == kS2) {
                ++second;
                *e = QStringLiteral("later");
                *cls = UploadFailureClass::Transient;
                return false;
            }
            *e = QStringLiteral("scripted");
            *cls = c.cls;
            return false;
        });
        testing::internal::CaptureStderr();
        pass();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(tasks(kS1), c.first);
        EXPECT_EQ(second, c.secondCalls);
        if (c.cls == UploadFailureClass::Permanent)
            EXPECT_NE(log.find("permanent failure, task marked failed"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("will retry after 1s"), std::string::npos) << log;
    }

    // A task that failed waits for its back-off; once due it is tried again.
    ASSERT_TRUE(svc.exec("UPDATE upload_task SET state = 0, retry_count = 2, update_secs = ?",
                         {QDateTime::currentSecsSinceEpoch()}));
    int calls = 0;
    cv_test::scriptUploads(
        [&](const QString&, const QString&, const QString&, const UploadTask&, QString*, UploadFailureClass*) {
            ++calls;
            return true;
        });
    pass();
    EXPECT_EQ(calls, 0);
    makeDue();
    pass();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(upState(kS1), 1);

    // Without a script the double is unreachable: nothing leaves, nothing is acknowledged.
    cv_test::scriptUploads(nullptr);
    submitted(kS3);
    pass();
    EXPECT_EQ(tasks(kS3), (QList<QVariantList>{{0, 1}}));
    EXPECT_EQ(upState(kS3), 0);
}

TEST_F(StudentOpsTest, ARepeatedSubmissionGivesAFailedTaskAFreshStart) {
    submitted(kS1);
    ASSERT_TRUE(svc.exec("UPDATE upload_task SET state = 2, retry_count = 5 WHERE student_code = ?", {kS1}));
    ASSERT_TRUE(exam().submitPaper(svc.userCode(), svc.serviceId(), kS1));
    EXPECT_EQ(tasks(kS1), (QList<QVariantList>{{0, 0}}));
}

TEST_F(StudentOpsTest, AResetDuringTheUploadLeavesNothingAcknowledged) {
    submitted(kS1);
    cv_test::scriptUploads([&](const QString&, const QString&, const QString& student, const UploadTask&,
                                            QString*, UploadFailureClass*) {
        EXPECT_TRUE(svc.exec("DELETE FROM upload_task WHERE student_code = ?", {student}));
        return true;
    });
    testing::internal::CaptureStderr();
    pass();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("task row gone before ack (student reset while uploading)"), std::string::npos) << log;
    EXPECT_EQ(upState(kS1), 0);
    EXPECT_GT(count("answer_static", kS1), 0) << "the acknowledgement rolled back";
}

TEST_F(StudentOpsTest, AbortedOrNotRunningPassUploadsNothing) {
    submitted(kS1);
    int calls = 0;
    cv_test::scriptUploads(
        [&](const QString&, const QString&, const QString&, const UploadTask&, QString*, UploadFailureClass*) {
            ++calls;
            return true;
        });
    exam().setUploadAborted(svc.serviceId());
    pass();
    exam().clearUploadAborted(svc.serviceId());
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Closed));
    pass();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tasks(kS1), (QList<QVariantList>{{0, 0}}));
}

} // namespace
