// Statistics generation on a large service: 1000 submitted students x 50 questions of mixed types
// (single and multiple choice, judge, composite with sub-questions, operation with assessment
// points) in an encrypted service.db built here; StatisticsService::generate "manual" on the local
// storage backend, timed beside a bare libsqlcipher read of the same rows' student codes and
// papers with the same key, as a ratio. Goal: well under 2 s, a small factor of the read.
#include "bench/verdict.h"
#include "common/key_store.h"
#include "common/path_cfg.h"
#include "console/app/config/cloud_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/cloud_service.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/sqlcipher_driver.h"
#include "console/stats/statistics_service.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStudents = 1000;
constexpr int kQuestions = 50;
const QString kUser = QStringLiteral("T2026001");
const QString kService = QStringLiteral("26121501");

QJsonArray options(int q) {
    QJsonArray out;
    for (const char* code : {"A", "B", "C", "D"})
        out.append(QJsonObject{{"id", QStringLiteral("o%1%2").arg(q).arg(QLatin1String(code))},
                               {"code", QLatin1String(code)},
                               {"content", QStringLiteral("option %1").arg(QLatin1String(code))}});
    return out;
}

QJsonObject question(int q, int student) {
    const bool right = (student + q) % 3 != 0;
    QJsonObject o{{"id", QStringLiteral("q%1").arg(q)},
                  {"score", 2},
                  {"studentScore", right ? 2 : 0},
                  {"correctState", right ? 1 : 0},
                  {"knowledgeId", QStringLiteral("k%1").arg(q % 7)},
                  {"knowledgeIdCaption", QStringLiteral("knowledge %1").arg(q % 7)},
                  {"difficultyLevel", q % 3},
                  {"abilityLevel", q % 4},
                  {"content", QStringLiteral("question %1").arg(q)}};
    const int kind = q % 5;
    if (kind == 0 || kind == 1) {
        o.insert("type", 1);
        o.insert("typeCaption", "single choice");
        o.insert("questionTypeCaption", "single choice");
        o.insert("answer", "A");
        o.insert("studentAnswer", right ? "A" : "B");
        o.insert("optionList", options(q));
    } else if (kind == 2) {
        o.insert("type", 2);
        o.insert("typeCaption", "multiple choice");
        o.insert("questionTypeCaption", "multiple choice");
        o.insert("answer", "A,C");
        o.insert("studentAnswer", right ? QJsonArray{"A", "C"} : QJsonArray{"B"});
        o.insert("optionList", options(q));
    } else if (kind == 3) {
        o.insert("type", (q / 5) % 2 ? 3 : 20);
        if (o.value("type").toInt() == 3) {
            o.insert("typeCaption", "judge");
            o.insert("questionTypeCaption", "judge");
            o.insert("answer", "T");
            o.insert("studentAnswer", right ? "true" : "false");
        } else {
            o.insert("typeCaption", "composite");
            o.insert("questionTypeCaption", "composite");
            QJsonArray subs;
            for (int s = 1; s <= 2; ++s)
                subs.append(QJsonObject{{"id", QStringLiteral("q%1s%2").arg(q).arg(s)},
                                        {"type", 20},
                                        {"subType", 1},
                                        {"score", 1},
                                        {"studentScore", right ? 1 : 0},
                                        {"correctState", right ? 1 : 0},
                                        {"answer", "B"},
                                        {"studentAnswer", right ? "B" : "C"},
                                        {"typeCaption", "single choice"},
                                        {"optionList", options(q * 10 + s)}});
            o.insert("subQuestionList", subs);
        }
    } else {
        o.insert("type", 21);
        o.insert("typeCaption", "word processing");
        o.insert("questionTypeCaption", "operation");
        QJsonArray points;
        for (int p = 0; p < 3; ++p)
            points.append(QJsonObject{{"typeCaption", QStringLiteral("point %1").arg(p)},
                                      {"isCorrect", right || p == 0}});
        o.insert("answerDetails", QJsonObject{{"answerList", points}});
    }
    return o;
}

QByteArray paper(int student) {
    QJsonArray questions;
    for (int q = 1; q <= kQuestions; ++q)
        questions.append(question(q, student));
    const QJsonObject group{{"questionTypeCaption", "mixed"}, {"questionList", questions}};
    const QJsonObject module{{"title", "part one"}, {"groupList", QJsonArray{group}}};
    return QJsonDocument(QJsonObject{{"studentName", QStringLiteral("student %1").arg(student)},
                                     {"totalScore", kQuestions * 2},
                                     {"paperScore", 70},
                                     {"moduleList", QJsonArray{module}}})
        .toJson(QJsonDocument::Compact);
}

