// Single-row write transactions per second on an encrypted database file: through DbManager
// (scope guards, shared named connection, statement lock), through DbManager's group commit
// (write(), a savepoint per row) and through libsqlcipher directly with the same key, pragmas and
// sharing (one connection, one mutex), from 1, 8 and 32 threads.
// Verdict: the group commit at 8 and 32 threads must reach kGoal of the direct transactions; the
// program exits 1 when it misses.
#include "common/key_store.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/sqlcipher_driver.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTransactions = 4000;
constexpr double kGoal = 0.5;
const char* kCreate = "CREATE TABLE bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL, secs INTEGER NOT NULL)";
const char* kInsert = "INSERT INTO bench (v, secs) VALUES (?, ?)";

template <class F>
double perSecond(int threads, F oneTransaction) {
    std::atomic<int> failures{0};
    const int perThread = kTransactions / threads;
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                if (!oneTransaction(t, i))
                    ++failures;
        });
    for (auto& th : pool)
        th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failures)
        std::fprintf(stderr, "bench_db: %d failed transactions\n", failures.load());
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
                                "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000",
                                "PRAGMA foreign_keys = ON", kCreate})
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
        bool ok = sqlite3_prepare_v2(db_, kInsert, -1, &st, nullptr) == SQLITE_OK;
        const std::string v = "row " + std::to_string(t) + "/" + std::to_string(i);
        ok = ok && sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK
             && sqlite3_bind_int64(st, 2, i) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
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
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cv_bench_db.XXXXXX"));
    if (!tmp.isValid())
        return 1;
    cv_mivo::registerSqlCipherDriver();
    cv_common::KeyStore::instance().init("");
    const std::string key = cv_common::KeyStore::instance().legacyKey();
    cv_mivo::DbManager& mgr = cv_mivo::DbManager::instance();

    cv_mivo::DbSchema schema;
    cv_mivo::TableSpec table;
    table.name = QStringLiteral("bench");
    table.createSqls << QLatin1String(kCreate);
    schema.append(table);

    std::printf("%-8s %16s %16s %16s %8s %8s\n", "threads", "DbManager tx/s", "group rows/s", "direct tx/s", "ratio",
                "group");
    bool met = true;
    for (int threads : {1, 8, 32}) {
        const QString name = QStringLiteral("bench_%1").arg(threads);
        const QString mgrPath = tmp.filePath(name + QStringLiteral("_mgr.db"));
        if (!mgr.registerConnection(name, mgrPath, schema, true)) {
            std::fprintf(stderr, "bench_db: register failed: %s\n", mgr.lastError().toUtf8().constData());
            return 1;
        }
        const double viaManager = perSecond(threads, [&](int t, int i) {
            cv_mivo::DbTransactionGuard tx(name);
            return tx.active()
                   && mgr.execute(name, QLatin1String(kInsert),
                                  {QStringLiteral("row %1/%2").arg(t).arg(i), static_cast<qlonglong>(i)})
                   && tx.commit();
        });
        const double viaGroup = perSecond(threads, [&](int t, int i) {
            return mgr.write(name, [&](const QString& conn, QString&) {
                return mgr.execute(conn, QLatin1String(kInsert),
                                   {QStringLiteral("row %1/%2").arg(t).arg(i), static_cast<qlonglong>(i)});
            });
        });
        mgr.releaseConnection(name);

        DirectDb direct;
        if (!direct.open(tmp.filePath(name + QStringLiteral("_direct.db")).toStdString(), key)) {
            std::fprintf(stderr, "bench_db: direct open failed\n");
            return 1;
        }
        const double viaLibrary = perSecond(threads, [&](int t, int i) { return direct.insertTransaction(t, i); });
        std::printf("%-8d %16.0f %16.0f %16.0f %8.2f %8.2f\n", threads, viaManager, viaGroup, viaLibrary,
                    viaManager / viaLibrary, viaGroup / viaLibrary);
        if (threads > 1 && viaGroup / viaLibrary < kGoal) {
            std::printf("verdict: MISS at %d threads: group commit %.2f < %.2f of direct\n", threads,
                        viaGroup / viaLibrary, kGoal);
            met = false;
        }
    }
    std::printf("(single-row INSERT per write transaction, %d transactions per run, WAL, synchronous=NORMAL;\n"
                " ratio = DbManager / direct libsqlcipher, group = DbManager::write / direct)\n",
                kTransactions);
    if (met)
        std::printf("verdict: PASS (group commit >= %.2f of direct at 8 and 32 threads)\n", kGoal);
    return met ? 0 : 1;
}
