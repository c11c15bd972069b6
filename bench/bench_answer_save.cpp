// Answer saves per second on one exam service: many threads, each a student in the exam, each
// save a write transaction on the service's answer connection with the exam-state check, the
// row lookup, grading through the scoring registry and the two writes. Beside it, bare
// libsqlcipher single-row write transactions with the same key and pragmas on one shared
// connection, from as many threads, and the ratio.
//
// A save registers the answer connection and releases it, so when no other save holds it the
// file is opened again. "as is" measures exactly that; "held" keeps one registration of the
// answer connection for the run, as the running service does.
//
// "held" and the bare transactions run by turns, kRounds times each, so that both meet the same
// load of the machine; each "held" run is set against the bare run next to it, and the median of
// those ratios is the figure.
//
// Verdict: "held" at 8 and at 32 threads must reach kGoal of the bare transactions; the program
// exits 1 when either misses.
#include "common/cv_log.h"
#include "console/db/answer_dao.h"
#include "console/scoring/scoring_engine.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"

#include "tests/console/db/db_test_support.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSavesPerRun = 3000;
constexpr int kRounds = 5;
constexpr double kGoal = 0.5;
constexpr int kStudents = 32;

struct Answer {
    QString questionId;
    QString subId;
    int type = 0;
    QString text;
};

// What a student sends for each of his rows: the right answer for objective rows, an item list
// for practical ones.
QVector<Answer> answersOf(dbtest::ServiceDb& svc, const QString& student) {
    QVector<Answer> out;
    for (const QVariantList& r : svc.rows("SELECT question_id, sub_id, question_type, sub_type, answer FROM answer_dynamic "
                                          "WHERE student_code = ?",
                                          {student})) {
        Answer a;
        a.questionId = r.at(0).toString();
        a.subId = r.at(1).toString();
        a.type = r.at(2).toInt();
        const int effective = a.type == 20 && r.at(3).toInt() != 0 ? r.at(3).toInt() : a.type;
        if (effective >= 1 && effective <= 4)
            a.text = r.at(4).toString().split(QStringLiteral("###")).first();
        else
            a.text = QStringLiteral(R"({"answerList":[{"itemId":"r1","weight":"2","isCorrect":"true"}],"extraInfo":"x"})");
        if (effective >= 1 && effective <= 4 && a.text.isEmpty())
            continue;
        out << a;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double perSecond(int threads, F one) {
    std::atomic<int> failures{0};
    const int perThread = kSavesPerRun / threads;
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                if (!one(t, i))
                    ++failures;
        });
    for (auto& th : pool)
        th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures)
        std::fprintf(stderr, "bench_answer_save: %d failed transactions\n", failures.load());
    return perThread * threads / secs;
}

class DirectDb {
public:
    bool open(const std::string& path, const std::string& key) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            return false;
        if (sqlite3_key(db_, key.data(), static_cast<int>(key.size())) != SQLITE_OK)
            return false;
        for (const char* sql : {"SELECT count(*) FROM sqlite_master", "PRAGMA journal_mode = WAL",
                                "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                "CREATE TABLE bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL, secs INTEGER NOT NULL)"})
            if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        return true;
    }
    ~DirectDb() {
        if (db_)
            sqlite3_close(db_);
    }
    bool insertTransaction(int t, int i) {
        std::lock_guard<std::mutex> lk(mu_);
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db_, "INSERT INTO bench (v, secs) VALUES (?, ?)", -1, &st, nullptr) == SQLITE_OK;
        const std::string v = "row " + std::to_string(t) + "/" + std::to_string(i);
        ok = ok && sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int64(st, 2, i) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
    std::mutex mu_;
};

} // namespace

