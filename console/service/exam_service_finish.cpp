// ExamService: finishing a service (drain, hand-ins, statistics, the last upload pass, delete or
// archive), archiving, the clean-up of orphaned service folders and the start-up reconciliation
// of running services.
#include "console/service/exam_service.h"

#include "common/cv_file.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "common/qt/http.h"
#include "console/cloud/report_service.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_place.h"
#include "console/service/archive_meta.h"
#include "console/service/command_service.h"
#include "console/service/data_purge_service.h"
#include "console/service/finished_services.h"
#include "console/service/open_operations.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"
#include "console/stats/statistics_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <QMutexLocker>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace cv_mivo {

namespace {

bool removeIfExists(const QString& path) {
    if (!QFileInfo::exists(path))
        return true;
    return QDir(path).removeRecursively();
}

} // namespace

void logPendingMedia(const QString& userCode, const QString& serviceId) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const char* kind : {"student_video", "student_trace", "student_screen"}) {
        const QString dir = paths.serviceSubDir(userCode, serviceId, QLatin1String(kind));
        if (dir.isEmpty() || !QFileInfo(dir).isDir())
            continue;
        const QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& f : files)
            CVLOGQT_WARN << "ExamService::finish: pending media not uploaded" << QLatin1String(kind) << f;
        if (!files.isEmpty())
            CVLOGQT_WARN << "ExamService::finish: pending media not uploaded summary" << QLatin1String(kind)
                         << "count=" + QString::number(files.size());
    }
}

namespace {

// Sets the calling thread's abort flag when the time is up, so that the platform or cloud call
// in flight ends then; cleared again on destruction (the thread serves other requests later).
class AbortAtDeadline {
public:
    explicit AbortAtDeadline(int32_t ms)
        : flag_(cv_common_qt::Http::threadAbortFlag()), deadline_(std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(ms)) {
        watcher_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_until(lock, deadline_, [this] { return finished_; }))
                flag_->store(true);
        });
    }
    ~AbortAtDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
        flag_->store(false);
    }
    bool passed() const { return std::chrono::steady_clock::now() >= deadline_; }
    AbortAtDeadline(const AbortAtDeadline&) = delete;
    AbortAtDeadline& operator=(const AbortAtDeadline&) = delete;

private:
    cv_common_qt::Http::AbortFlag flag_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

} // namespace

