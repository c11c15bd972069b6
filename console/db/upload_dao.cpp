#include "console/db/upload_dao.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_place.h"

#include <QDateTime>

namespace cv_mivo {

namespace {

const QString& uploadTable() {
    static const QString t = QStringLiteral("upload_task");
    return t;
}

#define UPLOAD_LOG CVLOGQT_DATA("upload")

// Runs one statement on a registered connection, logging "<op> failed" with the error.
bool run(const QString& connection, const char* op, const QString& sql, const QVariantList& binds) {
    DbManager& db = DbManager::instance();
    if (db.execute(connection, sql, binds))
        return true;
    UPLOAD_LOG << QString::fromLatin1(op) + QStringLiteral(" failed") << db.lastError();
    return false;
}

} // namespace

UploadTask UploadTask::fromRow(const QVariantList& row) {
    UploadTask t;
    if (row.size() < 8)
        return t;
    t.taskId = row.at(0).toString();
    t.studentCode = row.at(1).toString();
    t.kind = row.at(2).toString();
    t.payload = row.at(3).toString();
    t.state = row.at(4).toInt();
    t.retryCount = row.at(5).toInt();
    t.createSecs = row.at(6).toLongLong();
    t.updateSecs = row.at(7).toLongLong();
    return t;
}

int64_t UploadTask::nextAttemptSecs(int64_t now) const {
    if (retryCount <= 0)
        return now;
    int64_t delay = 1;
    for (int32_t i = 1; i < retryCount && delay < 60; ++i)
        delay *= 2;
    if (delay > 60)
        delay = 60;
    return updateSecs + delay;
}

UploadDao::UploadDao(const QString& userCode, const QString& serviceId)
    : connectionName_(serviceConnectionName(userCode, serviceId)),
      dbPath_(MivoPathCfg::instance().serviceDbPath(userCode, serviceId)) {}

UploadDao::UploadDao(const ServicePlace& place) : connectionName_(place.connectionName), dbPath_(place.dbPath) {}

QList<UploadTask> UploadDao::pendingTasks() const {
    return tasksIn(QStringLiteral("state = 0"), "UploadDao::pendingTasks");
}

QList<UploadTask> UploadDao::undeliveredTasks() const {
    return tasksIn(QStringLiteral("state IN (0, 2)"), "UploadDao::undeliveredTasks");
}

QList<UploadTask> UploadDao::tasksIn(const QString& where, const char* op) const {
    QList<UploadTask> out;
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    if (!conn.ok()) {
        UPLOAD_LOG << QString::fromLatin1(op) + QStringLiteral(" registerConnection failed: ") + db.lastError();
        return out;
    }
    const QList<QVariant> rows = db.query(
        connectionName_,
        QStringLiteral("SELECT task_id, student_code, kind, payload, state, retry_count, create_secs, update_secs "
                       "FROM %1 WHERE %2 ORDER BY create_secs ASC")
            .arg(uploadTable(), where));
    for (const QVariant& r : rows)
        out << UploadTask::fromRow(r.toList());
    return out;
}

QStringList UploadDao::undeliveredStudents(bool* ok) const {
    if (ok)
        *ok = false;
    QStringList out;
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    if (!conn.ok()) {
        UPLOAD_LOG << "UploadDao::undeliveredStudents registerConnection failed: " + db.lastError();
        return out;
    }
    bool read = false;
    const QList<QVariant> rows = db.query(
        connectionName_,
        QStringLiteral("SELECT DISTINCT student_code FROM %1 WHERE state IN (0, 2) ORDER BY student_code")
            .arg(uploadTable()),
        {}, &read);
    if (!read)
        return out;
    for (const QVariant& r : rows)
        out << r.toList().value(0).toString();
    if (ok)
        *ok = true;
    return out;
}

bool UploadDao::exists(const QString& taskId) const {
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    if (!conn.ok()) {
        UPLOAD_LOG << "UploadDao::exists registerConnection failed: " + db.lastError();
        return false;
    }
    return !db.query(connectionName_, QStringLiteral("SELECT 1 FROM %1 WHERE task_id = ? LIMIT 1").arg(uploadTable()),
                     {bindText(taskId)})
                .isEmpty();
}

bool UploadDao::markFailed(const QString& taskId) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    if (!conn.ok()) {
        UPLOAD_LOG << "UploadDao::markFailed registerConnection failed: " + db.lastError();
        return false;
    }
    return run(connectionName_, "UploadDao::markFailed",
               QStringLiteral("UPDATE %1 SET state = ?, update_secs = ? WHERE task_id = ?").arg(uploadTable()),
               {2, now, bindText(taskId)});
}

bool UploadDao::markRetry(const QString& taskId) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    if (!conn.ok()) {
        UPLOAD_LOG << "UploadDao::markRetry registerConnection failed: " + db.lastError();
        return false;
    }
    return db.execute(connectionName_,
                      QStringLiteral("UPDATE %1 SET retry_count = retry_count + 1, update_secs = ? WHERE task_id = ?")
                          .arg(uploadTable()),
                      {now, bindText(taskId)});
}

bool UploadDao::markDone(const QString& connectionName, const QString& taskId) const {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return run(connectionName, "UploadDao::markDone",
               QStringLiteral("UPDATE %1 SET state = ?, update_secs = ? WHERE task_id = ?").arg(uploadTable()),
               {1, now, bindText(taskId)});
}

bool UploadDao::clearDoneTasks(const QString& connectionName, const QString& studentCode) const {
    return run(connectionName, "UploadDao::clearDoneTasks",
               QStringLiteral("DELETE FROM %1 WHERE student_code = ? AND state = ?").arg(uploadTable()),
               {bindText(studentCode), 1});
}

bool UploadDao::clearTasksOf(const QString& connectionName, const QString& studentCode) const {
    return run(connectionName, "UploadDao::clearTasksOf",
               QStringLiteral("DELETE FROM %1 WHERE student_code = ?").arg(uploadTable()), {bindText(studentCode)});
}

bool UploadDao::clearStaticAnswers(const QString& connectionName, const QString& studentCode) const {
    return run(connectionName, "UploadDao::clearStaticAnswers",
               QStringLiteral("DELETE FROM %1 WHERE student_code = ?").arg(kTableAnswerStatic()),
               {bindText(studentCode)});
}

#undef UPLOAD_LOG

} // namespace cv_mivo
