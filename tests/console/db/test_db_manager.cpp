#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using cv_mivo::DbConnectionGuard;
using cv_mivo::DbManager;
using cv_mivo::DbReadTransactionGuard;
using cv_mivo::DbRegistrationBlock;
using cv_mivo::DbSchema;
using cv_mivo::DbTransactionGuard;
using cv_mivo::TableSpec;
using dbtest::qs;
using namespace std::chrono_literals;

namespace {

// Long enough for another thread to reach its wait; the checks never depend on it being exact.
constexpr auto kSettle = 60ms;
constexpr auto kHang = 5s;

DbSchema smallSchema() {
    DbSchema s;
    TableSpec t;
    t.name = QStringLiteral("item");
    t.createSqls << QStringLiteral("CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)");
    s.append(t);
    return s;
}

template <class F>
auto runAsync(F&& f) {
    return std::async(std::launch::async, std::forward<F>(f));
}

template <class T>
bool finished(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
}

class DbManagerTest : public ::testing::Test {
protected:
    DbManager& db = dbtest::manager();
    cv_test::TempDir dir_{"cvdbm"};

    QString path(const char* file) const { return qs(dir_.file(file)); }
    // A registered connection on a new file with the small schema.
    QString open(const char* name, const char* file = "a.db") {
        const QString n = QLatin1String(name);
        EXPECT_TRUE(db.registerConnection(n, path(file), smallSchema(), true)) << db.lastError().toStdString();
        return n;
    }
    // A write of the row 'first' that holds the batch of `name`'s file until `queued` writes wait
    // behind it (or the guard time passed); returns once it holds the batch.
    std::future<bool> holdBatchUntil(const QString& name, int queued) {
        auto holding = std::make_shared<std::promise<void>>();
        auto first = runAsync([this, name, queued, holding] {
            return db.write(name, [&](const QString& conn, QString&) {
                holding->set_value();
                const auto until = std::chrono::steady_clock::now() + kHang;
                while (db.pendingWrites(name) < queued && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                return db.execute(conn, QStringLiteral("INSERT INTO item (v) VALUES ('first')"));
            });
        });
        EXPECT_EQ(holding->get_future().wait_for(kHang), std::future_status::ready);
        return first;
    }
    int count(const QString& name) {
        const auto rows = db.query(name, QStringLiteral("SELECT count(*) FROM item"));
        return rows.isEmpty() ? -1 : rows.first().toList().value(0).toInt();
    }
    void TearDown() override {
        for (const QString& n : db.connectionNames())
            db.forceClose(n);
    }
};

} // namespace

TEST_F(DbManagerTest, NewServiceFileIsEncryptedWithTheFullSchema) {
    const QString file = path("svc/service.db");  // the folder is created too
    const QString name = QStringLiteral("mivo_service_u1_s1");
    ASSERT_TRUE(db.registerConnection(name, file, cv_mivo::serviceDbSchema(), true)) << db.lastError().toStdString();
    db.releaseConnection(name);
    EXPECT_FALSE(db.isRegistered(name));

    EXPECT_FALSE(dbtest::hasPlainSqliteHeader(file));
    {
        dbtest::RawDb plain(QStringLiteral("QSQLITE"), file);
        EXPECT_FALSE(plain.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")));
    }
    dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), file, QLatin1String(dbtest::kTestDbKey));
    ASSERT_TRUE(raw.isOpen()) << raw.openError().toStdString();

