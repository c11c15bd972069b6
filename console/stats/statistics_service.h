// TEMPORARY: the statistics service until the results-statistics subsystem lands; replace this
// file (and its .cpp) with the real service of the same name and keep its callers as they are.
//
// StatisticsService: the process-wide statistics service (a Qt object created on first use).
// What the console calls so far: the clean-up of empty statistics folders and the upload of
// pending statistics reports after start-up, the scheduling of that upload after a login, the
// report of a service (generate: the report's members with nothing computed yet, stored as the
// next stats_<serviceId>_<yyMMdd_hhmmss>_<seq>.json of the service's statistics folder), the
// newest stored report (getLocal, without a cloud copy) and the per-service statistics lock,
// which is real.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace cv_mivo {

// The statistics lock of one service, held from a successful lockService until destruction.
// Movable, not copyable.
class ServiceStatsLock {
public:
    ServiceStatsLock() = default;
    ~ServiceStatsLock();
    ServiceStatsLock(ServiceStatsLock&& other) noexcept;
    ServiceStatsLock& operator=(ServiceStatsLock&& other) noexcept;
    ServiceStatsLock(const ServiceStatsLock&) = delete;
    ServiceStatsLock& operator=(const ServiceStatsLock&) = delete;

    bool isLocked() const { return mutex_ != nullptr; }

private:
    friend class StatisticsService;
    explicit ServiceStatsLock(std::shared_ptr<QMutex> mutex) : mutex_(std::move(mutex)) {}
    std::shared_ptr<QMutex> mutex_;
};

class StatisticsService : public QObject {
    Q_OBJECT
public:
    static StatisticsService& instance();

    // Removes the empty <user>/<service> folders, then the empty <user> folders, under root;
    // returns how many it removed.
    int pruneEmptyStatsDirs(const QString& root);
    // The (userCode, serviceId) folders root/userCode/serviceId (valid ids, by name) whose
    // "meta.json" has cloudState "pending"; empty for an empty or missing root.
    QList<QPair<QString, QString>> listPendingStats(const QString& root) const;
    // Nothing is uploaded yet: logs how many pending reports listPendingStats finds and that
    // none was attempted.
    void backfillPendingStats();
    // Queues backfillPendingStats on the application's thread with a zero-delay single-shot timer
    // and returns at once; does nothing without an application object. Any thread.
    void scheduleBackfill();

    // The statistics report of one service ("finish" when a finish asks, "manual" or
    // "archiveRetry" when the teacher does). Holds the service's statistics lock while it runs:
    // a finish waits for it up to 60 s ("service busy, please retry"), any other trigger takes it
    // at once or fails with "mivo.stats.busy". Without a script the stand-in writes seq.dat and
    // the report (schemaVersion, ids, trigger and generatedAt; the figures empty) atomically;
    // failures: "invalid service", "mkdir stats dir failed", "write seq.dat failed",
    // "write stats enz failed". Nothing is uploaded.
    bool generate(const QString& userCode, const QString& serviceId, const QString& trigger, QJsonObject* report,
                  QString* error);
    // The newest readable stats_*.json of the service's statistics folder as {source "local",
    // data}; else, while the live or archived service.db exists, {source "pending", hint,
    // hintKey "mivo.stats.hintArchiveFirst"}; else false with "mivo.stats.notFound". An invalid
    // id: false with "invalid service".
    bool getLocal(const QString& userCode, const QString& serviceId, QJsonObject* result, QString* error);
    // "stats_<serviceId or 000>_<local yyMMdd_hhmmss of generatedAt>_<seq>.json".
    static QString statsFileName(const QString& serviceId, int64_t generatedAt, int64_t seq);
    // The lock of "userCode/serviceId", tried for timeoutMs (0: no waiting). Not recursive: a
    // thread that holds it does not get it again.
    ServiceStatsLock lockService(const QString& userCode, const QString& serviceId, int timeoutMs);

    // Tests: what generate does while it holds the lock (an empty script restores the default).
    using GenerateScript = std::function<bool(const QString& userCode, const QString& serviceId,
                                              const QString& trigger, QJsonObject* report, QString* error)>;
    void setGenerateScript(GenerateScript script);

private:
    StatisticsService() = default;

    QMutex locksMutex_;
    QMap<QString, std::shared_ptr<QMutex>> locks_;
    QMutex scriptMutex_;
    GenerateScript generateScript_;
};

} // namespace cv_mivo
