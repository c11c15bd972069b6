// ExamService: creating, activating and closing exam services, one running service per teacher,
// and the connections held open while a service runs.
#include "console/service/exam_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/material_service.h"
#include "console/cloud/sync_service.h"
#include "console/db/db_manager.h"
#include "console/db/question_dao.h"
#include "console/db/service_db_schema.h"
#include "console/service/command_service.h"
#include "console/service/data_purge_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <dirent.h>
#include <sys/stat.h>

namespace cv_mivo {

namespace {

// The order in which create makes them.
const char* const kCreateOrder[] = {"student_paper", "student_parsed", "student_file",   "urlfile",
                                    "student_video", "student_trace",  "student_screen", "monitor"};

qint64 nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

bool updateServiceState(DbManager& db, const QString& name, int state) {
    return db.execute(name, QStringLiteral("UPDATE %1 SET state = ?, update_secs = ?").arg(QLatin1String("service_info")),
                      {state, nowSecs()});
}

// A registration refused because the file is being closed or blocked (a finish or purge holds
// it), as opposed to a file that is missing or broken.
bool isRefusedRegistration(const QString& error) {
    return error.startsWith(QLatin1String("Registration blocked")) ||
           error.startsWith(QLatin1String("Database is closing"));
}

bool removeDir(const QString& path) {
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    return QDir(path).removeRecursively();
}

bool makeWritableImpl(const QByteArray& path, bool isDir) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return true;   // neither followed nor changed
    bool ok = true;
    if (isDir || S_ISDIR(st.st_mode)) {
        const mode_t want = st.st_mode | S_IRWXU;
        if (want != st.st_mode && ::chmod(path.constData(), want & 07777) != 0)
            ok = false;
        DIR* dir = ::opendir(path.constData());
        if (!dir)
            return false;
        while (dirent* e = ::readdir(dir)) {
            const QByteArray entry(e->d_name);
            if (entry == "." || entry == "..")
                continue;
            if (!makeWritableImpl(path + '/' + entry, false))
                ok = false;
        }
        ::closedir(dir);
        return ok;
    }
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(path.constData(), (st.st_mode | S_IWUSR) & 07777) != 0)
        return false;
    return ok;
}

// Logs the folder's direct entries (dot-files included), at most 50 of them.
void logResidualEntries(const QString& dir) {
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    int n = 0;
    for (const QFileInfo& fi : entries) {
        if (n == 50) {
            CVLOGQT_ERROR << QStringLiteral("ExamService::create: residual file enumeration truncated (>50)");
            break;
        }
        CVLOGQT_ERROR << "ExamService::create: residual file: " + fi.absoluteFilePath();
        ++n;
    }
}

QString firstOtherRunning(const QString& userCode, const QString& serviceId) {
    for (const QString& id : ServiceRuntime::instance().listRunningServices(userCode))
        if (id != serviceId)
            return id;
    return QString();
}

} // namespace

bool makeWritableRecursive(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (p.isEmpty() || ::lstat(p.constData(), &st) != 0)
        return false;
    return makeWritableImpl(p, S_ISDIR(st.st_mode));
}

// Held connections ------------------------------------------------------------------------------

void ExamService::holdConnections(const QString& userCode, const QString& serviceId) {
    QMutexLocker lock(&heldMutex_);
    if (held_.contains(serviceId))
        return;
    DbManager& db = DbManager::instance();
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    const QString general = serviceConnectionName(userCode, serviceId);
    QStringList names;
    for (const QString& name : {general, general + QStringLiteral("_a"), general + QStringLiteral("_q")}) {
        if (db.registerConnection(name, path, serviceDbSchema(), false))
            names << name;
        else
            CVLOGQT_WARN << "ExamService: hold connection failed, conn=" + name + " err=" + db.lastError();
    }
    held_.insert(serviceId, names);
}

void ExamService::dropHeldConnections(const QString& serviceId, bool forceClosed) {
    QStringList names;
    {
        QMutexLocker lock(&heldMutex_);
        names = held_.take(serviceId);
    }
    if (forceClosed)
        return;
    for (const QString& name : names)
        DbManager::instance().releaseConnection(name);
}

