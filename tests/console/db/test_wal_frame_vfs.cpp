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