bool build(const QString& path) {
    cv_mivo::DbManager& mgr = cv_mivo::DbManager::instance();
    const QString conn = QStringLiteral("bench_stats_build");
    if (!mgr.registerConnection(conn, path, cv_mivo::serviceDbSchema(), true))
        return false;
    bool ok = true;
    {
        cv_mivo::DbTransactionGuard tx(conn);
        auto run = [&](const char* sql, const QVariantList& binds) {
            if (!mgr.execute(conn, QLatin1String(sql), binds))
                ok = false;
        };
        run("INSERT INTO service_info (id, name, other_info, create_secs, update_secs) VALUES (?, ?, ?, 0, 0)",
            {kService, QStringLiteral("bench exam"), QStringLiteral(R"({"evalId":"880001"})")});
        run("INSERT INTO service_config (id, passing_score, duration_seconds, create_secs, update_secs) "
            "VALUES (?, 60, 3600, 0, 0)",
            {kService});
        run("INSERT INTO class (class_id, service_id, name) VALUES ('c1', ?, 'class one')", {kService});
        for (int s = 0; s < kStudents && ok; ++s) {
            const QString code = QStringLiteral("S%1").arg(s, 6, 10, QLatin1Char('0'));
            run("INSERT INTO student_base (student_code, name, class_id, create_secs, update_secs) "
                "VALUES (?, ?, 'c1', 0, 0)",
                {code, QStringLiteral("student %1").arg(s)});
            run("INSERT INTO student_state (student_code, exam_state, start_time, end_time, update_secs) "
                "VALUES (?, 2, 1700000000, ?, 0)",
                {code, 1700000000 + 1800 + s});
            run("INSERT INTO student_paper (student_code, paper_id, paper, create_secs, update_secs) "
                "VALUES (?, 'P1', ?, 0, 0)",
                {code, QString::fromUtf8(paper(s))});
        }
        ok = ok && tx.commit();
    }
    mgr.releaseConnection(conn);
    return ok;
}

// The bare read: the same rows' codes and papers through libsqlcipher with the same key.
double bareReadSecs(const std::string& path, const std::string& key, qint64* bytes) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return -1;
    const auto t0 = Clock::now();
    sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    sqlite3_stmt* st = nullptr;
    *bytes = 0;
    if (sqlite3_prepare_v2(db,
                           "SELECT p.student_code, p.paper FROM student_paper p JOIN student_state s "
                           "ON s.student_code = p.student_code WHERE s.exam_state = 2 AND p.paper_id = 'P1'",
                           -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
        *bytes += sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1);
    sqlite3_finalize(st);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sqlite3_close(db);
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cv_bench_stats.XXXXXX"));
    if (!tmp.isValid())
        return 1;
    ::setenv("LOCALAPPDATA", tmp.path().toLocal8Bit().constData(), 1);
    cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
    cv_mivo::registerSqlCipherDriver();
    cv_common::KeyStore::instance().init("");
    const cv_mivo::MivoPathCfg& paths = cv_mivo::MivoPathCfg::instance();
    const QString dbPath = paths.serviceDbPath(kUser, kService);
    if (dbPath.isEmpty() || !QDir().mkpath(paths.serviceDir(kUser, kService)) || !build(dbPath)) {
        std::fprintf(stderr, "bench_stats: building service.db failed: %s\n",
                     cv_mivo::DbManager::instance().lastError().toUtf8().constData());
        return 1;
    }
    cv_cloud::CloudService::instance().initialize(cv_cloud::CloudConfig::fromJson(QJsonObject{{"type", "local"}}));

    qint64 bytes = 0;
    const double readSecs = bareReadSecs(dbPath.toStdString(), cv_common::KeyStore::instance().legacyKey(), &bytes);
    QJsonObject result;
    QString error;
    const auto t0 = Clock::now();
    const bool ok = cv_mivo::StatisticsService::instance().generate(kUser, kService, QStringLiteral("manual"), &result,
                                                                    &error);
    const double genSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok || result.value("studentList").toArray().size() != kStudents || readSecs <= 0) {
        std::fprintf(stderr, "bench_stats: generate failed: %s (read %.3f s)\n", error.toUtf8().constData(), readSecs);
        return 1;
    }
    std::printf("%-10s %12s %12s %8s\n", "students", "generate s", "bare read s", "ratio");
    std::printf("%-10d %12.3f %12.3f %8.1f\n", kStudents, genSecs, readSecs, genSecs / readSecs);
    std::printf("(%d questions per paper, %.1f MiB of papers; state %s; goal: generate well under 2 s,\n"
                " ratio = generate / bare libsqlcipher read of the same codes and papers)\n",
                kQuestions, bytes / 1048576.0,
                result.value("cloud").toObject().value("state").toString().toUtf8().constData());
    cv_bench::Verdicts verdicts;
    verdicts.below("statistics of 1000 students, generate s", genSecs, 2.0);
    return verdicts.exitCode();
}
