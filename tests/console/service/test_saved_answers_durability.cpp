// An acknowledged answer is on disk: a console process saving the answers of 200 students at
// once is killed with SIGKILL; every save it had acknowledged is in the file afterwards and the
// file passes SQLite's integrity check. The saving process is this test program itself, started
// again on the disabled child test.
#include "console/db/answer_dao.h"
#include "console/scoring/scoring_engine.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"

#include "tests/console/db/db_test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHash>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStudents = 200;
constexpr int kAcksBeforeKill = 3000;
const char* const kQuestion = "b1";   // a fill-in question of paper T-100: stored as sent

QString studentCode(int i) { return QStringLiteral("K%1").arg(i, 4, 10, QLatin1Char('0')); }

dbtest::ServiceDbSpec labSpec() {
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    for (int i = 0; i < kStudents; ++i) {
        dbtest::FixtureStudent s = spec.students.first();
        s.studentCode = studentCode(i);
        s.studentId = QStringLiteral("7%1").arg(i);
        spec.students << s;
    }
    return spec;
}

} // namespace

// The saving process: every student's thread saves "v<n>" with n counting up and prints
// "ack <student> <n>" once the save returned true, until the process is killed.
TEST(AnswerDurabilityChild, DISABLED_SavesUntilKilled) {
    const char* root = std::getenv("CV_DURABILITY_ROOT");
    ASSERT_NE(root, nullptr);
    dbtest::manager();
    cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
    cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
    const QString user = QString::fromLatin1(std::getenv("CV_DURABILITY_USER"));
    const QString service = QString::fromLatin1(std::getenv("CV_DURABILITY_SERVICE"));
    const cv_mivo::AnswerDao held(user, service);
    // Held for the run, as the running service holds its answer connection.
    cv_mivo::DbConnectionGuard keep(held.connectionName(), cv_mivo::MivoPathCfg::instance().serviceDbPath(user, service),
                                    cv_mivo::serviceDbSchema(), false);
    ASSERT_TRUE(keep.ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < kStudents; ++i)
        threads.emplace_back([&, i] {
            const QString code = studentCode(i);
            for (int n = 1;; ++n) {
                cv_mivo::AnswerDao dao(user, service);
                int outcome = -1;
                if (!dao.saveStudentAnswer(code, kQuestion, QString(), 4, QStringLiteral("v%1").arg(n), &outcome))
                    continue;
                const std::string line = "ack " + code.toStdString() + " " + std::to_string(n) + "\n";
                if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
                    return;
            }
        });
    for (auto& t : threads)
        t.join();
}

TEST(AnswerDurability, EveryAcknowledgedSaveSurvivesAKillDuringTwoHundredConcurrentSaves) {
    dbtest::ServiceDb svc(labSpec());
    ASSERT_TRUE(svc.ok()) << svc.error();
    cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running));
    struct NodeReset {
        ~NodeReset() { cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished); }
    } nodeReset;
    for (int i = 0; i < kStudents; ++i)
        ASSERT_EQ(cv_mivo::PaperService::instance().assemble(svc.userCode(), svc.serviceId(), "T-100", studentCode(i)).code,
                  0);
    // The file belongs to the child from here on.
    for (const QString& n : dbtest::manager().connectionNames())
        dbtest::manager().forceClose(n);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().toStdString();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("CV_DURABILITY_ROOT", svc.root().c_str(), 1);
        ::setenv("LOCALAPPDATA", svc.root().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", svc.root().c_str(), 1);
        ::setenv("CV_DURABILITY_USER", svc.userCode().toStdString().c_str(), 1);
        ::setenv("CV_DURABILITY_SERVICE", svc.serviceId().toStdString().c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=AnswerDurabilityChild.*", "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);

    // The acknowledgements, up to the kill and what the pipe still holds after it.
    QHash<QString, int> acked;
    int acks = 0;
    std::string pending;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got <= 0)
            break;
        pending.append(buf, static_cast<size_t>(got));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            char code[32];
            int n = 0;
            if (std::sscanf(line.c_str(), "ack %31s %d", code, &n) == 2) {
                int& last = acked[QString::fromLatin1(code)];
                last = std::max(last, n);
                ++acks;
            }
        }
        if (!killed && (acks >= kAcksBeforeKill || std::chrono::steady_clock::now() > deadline)) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saving process ended by itself";
    ASSERT_GE(acks, kAcksBeforeKill) << "too few saves before the deadline";
    EXPECT_GT(acked.size(), kStudents / 2);

    // Restart: a new connection on the file after the kill.
    dbtest::RawDb db(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), svc.dbPath(),
                     QString::fromLatin1(dbtest::kTestDbKey));
    ASSERT_TRUE(db.isOpen()) << db.openError().toStdString();
    EXPECT_EQ(db.scalar("PRAGMA integrity_check").toString(), "ok");
    int missing = 0;
    for (auto it = acked.begin(); it != acked.end(); ++it) {
        const QString stored =
            db.scalar(QStringLiteral("SELECT student_answer FROM answer_dynamic WHERE student_code = '%1' AND "
                                     "question_id = '%2' AND sub_id = ''")
                          .arg(it.key(), QLatin1String(kQuestion)))
                .toString();
        // A save committed after its last acknowledgement may have stored a later number.
        if (!stored.startsWith('v') || stored.mid(1).toInt() < it.value()) {
            ++missing;
            ADD_FAILURE() << it.key().toStdString() << " acknowledged v" << it.value() << ", stored "
                          << stored.toStdString();
        }
    }
    EXPECT_EQ(missing, 0);
}
