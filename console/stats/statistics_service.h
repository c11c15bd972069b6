// StatisticsService: the statistics report of an exam service, its files, its upload and its
// retrieval.
//
// Files (one folder per service, MivoPathCfg::statsDir = cv_stats/<userCode>/<serviceId>):
//   seq.dat      how many reports this folder ever received, decimal digits only;
//   stats_<serviceId>_<yyMMdd_hhmmss>_<seq>.json   one report each, never rewritten or deleted;
//   meta.json    where the latest report stands on its way to the cloud and the platform
//                (cloudState "pending", "local" or "uploaded", lastRemoteKey, lastRemoteUrl,
//                urlRegistered, ...).
// Every file is replaced atomically, so readers never take a lock.
//
// The per-service statistics lock (user code + "/" + service id) serialises generation, the
// upload of a pending report and the archiving of the service folder. It is not recursive.
//
// generate runs on the caller's thread; the retry of pending uploads (backfill) runs on the
// service's own worker thread, handed over by backfillTimerSlot, so the main thread never waits
// for a cloud or a platform.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cv_mivo {

// Reads a whole file and parses it as a JSON object; false for an empty path, an unreadable file
// or anything but an object. `out` may be null.
bool readJsonObjectFile(const QString& path, QJsonObject* out);

// The meta.json of a freshly written report: cloudState "pending", lastRemoteUrl "", and the
// service's name (so that a service whose folder is gone can still be named).
QJsonObject buildStatsMeta(const QString& serviceId, int64_t generatedAt, int64_t seq, const QString& remoteKey,
                           const QString& trigger, const QString& evalId, const QString& serviceName);

// A service of the teacher with a statistics report: the fields its meta.json gives.
struct ReportedService {
    QString serviceId;
    QString serviceName;   // empty for a report written before the name was kept
    int64_t generatedAt = 0;
};

// {state, lastRemoteKey, lastRemoteUrl} of a meta.json (members absent from the file are absent
// here); an empty object when the file does not read.
QJsonObject readStatsCloudState(const QString& metaPath);

// Sets cloudState (and lastRemoteUrl / lastRemoteKey when given) in `meta` and rewrites the file
// with it. A failed write is not reported.
void writeStatsMetaState(const QString& metaPath, QJsonObject& meta, const QString& state, const QString* url,
                         const QString* key);

// The percent-decoded last path segment of a cloud URL or object key when it is a plain report
// file name (stats_ + letters, digits, "_" or "-" + .json); otherwise empty. Only such a name
// may name a file of the statistics folder.
QString reportFileNameFromCloud(const QString& urlOrKey);

// The registry of per-service statistics mutexes (one per process).
class StatsLockRegistry {
public:
    static StatsLockRegistry& instance();

    // The mutex of `key`, made on first use.
    std::shared_ptr<std::timed_mutex> mutexFor(const QString& key);
    // Above 256 entries, drops every entry no lock object holds.
    void prune();
    int size() const;

private:
    mutable QMutex mutex_;
    QHash<QString, std::shared_ptr<std::timed_mutex>> entries_;
};

// One service's statistics lock, held from a successful lockService until destruction. Movable,
// not copyable; a moved-from lock is empty and unlocked.
class ServiceStatsLock {
public:
    ServiceStatsLock() = default;
    ~ServiceStatsLock();
    ServiceStatsLock(ServiceStatsLock&& other) noexcept;
    ServiceStatsLock& operator=(ServiceStatsLock&& other) noexcept;
    ServiceStatsLock(const ServiceStatsLock&) = delete;
    ServiceStatsLock& operator=(const ServiceStatsLock&) = delete;

    bool isLocked() const { return locked_; }

private:
    friend class StatisticsService;
    void release();
    std::shared_ptr<std::timed_mutex> mutex_;
    bool locked_ = false;
};

class StatisticsService : public QObject {
    Q_OBJECT
public:
    static StatisticsService& instance();
    ~StatisticsService() override;