QStringList ExamService::heldConnections() const {
    QMutexLocker lock(&heldMutex_);
    QStringList out;
    for (const QStringList& names : held_)
        out << names;
    return out;
}

// Single running service ------------------------------------------------------------------------

bool ExamService::ensureSingleRunning(const QString& userCode, const QString& keep, QString& err) {
    for (const QString& id : ServiceRuntime::instance().listRunningServices(userCode)) {
        if (id == keep)
            continue;
        if (!closeLocked(userCode, id, true)) {
            err = QStringLiteral("close previous running service failed: ") + id;
            CVLOGQT_ERROR << "ExamService::ensureSingleRunning: close failed, serviceId=" + id + " userCode=" + userCode;
            return false;
        }
        CVLOGQT_WARN << "ExamService::ensureSingleRunning: closed previous running service " + id +
                            " (single running constraint), keep=" + keep;
    }
    return true;
}

// Close -----------------------------------------------------------------------------------------

bool ExamService::close(const QString& userCode, const QString& serviceId) {
    ServiceOperationLocker lock;
    return closeLocked(userCode, serviceId, true);
}

bool ExamService::closeLocked(const QString& userCode, const QString& serviceId, bool drain) {
    if (isFinishing(serviceId)) {
        CVLOGQT_WARN << "ExamService::close: rejected, service is finishing, serviceId=" + serviceId;
        return false;
    }
    const bool tracked = ServiceLifecycle::serviceId() == serviceId && !serviceId.isEmpty();
    if (tracked && ServiceLifecycle::state() == ServiceState::Closed) {
        CVLOGQT_INFO << "ExamService::close: already closed, serviceId=" + serviceId;
        return true;
    }
    ServiceTransition transition;
    if (tracked && !transition.begin(ServiceState::Closed, drain, drain ? 10000 : 0)) {
        CVLOGQT_WARN << "ExamService::close: transition busy, serviceId=" + serviceId;
        return false;
    }
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.serviceDir(userCode, serviceId);
    if (dir.isEmpty()) {
        CVLOGQT_WARN << "ExamService::close: invalid id pair, userCode=" + userCode + " serviceId=" + serviceId;
        return false;
    }
    const QString sessionPath = paths.sessionJsonPath(userCode, serviceId);
    if (!QFileInfo(dir).isDir() || !QFileInfo::exists(sessionPath)) {
        CVLOGQT_WARN << "ExamService::close: service dir/session.json not found, skip, " + QStringLiteral("serviceId=") +
                            serviceId + " serviceDir=" + dir;
        return false;
    }

    DbManager& db = DbManager::instance();
    const QString name = serviceConnectionName(userCode, serviceId);
    bool registeredHere = false;
    if (!db.isRegistered(name)) {
        if (db.registerConnection(name, paths.serviceDbPath(userCode, serviceId), serviceDbSchema(), false)) {
            registeredHere = true;
        } else {
            const QString dbError = db.lastError();
            CVLOGQT_WARN << "ExamService::close: open db failed, skip db state write: " + dbError;
            // A missing or broken file must not keep the service "running" on disk (it would
            // block every create, activate and reconciliation of the teacher); a file that a
            // finish or purge is closing is not ours to touch now.
            if (isRefusedRegistration(dbError))
                return false;
        }
    }
    const bool haveDb = db.isRegistered(name);
    auto releaseOwn = [&] {
        if (registeredHere)
            db.releaseConnection(name);
    };
    if (haveDb && !updateServiceState(db, name, 0)) {
        CVLOGQT_ERROR << "ExamService::close: service_info state update failed, serviceId=" + serviceId;
        releaseOwn();
        return false;
    }

    SessionService& sessions = SessionService::instance();
    SessionInfo info;
    if (sessions.read(sessionPath, info)) {
        info.state = QString::fromLatin1(kSessionStateClosed);
        info.lastActiveAt = nowSecs();
        if (!sessions.write(sessionPath, info)) {
            CVLOGQT_ERROR << "ExamService::close: session.json write failed, serviceId=" + serviceId;
            if (haveDb && !updateServiceState(db, name, 1))
                CVLOGQT_ERROR << "ExamService::close: db rollback to running failed, serviceId=" + serviceId;
            releaseOwn();
            return false;
        }
    }
    releaseOwn();
    if (tracked)
        transition.commit();
    dropHeldConnections(serviceId, false);
    CVLOGQT_INFO << "ExamService::close: closed, serviceId=" + serviceId;
    ServiceRuntime::instance().refresh(userCode);
    return true;
}

