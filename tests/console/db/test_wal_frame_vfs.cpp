#include "db_test_support.h"

#include "console/db/wal_frame_vfs.h"

#include <gtest/gtest.h>

using dbtest::RawDb;
using dbtest::qs;

namespace {

const QString kWalDriver = QString::fromLatin1(cv_mivo::kSqlCipherDriverName);

class WalFrameVfsTest : public ::testing::Test {
protected:
    void SetUp() override { cv_mivo::registerSqlCipherDriver(); }
    cv_test::TempDir dir_{"cvwal"};
};

// A new file in WAL mode, synced as the console syncs it (not at a commit, which would write the
// frames held back first), with table t (id, v) and an index on v.
void makeIndexedTable(const RawDb& writer) {
    ASSERT_TRUE(writer.isOpen()) << writer.openError().toStdString();
    ASSERT_EQ(writer.scalar(QStringLiteral("PRAGMA journal_mode = WAL")).toString(), QStringLiteral("wal"));
    ASSERT_TRUE(writer.exec(QStringLiteral("PRAGMA synchronous = NORMAL")));
    ASSERT_TRUE(writer.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")));
    ASSERT_TRUE(writer.exec(QStringLiteral("CREATE INDEX t_v ON t(v)")));
}

} // namespace

// The log's frames are written whole, header and page at once, and a reader on another connection
// sees every commit as soon as it is made; the file checks out and keeps every row.
TEST_F(WalFrameVfsTest, WalFramesAreWrittenWholeAndEveryCommitIsSeenAtOnce) {
    ASSERT_NE(cv_mivo::walFrameVfsName(), nullptr);
    const QString file = qs(dir_.file("wal.db"));
    const QString key = QStringLiteral("wal-key");
    const long long before = cv_mivo::walFramesWrittenWhole();
    {
        RawDb writer(kWalDriver, file, key, true);
        ASSERT_TRUE(writer.isOpen()) << writer.openError().toStdString();
        ASSERT_EQ(writer.scalar(QStringLiteral("PRAGMA journal_mode = WAL")).toString(), QStringLiteral("wal"));
        ASSERT_TRUE(writer.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 50")));
        ASSERT_TRUE(writer.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")));
        RawDb reader(kWalDriver, file, key);
        ASSERT_TRUE(reader.isOpen()) << reader.openError().toStdString();
        for (int i = 1; i <= 300; ++i) {
            ASSERT_TRUE(writer.exec(
                QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(QString(300, QLatin1Char('a' + i % 26)))));
            ASSERT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), i) << "commit " << i;
        }
        EXPECT_EQ(reader.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    EXPECT_GE(cv_mivo::walFramesWrittenWhole() - before, 300);
    RawDb again(kWalDriver, file, key);
    ASSERT_TRUE(again.isOpen()) << again.openError().toStdString();
    EXPECT_EQ(again.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 300);
    EXPECT_EQ(again.scalar(QStringLiteral("SELECT sum(length(v)) FROM t")).toInt(), 300 * 300);
}

// A commit's frames go to the log in one write. A transaction larger than the page cache writes
// frames before its commit (and over them again, when it changes their pages once more); rolled
// back, its frames are written over by the next. Readers see each commit whole, and the file
// checks out and keeps what was committed.
TEST_F(WalFrameVfsTest, ACommitIsOneWriteAndFramesOfLargeOrRolledBackTransactionsStayRight) {
    ASSERT_NE(cv_mivo::walFrameVfsName(), nullptr);
    const QString file = qs(dir_.file("run.db"));
    const QString key = QStringLiteral("run-key");
    auto row = [](int i) { return QString(300, QLatin1Char('a' + i % 26)); };
    {
        RawDb writer(kWalDriver, file, key, true);
        ASSERT_NO_FATAL_FAILURE(makeIndexedTable(writer));
        ASSERT_TRUE(writer.exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0")));
        RawDb reader(kWalDriver, file, key);
        ASSERT_TRUE(reader.isOpen()) << reader.openError().toStdString();

        const long long framesBefore = cv_mivo::walFramesWrittenWhole();
        const long long writesBefore = cv_mivo::walLogWrites();
        ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(writer.exec(QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(row(i))));
        ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")));
        EXPECT_GE(cv_mivo::walFramesWrittenWhole() - framesBefore, 20);
        EXPECT_EQ(cv_mivo::walLogWrites() - writesBefore, 1);
        EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 40);

        // A page cache of 10 pages: the transactions below write frames long before they commit.
        ASSERT_TRUE(writer.exec(QStringLiteral("PRAGMA cache_size = 10")));
        ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(writer.exec(QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(row(i + 1))));
        ASSERT_TRUE(writer.exec(QStringLiteral("ROLLBACK")));
        EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 40);

        ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(writer.exec(QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(row(i + 2))));
        ASSERT_TRUE(writer.exec(QStringLiteral("UPDATE t SET v = upper(v) WHERE id % 3 = 0")));
        ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")));
        EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 240);
        EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t WHERE v = upper(v)")).toInt(), 80);
        EXPECT_EQ(reader.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    RawDb again(kWalDriver, file, key);
    ASSERT_TRUE(again.isOpen()) << again.openError().toStdString();
    EXPECT_EQ(again.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(again.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 240);
    EXPECT_EQ(again.scalar(QStringLiteral("SELECT sum(length(v)) FROM t")).toInt(), 240 * 300);
    EXPECT_EQ(again.scalar(QStringLiteral("SELECT count(*) FROM t WHERE v = upper(v)")).toInt(), 80);
}

// A transaction of many times what one write of the log may hold (3,000 rows and their index
// entries, 2 MiB of frames, some written before the commit as the page cache fills) commits
// whole, each time.
TEST_F(WalFrameVfsTest, ATransactionOfMegabytesCommitsWhole) {
    ASSERT_NE(cv_mivo::walFrameVfsName(), nullptr);
    const QString file = qs(dir_.file("big.db"));
    const QString key = QStringLiteral("big-key");
    RawDb writer(kWalDriver, file, key, true);
    ASSERT_NO_FATAL_FAILURE(makeIndexedTable(writer));
    RawDb reader(kWalDriver, file, key);
    ASSERT_TRUE(reader.isOpen()) << reader.openError().toStdString();
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN")));
        for (int i = 0; i < 3000; ++i) {
            QString error;
            ASSERT_TRUE(writer.exec(
                QStringLiteral("INSERT INTO t (v) VALUES ('%1')").arg(QString(300, QLatin1Char('a' + (i * 7) % 26))),
                &error))
                << "round " << round << ", row " << i << ": " << error.toStdString();
        }
        QString error;
        ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT"), &error)) << error.toStdString();
        EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 3000 * round);
    }
    EXPECT_EQ(reader.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}