    const std::map<QString, int> expectedColumns = {
        {"service_info", 10}, {"service_config", 14}, {"class", 8},           {"student_base", 15},
        {"student_state", 11}, {"paper", 9},          {"question", 13},       {"student_paper", 10},
        {"answer_dynamic", 22}, {"answer_static", 22}, {"upload_task", 8},    {"monitor_log", 6}};
    QStringList tables = raw.column(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    ASSERT_EQ(tables.size(), 12) << tables.join(',').toStdString();
    for (const auto& kv : expectedColumns) {
        const QStringList cols = raw.column(QStringLiteral("PRAGMA table_info('%1')").arg(kv.first), 1);
        EXPECT_EQ(cols.size(), kv.second) << kv.first.toStdString();
    }
    EXPECT_EQ(raw.column(QStringLiteral("PRAGMA table_info('student_state')"), 1),
              QStringList({"student_code", "exam_state", "up_state", "re_state", "remaining", "start_time", "end_time",
                           "ip", "update_secs", "token", "pc_name"}));
    EXPECT_EQ(raw.column(QStringLiteral("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                                        "ORDER BY name")),
              QStringList({"idx_ans_dyn_q", "idx_ans_dyn_stu", "idx_ans_sta_stu", "idx_class_exam",
                           "idx_monitor_stu", "idx_question_select", "idx_task_state"}));
    EXPECT_EQ(raw.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    EXPECT_EQ(raw.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    EXPECT_FALSE(tables.contains(QStringLiteral("material_url_map")));
}

TEST_F(DbManagerTest, ForeignKeysAreEnforced) {
    const QString name = QStringLiteral("mivo_service_u1_fk");
    ASSERT_TRUE(db.registerConnection(name, path("fk.db"), cv_mivo::serviceDbSchema(), true));
    EXPECT_FALSE(db.execute(name, QStringLiteral("INSERT INTO student_state (student_code, update_secs) VALUES (?, ?)"),
                            {QStringLiteral("s1"), 1}));
    EXPECT_TRUE(db.lastError().contains(QStringLiteral("FOREIGN KEY"))) << db.lastError().toStdString();
    ASSERT_TRUE(db.execute(name, QStringLiteral("INSERT INTO student_base (student_code, name, create_secs, update_secs) "
                                                "VALUES (?, ?, 1, 1)"),
                           {QStringLiteral("s1"), QStringLiteral("Li")}));
    EXPECT_TRUE(db.execute(name, QStringLiteral("INSERT INTO student_state (student_code, update_secs) VALUES (?, ?)"),
                           {QStringLiteral("s1"), 1}));
}

TEST_F(DbManagerTest, ReuseCountsReferences) {
    const QString n = open("reuse");
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('x')")));
    ASSERT_TRUE(db.registerConnection(n, path("a.db"), smallSchema(), false));
    EXPECT_EQ(db.connectionNames(), QStringList({n}));
    db.releaseConnection(n);
    EXPECT_TRUE(db.isRegistered(n));
    EXPECT_EQ(count(n), 1);  // still the same open connection
    db.releaseConnection(n);
    EXPECT_FALSE(db.isRegistered(n));
}

TEST_F(DbManagerTest, AnotherPathUnderTheSameNameReopens) {
    const QString n = open("moving", "first.db");
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('first')")));
    ASSERT_TRUE(db.registerConnection(n, path("second.db"), smallSchema(), true));
    EXPECT_EQ(count(n), 0);
    db.releaseConnection(n);  // the move dropped the old count: one release closes it
    EXPECT_FALSE(db.isRegistered(n));
    ASSERT_TRUE(db.registerConnection(n, path("first.db"), smallSchema(), false));
    EXPECT_EQ(count(n), 1);
}

TEST_F(DbManagerTest, RegistrationErrors) {
    const QString missing = path("missing.db");
    EXPECT_FALSE(db.registerConnection(QStringLiteral("m"), missing, smallSchema(), false));
    EXPECT_EQ(db.lastError(), QStringLiteral("Database file not found: %1").arg(missing));
    EXPECT_FALSE(db.isRegistered(QStringLiteral("m")));
    EXPECT_FALSE(QFile::exists(missing));

    cv_test::writeFile(dir_.file("junk.db"), std::string(2048, 'z'));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("j"), path("junk.db"), smallSchema(), false));
    EXPECT_EQ(db.lastError(), QStringLiteral("Failed to open database: %1").arg(path("junk.db")));

    // Argument errors leave the last error as it was.
    EXPECT_FALSE(db.registerConnection(QString(), path("x.db"), smallSchema(), true));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("x"), path("x.db"), DbSchema(), true));
    EXPECT_EQ(db.lastError(), QStringLiteral("Failed to open database: %1").arg(path("junk.db")));
    EXPECT_FALSE(QFile::exists(path("x.db")));
}

TEST_F(DbManagerTest, MissingDriverRefusesEveryRegistration) {
    DbManager noDriver(QStringLiteral("NO_SUCH_DRIVER"));
    EXPECT_FALSE(noDriver.isDriverAvailable());
    db.execute(QStringLiteral("unknown"), QStringLiteral("SELECT 1"));
    const QString before = db.lastError();
    EXPECT_FALSE(noDriver.registerConnection(QStringLiteral("nd"), path("nd.db"), smallSchema(), true));
    EXPECT_EQ(noDriver.lastError(), before);
    EXPECT_FALSE(QFile::exists(path("nd.db")));
}

TEST_F(DbManagerTest, RelativePathIsUnderTheApplicationDir) {
    const QString rel = QStringLiteral("cvdb_rel_%1.db").arg(QCoreApplication::applicationPid());
    const QString abs = DbManager::normalizePath(rel);
    ASSERT_TRUE(QDir::isAbsolutePath(abs));
    EXPECT_TRUE(abs.endsWith(QLatin1Char('/') + rel));
    EXPECT_EQ(DbManager::normalizePath(path("a.db")), path("a.db"));
    ASSERT_TRUE(db.registerConnection(QStringLiteral("rel"), rel, smallSchema(), true));
    EXPECT_TRUE(QFile::exists(abs));
    db.forceClose(QStringLiteral("rel"));
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(abs + QLatin1String(suffix));
}

TEST_F(DbManagerTest, BlocksReplaceEachOtherAndLiftTogether) {
    {
        DbRegistrationBlock a(QStringList{QStringLiteral("ba")});
        EXPECT_FALSE(db.registerConnection(QStringLiteral("ba"), path("ba.db"), smallSchema(), true));
        EXPECT_EQ(db.lastError(), QStringLiteral("Registration blocked: ba"));
        {
            DbRegistrationBlock b(QStringList{QStringLiteral("bb")});
            EXPECT_TRUE(db.registerConnection(QStringLiteral("ba"), path("ba.db"), smallSchema(), true));
            EXPECT_FALSE(db.registerConnection(QStringLiteral("bb"), path("bb.db"), smallSchema(), true));
            // Statements on registered names go on.
            EXPECT_TRUE(db.execute(QStringLiteral("ba"), QStringLiteral("INSERT INTO item (v) VALUES ('x')")));
        }
        EXPECT_TRUE(db.registerConnection(QStringLiteral("bb"), path("bb.db"), smallSchema(), true));
    }
}

TEST_F(DbManagerTest, UnknownNamesFail) {
    const QString n = QStringLiteral("nobody");
    const QString expected = QStringLiteral("Database not found: nobody");
    EXPECT_FALSE(db.execute(n, QStringLiteral("SELECT 1")));
    EXPECT_EQ(db.lastError(), expected);
    db.execute(QStringLiteral("x"), QString());  // another text in between
    EXPECT_TRUE(db.query(n, QStringLiteral("SELECT 1")).isEmpty());
    EXPECT_EQ(db.lastError(), expected);
    QString err;
    EXPECT_EQ(db.queryForwardOnly(n, QStringLiteral("SELECT 1"), {}, nullptr, &err), 1);
    EXPECT_EQ(err, expected);
    EXPECT_FALSE(db.beginTransaction(n));
    EXPECT_FALSE(db.beginReadTransaction(n));
    EXPECT_FALSE(db.endTransaction(n, QStringLiteral("COMMIT")));
    EXPECT_EQ(db.lastError(), expected);
    EXPECT_FALSE(db.forceClose(n));
    EXPECT_EQ(db.lastError(), QStringLiteral("connection not registered: nobody"));
}

TEST_F(DbManagerTest, StatementsBindQueryAndStream) {
    const QString n = open("stmts");
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (id, v) VALUES (?, ?)"), {i, QString::number(i * 10)}));
    const auto rows = db.query(n, QStringLiteral("SELECT id, v FROM item WHERE id > ? ORDER BY id"), {3});
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0).toList(), QVariantList({4, QStringLiteral("40")}));

    // A failing statement leaves the connection usable.
    EXPECT_FALSE(db.execute(n, QStringLiteral("INSERT INTO item (id) VALUES (?)"), {1}));
    EXPECT_TRUE(db.lastError().contains(QStringLiteral("UNIQUE"))) << db.lastError().toStdString();
    EXPECT_EQ(count(n), 5);

    QVariantList seen;
    EXPECT_EQ(db.queryForwardOnly(n, QStringLiteral("SELECT id FROM item ORDER BY id"), {},
                                  [&](const QVariantList& row) {
                                      seen << row.value(0);
                                      return false;  // stop after the first row
                                  }),
              0);
    EXPECT_EQ(seen, QVariantList({1}));
    QString err = QStringLiteral("stale");
    EXPECT_EQ(db.queryForwardOnly(n, QStringLiteral("SELECT id FROM item"), {}, nullptr, &err), 0);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(db.queryForwardOnly(n, QStringLiteral("SELECT nope FROM item"), {}, nullptr, &err), 1);
    EXPECT_TRUE(err.contains(QStringLiteral("no such column"))) << err.toStdString();
}