bool ExamService::finish(const QString& userCode, const QString& serviceId, QString& err, FinishOutcome* outcome) {
    FinishOutcome ignored;
    FinishOutcome& out = outcome ? *outcome : ignored;
    out = FinishOutcome();
    ServiceTransition transition;
    bool armed = false;
    struct ExitAction {
        ExamService* self;
        const QString& userCode;
        const QString& serviceId;
        bool& armed;
        ~ExitAction() {
            if (!armed)
                return;
            self->clearFinishing(serviceId);
            self->clearUploadAborted(serviceId);
            ServiceRuntime::instance().refresh(userCode);
        }
    } exitAction{this, userCode, serviceId, armed};

    bool drainFailedTwice = false;
    {
        ServiceOperationLocker lock;
        const QString tracked = ServiceLifecycle::serviceId();
        if (serviceId.isEmpty() || tracked != serviceId) {
            err = QStringLiteral("mivo.service.notTracked");
            CVLOGQT_WARN << "ExamService::finish: not tracked, reject, serviceId=" + serviceId + " tracked=" + tracked;
            return false;
        }
        const ServiceState state = ServiceLifecycle::state();
        if (state == ServiceState::Finished) {
            err = QStringLiteral("mivo.service.alreadyFinished");
            CVLOGQT_WARN << "ExamService::finish: already finished, reject, serviceId=" + serviceId;
            return false;
        }
        if (state == ServiceState::Closed) {
            err = QStringLiteral("mivo.common.serviceNotRunning");
            CVLOGQT_WARN << "ExamService::finish: closed, reject (activate first), serviceId=" + serviceId;
            return false;
        }
        // A maintenance purge fences and deletes every service's files: a finish must not run
        // beside it (registration blocks do not nest).
        if (DataPurgeService::instance().purging()) {
            err = QStringLiteral("mivo.service.finishing");
            CVLOGQT_WARN << "ExamService::finish: rejected, maintenance purging, serviceId=" + serviceId;
            return false;
        }
        setFinishing(serviceId);
        armed = true;
        setFinishPhase(serviceId, "draining");
        if (!transition.begin(ServiceState::Finished, true, drainTimeoutMs_.load())) {
            setUploadAborted(serviceId);
            if (!transition.begin(ServiceState::Finished, true, drainTimeoutMs_.load())) {
                drainFailedTwice = true;
                CVLOGQT_WARN << "W_DrainTimeout: ExamService::finish drain failed twice, " + QStringLiteral("serviceId=") +
                                    serviceId;
            }
        }
    }

    // No request runs any more: whoever is still in the exam is handed in now, so that the
    // statistics count him and his paper goes with the others. Whoever could not be handed in has
    // no upload task: his answers are accounted for only by keeping the files.
    QStringList notHandedIn;
    bool sittingListed = true;
    if (!drainFailedTwice) {
        setFinishPhase(serviceId, "handingIn");
        out.handedIn = handInSitting(userCode, serviceId, notHandedIn, sittingListed);
        OpenOperations::instance().dropService(serviceId);
    }

    bool statisticsFailed = false;
    if (!drainFailedTwice) {
        setFinishPhase(serviceId, "statistics");
        QJsonObject report;
        QString statsErr;
        if (!StatisticsService::instance().generate(userCode, serviceId, QStringLiteral("finish"), &report, &statsErr)) {
            CVLOGQT_WARN << "ExamService::finish: generate failed, serviceId=" + serviceId + " err=" + statsErr;
            statisticsFailed = true;
        }
    }

    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.serviceDir(userCode, serviceId);
    if (dir.isEmpty()) {
        err = QStringLiteral("invalid userCode or serviceId");
        CVLOGQT_ERROR << "ExamService::finish: invalid id pair, userCode=" + userCode + " serviceId=" + serviceId;
        return false;
    }

    // One bounded pass delivers what it can before the files go: the reports first, then the
    // papers. Whatever it could not deliver stays with the files, its reports kept in the
    // database, so that the files are archived rather than deleted.
    const ServicePlace place = ServicePlace::live(userCode, serviceId);
    if (!drainFailedTwice) {
        setFinishPhase(serviceId, "uploading");
        const AbortAtDeadline deadline(MivoConfig::instance().uploadFinishPassMs());
        ReportService::instance().flush();
        PassRules rules;
        rules.stop = [&deadline] { return deadline.passed(); };
        rules.ignoreBackoff = true;
        uploadPass(place, rules);
    }
    setFinishPhase(serviceId, "closing");
    bool counted = false;
    out.notDelivered = undeliveredStudents(place, true, &counted);
    out.notDelivered += notHandedIn;
    out.notDelivered.removeDuplicates();
    out.notDelivered.sort();
    const bool handInsAccounted = sittingListed && notHandedIn.isEmpty();
    const bool allDelivered = counted && handInsAccounted && out.notDelivered.isEmpty();
    if (!ReportService::instance().pendingStudents(serviceId).isEmpty()) {
        DbConnectionGuard conn(place.connectionName, place.dbPath, serviceDbSchema(), false);
        if (!conn.ok() || !ReportService::instance().keepForService(serviceId, place.connectionName))
            CVLOGQT_WARN << "ExamService::finish: reports not kept with the service, they stay queued, serviceId=" +
                                serviceId;
    }
    if (!out.notDelivered.isEmpty())
        CVLOGQT_WARN << "ExamService::finish: not delivered yet, serviceId=" + serviceId +
                            " students=" + out.notDelivered.join(QLatin1Char(','));

    // Never leave the service "running" on disk past this point.
    const QString sessionPath = paths.sessionJsonPath(userCode, serviceId);
    SessionService& sessions = SessionService::instance();
    SessionInfo info;
    bool sessionClosed = false;
    if (sessions.read(sessionPath, info)) {
        info.state = QString::fromLatin1(kSessionStateClosed);
        info.lastActiveAt = QDateTime::currentSecsSinceEpoch();
        sessionClosed = sessions.write(sessionPath, info);
    }
    if (!sessionClosed) {
        QFile::remove(sessionPath);
        if (QFileInfo::exists(sessionPath)) {
            err = QStringLiteral("service busy, please retry");
            CVLOGQT_WARN << "ExamService::finish: cannot ensure session.json non-running, " +
                                QStringLiteral("serviceId=") + serviceId + " path=" + sessionPath;
            return false;
        }
    }

    if (drainFailedTwice) {
        if (!ServiceLifecycle::forceFinished(serviceId)) {
            err = QStringLiteral("service busy, please retry");
            CVLOGQT_WARN << "ExamService::finish: forceFinished failed, abort archive, serviceId=" + serviceId;
            return false;
        }
    } else if (!transition.commit()) {
        err = QStringLiteral("service busy, please retry");
        CVLOGQT_WARN << "ExamService::finish: commitTransition failed, serviceId=" + serviceId;
        return false;
    }

    // From here on a student page naming this service hears that its exam is over.
    FinishedServices::remember(serviceId);
    CommandService::instance().dropService(serviceId);
    logPendingMedia(userCode, serviceId);

    DbManager& db = DbManager::instance();
    const QStringList names = serviceConnectionNames(userCode, serviceId);
    std::optional<DbRegistrationBlock> block;
    block.emplace(names, db);
    for (const QString& name : names)
        if (db.isRegistered(name))
            db.forceClose(name);
    dropHeldConnections(serviceId, true);
    bool residual = false;
    for (const QString& name : db.connectionNames()) {
        if (names.contains(name)) {
            CVLOGQT_WARN << "ExamService::finish: connection residual" << name;
            residual = true;
        }
    }
    if (!residual) {
        for (const QString& name : db.connectionNames()) {
            if (names.contains(name)) {
                CVLOGQT_WARN << "ExamService::finish: connection residual (recheck)" << name;
                residual = true;
            }
        }
    }

    const char* reason = drainFailedTwice   ? ArchiveMeta::kDrainFailed
                         : statisticsFailed ? ArchiveMeta::kStatisticsFailed
                         : residual         ? ArchiveMeta::kConnectionResidual
                                            : nullptr;
    if (!reason && allDelivered) {
        const bool exists = QFileInfo::exists(dir);
        if (!exists || makeWritableRecursive(dir)) {
            bool removed = removeIfExists(dir);
            if (!removed) {
                makeWritableRecursive(dir);
                removed = removeIfExists(dir);
            }
            const bool materialsRemoved = removed && removeIfExists(paths.urlfileDir(serviceId));
            if (removed && materialsRemoved) {
                block.reset();
                cleanupOrphanDirs(userCode);
                CVLOGQT_INFO << "ExamService::finish: ok, serviceId=" + serviceId;
                return true;
            }
        } else {
            CVLOGQT_WARN << "ExamService::finish: pre-flight failed, skip delete, archive intact, " +
                                QStringLiteral("serviceId=") + serviceId;
        }
        CVLOGQT_WARN << "ExamService::finish: remove failed, fallback to archive, serviceId=" + serviceId;
        reason = ArchiveMeta::kRemoveFailed;
    }
    // Kept only for what had not been delivered yet: a finish that went well otherwise. Answers
    // that were never handed in cannot be delivered from the archive, which then stays.
    const bool keptForPapers = !reason;
    if (keptForPapers) reason = handInsAccounted ? ArchiveMeta::kPapersNotDelivered : ArchiveMeta::kHandInFailed;

    block.reset();
    QString archiveErr;
    if (archiveServiceData(userCode, serviceId, archiveErr, QLatin1String(reason))) {
        out.archived = true;
        if (counted)
            noteArchive(paths.archiveServiceDir(userCode, serviceId), out.notDelivered);
        if (keptForPapers) {
            CVLOGQT_INFO << "ExamService::finish: archived with papers not delivered, serviceId=" + serviceId +
                                " notDelivered=" + QString::number(out.notDelivered.size());
            return true;
        }
        if (err.isEmpty())
            err = drainFailedTwice ? QStringLiteral("W_DrainTimeout") : QStringLiteral("statistics failed, archived");
        CVLOGQT_INFO << "ExamService::finish: archived, serviceId=" + serviceId;
        return false;
    }
    err = archiveErr.isEmpty() ? QStringLiteral("service busy, please retry") : archiveErr;
    CVLOGQT_WARN << "ExamService::finish: archive not completed, serviceDir kept, serviceId=" + serviceId;
    return false;
}

