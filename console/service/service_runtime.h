// ServiceRuntime: what nearly every request needs to know about the teacher's running exam
// service (its id, configuration, time window, classes and roster), kept in memory as one
// snapshot read from the service's database and rebuilt whenever the running service or the
// logged-in teacher changes, so request handlers never query the database for it.
//
// A refresh picks the teacher's running service from the session files (the greatest
// lastActiveAt; the first folder in name order on a tie), loads it and applies it; a refresh
// carrying an identity epoch older than one already applied is dropped. It also re-arms an idle
// Finished lifecycle for the service that session.json says is running (after a restart or a
// login). Accessors copy under the data lock; read several fields under dataLock().
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_mivo {

struct RuntimeServiceInfo {
    QString id;
    QString name;
    QString description;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t state = 0;
};

struct RuntimeServiceConfig {
    QString id;
    int32_t examFrom = 0;
    QString planType;
    QString paperId;
    QString type;
    QString typeCaption;
    int32_t showAnalysis = 0;
    int32_t showResult = 0;
    int32_t durationSeconds = 0;
    int32_t manualType = 0;
    int32_t schemaVersion = 1;
    bool hasPassingScore = false;
    double passingScore = 0.0;
};

struct RuntimeStudent {
    QString studentCode;
    QString studentId;
    QString name;
    int32_t sex = 0;
    QString password;
    QString photo;
    QString classId;
    QString className;
};

using RuntimeClassList = QList<QPair<QString, QString>>;   // (classId, name)

struct RunningServiceSnapshot {
    bool loaded = false;
    QString userCode;
    QString serviceId;
    RuntimeServiceInfo info;
    RuntimeServiceConfig config;
    RuntimeClassList classes;
    QMap<QString, RuntimeStudent> students;   // by studentCode
};

class ServiceRuntime {
public:
    static ServiceRuntime& instance();

    // Rebuilds the snapshot for the teacher (an empty userCode empties it). The epoch form is
    // dropped when older than the last epoch applied.
    void refresh(const QString& userCode);
    void refresh(const QString& userCode, uint64_t epoch);
    // Reads one service's snapshot from its database; false when it cannot be opened or has no
    // service_info row.
    bool load(const QString& userCode, const QString& serviceId, RunningServiceSnapshot* out) const;
    // Empties the snapshot (the epoch stays).
    void clear();
    // The teacher's services whose session.json says "running", in folder name order.
    QStringList listRunningServices(const QString& userCode);

    bool isLoaded() const;
    QString userCode() const;    // the teacher of the loaded service; empty when none
    QString serviceId() const;
    RuntimeServiceInfo serviceInfo() const;
    RuntimeServiceConfig serviceConfig() const;
    RuntimeClassList classNames() const;
    bool findStudent(const QString& studentCode, RuntimeStudent* out) const;
    // A copy of the whole roster, by student code.
    QMap<QString, RuntimeStudent> roster() const;
    uint64_t appliedEpoch() const;

    QRecursiveMutex& dataLock() const { return dataLock_; }

    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

private:
    ServiceRuntime() = default;
    void refreshImpl(const QString& userCode, bool withEpoch, uint64_t epoch);

    mutable QRecursiveMutex dataLock_;
    QMutex applyLock_;
    uint64_t appliedEpoch_ = 0;
    RunningServiceSnapshot current_;
};

} // namespace cv_mivo
