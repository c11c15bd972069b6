#include "console/service/service_runtime.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_manager.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_lookups.h"
#include "console/service/service_lifecycle.h"
#include "console/service/session_service.h"

#include <QDir>
#include <QMutexLocker>
#include <QSet>
#include <QVariantList>

namespace cv_mivo {

namespace {

QStringList serviceFolders(const QString& userCode) {
    if (userCode.isEmpty())
        return QStringList();
    const QString dir = MivoPathCfg::instance().servicesDir(userCode);
    if (dir.isEmpty())
        return QStringList();
    return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

bool readRunning(const QString& userCode, const QString& serviceId, SessionInfo* info) {
    if (!MivoPathCfg::isValidId(serviceId))
        return false;
    SessionInfo s;
    if (!SessionService::instance().read(MivoPathCfg::instance().sessionJsonPath(userCode, serviceId), s))
        return false;
    if (s.state != QLatin1String(kSessionStateRunning))
        return false;
    if (info)
        *info = s;
    return true;
}

} // namespace

ServiceRuntime& ServiceRuntime::instance() {
    static ServiceRuntime r;
    return r;
}

void ServiceRuntime::refresh(const QString& userCode) { refreshImpl(userCode, false, 0); }

void ServiceRuntime::refresh(const QString& userCode, uint64_t epoch) { refreshImpl(userCode, true, epoch); }

void ServiceRuntime::refreshImpl(const QString& userCode, bool withEpoch, uint64_t epoch) {
    if (withEpoch) {
        QMutexLocker data(&dataLock_);
        if (epoch < appliedEpoch_)
            return;
    }

    // The teacher's running service: the greatest lastActiveAt, the first folder on a tie.
    QString running;
    qint64 best = 0;
    for (const QString& name : serviceFolders(userCode)) {
        SessionInfo info;
        if (!readRunning(userCode, name, &info))
            continue;
        if (running.isEmpty() || info.lastActiveAt > best) {
            running = name;
            best = info.lastActiveAt;
        }
    }

    RunningServiceSnapshot snapshot;
    bool apply = true;
    if (!running.isEmpty() && !load(userCode, running, &snapshot)) {
        bool sameTeacher = false;
        {
            QMutexLocker data(&dataLock_);
            sameTeacher = current_.userCode == userCode;
        }
        if (sameTeacher) {
            CVLOGQT_WARN << "ServiceRuntime::refresh: build snapshot failed, keep previous snapshot"
                         << " userCode=" << userCode << " serviceId=" << running;
            apply = false;
        } else {
            // Another teacher's facts must not answer for this one.
            CVLOGQT_WARN << "ServiceRuntime::refresh: build snapshot failed, previous snapshot belongs to another "
                            "teacher, applying an empty snapshot"
                         << " userCode=" << userCode << " serviceId=" << running;
            snapshot = RunningServiceSnapshot();
        }
    }

    if (apply) {
        QMutexLocker applying(&applyLock_);
        QMutexLocker data(&dataLock_);
        if (withEpoch) {
            if (epoch < appliedEpoch_) {
                CVLOGQT_INFO << "ServiceRuntime: stale identity refresh dropped" << " epoch=" << static_cast<qulonglong>(epoch)
                             << " applied=" << static_cast<qulonglong>(appliedEpoch_);
                return;
            }
            appliedEpoch_ = epoch;
        }
        current_ = snapshot;
    }

    if (running.isEmpty())
        return;
    bool runningLoaded = false;
    {
        QMutexLocker data(&dataLock_);
        runningLoaded = current_.loaded && current_.userCode == userCode && current_.serviceId == running;
    }
    if (!runningLoaded)
        return;
    ServiceOperationLocker op;
    if (ServiceLifecycle::state() == ServiceState::Finished && ServiceLifecycle::isIdle())
        ServiceLifecycle::resetNode(running, ServiceState::Running);
}

bool ServiceRuntime::load(const QString& userCode, const QString& serviceId, RunningServiceSnapshot* out) const {
    RunningServiceSnapshot snap;
    DbManager& db = DbManager::instance();
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    const QString name = serviceConnectionName(userCode, serviceId);
    if (path.isEmpty() || !db.registerConnection(name, path, serviceDbSchema(), false)) {
        CVLOGQT_WARN << "ServiceRuntime::load: open db failed, serviceId=" << serviceId << db.lastError();
        return false;
    }

    const QList<QVariant> infoRows = db.query(
        name, QStringLiteral("SELECT id, name, description, start_time, end_time, state FROM %1").arg(QStringLiteral("service_info")));
    if (infoRows.isEmpty()) {
        db.releaseConnection(name);
        return false;
    }
    const QVariantList info = infoRows.first().toList();
    snap.info.id = info.value(0).toString();
    snap.info.name = info.value(1).toString();
    snap.info.description = info.value(2).toString();
    snap.info.startTime = info.value(3).toLongLong();
    snap.info.endTime = info.value(4).toLongLong();
    snap.info.state = info.value(5).toInt();

    const QList<QVariant> configRows = db.query(
        name, QStringLiteral("SELECT id, exam_from, plan_type, paper_id, type, type_caption, show_analysis, show_result, "
                             "duration_seconds, manual_type, schema_version, %2 FROM %1")
                  .arg(kTableServiceConfig(), QStringLiteral("passing_score")));
    if (!configRows.isEmpty()) {
        const QVariantList c = configRows.first().toList();
        RuntimeServiceConfig& cfg = snap.config;
        cfg.id = c.value(0).toString();
        cfg.examFrom = c.value(1).toInt();
        cfg.planType = c.value(2).toString();
        cfg.paperId = c.value(3).toString();
        cfg.type = c.value(4).toString();
        cfg.typeCaption = c.value(5).toString();
        cfg.showAnalysis = c.value(6).toInt();
        cfg.showResult = c.value(7).toInt();
        cfg.durationSeconds = c.value(8).toInt();
        cfg.manualType = c.value(9).toInt();
        cfg.schemaVersion = c.value(10).toInt();
        if (c.size() > 11 && !c.at(11).isNull()) {
            cfg.hasPassingScore = true;
            cfg.passingScore = c.at(11).toDouble();
        }
    }

    const QList<QVariant> classRows =
        db.query(name, QStringLiteral("SELECT class_id, name FROM %1").arg(kTableClass()));
    for (const QVariant& r : classRows) {
        const QVariantList row = r.toList();
        if (row.size() >= 2 && !row.at(0).toString().isEmpty())
            snap.classes.append(qMakePair(row.at(0).toString(), row.at(1).toString()));
    }

    const QList<QVariant> studentRows = db.query(
        name, QStringLiteral("SELECT student_code, student_id, name, sex, password, photo, class_id, class_name FROM %1")
                  .arg(QStringLiteral("student_base")));
    QSet<QString> derived;
    for (const QVariant& r : studentRows) {
        const QVariantList row = r.toList();
        if (row.size() < 8)
            continue;
        RuntimeStudent s;
        s.studentCode = row.at(0).toString();
        s.studentId = row.at(1).toString();
        s.name = row.at(2).toString();
        s.sex = row.at(3).toInt();
        s.password = row.at(4).toString();
        s.photo = row.at(5).toString();
        s.classId = row.at(6).toString();
        s.className = row.at(7).toString();
        snap.students.insert(s.studentCode, s);
        // Without a class table the classes are those of the roster, each once.
        if (classRows.isEmpty() && !s.classId.isEmpty() && !derived.contains(s.classId)) {
            derived.insert(s.classId);
            snap.classes.append(qMakePair(s.classId, s.className));
        }
    }

    db.releaseConnection(name);
    snap.loaded = true;
    snap.userCode = userCode;
    snap.serviceId = serviceId;
    if (out)
        *out = snap;
    return true;
}

void ServiceRuntime::clear() {
    QMutexLocker data(&dataLock_);
    current_ = RunningServiceSnapshot();
}

QStringList ServiceRuntime::listRunningServices(const QString& userCode) {
    QMutexLocker data(&dataLock_);
    QStringList out;
    for (const QString& name : serviceFolders(userCode))
        if (readRunning(userCode, name, nullptr))
            out << name;
    return out;
}

bool ServiceRuntime::isLoaded() const {
    QMutexLocker data(&dataLock_);
    return current_.loaded;
}

QString ServiceRuntime::userCode() const {
    QMutexLocker data(&dataLock_);
    return current_.userCode;
}

QString ServiceRuntime::serviceId() const {
    QMutexLocker data(&dataLock_);
    return current_.serviceId;
}

RuntimeServiceInfo ServiceRuntime::serviceInfo() const {
    QMutexLocker data(&dataLock_);
    return current_.info;
}

RuntimeServiceConfig ServiceRuntime::serviceConfig() const {
    QMutexLocker data(&dataLock_);
    return current_.config;
}

RuntimeClassList ServiceRuntime::classNames() const {
    QMutexLocker data(&dataLock_);
    return current_.classes;
}

bool ServiceRuntime::findStudent(const QString& studentCode, RuntimeStudent* out) const {
    QMutexLocker data(&dataLock_);
    const auto it = current_.students.constFind(studentCode);
    if (it == current_.students.constEnd())
        return false;
    if (out)
        *out = it.value();
    return true;
}

QMap<QString, RuntimeStudent> ServiceRuntime::roster() const {
    QMutexLocker data(&dataLock_);
    return current_.students;
}

uint64_t ServiceRuntime::appliedEpoch() const {
    QMutexLocker data(&dataLock_);
    return appliedEpoch_;
}

} // namespace cv_mivo