bool ExamService::archiveServiceData(const QString& userCode, const QString& serviceId, QString& err,
                                     const QString& reason) {
    const ServiceStatsLock statsLock = StatisticsService::instance().lockService(userCode, serviceId, 0);
    if (!statsLock.isLocked()) {
        err = QStringLiteral("service busy, please retry");
        CVLOGQT_WARN << "ExamService::archiveServiceData: gen lock busy, keep serviceDir, serviceId=" + serviceId;
        return false;
    }
    int drainMs = MivoConfig::instance().statsArchiveDrainTimeoutMs();
    if (drainMs < 1)
        drainMs = 5000;
    if (!ServiceLifecycle::drainInFlight(drainMs)) {
        err = QStringLiteral("service busy, please retry");
        CVLOGQT_WARN << "W_DrainTimeout: archiveServiceData T3 wait failed, keep serviceDir, serviceId=" + serviceId;
        return false;
    }
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.serviceDir(userCode, serviceId);
    const QString archive = paths.archiveServiceDir(userCode, serviceId);
    if (dir.isEmpty() || archive.isEmpty()) {
        err = QStringLiteral("invalid userCode or serviceId");
        return false;
    }
    // An earlier archive of the same id is kept beside it as "<serviceId>.<n>" (the dot keeps it
    // from ever being taken for a service), so the newest one is always at `archive`.
    if (QFileInfo::exists(archive) || QFileInfo(archive).isSymLink()) {
        QString kept;
        for (int n = 1; n < 100000; ++n) {
            const QString candidate = archive + QLatin1Char('.') + QString::number(n);
            if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) {
                kept = candidate;
                break;
            }
        }
        if (kept.isEmpty() || !QDir().rename(archive, kept)) {
            err = QStringLiteral("failed to clean archive dir");
            CVLOGQT_ERROR << "ExamService::archiveServiceData: clean archive dir failed, dir=" + archive;
            return false;
        }
        {
            // What was counted for the earlier archive moves with it.
            QMutexLocker lock(&archivesMutex_);
            const auto it = archiveCounts_.find(archive);
            if (it != archiveCounts_.end()) {
                const QStringList students = *it;
                archiveCounts_.erase(it);
                archiveCounts_.insert(kept, students);
            }
        }
        CVLOGQT_INFO << "ExamService::archiveServiceData: kept earlier archive, dir=" + kept;
    }
    if (!QDir().mkpath(QFileInfo(archive).absolutePath())) {
        err = QStringLiteral("failed to create archive dir");
        CVLOGQT_ERROR << "ExamService::archiveServiceData: mkpath failed, dir=" + archive;
        return false;
    }
    const bool hasDb = QFileInfo::exists(paths.serviceDbPath(userCode, serviceId));
    if (QFileInfo::exists(dir)) {
        if (!QDir().rename(dir, archive)) {
            err = QStringLiteral("failed to archive service dir");
            CVLOGQT_ERROR << "ExamService::archiveServiceData: rename failed, " + dir + " -> " + archive;
            return false;
        }
    } else if (!QDir().mkpath(archive)) {
        err = QStringLiteral("failed to create archive dir");
        return false;
    }
    const QString materials = paths.urlfileDir(serviceId);
    if (!materials.isEmpty() && QFileInfo::exists(materials)) {
        const QString to = archive + QStringLiteral("/urlfile_static");
        if (!removeIfExists(to) || !QDir().rename(materials, to))
            CVLOGQT_WARN << "ExamService::archiveServiceData: move static urlfile failed, " + materials + " -> " + to;
    }
    ArchiveMeta meta;
    meta.incomplete = !hasDb;
    meta.reason = reason;
    const QString metaPath = archive + QStringLiteral("/archive.meta");
    std::string writeErr;
    if (!cv_common::CvFile::writeFileAtomic(QFile::encodeName(metaPath).toStdString(), meta.toJson().toStdString(),
                                            &writeErr))
        CVLOGQT_WARN << "ExamService::archiveServiceData: write archive.meta failed, path=" + metaPath;
    if (!hasDb)
        CVLOGQT_WARN << "ExamService::archiveServiceData: archived incomplete (missing service.db), " +
                            QStringLiteral("serviceId=") + serviceId;
    CVLOGQT_INFO << "ExamService::archiveServiceData: archived, serviceId=" + serviceId + " dir=" + archive;
    return true;
}