int main() {
    // The demo exam with a lab of students, every one of them started.
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    for (int i = 0; i < kStudents; ++i) {
        dbtest::FixtureStudent s = spec.students.first();
        s.studentCode = QStringLiteral("B%1").arg(i, 4, 10, QLatin1Char('0'));
        s.studentId = QStringLiteral("9%1").arg(i);
        spec.students << s;
    }
    dbtest::ServiceDb svc(spec);
    if (!svc.ok()) {
        std::fprintf(stderr, "bench_answer_save: fixture failed: %s\n", svc.error().c_str());
        return 1;
    }
    cv_common::CvLog::instance().init(svc.root() + "/logs", "bench.log", "", 10, 2, 10, 2, 10);
    namespace sc = cv_question::scoring;
    sc::ScoringEngine::registerDefaults(sc::ScoringEngine::registry());
    cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Running);

    QVector<QString> students;
    QVector<QVector<Answer>> answers;
    for (int i = 0; i < kStudents; ++i) {
        const QString code = QStringLiteral("B%1").arg(i, 4, 10, QLatin1Char('0'));
        const cv_paper::PaperBuildResult r =
            cv_mivo::PaperService::instance().assemble(svc.userCode(), svc.serviceId(), "T-100", code);
        if (r.code != 0) {
            std::fprintf(stderr, "bench_answer_save: assemble failed: %s\n", r.message.toUtf8().constData());
            return 1;
        }
        students << code;
        answers << answersOf(svc, code);
    }

    DirectDb direct;
    const std::string key = dbtest::kTestDbKey;
    const std::string directPath = svc.root() + "/direct.db";
    if (!direct.open(directPath, key)) {
        std::fprintf(stderr, "bench_answer_save: direct open failed\n");
        return 1;
    }

    auto saveOne = [&](int t, int i) {
        const int who = t % kStudents;
        const QVector<Answer>& list = answers.at(who);
        const Answer& a = list.at(i % list.size());
        cv_mivo::AnswerDao dao(svc.userCode(), svc.serviceId());
        int outcome = -1;
        return dao.saveStudentAnswer(students.at(who), a.questionId, a.subId, a.type, a.text, &outcome);
    };
    const QString answerConnection = cv_mivo::AnswerDao(svc.userCode(), svc.serviceId()).connectionName();

    std::printf("%-8s %16s %16s %16s %8s %8s\n", "threads", "saves/s as is", "saves/s held", "direct tx/s", "ratio",
                "held");
    bool met = true;
    for (int threads : {1, 8, 32}) {
        const double asIs = perSecond(threads, saveOne);
        std::vector<double> heldRuns, bareRuns, ratios;
        {
            cv_mivo::DbConnectionGuard keep(answerConnection, svc.dbPath(), cv_mivo::serviceDbSchema(), false);
            for (int round = 0; round < kRounds; ++round) {
                heldRuns.push_back(perSecond(threads, saveOne));
                bareRuns.push_back(perSecond(threads, [&](int t, int i) { return direct.insertTransaction(t, i); }));
                ratios.push_back(heldRuns.back() / bareRuns.back());
            }
        }
        const double held = median(heldRuns);
        const double bare = median(bareRuns);
        const double heldRatio = median(ratios);
        std::printf("%-8d %16.0f %16.0f %16.0f %8.3f %8.3f\n", threads, asIs, held, bare, asIs / bare, heldRatio);
        std::printf("         held/bare by round:");
        for (double r : ratios)
            std::printf(" %.3f", r);
        std::printf("\n");
        if (threads > 1 && heldRatio < kGoal) {
            std::printf("verdict: MISS at %d threads: held %.3f < %.2f of bare transactions\n", threads, heldRatio,
                        kGoal);
            met = false;
        }
    }
    std::printf("(one service, %d students in the exam, %d saves per run, grading included; direct = single-row "
                "INSERT per\n write transaction on one shared libsqlcipher connection, WAL, synchronous=NORMAL, "
                "busy_timeout 5000;\n held and direct: medians of %d runs by turns; ratio = saves as is / direct, "
                "held = median of\n the held / direct ratios of the rounds)\n",
                kStudents, kSavesPerRun, kRounds);
    cv_common::CvLog::instance().shutdown();
    if (met)
        std::printf("verdict: PASS (held >= %.2f of bare transactions at 8 and 32 threads)\n", kGoal);
    return met ? 0 : 1;
}