TEST_F(DbManagerTest, TransactionBlocksOtherThreadsWhileTheOwnerPasses) {
    const QString n = open("tx");
    ASSERT_TRUE(db.beginTransaction(n));
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('a')")));  // the owner passes

    auto other = runAsync([&] { return db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('b')")); });
    auto otherTx = runAsync([&] {
        DbTransactionGuard tx(n);
        return tx.active() && db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('c')")) && tx.commit();
    });
    EXPECT_FALSE(finished(other, kSettle));
    EXPECT_FALSE(finished(otherTx));
    EXPECT_EQ(count(n), 1);  // the owner reads its own uncommitted row at once

    // Only the owner may end it.
    auto stranger = runAsync([&] { return db.endTransaction(n, QStringLiteral("COMMIT")); });
    ASSERT_TRUE(finished(stranger, kHang));
    EXPECT_FALSE(stranger.get());

    ASSERT_TRUE(db.endTransaction(n, QStringLiteral("COMMIT")));
    ASSERT_TRUE(finished(other, kHang));
    EXPECT_TRUE(other.get());
    ASSERT_TRUE(finished(otherTx, kHang));
    EXPECT_TRUE(otherTx.get());
    EXPECT_EQ(count(n), 3);
}

TEST_F(DbManagerTest, EndByAnotherThreadAndNestingAreRefused) {
    const QString n = open("nest");
    ASSERT_TRUE(db.beginTransaction(n));
    auto stranger = runAsync([&] {
        const bool ok = db.endTransaction(n, QStringLiteral("ROLLBACK"));
        return std::make_pair(ok, db.lastError());
    });
    const auto r = stranger.get();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, QStringLiteral("Transaction not owned by current thread: nest"));

    EXPECT_FALSE(db.beginTransaction(n));
    EXPECT_EQ(db.lastError(), QStringLiteral("Nested transaction not supported: nest"));
    EXPECT_FALSE(db.beginReadTransaction(n));
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('kept')")));
    EXPECT_TRUE(db.endTransaction(n, QStringLiteral("COMMIT")));
    EXPECT_EQ(count(n), 1);
}

TEST_F(DbManagerTest, GuardsCommitOrRollBack) {
    const QString n = open("guards");
    {
        DbTransactionGuard tx(n);
        ASSERT_TRUE(tx.active());
        db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('dropped')"));
    }
    EXPECT_EQ(count(n), 0);
    {
        DbTransactionGuard tx(n);
        db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('kept')"));
        EXPECT_TRUE(tx.commit());
        EXPECT_FALSE(tx.active());
        EXPECT_FALSE(tx.commit());
    }
    EXPECT_EQ(count(n), 1);
    {
        DbReadTransactionGuard rtx(n);
        ASSERT_TRUE(rtx.active());
        db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('read guard rolls back')"));
    }
    EXPECT_EQ(count(n), 1);
    {
        DbTransactionGuard bad(QStringLiteral("unknown"));
        EXPECT_FALSE(bad.active());
        EXPECT_FALSE(bad.commit());
    }
    {
        DbConnectionGuard conn(n, path("a.db"), smallSchema(), false);
        ASSERT_TRUE(conn.ok());
    }
    EXPECT_TRUE(db.isRegistered(n));  // the guard released only its own reference
    {
        DbConnectionGuard missing(QStringLiteral("g2"), path("none.db"), smallSchema(), false);
        EXPECT_FALSE(missing.ok());
    }
}

TEST_F(DbManagerTest, ForceCloseWaitsForTheTransaction) {
    const QString n = open("fc");
    ASSERT_TRUE(db.beginTransaction(n));
    auto closer = runAsync([&] { return db.forceClose(n); });
    std::this_thread::sleep_for(kSettle);
    auto waiting = runAsync([&] {
        const bool ok = db.execute(n, QStringLiteral("SELECT 1"));
        return std::make_pair(ok, db.lastError());
    });
    // Registering the name again waits for the close to finish, then opens the file anew.
    auto reopen = runAsync([&] {
        const bool ok = db.registerConnection(n, path("a.db"), smallSchema(), false);
        return ok;
    });
    EXPECT_FALSE(finished(closer, kSettle));
    EXPECT_FALSE(finished(waiting));
    EXPECT_FALSE(finished(reopen));

    // The owner still works inside its transaction while the close waits.
    EXPECT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('last')")));
    ASSERT_TRUE(db.endTransaction(n, QStringLiteral("COMMIT")));

    ASSERT_TRUE(finished(closer, kHang));
    EXPECT_TRUE(closer.get());
    ASSERT_TRUE(finished(waiting, kHang));
    const auto w = waiting.get();
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, QStringLiteral("Database is closing: fc"));
    ASSERT_TRUE(finished(reopen, kHang));
    EXPECT_TRUE(reopen.get());
    EXPECT_EQ(count(n), 1);  // the committed row, read through the reopened connection
}