    // The report of one service: "finish" (waits up to finishLockWaitMs for the lock), "manual"
    // or "archiveRetry" (the archived copy of the database; neither waits). True with the report
    // plus "cloud" (meta.json's state after the upload attempt), or with {"skipped": true,
    // "reason": "noStartedStudents"} when nobody submitted. False with an empty result and
    // "mivo.stats.busy", "mivo.stats.notFound", "mivo.stats.multiPaper" or a short text.
    bool generate(const QString& userCode, const QString& serviceId, const QString& trigger, QJsonObject* result,
                  QString* error);

    // The newest readable local report {source "local", data}; else the last uploaded copy
    // {source "cloud", data} (kept locally); else, while the live or archived service.db exists,
    // {source "pending", hint, hintKey}. False with "invalid service", "mivo.stats.cloudFetchFailed"
    // or "mivo.stats.notFound".
    bool getLocal(const QString& userCode, const QString& serviceId, QJsonObject* result, QString* error);

    // The lock of "userCode/serviceId", tried for timeoutMs (0: a single attempt).
    ServiceStatsLock lockService(const QString& userCode, const QString& serviceId, int timeoutMs);

    // The teacher's services whose statistics folder has a readable meta.json (a report here or in
    // the cloud), newest report first (at equal times by id).
    QList<ReportedService> reportedServices(const QString& userCode) const;

    // (userCode, serviceId) of every valid folder whose meta.json says "pending", by name.
    QList<QPair<QString, QString>> listPendingStats(const QString& root) const;
    // Removes the empty service folders, then the empty user folders, under root; the count.
    int pruneEmptyStatsDirs(const QString& root);

    // Uploads one report under `remoteKey` and registers it with the platform, recording each
    // outcome in meta.json; true only when uploaded and registered. `url` receives the upload's
    // URL whenever the upload itself succeeded.
    bool uploadOne(const QString& userCode, const QString& serviceId, const QString& reportPath,
                   const QString& remoteKey, QString* url = nullptr);
    // Retries the service's pending report (skipped at once when its lock is busy).
    void uploadStatsIfPending(const QString& userCode, const QString& serviceId);
    // Retries every pending report in turn, on the calling thread; how many were attempted.
    int backfillPendingStats();
    // Queues backfillTimerSlot on the application's thread (zero-delay timer); any thread.
    void scheduleBackfill();

    // Stops the backfill worker: no further entry starts; waits up to waitMs for the one in
    // progress. True when the worker is idle or gone (it is then joined).
    bool stopWorker(int waitMs);
    // How long a "finish" generation, and a meta.json write after a generation, wait for the lock.
    std::atomic<int> finishLockWaitMs{10000};

    // Tests: the clock of the download file names (milliseconds since the epoch).
    void setMillisClock(std::function<int64_t()> clock);

public slots:
    // Hands one backfill to the worker thread: none is added while one is queued, one is queued
    // behind a running one.
    void backfillTimerSlot();

private:
    StatisticsService();
    bool hasLiveOrArchivedDb(const QString& userCode, const QString& serviceId) const;
    bool fetchCloudCopy(const QString& dir, const QString& serviceId, const QString& url, QJsonObject* result,
                        QString* error);
    void workerLoop();
    int64_t nowMillis() const;
    // The upload with the lock either already held by the caller (backfill) or taken per write.
    bool uploadWithLock(const QString& userCode, const QString& serviceId, const QString& reportPath,
                        const QString& remoteKey, QString* url, bool lockHeld);

    std::mutex workerMutex_;
    std::condition_variable workerCv_;
    std::unique_ptr<std::thread> worker_;
    bool queued_ = false;
    bool running_ = false;
    std::atomic<std::thread::id> workerId_{};
    bool exited_ = false;
    std::atomic<bool> stopping_{false};

    mutable QMutex clockMutex_;
    std::function<int64_t()> millisClock_;
};

} // namespace cv_mivo