void ExamService::cleanupOrphanDirs(const QString& userCode) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString root = paths.servicesDir(userCode);
    if (root.isEmpty())
        return;
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (!MivoPathCfg::isValidId(name) || isBeingCreated(name))
            continue;
        SessionInfo info;
        if (SessionService::instance().read(paths.sessionJsonPath(userCode, name), info))
            continue;
        if (QFileInfo::exists(paths.serviceDbPath(userCode, name)))
            continue;
        const QString folder = paths.serviceDir(userCode, name);
        if (QDir(folder).removeRecursively())
            CVLOGQT_WARN << "ExamService::cleanupOrphanDirs: removed orphan dir, path=" + folder;
        else
            CVLOGQT_ERROR << "ExamService::cleanupOrphanDirs: remove failed, path=" + folder;
    }
}

void ExamService::reconcileRunningServices(const QString& userCode) {
    if (userCode.isEmpty())
        return;
    ServiceOperationLocker lock;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QStringList running = ServiceRuntime::instance().listRunningServices(userCode);
    if (running.isEmpty())
        return;
    QString keep;
    qint64 best = -1;
    for (const QString& id : running) {
        SessionInfo info;
        const qint64 at = SessionService::instance().read(paths.sessionJsonPath(userCode, id), info) ? info.lastActiveAt : 0;
        if (at > best) {
            best = at;
            keep = id;
        }
    }
    for (const QString& id : running) {
        if (id == keep)
            continue;
        if (closeLocked(userCode, id, true))
            CVLOGQT_WARN << "reconcile: closed stale running service " + id + ", keep " + keep;
        else
            CVLOGQT_ERROR << "ExamService::reconcileRunningServices: close stale running " +
                                 QStringLiteral("service failed, serviceId=") + id;
    }
    // The kept service runs on: keep its database open as an activation does.
    if (ServiceLifecycle::serviceId() == keep && ServiceLifecycle::state() == ServiceState::Running)
        holdConnections(userCode, keep);
}

} // namespace cv_mivo