TEST_F(DbManagerTest, TheOwnerClosingInsideItsTransactionRollsItBack) {
    struct Case {
        const char* what;
        std::function<bool(const QString&)> close;
    } cases[] = {
        {"last release", [&](const QString& n) { db.releaseConnection(n); return !db.isRegistered(n); }},
        {"forced close", [&](const QString& n) { return db.forceClose(n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString n = open("own");
        ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('kept')")));
        testing::internal::CaptureStderr();
        // One thread begins the transaction and closes the connection inside it.
        auto owner = runAsync([&] {
            if (!db.beginTransaction(n) || !db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('dropped')")))
                return false;
            return c.close(n);
        });
        ASSERT_TRUE(finished(owner, kHang)) << "the close waited for its own transaction";
        EXPECT_TRUE(owner.get());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[DbManager] closing inside the calling thread's own transaction, rolling it back: own"),
                  std::string::npos) << log;

        ASSERT_TRUE(db.registerConnection(n, path("a.db"), smallSchema(), false));
        EXPECT_EQ(count(n), 1);   // the transaction's row is gone
        ASSERT_TRUE(db.execute(n, QStringLiteral("DELETE FROM item")));
        db.forceClose(n);
    }
}

TEST_F(DbManagerTest, FailedRollbackClosesTheConnection) {
    const QString n = open("rb");
    std::future<std::pair<bool, QString>> waiting;
    {
        DbTransactionGuard tx(n);
        ASSERT_TRUE(tx.active());
        // Ending SQLite's transaction behind the manager's back makes the guard's ROLLBACK fail.
        ASSERT_TRUE(db.execute(n, QStringLiteral("COMMIT")));
        waiting = runAsync([&] {
            const bool ok = db.execute(n, QStringLiteral("SELECT 1"));
            return std::make_pair(ok, db.lastError());
        });
        EXPECT_FALSE(finished(waiting, kSettle));
    }
    ASSERT_TRUE(finished(waiting, kHang)) << "the lock was never given up";
    const auto w = waiting.get();
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, QStringLiteral("Database is closing: rb"));
    EXPECT_FALSE(db.isRegistered(n));
    ASSERT_TRUE(db.registerConnection(n, path("a.db"), smallSchema(), false));
    EXPECT_TRUE(db.beginTransaction(n));
    EXPECT_TRUE(db.endTransaction(n, QStringLiteral("ROLLBACK")));
}

TEST(DbManagerKeys, RefusesRegistrationWithoutADatabaseKey) {
    // A fresh process, so that the key store there has never been initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cv_common::KeyMaterial m = cv_common::KeyMaterial::builtIn();
            m.seed = "not base64";
            cv_common::KeyStore::instance().initWith(m);
            cv_mivo::registerSqlCipherDriver();
            DbManager mgr(QString::fromLatin1(cv_mivo::kSqlCipherDriverName));
            cv_test::TempDir dir;
            const QString file = qs(dir.file("plain.db"));
            const bool registered = mgr.registerConnection(QStringLiteral("nokey"), file, smallSchema(), true);
            std::exit(!registered && !QFile::exists(file) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A read outside the caller's transaction runs on one of the file's readers: it answers while
// another thread holds a write transaction, with what was committed.
TEST_F(DbManagerTest, ReadsAnswerBesideAnOpenWriteTransaction) {
    const QString n = open("readers");
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('committed')")));
    ASSERT_TRUE(db.beginTransaction(n));
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('open')")));
    auto reader = runAsync([&] { return count(n); });
    ASSERT_TRUE(finished(reader, kHang)) << "the read waited for the write transaction";
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(count(n), 2);   // the owner reads its own row on the writer
    ASSERT_TRUE(db.endTransaction(n, QStringLiteral("COMMIT")));
    auto after = runAsync([&] { return count(n); });
    ASSERT_TRUE(finished(after, kHang));
    EXPECT_EQ(after.get(), 2);
}

// Writes queued while a batch commits are committed together in the next one: the one that fails
// leaves no row (the batch is run again with each write in a savepoint of its own), the others
// are committed, and every caller returns after the commit that holds its row.
TEST_F(DbManagerTest, GroupCommitTakesBackOnlyTheWriteThatFails) {
    const QString n = open("group");
    const QString probe = open("group_probe");   // the same file under another name
    constexpr int kQueued = 9;
    constexpr int kFailing = 4;
    auto first = holdBatchUntil(n, kQueued);
    struct Seen {
        bool ok = false;
        bool visibleAfter = false;
        int writerCount = -1;      // rows on the writer before its own insert
        int committedCount = -1;   // rows a reader saw meanwhile
    };
    std::vector<std::future<Seen>> writers;
    for (int i = 0; i < kQueued; ++i)
        writers.push_back(runAsync([&, i] {
            Seen s;
            const QString v = QStringLiteral("w%1").arg(i);
            s.ok = db.write(n, [&](const QString& conn, QString& err) {
                s.writerCount = count(conn);
                s.committedCount = count(probe);
                if (!db.execute(conn, QStringLiteral("INSERT INTO item (v) VALUES (?)"), {v}))
                    return false;
                if (i == kFailing) {
                    err = QStringLiteral("refused");
                    return false;
                }
                return true;
            });
            s.visibleAfter = !db.query(probe, QStringLiteral("SELECT 1 FROM item WHERE v = ?"), {v}).isEmpty();
            return s;
        }));
    ASSERT_TRUE(finished(first, kHang * 2));
    EXPECT_TRUE(first.get());
    bool grouped = false;
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_TRUE(finished(writers[i], kHang));
        const Seen s = writers[i].get();
        EXPECT_EQ(s.ok, i != kFailing) << i;
        EXPECT_EQ(s.visibleAfter, i != kFailing) << i;
        grouped = grouped || s.writerCount > s.committedCount;
    }
    EXPECT_TRUE(grouped) << "no write saw another's uncommitted row: they were not committed together";
    const QStringList rows = dbtest::RawDb(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), path("a.db"),
                                           QString::fromLatin1(dbtest::kTestDbKey))
                                 .column(QStringLiteral("SELECT v FROM item ORDER BY v"));
    EXPECT_EQ(rows.size(), kQueued);   // 'first' and eight of the nine
    EXPECT_FALSE(rows.contains(QStringLiteral("w4")));
    EXPECT_TRUE(rows.contains(QStringLiteral("first")));
}

// Every batch of a file runs on its first open connection, whatever name its caller wrote through:
// no other connection of the file commits, so the writer's page cache stays (its data_version does
// not move). Once that connection is closed, the next open one takes over.
TEST_F(DbManagerTest, BatchesOfAFileRunOnItsWriterWhicheverNameWrote) {
    const QString first = open("writer_first");
    const QString second = open("writer_second");
    const QString third = open("writer_third");
    struct Seen {
        QString conn;
        qint64 dataVersion = -1;
    };
    auto writeThrough = [&](const QString& name, const QString& v) {
        Seen s;
        EXPECT_TRUE(db.write(name, [&](const QString& conn, QString&) {
            s.conn = conn;
            s.dataVersion = db.query(conn, QStringLiteral("PRAGMA data_version")).value(0).toList().value(0).toLongLong();
            return db.execute(conn, QStringLiteral("INSERT INTO item (v) VALUES (?)"), {v});
        })) << db.lastError().toStdString();
        return s;
    };
    std::vector<Seen> seen;
    int i = 0;
    for (const QString& name : {second, third, first, second, third})
        seen.push_back(writeThrough(name, QStringLiteral("v%1").arg(i++)));
    for (const Seen& s : seen) {
        EXPECT_EQ(s.conn, first);
        EXPECT_EQ(s.dataVersion, seen.front().dataVersion) << "another connection of the file committed";
    }
    db.releaseConnection(first);
    const Seen after = writeThrough(third, QStringLiteral("after"));
    EXPECT_TRUE(after.conn == second || after.conn == third) << after.conn.toStdString();
    EXPECT_EQ(writeThrough(third, QStringLiteral("again")).conn, after.conn);
    EXPECT_EQ(count(second), 7);
}

// A one-statement write in a batch: the statement alone when it changes a row; when it changes
// none, the fallback body in a savepoint of its own; a failed statement fails only that write.
TEST_F(DbManagerTest, AOneStatementWriteFallsBackToItsBodyOnlyWhenItChangesNoRow) {
    const QString n = open("one");
    const QString probe = open("one_probe");
    ASSERT_TRUE(db.execute(n, QStringLiteral("INSERT INTO item (v) VALUES ('a'), ('b')")));
    struct Case {
        const char* sql;
        bool bodyInserts;   // the fallback body inserts its row before it answers
        bool bodyOk;
        bool ok;            // what writeOne answers
        bool bodyRan;
        const char* after;  // the row the write leaves ('' none)
    } cases[] = {
        {"UPDATE item SET v = 'a2' WHERE v = 'a'", true, true, true, false, "a2"},
        {"UPDATE item SET v = 'x' WHERE v = 'none'", true, true, true, true, "f1"},
        {"UPDATE item SET v = 'y' WHERE v = 'none'", true, false, false, true, ""},
        {"UPDATE no_such_table SET v = 'z'", true, true, false, false, ""},
    };
    constexpr int kCases = sizeof cases / sizeof cases[0];
    // Held in one batch behind a first write until all are queued.
    auto first = holdBatchUntil(n, kCases);
    std::vector<std::future<std::pair<bool, bool>>> writers;
    for (int i = 0; i < kCases; ++i)
        writers.push_back(runAsync([&, i] {
            const Case& c = cases[i];
            bool ran = false;
            const bool ok = db.writeOne(n, QString::fromLatin1(c.sql), {}, [&](const QString& conn, QString& err) {
                ran = true;
                if (!db.execute(conn, QStringLiteral("INSERT INTO item (v) VALUES (?)"), {QStringLiteral("f%1").arg(i)}))
                    return false;
                err = QStringLiteral("refused");
                return c.bodyOk;
            });
            return std::make_pair(ok, ran);
        }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(finished(first, kHang * 2));
    EXPECT_TRUE(first.get());
    for (int i = 0; i < kCases; ++i) {
        ASSERT_TRUE(finished(writers[i], kHang)) << i;
        const auto [ok, ran] = writers[i].get();
        EXPECT_EQ(ok, cases[i].ok) << i;
        EXPECT_EQ(ran, cases[i].bodyRan) << i;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no such table: no_such_table"), std::string::npos) << log;
    const QStringList rows = db.query(probe, QStringLiteral("SELECT group_concat(v, ' ') FROM (SELECT v FROM item ORDER BY v)"))
                                 .first()
                                 .toList()
                                 .first()
                                 .toString()
                                 .split(' ');
    EXPECT_EQ(rows, (QStringList{"a2", "b", "f1", "first"}));
}

TEST_F(DbManagerTest, TheChangeStampMovesOnlyWhenAWatchedTableWasWritten) {
    DbSchema schema;
    for (const char* table : {"watched_item", "other_item"}) {
        TableSpec t;
        t.name = QLatin1String(table);
        t.createSqls << QStringLiteral("CREATE TABLE %1 (id INTEGER PRIMARY KEY, v TEXT)").arg(t.name);
        schema.append(t);
    }
    const QString n = QStringLiteral("stamps");
    ASSERT_TRUE(db.registerConnection(n, path("stamps.db"), schema, true)) << db.lastError().toStdString();
    db.watchTable(QStringLiteral("watched_item"));
    const struct {
        const char* sql;
        bool moves;
    } cases[] = {
        {"INSERT INTO watched_item (id, v) VALUES (1, 'a')", true},
        {"UPDATE watched_item SET v = 'b' WHERE id = 2", false},
        {"UPDATE OR FAIL watched_item SET v = 'b' WHERE id = 1", true},
        {"INSERT INTO other_item (v) SELECT v FROM watched_item", false},
        {"UPDATE other_item SET v = 'c' WHERE EXISTS (SELECT 1 FROM watched_item WHERE id = 1)", false},
        {"INSERT OR IGNORE INTO watched_item (id, v) VALUES (1, 'd')", false},
        {"INSERT OR REPLACE INTO watched_item (id, v) VALUES (1, 'e')", true},
        {"REPLACE INTO \"watched_item\" (id, v) VALUES (3, 'f')", true},
        {"DELETE FROM watched_item WHERE id = 9", false},
        {"DELETE FROM main.watched_item WHERE id = 3", true},
        {"CREATE INDEX idx_watched_v ON watched_item(v)", true},
    };
    for (const auto& c : cases) {
        const uint64_t before = db.changeStamp(n);
        ASSERT_TRUE(db.execute(n, QString::fromLatin1(c.sql))) << c.sql;
        EXPECT_EQ(db.changeStamp(n) != before, c.moves) << c.sql;
    }
    db.releaseConnection(n);
}

// One statement for many rows: run for each in turn, stopped by the first that fails (its index
// reported); the rows before it are written, those after it are not.
TEST_F(DbManagerTest, OneStatementRunsForEachRowUntilOneFails) {
    const QString n = open("each");
    const QString insert = QStringLiteral("INSERT INTO item (id, v) VALUES (?, ?)");
    const struct {
        QVector<QVector<QVariant>> rows;
        bool ok;
        int failedRow;
        int countAfter;
    } cases[] = {
        {{{1, QStringLiteral("a")}, {2, QStringLiteral("b")}, {3, QStringLiteral("c")}}, true, -1, 3},
        {{{4, QStringLiteral("d")}, {2, QStringLiteral("taken")}, {5, QStringLiteral("e")}}, false, 1, 4},
        {{{6, QStringLiteral("f")}, {7}}, false, 1, 5},
        {{}, true, -1, 5},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        int failedRow = -2;
        EXPECT_EQ(db.executeEach(n, insert, c.rows, &failedRow), c.ok);
        EXPECT_EQ(failedRow, c.failedRow);
        EXPECT_EQ(count(n), c.countAfter);
    }
    EXPECT_TRUE(db.query(n, QStringLiteral("SELECT 1 FROM item WHERE id = 5")).isEmpty());
}
