// Shared set-up of the exam-service tests: the demo service.db as the teacher's running service
// (lifecycle Running, snapshot loaded, the answer connection held as a running service would),
// students started through the real paper assembly, and a file-size limit that makes the next
// file write fail.
#pragma once

#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/scoring/scoring_engine.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include "tests/console/db/db_test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <sys/resource.h>

#include <csignal>

namespace svctest {

// The fixture roster's first students.
inline const QString kS1 = QStringLiteral("S2026001");
inline const QString kS2 = QStringLiteral("S2026002");
inline const QString kS3 = QStringLiteral("S2026003");

// Writes beyond `bytes` fail (EFBIG) while this lives, for every file of the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

class RunningServiceTest : public ::testing::Test {
protected:
    explicit RunningServiceTest(dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo()) : svc(std::move(spec)) {}

    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
        ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished));
        ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch()));
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());   // loads the roster, arms the node
        ASSERT_EQ(cv_mivo::ServiceLifecycle::state(), cv_mivo::ServiceState::Running);
        for (const dbtest::FixtureStudent& s : svc.fixture().students)
            cv_mivo::ReportService::instance().discardForStudent(svc.serviceId(), s.studentCode);
        ASSERT_TRUE(svc.holdConnection(cv_mivo::AnswerDao(svc.userCode(), svc.serviceId()).connectionName()));
    }
    void TearDown() override {
        cv_mivo::ServiceRuntime::instance().clear();
        cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished);
    }

    // The student's start: snapshot, answer rows, exam_state 1.
    void start(const QString& student, const QString& paperId = QStringLiteral("T-100")) {
        const cv_paper::PaperBuildResult r =
            cv_mivo::PaperService::instance().assemble(svc.userCode(), svc.serviceId(), paperId, student);
        ASSERT_EQ(r.code, 0) << r.message.toStdString();
    }

    int count(const char* table, const QString& student) {
        return svc.scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE student_code = ?").arg(QLatin1String(table)),
                          {student})
            .toInt();
    }

    QList<cv_mivo::ReportEntry> reports(const QString& student) {
        QList<cv_mivo::ReportEntry> out;
        for (const cv_mivo::ReportEntry& e : cv_mivo::ReportService::instance().pending())
            if (e.studentCode == student && e.serviceId == svc.serviceId())
                out << e;
        return out;
    }

    dbtest::ServiceDb svc;
};

} // namespace svctest