// Activate --------------------------------------------------------------------------------------

bool ExamService::activate(const QString& userCode, const QString& serviceId, QString& err) {
    if (DataPurgeService::instance().purging()) {
        err = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::activate: rejected, maintenance purging, serviceId=" + serviceId;
        return false;
    }
    ServiceOperationLocker lock;
    return activateLocked(userCode, serviceId, err);
}

bool ExamService::activateLocked(const QString& userCode, const QString& serviceId, QString& err) {
    if (DataPurgeService::instance().purging()) {
        err = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::activate: rejected, maintenance purging, serviceId=" + serviceId;
        return false;
    }
    if (isFinishing(serviceId)) {
        err = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::activate: rejected, service is finishing, serviceId=" + serviceId;
        return false;
    }
    if (!serviceId.isEmpty() && ServiceLifecycle::serviceId() == serviceId &&
        ServiceLifecycle::state() == ServiceState::Running) {
        CVLOGQT_INFO << "ExamService::activate: already running, serviceId=" + serviceId;
        return true;
    }
    const MivoPathCfg& paths = MivoPathCfg::instance();
    if (paths.serviceDir(userCode, serviceId).isEmpty()) {
        err = QStringLiteral("invalid userCode or serviceId");
        CVLOGQT_ERROR << "ExamService::activate: invalid id pair, userCode=" + userCode + " serviceId=" + serviceId;
        return false;
    }
    const QString previous = firstOtherRunning(userCode, serviceId);

    QString failure;
    bool ok = false;
    {
        ServiceTransition transition;
        auto run = [&]() -> bool {
            QString e;
            if (!ensureSingleRunning(userCode, serviceId, e)) {
                failure = e;
                return false;
            }
            const bool trackedClosed =
                ServiceLifecycle::serviceId() == serviceId && ServiceLifecycle::state() == ServiceState::Closed;
            if (!trackedClosed && !ServiceLifecycle::resetNode(serviceId, ServiceState::Closed)) {
                failure = QStringLiteral("service busy");
                CVLOGQT_ERROR << "ExamService::activate: node reset busy, serviceId=" + serviceId;
                return false;
            }
            if (!transition.begin(ServiceState::Running, false, 0)) {
                failure = QStringLiteral("service busy");
                CVLOGQT_ERROR << "ExamService::activate: beginTransition busy, serviceId=" + serviceId;
                return false;
            }
            DbManager& db = DbManager::instance();
            const QString name = serviceConnectionName(userCode, serviceId);
            const QString dbPath = paths.serviceDbPath(userCode, serviceId);
            if (!db.registerConnection(name, dbPath, serviceDbSchema(), false)) {
                failure = QStringLiteral("open service db failed: ") + db.lastError();
                CVLOGQT_ERROR << "ExamService::activate: registerConnection failed: " + db.lastError();
                return false;
            }
            const bool updated = updateServiceState(db, name, 1);
            if (!updated) {
                failure = QStringLiteral("update service state failed: ") + db.lastError();
                CVLOGQT_ERROR << "ExamService::activate: state update failed: " + db.lastError();
            }
            db.releaseConnection(name);
            if (!updated)
                return false;

            const QString sessionPath = paths.sessionJsonPath(userCode, serviceId);
            SessionInfo info;
            SessionService::instance().read(sessionPath, info);
            info.serviceId = serviceId;
            info.state = QString::fromLatin1(kSessionStateRunning);
            info.schemaVersion = 1;
            info.lastActiveAt = nowSecs();
            if (!SessionService::instance().write(sessionPath, info)) {
                failure = QStringLiteral("write session.json failed");
                CVLOGQT_ERROR << "ExamService::activate: session.json write failed, userCode=" + userCode +
                                     " serviceId=" + serviceId;
                if (db.registerConnection(name, dbPath, serviceDbSchema(), false)) {
                    if (!updateServiceState(db, name, 0))
                        CVLOGQT_ERROR << "ExamService::activate: db rollback to closed failed, serviceId=" + serviceId;
                    db.releaseConnection(name);
                } else {
                    CVLOGQT_ERROR << "ExamService::activate: db rollback register failed, serviceId=" + serviceId;
                }
                return false;
            }
            return transition.commit();
        };
        ok = run();
    }
    if (!ok) {
        err = failure.isEmpty() ? QStringLiteral("service busy") : failure;
        if (!previous.isEmpty()) {
            QString restoreErr;
            if (activateLocked(userCode, previous, restoreErr))
                CVLOGQT_WARN << "ExamService::activate: restored previous running service " + previous +
                                    " after activate failed";
            else
                CVLOGQT_ERROR << "ExamService::activate: restore previous running failed userCode=" + userCode +
                                     " runningId=" + previous + " restoreErr=" + restoreErr;
        }
        return false;
    }
    holdConnections(userCode, serviceId);
    CVLOGQT_INFO << "ExamService::activate: ok, serviceId=" + serviceId;
    ServiceRuntime::instance().refresh(userCode);
    CommandService::instance().reconcileService(serviceId);
    return true;
}

