// The upload task store of a real service.db: the retry delays, pending rows in creation order,
// and the writes on the store's own and on a caller's connection.
#include "console/db/upload_dao.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>

using cv_mivo::UploadDao;
using cv_mivo::UploadTask;
using dbtest::ServiceDb;

namespace {

TEST(UploadTask, RetryDelaysDoubleFromOneSecondUpToSixty) {
    const int64_t now = 1000000, updated = 5000;
    const struct {
        int retries;
        int64_t expected;
    } cases[] = {{0, now},         {-1, now},        {1, updated + 1},  {2, updated + 2},   {3, updated + 4},
                 {6, updated + 32}, {7, updated + 60}, {8, updated + 60}, {100, updated + 60}};
    for (const auto& c : cases) {
        UploadTask t;
        t.retryCount = c.retries;
        t.updateSecs = updated;
        EXPECT_EQ(t.nextAttemptSecs(now), c.expected) << "retries " << c.retries;
    }
}

TEST(UploadTask, FromRowNeedsAllEightColumns) {
    const UploadTask t = UploadTask::fromRow({"task_a", "S1", "paper", "svc", 2, 3, 10, 20});
    EXPECT_EQ(t.taskId, "task_a");
    EXPECT_EQ(t.studentCode, "S1");
    EXPECT_EQ(t.kind, "paper");
    EXPECT_EQ(t.payload, "svc");
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.retryCount, 3);
    EXPECT_EQ(t.createSecs, 10);
    EXPECT_EQ(t.updateSecs, 20);

    const UploadTask shortRow = UploadTask::fromRow({"task_a", "S1", "paper", "svc", 2, 3, 10});
    EXPECT_TRUE(shortRow.taskId.isEmpty());
    EXPECT_EQ(shortRow.state, 0);
    EXPECT_EQ(shortRow.createSecs, 0);
}

class UploadDaoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.ok()) << svc.error(); }

    void task(const QString& id, const QString& student, int state, qint64 created, int retries = 0) {
        ASSERT_TRUE(svc.exec("INSERT INTO upload_task (task_id, student_code, kind, payload, state, retry_count, "
                             "create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?)",
                             {id, student, "paper", svc.serviceId(), state, retries, created, created}));
    }
    QStringList ids(const QString& where = "1") {
        QStringList out;
        for (const auto& r : svc.rows("SELECT task_id FROM upload_task WHERE " + where + " ORDER BY task_id"))
            out << r.value(0).toString();
        return out;
    }

    ServiceDb svc;
    UploadDao dao{svc.userCode(), svc.serviceId()};
};

TEST_F(UploadDaoTest, PendingTasksAreTheStateZeroRowsOldestFirst) {
    task("t_new", "S2026001", 0, 300);
    task("t_old", "S2026002", 0, 100, 2);
    task("t_done", "S2026003", 1, 50);
    task("t_failed", "S2026004", 2, 60);
    task("t_mid", "S2026003", 0, 200);

    const QList<UploadTask> pending = dao.pendingTasks();
    ASSERT_EQ(pending.size(), 3);
    EXPECT_EQ(pending.at(0).taskId, "t_old");
    EXPECT_EQ(pending.at(0).retryCount, 2);
    EXPECT_EQ(pending.at(0).payload, svc.serviceId());
    EXPECT_EQ(pending.at(1).taskId, "t_mid");
    EXPECT_EQ(pending.at(2).taskId, "t_new");
    EXPECT_TRUE(dao.exists("t_done"));
    EXPECT_FALSE(dao.exists("t_gone"));
    // Every registration of the calls was released.
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(dao.connectionName()));
}

TEST_F(UploadDaoTest, AServiceWithoutDatabaseHasNoTasks) {
    UploadDao missing(svc.userCode(), "99999999");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(missing.pendingTasks().isEmpty());
    EXPECT_FALSE(missing.exists("t"));
    EXPECT_FALSE(missing.markRetry("t"));
    EXPECT_FALSE(missing.markFailed("t"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UploadDao::pendingTasks registerConnection failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("UploadDao::markFailed registerConnection failed: "), std::string::npos) << log;
}

TEST_F(UploadDaoTest, RetriesCountUpAndAFailedTaskIsNoLongerPending) {
    task("t1", "S2026001", 0, 100);
    ASSERT_TRUE(dao.markRetry("t1"));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(dao.markRetry("t1"));
    const auto row = svc.rows("SELECT retry_count, update_secs, state FROM upload_task WHERE task_id = 't1'").first();
    EXPECT_EQ(row.value(0).toInt(), 2);
    EXPECT_GE(row.value(1).toLongLong(), before);
    EXPECT_EQ(row.value(2).toInt(), 0);

    ASSERT_TRUE(dao.markFailed("t1"));
    EXPECT_EQ(svc.scalar("SELECT state FROM upload_task WHERE task_id = 't1'").toInt(), 2);
    EXPECT_TRUE(dao.pendingTasks().isEmpty());
}

TEST_F(UploadDaoTest, WritesOnTheCallersConnectionJoinItsTransaction) {
    task("a_pending", "S2026001", 0, 100);
    task("a_failed", "S2026001", 2, 101);
    task("a_done", "S2026001", 0, 102);
    task("b_pending", "S2026002", 0, 103);
    ASSERT_TRUE(svc.exec("INSERT INTO answer_static (student_code, question_id, sub_id, question_type, create_secs, "
                         "update_secs) VALUES ('S2026001', 'q1', '', 1, 1, 1), ('S2026002', 'q1', '', 1, 1, 1)"));

    const QString name = svc.connectionName();
    ASSERT_TRUE(svc.holdConnection(name));
    {
        cv_mivo::DbTransactionGuard tx(name);
        ASSERT_TRUE(tx.active());
        EXPECT_TRUE(dao.clearStaticAnswers(name, "S2026001"));
        EXPECT_TRUE(dao.markDone(name, "a_done"));
        EXPECT_TRUE(dao.markDone(name, "no_such_task"));   // matches nothing: still success
        EXPECT_TRUE(dao.clearDoneTasks(name, "S2026001"));
        // Rolled back with the transaction.
    }
    EXPECT_EQ(ids(), (QStringList{"a_done", "a_failed", "a_pending", "b_pending"}));
    EXPECT_EQ(svc.scalar("SELECT count(*) FROM answer_static").toInt(), 2);

    {
        cv_mivo::DbTransactionGuard tx(name);
        ASSERT_TRUE(dao.clearStaticAnswers(name, "S2026001"));
        ASSERT_TRUE(dao.markDone(name, "a_done"));
        ASSERT_TRUE(dao.clearDoneTasks(name, "S2026001"));
        ASSERT_TRUE(tx.commit());
    }
    // The done row is gone; the student's pending and failed rows stay.
    EXPECT_EQ(ids(), (QStringList{"a_failed", "a_pending", "b_pending"}));
    EXPECT_EQ(svc.scalar("SELECT student_code FROM answer_static").toString(), "S2026002");

    ASSERT_TRUE(dao.clearTasksOf(name, "S2026001"));
    EXPECT_EQ(ids(), (QStringList{"b_pending"}));
}

} // namespace
