// ExamService: creating, activating and closing exam services, one running service per teacher,
// and the connections held open while a service runs.
#include "console/service/exam_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/material_service.h"
#include "console/cloud/sync_service.h"
#include "console/db/answer_dao.h"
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

// One create as its steps carry it out.
struct ExamService::CreateJob {
    QString userCode;
    QString serviceId;
    int32_t examFrom = 0;
    QString previous;      // the teacher's other running service, activated again on failure
    QString dir;           // the service's folder
    QString sessionPath;
    QString name;          // the service's general connection
    QString failure;
    bool restorable = false;

    // Removes what the create made: the service's folder, and its material folder once the sync
    // may have filled it.
    void removeCreated(bool withMaterials) const {
        removeDir(dir);
        if (withMaterials)
            removeDir(MivoPathCfg::instance().urlfileDir(serviceId));
    }
};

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
    const MivoPathCfg& paths = MivoPathCfg::instance();
    CreateJob job;
    job.userCode = userCode;
    job.serviceId = serviceId;
    job.examFrom = examFrom;
    job.previous = firstOtherRunning(userCode, serviceId);
    job.dir = paths.serviceDir(userCode, serviceId);
    job.sessionPath = paths.sessionJsonPath(userCode, serviceId);
    job.name = serviceConnectionName(userCode, serviceId);

    bool ok = false;
    {
        ServiceTransition transition;
        ok = admitCreate(job, transition) && buildServiceFiles(job) && commitCreate(job, transition);
    }   // an uncommitted transition is aborted here

    if (!ok) {
        err = job.failure.isEmpty() ? QStringLiteral("service busy") : job.failure;
        if (job.restorable)
            restoreAfterFailedCreate(job);
        return false;
    }
    CVLOGQT_INFO << "ExamService::create: ok, userCode=" + userCode + " serviceId=" + serviceId;
    ServiceRuntime::instance().refresh(userCode);
    return true;
}

// The checks, the single-running rule and the open transition, under the lock.
bool ExamService::admitCreate(CreateJob& job, ServiceTransition& transition) {
    ServiceOperationLocker lock;
    if (DataPurgeService::instance().purging()) {
        job.failure = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::create: rejected, maintenance purging, serviceId=" + job.serviceId;
        return false;
    }
    if (job.dir.isEmpty()) {
        job.failure = QStringLiteral("invalid userCode or serviceId");
        CVLOGQT_ERROR << "ExamService::create: invalid id pair, userCode=" + job.userCode +
                             " serviceId=" + job.serviceId;
        return false;
    }
    if (isFinishing(job.serviceId)) {
        job.failure = QStringLiteral("mivo.service.finishing");
        CVLOGQT_WARN << "ExamService::create: rejected, service is finishing, serviceId=" + job.serviceId;
        return false;
    }
    // An existing service is never replaced (nor is anything closed for it).
    SessionInfo existing;
    if (SessionService::instance().read(job.sessionPath, existing)) {
        job.failure = QStringLiteral("mivo.service.create.alreadyExists");
        CVLOGQT_WARN << "ExamService::create: rejected, service already exists, serviceId=" + job.serviceId +
                            " userCode=" + job.userCode;
        return false;
    }
    QString e;
    if (!ensureSingleRunning(job.userCode, job.serviceId, e)) {
        job.failure = e;
        return false;
    }
    job.restorable = !job.previous.isEmpty();
    const bool trackedClosed =
        ServiceLifecycle::serviceId() == job.serviceId && ServiceLifecycle::state() == ServiceState::Closed;
    if (!trackedClosed && !ServiceLifecycle::resetNode(job.serviceId, ServiceState::Closed)) {
        job.failure = QStringLiteral("service busy");
        CVLOGQT_ERROR << "ExamService::create: node reset busy, serviceId=" + job.serviceId;
        return false;
    }
    if (!transition.begin(ServiceState::Running, false, 0)) {
        job.failure = QStringLiteral("service busy");
        CVLOGQT_ERROR << "ExamService::create: beginTransition busy, serviceId=" + job.serviceId;
        return false;
    }
    return true;
}

