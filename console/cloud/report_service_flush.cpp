// Sending the report queue (ReportService::flush), on the upload worker's thread.
#include "console/cloud/report_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/server_config.h"
#include "console/cloud/server_api_client.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"

#include <QJsonObject>
#include <QMutexLocker>

namespace cv_mivo {

namespace {

const char* kindName(int kind) {
    return kind == ReportEntry::End ? "End" : "Start";
}

QJsonObject updateStatusForm(const ReportEntry& e) {
    QJsonObject form;
    form.insert(QStringLiteral("examId"), e.serviceId);
    form.insert(QStringLiteral("studentId"), e.studentId);
    if (e.kind == ReportEntry::End) {
        form.insert(QStringLiteral("status"), 2);
        form.insert(QStringLiteral("submitTime"), cv_common_qt::epochSecsToText(e.eventSecs));
    } else {
        form.insert(QStringLiteral("status"), 1);
        form.insert(QStringLiteral("startTime"), cv_common_qt::epochSecsToText(e.eventSecs));
    }
    return form;
}

} // namespace

ReportService::Sent ReportService::send(const ReportEntry& entry, QString* msg) {
    const ServerApiResult r = ServerApiClient::instance().httpForm(
        updateStatusForm(entry), QStringLiteral("/examRecord/updateStatus"), kPostTimeoutMs);
    if (msg)
        *msg = r.error;
    if (r.ok)
        return Sent::Ok;
    return r.errorKind == kApiErrorRejected ? Sent::Refused : Sent::Failed;
}

void ReportService::flush() {
    if (!ServerConfig::instance().isConfigured())
        return;
    for (;;) {
        ReportEntry entry;
        {
            QMutexLocker lock(&mutex_);
            if (queue_.isEmpty())
                return;
            entry = queue_.first();
        }
        auto removeSeq = [this](int64_t seq) {
            QMutexLocker lock(&mutex_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->seq == seq) {
                    queue_.erase(it);
                    return;
                }
            }
        };
        if (entry.studentId.isEmpty()) {
            CVLOGQT_ERROR << "ReportService: skip updateStatus, empty studentId," << " kind=" << kindName(entry.kind)
                          << " serviceId=" << entry.serviceId << " studentCode=" << entry.studentCode;
            removeSeq(entry.seq);
            continue;
        }

        QString msg;
        const Sent sent = send(entry, &msg);
        if (sent == Sent::Ok) {
            removeSeq(entry.seq);
            continue;
        }
        if (sent == Sent::Refused) {
            // The platform answered and refused: count it against this entry, so that one entry
            // the platform never takes cannot hold back every later report for ever.
            int refusals = 0;
            {
                QMutexLocker lock(&mutex_);
                for (ReportEntry& e : queue_) {
                    if (e.seq == entry.seq) {
                        refusals = ++e.refusals;
                        break;
                    }
                }
            }
            if (refusals >= kRefusalLimit) {
                CVLOGQT_ERROR << "ReportService: updateStatus refused 3 times, dropped," << " kind="
                              << kindName(entry.kind) << " serviceId=" << entry.serviceId
                              << " studentCode=" << entry.studentCode << " msg=" << msg;
                removeSeq(entry.seq);
                continue;
            }
        }
        CVLOGQT_DATA("server_api") << "ReportService: updateStatus failed, keep in queue," << " kind="
                                   << kindName(entry.kind) << " serviceId=" << entry.serviceId << " msg=" << msg;
        return;
    }
}

// Kept entries --------------------------------------------------------------------------------

namespace {

bool keptTableExists(DbManager& db, const QString& connection, bool* ok) {
    bool read = false;
    const QList<QVariant> rows =
        db.query(connection, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
                 {QString::fromLatin1(ReportService::kKeptTable)}, &read);
    if (ok)
        *ok = read;
    return read && !rows.isEmpty() && rows.first().toList().value(0).toInt() > 0;
}

ReportEntry keptEntry(const QVariantList& row) {
    ReportEntry e;
    e.seq = row.value(0).toLongLong();   // the row id: the order they were kept in
    e.kind = row.value(1).toInt() == ReportEntry::End ? ReportEntry::End : ReportEntry::Start;
    e.serviceId = row.value(2).toString();
    e.studentCode = row.value(3).toString();
    e.studentId = row.value(4).toString();
    e.eventSecs = row.value(5).toLongLong();
    e.enqueuedSecs = row.value(6).toLongLong();
    e.refusals = row.value(7).toInt();
    return e;
}

} // namespace

