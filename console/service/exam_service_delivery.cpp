// ExamService: delivering submitted papers. The upload pass over one service's tasks (the running
// service from the upload worker, the service being finished from its finish, an archived
// service from the worker's archive pass), the archive pass itself, and the count of what each
// archive still holds.
#include "console/service/exam_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/report_service.h"
#include "console/cloud/upload_service.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_place.h"
#include "console/db/upload_dao.h"
#include "console/service/archive_meta.h"
#include "console/service/service_lifecycle.h"
#include "console/service/session_service.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>

namespace cv_mivo {

namespace {

QStringList unite(QStringList a, const QStringList& b) {
    for (const QString& s : b)
        if (!a.contains(s))
            a.append(s);
    std::sort(a.begin(), a.end());
    return a;
}

// The archive folders of the teacher in name order (both forms).
QStringList archiveFolders(const QString& userCode) {
    const QString newest = MivoPathCfg::instance().archiveServiceDir(userCode, QStringLiteral("x"));
    if (newest.isEmpty())
        return {};
    QStringList out;
    for (const QString& name : QDir(QFileInfo(newest).path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (!ServicePlace::archiveServiceId(name).isEmpty())
            out.append(name);
    return out;
}

} // namespace

void ExamService::runUploader(const QString& userCode, const QString& serviceId) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "ExamService::runUploader: service not running, serviceId=" + serviceId;
        return;
    }
    ReportService::instance().flush();
    PassRules rules;
    rules.stop = [this, serviceId] { return isUploadAborted(serviceId); };
    uploadPass(ServicePlace::live(userCode, serviceId), rules);
}

void ExamService::uploadPass(const ServicePlace& place, const PassRules& rules) {
    if (!place.isValid())
        return;
    UploadDao uploads(place);
    DbManager& db = DbManager::instance();
    const QString& name = place.connectionName;

    // Reports a finish kept in the database go before the papers, as the queue does.
    {
        DbConnectionGuard conn(name, place.dbPath, serviceDbSchema(), false);
        if (conn.ok())
            ReportService::instance().flushKept(name, rules.stop);
    }

    const QList<UploadTask> tasks = rules.retryFailed ? uploads.undeliveredTasks() : uploads.pendingTasks();
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    for (const UploadTask& task : tasks) {
        if (rules.stop && rules.stop())
            break;
        if ((!rules.ignoreBackoff && now < task.nextAttemptSecs(now)) || task.kind != QLatin1String("paper"))
            continue;
        QString err;
        UploadFailureClass failureClass = UploadFailureClass::None;
        const bool ok = UploadService::instance().uploadStudent(place, task.studentCode, err, task, &failureClass);
        if (!ok) {
            constexpr int32_t kFailed = 2;
            if (failureClass == UploadFailureClass::Permanent && task.state != kFailed) {
                CVLOGQT_ERROR << "ExamService::runUploader: upload failed, permanent failure, task marked failed, " +
                                     QStringLiteral("studentCode=") + task.studentCode + " taskId=" + task.taskId +
                                     " retryCount=" + QString::number(task.retryCount) + " err=" + err;
                uploads.markFailed(task.taskId);
                continue;
            }
            UploadTask retried = task;
            retried.retryCount = task.retryCount + 1;
            retried.updateSecs = now;
            const int64_t delay = retried.nextAttemptSecs(now) - now;
            CVLOGQT_DATA("upload") << "ExamService::runUploader: upload failed, studentCode=" + task.studentCode +
                                          (place.archived ? QStringLiteral(" archive=") + place.dir : QString()) +
                                          " class=" + QLatin1String(uploadFailureClassName(failureClass)) +
                                          " err=" + err + QString::fromUtf8(" — will retry after ") +
                                          QString::number(delay) + "s";
            uploads.markRetry(task.taskId);
            // Every later task would wait on the same unreachable peer while this pass holds the
            // request guard (and so holds up a close or finish): end the pass.
            if (failureClass == UploadFailureClass::Unreachable)
                break;
            continue;
        }

        // Acknowledgement.
        DbConnectionGuard conn(name, place.dbPath, serviceDbSchema(), false);
        if (!conn.ok()) {
            CVLOGQT_DATA("upload") << "ExamService::runUploader: registerConnection failed, nothing acknowledged: " +
                                          db.lastError();
            break;
        }
        DbTransactionGuard tx(name);
        if (!tx.active())
            continue;
        if (!uploads.clearStaticAnswers(name, task.studentCode) || !uploads.markDone(name, task.taskId))
            continue;
        const bool rowThere =
            !db.query(name, QStringLiteral("SELECT 1 FROM %1 WHERE task_id = ? LIMIT 1").arg(QLatin1String("upload_task")),
                      {bindText(task.taskId)})
                 .isEmpty();
        if (!rowThere) {
            CVLOGQT_DATA("upload") << "ExamService::runUploader: task row gone before " +
                                          QStringLiteral("ack (student reset while uploading), skip ") +
                                          "up_state write, taskId=" + task.taskId + " studentCode=" + task.studentCode;
            continue;
        }
        const bool upState = db.execute(
            name, QStringLiteral("UPDATE %1 SET up_state = ? WHERE student_code = ?").arg(QLatin1String("student_state")),
            {1, bindText(task.studentCode)});
        if (!upState)
            CVLOGQT_DATA("upload") << "ExamService::runUploader: " + QStringLiteral("student_state up_state update failed, ") +
                                          "studentCode=" + task.studentCode;
        const bool cleared = uploads.clearDoneTasks(name, task.studentCode);
        if (!cleared)
            CVLOGQT_DATA("upload") << "ExamService::runUploader: " + QStringLiteral("clearDoneTasks failed, ") +
                                          "studentCode=" + task.studentCode;
        if (upState && cleared)
            tx.commit();
    }
}

QStringList ExamService::undeliveredStudents(const ServicePlace& place, bool queued, bool* ok) {
    bool tasksRead = false;
    bool reportsRead = false;
    QStringList out;
    {
        DbConnectionGuard conn(place.connectionName, place.dbPath, serviceDbSchema(), false);
        if (conn.ok()) {
            out = unite(UploadDao(place).undeliveredStudents(&tasksRead),
                        ReportService::instance().keptStudents(place.connectionName, &reportsRead));
        }
    }
    if (queued)
        out = unite(out, ReportService::instance().pendingStudents(place.serviceId));
    if (ok)
        *ok = tasksRead && reportsRead;
    return out;
}

// Archives ----------------------------------------------------------------------------------

void ExamService::noteArchive(const QString& dir, const QStringList& students) {
    QMutexLocker lock(&archivesMutex_);
    archiveCounts_.insert(dir, students);
}

void ExamService::forgetArchive(const QString& dir) {
    QMutexLocker lock(&archivesMutex_);
    archiveCounts_.remove(dir);
}

void ExamService::runArchiveUploads(const QString& userCode, const std::function<bool()>& stop) {
    for (const QString& folder : archiveFolders(userCode)) {
        if (stop && stop())
            return;
        const ServicePlace place = ServicePlace::archive(userCode, folder);
        if (!place.isValid() || !QFileInfo::exists(place.dbPath))
            continue;
        {
            QMutexLocker lock(&archivesMutex_);
            const auto known = archiveCounts_.constFind(place.dir);
            if (known != archiveCounts_.constEnd() && known->isEmpty())
                continue;   // delivered already and kept for its own reason
        }
        PassRules rules;
        rules.stop = stop;
        rules.retryFailed = true;
        uploadPass(place, rules);
        bool counted = false;
        const QStringList left = undeliveredStudents(place, false, &counted);
        if (!counted) {
            forgetArchive(place.dir);
            continue;
        }
        noteArchive(place.dir, left);
        if (!left.isEmpty() || !ArchiveMeta::read(place.dir).removableOnceDelivered())
            continue;
        // Everything it was kept for has arrived: gone, as a clean finish removes the folder.
        DbManager::instance().forceClose(place.connectionName);
        makeWritableRecursive(place.dir);
        if (QDir(place.dir).removeRecursively()) {
            forgetArchive(place.dir);
            CVLOGQT_INFO << "ExamService::runArchiveUploads: every paper delivered, archive removed, dir=" + place.dir;
        } else {
            CVLOGQT_WARN << "ExamService::runArchiveUploads: archive delivered but not removed, dir=" + place.dir;
        }
    }
}

QList<ExamService::UndeliveredArchive> ExamService::undeliveredArchives(const QString& userCode) {
    QList<UndeliveredArchive> out;
    for (const QString& folder : archiveFolders(userCode)) {
        const ServicePlace place = ServicePlace::archive(userCode, folder);
        if (!place.isValid() || !QFileInfo::exists(place.dbPath))
            continue;
        QStringList students;
        bool known = false;
        {
            QMutexLocker lock(&archivesMutex_);
            const auto it = archiveCounts_.constFind(place.dir);
            if (it != archiveCounts_.constEnd()) {
                students = *it;
                known = true;
            }
        }
        if (!known) {
            bool counted = false;
            students = undeliveredStudents(place, false, &counted);
            if (counted)
                noteArchive(place.dir, students);
        }
        if (students.isEmpty())
            continue;
        UndeliveredArchive a;
        a.folder = folder;
        a.serviceId = place.serviceId;
        a.students = students;
        SessionInfo info;
        if (SessionService::instance().read(place.dir + QStringLiteral("/session.json"), info))
            a.name = info.name;
        out.append(a);
    }
    return out;
}

} // namespace cv_mivo