// The folder tree, the database and the sync, without the lock.
bool ExamService::buildServiceFiles(CreateJob& job) {
    releaseServiceConnection(job);
    return clearResidualDir(job) && makeDirectoryTree(job) && localizeNoMaterials(job) && openCreatedDb(job) &&
           syncExamData(job);
}

// No connection of an earlier service of this id stays open on the folder.
void ExamService::releaseServiceConnection(const CreateJob& job) {
    DbManager& db = DbManager::instance();
    dropHeldConnections(job.serviceId, false);
    if (!db.isRegistered(job.name))
        return;
    CVLOGQT_WARN << "ExamService::create: releasing existing connection before clean, conn=" + job.name;
    db.releaseConnection(job.name);
    if (db.isRegistered(job.name)) {
        CVLOGQT_WARN << "ExamService::create: conn still registered, force close, conn=" + job.name;
        db.forceClose(job.name);
    }
}

// A folder left behind: archived when it holds a database (an interrupted create, or a damaged
// session.json), else removed.
bool ExamService::clearResidualDir(CreateJob& job) {
    const QString& dir = job.dir;
    if (!QFileInfo(dir).isDir())
        return true;
    if (QFileInfo::exists(MivoPathCfg::instance().serviceDbPath(job.userCode, job.serviceId))) {
        QString archiveErr;
        if (!archiveServiceData(job.userCode, job.serviceId, archiveErr)) {
            job.failure = QStringLiteral("failed to clean existing service directory");
            CVLOGQT_ERROR << "ExamService::create: clean residual dir failed, serviceDir=" + dir + " err=" + archiveErr;
            return false;
        }
        CVLOGQT_INFO << "ExamService::create: archived residual dir, serviceDir=" + dir;
        return true;
    }
    if (!QDir(dir).removeRecursively()) {
        logResidualEntries(dir);
        makeWritableRecursive(dir);
        if (!QDir(dir).removeRecursively()) {
            job.failure = QStringLiteral("failed to clean existing service directory");
            CVLOGQT_ERROR << "ExamService::create: clean residual dir failed, serviceDir=" + dir;
            return false;
        }
    }
    CVLOGQT_INFO << "ExamService::create: cleaned residual dir, serviceDir=" + dir;
    return true;
}

bool ExamService::makeDirectoryTree(CreateJob& job) {
    for (const char* kind : kCreateOrder) {
        const QString sub = MivoPathCfg::instance().serviceSubDir(job.userCode, job.serviceId, QLatin1String(kind));
        if (sub.isEmpty() || !QDir().mkpath(sub)) {
            job.failure = QStringLiteral("failed to create service directory: ") + QLatin1String(kind);
            CVLOGQT_ERROR << "ExamService::create: mkpath failed, kind=" + QLatin1String(kind);
            job.removeCreated(false);
            return false;
        }
    }
    CVLOGQT_INFO << "ExamService::create: directory tree ok, serviceDir=" + job.dir;
    return true;
}

// The material localization of a new service, which has no materials yet.
bool ExamService::localizeNoMaterials(CreateJob& job) {
    MaterialSet none;
    if (!MaterialService::instance().localizeAll(job.userCode, job.serviceId, none, nullptr)) {
        job.failure = QStringLiteral("material localization failed");
        CVLOGQT_ERROR << "ExamService::create: localization failed, serviceId=" + job.serviceId;
        job.removeCreated(false);
        return false;
    }
    CVLOGQT_INFO << "ExamService::create: material localization ok, serviceId=" + job.serviceId;
    return true;
}

// The new database, created on its general connection, which the create keeps.
bool ExamService::openCreatedDb(CreateJob& job) {
    DbManager& db = DbManager::instance();
    const QString dbPath = MivoPathCfg::instance().serviceDbPath(job.userCode, job.serviceId);
    if (!db.registerConnection(job.name, dbPath, serviceDbSchema(), true)) {
        job.failure = QStringLiteral("open service db failed: ") + db.lastError();
        CVLOGQT_ERROR << "ExamService::create: registerConnection failed: " + db.lastError();
        job.removeCreated(false);
        return false;
    }
    CVLOGQT_INFO << "ExamService::create: registerConnection ok, conn=" + job.name + " dbPath=" + dbPath;
    return true;
}