// Create ----------------------------------------------------------------------------------------

bool ExamService::create(const QString& userCode, const QString& serviceId, int32_t examFrom, QString& err) {
    if (DataPurgeService::instance().purging()) {
        err = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::create: rejected, maintenance purging, serviceId=" + serviceId;
        return false;
    }
    if (!markCreating(serviceId)) {
        err = QStringLiteral("exam service is being created");
        CVLOGQT_ERROR << "ExamService::create: already being created, serviceId=" + serviceId + " userCode=" + userCode;
        return false;
    }
    struct Unmark {
        ExamService* self;
        QString id;
        ~Unmark() { self->unmarkCreating(id); }
    } unmark{this, serviceId};

    CVLOGQT_INFO << "ExamService::create: begin userCode=" + userCode + " serviceId=" + serviceId +
                        " examFrom=" + QString::number(examFrom);
    const QString previous = firstOtherRunning(userCode, serviceId);
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.serviceDir(userCode, serviceId);
    const QString sessionPath = paths.sessionJsonPath(userCode, serviceId);
    const QString name = serviceConnectionName(userCode, serviceId);
    DbManager& db = DbManager::instance();

    QString failure;
    bool restorable = false;
    bool ok = false;
    {
        ServiceTransition transition;
        // Phase A: checks, the single-running rule and the open transition, under the lock.
        auto phaseA = [&]() -> bool {
            ServiceOperationLocker lock;
            if (DataPurgeService::instance().purging()) {
                failure = QStringLiteral("mivo.service.finishing");
                CVLOGQT_WARN << "ExamService::create: rejected, maintenance purging, serviceId=" + serviceId;
                return false;
            }
            if (dir.isEmpty()) {
                failure = QStringLiteral("invalid userCode or serviceId");
                CVLOGQT_ERROR << "ExamService::create: invalid id pair, userCode=" + userCode + " serviceId=" + serviceId;
                return false;
            }
            if (isFinishing(serviceId)) {
                failure = QStringLiteral("mivo.service.finishing");
                CVLOGQT_WARN << "ExamService::create: rejected, service is finishing, serviceId=" + serviceId;
                return false;
            }
            // An existing service is never replaced (nor is anything closed for it).
            SessionInfo existing;
            if (SessionService::instance().read(sessionPath, existing)) {
                failure = QStringLiteral("mivo.service.create.alreadyExists");
                CVLOGQT_WARN << "ExamService::create: rejected, service already exists, serviceId=" + serviceId +
                                    " userCode=" + userCode;
                return false;
            }
            QString e;
            if (!ensureSingleRunning(userCode, serviceId, e)) {
                failure = e;
                return false;
            }
            restorable = !previous.isEmpty();
            const bool trackedClosed =
                ServiceLifecycle::serviceId() == serviceId && ServiceLifecycle::state() == ServiceState::Closed;
            if (!trackedClosed && !ServiceLifecycle::resetNode(serviceId, ServiceState::Closed)) {
                failure = QStringLiteral("service busy");
                CVLOGQT_ERROR << "ExamService::create: node reset busy, serviceId=" + serviceId;
                return false;
            }
            if (!transition.begin(ServiceState::Running, false, 0)) {
                failure = QStringLiteral("service busy");
                CVLOGQT_ERROR << "ExamService::create: beginTransition busy, serviceId=" + serviceId;
                return false;
            }
            return true;
        };

        auto removeCreated = [&](bool withMaterials) {
            removeDir(dir);
            if (withMaterials)
                removeDir(paths.urlfileDir(serviceId));
        };

        // Phase B: the folder tree, the database and the sync, without the lock.
        auto phaseB = [&]() -> bool {
            dropHeldConnections(serviceId, false);
            if (db.isRegistered(name)) {
                CVLOGQT_WARN << "ExamService::create: releasing existing connection before clean, conn=" + name;
                db.releaseConnection(name);
                if (db.isRegistered(name)) {
                    CVLOGQT_WARN << "ExamService::create: conn still registered, force close, conn=" + name;
                    db.forceClose(name);
                }
            }
            if (QFileInfo(dir).isDir()) {
                if (QFileInfo::exists(paths.serviceDbPath(userCode, serviceId))) {
                    // An interrupted create (or a damaged session.json) left a database: keep it.
                    QString archiveErr;
                    if (!archiveServiceData(userCode, serviceId, archiveErr)) {
                        failure = QStringLiteral("failed to clean existing service directory");
                        CVLOGQT_ERROR << "ExamService::create: clean residual dir failed, serviceDir=" + dir +
                                             " err=" + archiveErr;
                        return false;
                    }
                    CVLOGQT_INFO << "ExamService::create: archived residual dir, serviceDir=" + dir;
                } else if (QDir(dir).removeRecursively()) {
                    CVLOGQT_INFO << "ExamService::create: cleaned residual dir, serviceDir=" + dir;
                } else {
                    logResidualEntries(dir);
                    makeWritableRecursive(dir);
                    if (!QDir(dir).removeRecursively()) {
                        failure = QStringLiteral("failed to clean existing service directory");
                        CVLOGQT_ERROR << "ExamService::create: clean residual dir failed, serviceDir=" + dir;
                        return false;
                    }
                    CVLOGQT_INFO << "ExamService::create: cleaned residual dir, serviceDir=" + dir;
                }
            }
            for (const char* kind : kCreateOrder) {
                const QString sub = paths.serviceSubDir(userCode, serviceId, QLatin1String(kind));
                if (sub.isEmpty() || !QDir().mkpath(sub)) {
                    failure = QStringLiteral("failed to create service directory: ") + QLatin1String(kind);
                    CVLOGQT_ERROR << "ExamService::create: mkpath failed, kind=" + QLatin1String(kind);
                    removeCreated(false);
                    return false;
                }
            }
            CVLOGQT_INFO << "ExamService::create: directory tree ok, serviceDir=" + dir;
            MaterialSet none;
            if (!MaterialService::instance().localizeAll(userCode, serviceId, none, nullptr)) {
                failure = QStringLiteral("material localization failed");
                CVLOGQT_ERROR << "ExamService::create: localization failed, serviceId=" + serviceId;
                removeCreated(false);
                return false;
            }
            CVLOGQT_INFO << "ExamService::create: material localization ok, serviceId=" + serviceId;
            const QString dbPath = paths.serviceDbPath(userCode, serviceId);
            if (!db.registerConnection(name, dbPath, serviceDbSchema(), true)) {
                failure = QStringLiteral("open service db failed: ") + db.lastError();
                CVLOGQT_ERROR << "ExamService::create: registerConnection failed: " + db.lastError();
                removeCreated(false);
                return false;
            }
            CVLOGQT_INFO << "ExamService::create: registerConnection ok, conn=" + name + " dbPath=" + dbPath;
            QString e;
            if (!SyncService::instance().syncExam(userCode, serviceId, examFrom, &e)) {
                failure = e.isEmpty() ? QStringLiteral("fetch exam data failed") : e;
                CVLOGQT_ERROR << "ExamService::create: fetchAndPopulate failed: " + e;
                db.releaseConnection(name);
                removeCreated(true);
                return false;
            }
            CVLOGQT_INFO << "ExamService::create: fetchAndPopulate ok, serviceId=" + serviceId +
                                " examName=" + SyncService::instance().outcome().examName;
            // Its papers and its bank were written anew.
            forgetEnvQuesTypes(userCode, serviceId);
            QuestionDao::forgetBank(userCode, serviceId);
            return true;
        };

        // Phase C: session.json and the commit, under the lock.
        auto phaseC = [&]() -> bool {
            ServiceOperationLocker lock;
            const SyncOutcome& outcome = SyncService::instance().outcome();
            SessionInfo info;
            info.serviceId = serviceId;
            info.name = outcome.examName.isEmpty() ? QStringLiteral("exam service") : outcome.examName;
            info.state = QString::fromLatin1(kSessionStateRunning);
            info.schemaVersion = 1;
            info.lastActiveAt = nowSecs();
            info.examFrom = examFrom;
            info.classnames = outcome.classNames;
            info.showAnalysis = outcome.showAnalysis;
            info.showResult = outcome.showResult;
            info.hasPassingScore = outcome.hasPassingScore;
            info.passingScore = outcome.passingScore;
            info.hasTotalScore = outcome.hasTotalScore;
            info.totalScore = outcome.totalScore;
            if (!SessionService::instance().write(sessionPath, info)) {
                failure = QStringLiteral("write session.json failed");
                CVLOGQT_ERROR << "ExamService::create: session.json write failed, serviceId=" + serviceId;
                db.releaseConnection(name);
                removeCreated(true);
                return false;
            }
            if (!transition.commit()) {
                failure = QStringLiteral("service busy");
                CVLOGQT_ERROR << "ExamService::create: commitTransition failed, serviceId=" + serviceId;
                db.releaseConnection(name);
                return false;
            }
            // The registration of phase B becomes the held general connection.
            {
                QMutexLocker held(&heldMutex_);
                held_.insert(serviceId, QStringList{name});
            }
            for (const QString& extra : {name + QStringLiteral("_a"), name + QStringLiteral("_q")}) {
                if (db.registerConnection(extra, paths.serviceDbPath(userCode, serviceId), serviceDbSchema(), false)) {
                    QMutexLocker held(&heldMutex_);
                    held_[serviceId] << extra;
                } else {
                    CVLOGQT_WARN << "ExamService: hold connection failed, conn=" + extra + " err=" + db.lastError();
                }
            }
            return true;
        };

        ok = phaseA() && phaseB() && phaseC();
    }   // an uncommitted transition is aborted here

    if (!ok) {
        err = failure.isEmpty() ? QStringLiteral("service busy") : failure;
        if (restorable) {
            ServiceOperationLocker lock;
            QString restoreErr;
            if (activateLocked(userCode, previous, restoreErr))
                CVLOGQT_WARN << "ExamService::create: restored previous running service " + previous +
                                    " after create failed";
            else
                CVLOGQT_ERROR << "ExamService::create: create failed and restore failed userCode=" + userCode +
                                     " runningId=" + previous + " restoreErr=" + restoreErr;
        }
        return false;
    }
    CVLOGQT_INFO << "ExamService::create: ok, userCode=" + userCode + " serviceId=" + serviceId;
    ServiceRuntime::instance().refresh(userCode);
    return true;
}

} // namespace cv_mivo
