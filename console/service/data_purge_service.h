// DataPurgeService: the safe deletion of stored exam data.
//
// At start-up it removes the folders of services written by an older data layout (session.json
// schemaVersion 0 or less) and leftover folders without session.json and service.db, so the
// console never opens data it cannot read; the maintenance reset (wipeAllAppData) measures and,
// on request, deletes every exam data root. Every deletion is fenced: only a known root or a
// path strictly inside its expected parent is removed, links are never followed out of a tree
// (a link is removed as one entry, its target untouched), and no service's files are removed
// while one of its database connections is still open.
//
// `purging` is set while a purge-mode maintenance reset runs; create, activate and finish
// refuse meanwhile and the upload workers skip their pass.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace cv_mivo {

// A service folder the start-up purge removes. `leftover`: it holds neither session.json nor
// service.db (an interrupted create, a half-failed deletion); then its statistics and archive
// folders are kept.
struct StaleService {
    QString userCode;
    QString serviceId;
    bool leftover = false;
};

struct WipeTarget {
    QString path;
    QString kind;   // "appDataRoot", "statsRoot", "archiveRoot" or "staticUrlfile"
    bool exists = false;
    int64_t bytes = 0;     // sizes of the files below it
    int32_t entries = 0;   // files, folders and links below it
};

struct WipeReport {
    int32_t currentSchemaVersion = 1;
    QList<WipeTarget> targets;
    int64_t totalBytes = 0;   // measured before any deletion
    QStringList warnings;
    bool purged = false;            // the purge ran and every root was deleted
    bool restartRequired = false;   // a purge ran
    bool finishedResidual = false;  // statistics or archive folders of services whose folder is gone
    int32_t undeliveredPapers = 0;  // students whose paper or report has not reached the platform
    QStringList failures;           // "<root>: <error>" per root that could not be deleted
};

// Result codes of wipeAllAppData.
enum WipeCode : int {
    WipeDone = 0,
    WipeServiceRunning = 1,   // "service lifecycle running/not drained", "running service for user %1"
    WipeBusy = 2,             // another purge runs
    WipeNewerData = 3,        // "data newer than binary: %1"
    WipeInvalidRoot = 4,      // "invalid delete root: %1"
    WipeUndelivered = 5,      // "papers not delivered: %1" (a purge not confirmed for them)
};

class DataPurgeService {
public:
    static DataPurgeService& instance();

    // Read without a lock from any thread.
    bool purging() const { return purging_.load(); }
    // Test-and-set at the start of a purge-mode maintenance reset: false when one runs already.
    // The call that got true clears the flag with endPurging when it returns, on every path.
    bool beginPurging() { return !purging_.exchange(true); }
    void endPurging() { purging_.store(false); }

    // Start-up: the number of services purged; 0 when [maintenance]
    // auto_purge_on_schema_change is off; -1 when a root is invalid or any service failed.
    int autoPurgeAtStartup(QString* errorText);
    QList<StaleService> collectStaleServices();
    // 0: service.db opens with the service schema; 2: keep (no file, or it does not open).
    int probeDb(const QString& userCode, const QString& serviceId);
    // Closes and fences the service's connections, then removes its served materials, statistics,
    // archive and service folder (the last only when the others went); with `keepStatsAndArchive`
    // the statistics and archive folders stay. Nothing is removed while a connection remains.
    bool deleteServiceArtifacts(const QString& userCode, const QString& serviceId, QString* error,
                                bool keepStatsAndArchive = false);
    // Only the four roots, spelled exactly as MivoPathCfg gives them.
    bool deleteRoot(const QString& root, QString* error);
    // The four roots in order; the first empty or relative one goes to `path`.
    bool validDeleteRoots(QString* path);
    static bool isSafeDeleteTarget(const QString& target, const QString& allowedParent);
    static bool isSafeRoot(const QString& root, const QString& allowedParent);
    // True when the path is gone (or never was); two attempts, each after makeTreeWritable.
    bool removeTree(const QString& path, QString* error);
    // Owner read, write and search on folders, owner write on files; never group or other bits;
    // links neither followed nor changed.
    static bool makeTreeWritable(const QString& path);

    // The maintenance reset: measures the roots (reportOnly) or deletes them and resets the
    // in-memory state (purge). A WipeCode; `report` and `error` may be null. The report lists the
    // papers not yet delivered to the platform (services and archives); a purge refuses while
    // there are any, unless `undeliveredConfirmed`.
    int wipeAllAppData(bool reportOnly, WipeReport* report, QString* error, bool undeliveredConfirmed = false);
    // "papers not delivered: <userCode>/<folder>: <student codes>" per service folder or archive
    // folder that holds any; `students` (may be null) gets their number.
    QStringList findUndelivered(int32_t* students);
    // "<userCode>/<serviceId>" of the services written by a newer program.
    QStringList findNewerData();
    // "<label> residual without service dir: <userCode>/<serviceId>" per folder of root.
    QStringList findResiduals(const QString& root, const QString& label);
    QStringList collectWarnings(bool* residualFound);
    // Links count as one entry of no bytes and are not entered.
    static int64_t treeBytes(const QString& path);
    static int32_t treeEntryCount(const QString& path);

    // Tests: Linux removes open or locked files, so a failing removal is made here. `failRemoval`
    // returning true for a path makes that removal attempt fail; `keepConnection` returning true
    // for a name skips its forced close. Empty functions restore the normal behaviour.
    struct TestHooks {
        std::function<bool(const QString& path)> failRemoval;
        std::function<bool(const QString& name)> keepConnection;
    };
    void setTestHooks(TestHooks hooks);

    DataPurgeService(const DataPurgeService&) = delete;
    DataPurgeService& operator=(const DataPurgeService&) = delete;

private:
    DataPurgeService() = default;
    TestHooks hooks() const;
    void closeConnections(const QStringList& names);
    void measure(WipeReport& report, bool before);

    std::atomic<bool> purging_{false};
    mutable std::mutex hooksMutex_;
    TestHooks hooks_;
};

} // namespace cv_mivo