// The exam from the central platform into the new database.
bool ExamService::syncExamData(CreateJob& job) {
    QString e;
    if (!SyncService::instance().syncExam(job.userCode, job.serviceId, job.examFrom, &e)) {
        job.failure = e.isEmpty() ? QStringLiteral("fetch exam data failed") : e;
        CVLOGQT_ERROR << "ExamService::create: fetchAndPopulate failed: " + e;
        DbManager::instance().releaseConnection(job.name);
        job.removeCreated(true);
        return false;
    }
    CVLOGQT_INFO << "ExamService::create: fetchAndPopulate ok, serviceId=" + job.serviceId +
                        " examName=" + SyncService::instance().outcome().examName;
    // Its papers and its bank were written anew.
    forgetEnvQuesTypes(job.userCode, job.serviceId);
    forgetKeptPapers(job.userCode, job.serviceId);
    QuestionDao::forgetBank(job.userCode, job.serviceId);
    AnswerDao::forgetBank(job.userCode, job.serviceId);
    return true;
}

// session.json and the commit, under the lock; the create's connection and two more are then held.
bool ExamService::commitCreate(CreateJob& job, ServiceTransition& transition) {
    ServiceOperationLocker lock;
    DbManager& db = DbManager::instance();
    if (!SessionService::instance().write(job.sessionPath, createdSession(job))) {
        job.failure = QStringLiteral("write session.json failed");
        CVLOGQT_ERROR << "ExamService::create: session.json write failed, serviceId=" + job.serviceId;
        db.releaseConnection(job.name);
        job.removeCreated(true);
        return false;
    }
    if (!transition.commit()) {
        job.failure = QStringLiteral("service busy");
        CVLOGQT_ERROR << "ExamService::create: commitTransition failed, serviceId=" + job.serviceId;
        db.releaseConnection(job.name);
        return false;
    }
    holdCreatedConnections(job);
    return true;
}

// The new service's session.json: running, with what the sync delivered.
SessionInfo ExamService::createdSession(const CreateJob& job) {
    const SyncOutcome& outcome = SyncService::instance().outcome();
    SessionInfo info;
    info.serviceId = job.serviceId;
    info.name = outcome.examName.isEmpty() ? QStringLiteral("exam service") : outcome.examName;
    info.state = QString::fromLatin1(kSessionStateRunning);
    info.schemaVersion = 1;
    info.lastActiveAt = nowSecs();
    info.examFrom = job.examFrom;
    info.classnames = outcome.classNames;
    info.showAnalysis = outcome.showAnalysis;
    info.showResult = outcome.showResult;
    info.hasPassingScore = outcome.hasPassingScore;
    info.passingScore = outcome.passingScore;
    info.hasTotalScore = outcome.hasTotalScore;
    info.totalScore = outcome.totalScore;
    return info;
}

// The create's registration becomes the held general connection; the answer and question
// readers are registered beside it.
void ExamService::holdCreatedConnections(const CreateJob& job) {
    DbManager& db = DbManager::instance();
    {
        QMutexLocker held(&heldMutex_);
        held_.insert(job.serviceId, QStringList{job.name});
    }
    const QString dbPath = MivoPathCfg::instance().serviceDbPath(job.userCode, job.serviceId);
    for (const QString& extra : {job.name + QStringLiteral("_a"), job.name + QStringLiteral("_q")}) {
        if (db.registerConnection(extra, dbPath, serviceDbSchema(), false)) {
            QMutexLocker held(&heldMutex_);
            held_[job.serviceId] << extra;
        } else {
            CVLOGQT_WARN << "ExamService: hold connection failed, conn=" + extra + " err=" + db.lastError();
        }
    }
}

// The teacher's service that the create closed runs again.
void ExamService::restoreAfterFailedCreate(const CreateJob& job) {
    ServiceOperationLocker lock;
    QString restoreErr;
    if (activateLocked(job.userCode, job.previous, restoreErr))
        CVLOGQT_WARN << "ExamService::create: restored previous running service " + job.previous +
                            " after create failed";
    else
        CVLOGQT_ERROR << "ExamService::create: create failed and restore failed userCode=" + job.userCode +
                             " runningId=" + job.previous + " restoreErr=" + restoreErr;
}

} // namespace cv_mivo