bool ReportService::keepForService(const QString& serviceId, const QString& connectionName) {
    QList<ReportEntry> taken;
    {
        QMutexLocker lock(&mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->serviceId == serviceId) {
                taken.append(*it);
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (taken.isEmpty())
        return true;
    DbManager& db = DbManager::instance();
    bool stored = false;
    {
        DbTransactionGuard tx(connectionName);
        stored = tx.active() &&
                 db.execute(connectionName,
                            QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                           "kind INTEGER NOT NULL, service_id TEXT NOT NULL, student_code TEXT NOT "
                                           "NULL, student_id TEXT NOT NULL, event_secs INTEGER NOT NULL, "
                                           "enqueued_secs INTEGER NOT NULL, refusals INTEGER NOT NULL DEFAULT 0)")
                                .arg(QLatin1String(kKeptTable)));
        for (const ReportEntry& e : taken) {
            if (!stored)
                break;
            stored = db.execute(connectionName,
                                QStringLiteral("INSERT INTO %1 (kind, service_id, student_code, student_id, event_secs, "
                                               "enqueued_secs, refusals) VALUES (?,?,?,?,?,?,?)")
                                    .arg(QLatin1String(kKeptTable)),
                                {e.kind, e.serviceId, e.studentCode, e.studentId,
                                 QVariant::fromValue<qlonglong>(e.eventSecs),
                                 QVariant::fromValue<qlonglong>(e.enqueuedSecs), e.refusals});
        }
        stored = stored && tx.commit();
    }
    if (!stored) {
        // Back to the front of the queue, in their order: nothing is lost.
        QMutexLocker lock(&mutex_);
        for (int i = taken.size() - 1; i >= 0; --i)
            queue_.prepend(taken.at(i));
        CVLOGQT_ERROR << "ReportService: keeping reports failed, left queued, serviceId=" << serviceId
                      << " count=" << taken.size() << db.lastError();
        return false;
    }
    CVLOGQT_DATA("server_api") << "ReportService: kept reports with the service, serviceId=" << serviceId
                               << " count=" << taken.size();
    return true;
}

bool ReportService::flushKept(const QString& connectionName, const std::function<bool()>& stop) {
    DbManager& db = DbManager::instance();
    bool read = false;
    if (!keptTableExists(db, connectionName, &read))
        return read;
    if (!ServerConfig::instance().isConfigured())
        return false;
    const QString table = QLatin1String(kKeptTable);
    for (;;) {
        if (stop && stop())
            return false;
        const QList<QVariant> rows = db.query(
            connectionName,
            QStringLiteral("SELECT id, kind, service_id, student_code, student_id, event_secs, enqueued_secs, "
                           "refusals FROM %1 ORDER BY id LIMIT 1")
                .arg(table),
            {}, &read);
        if (!read)
            return false;
        if (rows.isEmpty())
            return true;
        const ReportEntry entry = keptEntry(rows.first().toList());
        auto remove = [&] {
            return db.execute(connectionName, QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table),
                              {QVariant::fromValue<qlonglong>(entry.seq)});
        };
        if (entry.studentId.isEmpty()) {
            CVLOGQT_ERROR << "ReportService: skip kept updateStatus, empty studentId," << " kind="
                          << kindName(entry.kind) << " serviceId=" << entry.serviceId
                          << " studentCode=" << entry.studentCode;
            if (!remove())
                return false;
            continue;
        }
        QString msg;
        const Sent sent = send(entry, &msg);
        if (sent == Sent::Ok) {
            if (!remove())
                return false;
            continue;
        }
        if (sent == Sent::Refused) {
            if (entry.refusals + 1 >= kRefusalLimit) {
                CVLOGQT_ERROR << "ReportService: kept updateStatus refused 3 times, dropped," << " kind="
                              << kindName(entry.kind) << " serviceId=" << entry.serviceId
                              << " studentCode=" << entry.studentCode << " msg=" << msg;
                if (!remove())
                    return false;
                continue;
            }
            db.execute(connectionName, QStringLiteral("UPDATE %1 SET refusals = refusals + 1 WHERE id = ?").arg(table),
                       {QVariant::fromValue<qlonglong>(entry.seq)});
        }
        CVLOGQT_DATA("server_api") << "ReportService: kept updateStatus failed, kept," << " kind="
                                   << kindName(entry.kind) << " serviceId=" << entry.serviceId << " msg=" << msg;
        return false;
    }
}

QStringList ReportService::keptStudents(const QString& connectionName, bool* ok) const {
    DbManager& db = DbManager::instance();
    QStringList out;
    bool read = false;
    if (!keptTableExists(db, connectionName, &read)) {
        if (ok)
            *ok = read;
        return out;
    }
    const QList<QVariant> rows = db.query(
        connectionName,
        QStringLiteral("SELECT DISTINCT student_code FROM %1 ORDER BY student_code").arg(QLatin1String(kKeptTable)), {},
        &read);
    if (ok)
        *ok = read;
    for (const QVariant& r : rows)
        out << r.toList().value(0).toString();
    return out;
}

} // namespace cv_mivo
