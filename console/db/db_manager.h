// DbManager: the console's single gateway to its SQLite databases.
//
// Callers reach a file only by a logical connection name. Each registered name is one driver
// connection ("SQLITECIPHER") shared by every thread, its writer: statements on it run one at a time
// under the entry's lock, a transaction holds that lock from begin to end (the owning thread's own
// statements pass without locking), and references are counted so the connection closes with the
// last release. Registration opens the file under the manager mutex and creates (new file) or
// migrates and checks (existing file) its schema; a file's columns are checked once per process per
// path and version.
//
// Every name registered on one file shares that file's readers and its write queue:
// - Reads (SELECT / WITH statements through query() and queryForwardOnly()) outside the calling
//   thread's own transaction run on a small pool of read-only connections of the file, opened when
//   first needed and kept while a name is registered on the file; WAL lets them read the last
//   commit beside a writer, so a read never waits for a write. Inside the caller's transaction a
//   read runs on the writer and sees the transaction's own changes.
// - write() hands a piece of work to the file's group commit: the first caller to find no batch
//   running commits everything queued meanwhile in one transaction, each piece in a savepoint of
//   its own (a piece that fails rolls back only itself; a piece that is one statement, writeOne(),
//   needs none), and every caller returns after the commit that holds its work.
// - The key is derived once per file (PBKDF2 over the file's salt) and every later connection of
//   the file opens with the derived key.
// - Tables named by watchTable() carry a change stamp per file, moved on by every commit that wrote
//   them, so that an in-memory view of a table knows when it must read again.
//
// Failures are returned as false / empty results, with the reason in the calling thread's last
// error (lastError()) and a "[DbManager]" log line; nothing throws.
//
//   DbConnectionGuard conn(name, path, serviceDbSchema(), false);
//   if (!conn.ok()) return fail(DbManager::instance().lastError());
//   DbTransactionGuard tx(name);
//   if (!tx.active()) return fail(...);
//   DbManager::instance().execute(name, "UPDATE ... WHERE id = ?", {id});
//   tx.commit();
#pragma once

#include "console/db/db_schema.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace cv_mivo {

class DbManager {
public:
    using RowCallback = std::function<bool(const QVariantList& row)>;

    // The process-wide manager; created on first use (thread-safe): initialises the key store,
    // takes the database key and checks the driver.
    static DbManager& instance();

    // A separate manager on the given driver type (tests; the console uses instance()).
    explicit DbManager(const QString& driverType);
    ~DbManager();
    DbManager(const DbManager&) = delete;
    DbManager& operator=(const DbManager&) = delete;

    // Connections ----------------------------------------------------------------------------
    bool registerConnection(const QString& name, const QString& path, const DbSchema& schema, bool allowCreate);
    void releaseConnection(const QString& name);
    bool isRegistered(const QString& name) const;
    bool forceClose(const QString& name);
    QStringList connectionNames() const;

    // Statements: positional binds ("?", index 0 first). query() returns one QVariantList per row;
    // a failed statement returns no rows and, through `ok` (may be null), false, so that a caller
    // can tell a failure from an empty result.
    // `changedRows` (may be null) receives the rows the statement changed.
    bool execute(const QString& name, const QString& sql, const QVariantList& binds = QVariantList(),
                 int* changedRows = nullptr);
    // The same with the binds in a vector: one block for all of them, where a QVariantList makes an
    // allocation of each (rows of many columns, built by one thread and bound by another).
    bool executeVector(const QString& name, const QString& sql, const QVector<QVariant>& binds,
                       int* changedRows = nullptr);
    // One statement prepared once and run for each of `rows` in turn, until one fails (its index in
    // `failedRow`, may be null; -1 when none did): the rows of a table written together.
    bool executeEach(const QString& name, const QString& sql, const QVector<QVector<QVariant>>& rows,
                     int* failedRow = nullptr);
    QList<QVariant> query(const QString& name, const QString& sql, const QVariantList& binds = QVariantList(),
                          bool* ok = nullptr);
    // Streams the rows to `onRow` (stop early by returning false); 0 on success, 1 on failure.
    int queryForwardOnly(const QString& name, const QString& sql, const QVariantList& binds, const RowCallback& onRow,
                         QString* error = nullptr);

    // Group commit. `body` runs on the committing thread with the name of the connection whose
    // transaction holds it (run its statements on that name); false (with `error`) rolls back its
    // own statements only. `afterCommit` (may be empty) runs after the commit that holds a
    // successful body and before write() returns; a body with one is "accounted": its statements do
    // not move the change stamp, the callback keeps what it keeps in step. Inside the calling
    // thread's own transaction on the file the body runs at once, in a savepoint of that
    // transaction. True when the body succeeded and its commit did.
    using WriteBody = std::function<bool(const QString& connectionName, QString& error)>;
    using AfterCommit = std::function<void()>;
    bool write(const QString& name, const WriteBody& body, const AfterCommit& afterCommit = AfterCommit(),
               QString* error = nullptr);
    // A write that is one statement when it can be: in the batch `sql` (with `binds`) runs without a
    // savepoint of its own (a statement changes all it changes or nothing); a failed statement
    // fails the write, and when it changes no row `otherwise` runs as write()'s body.
    bool writeOne(const QString& name, const QString& sql, const QVariantList& binds, const WriteBody& otherwise,
                  const AfterCommit& afterCommit = AfterCommit(), QString* error = nullptr);

    // Change stamps: a table whose writes move its file's stamp (a plain INSERT, REPLACE, UPDATE or
    // DELETE when it changed a row of the table it names as its own, any other statement when its
    // text names the table; case-insensitive); the stamp of the file a name is registered on (0
    // when none).
    void watchTable(const QString& table);
    uint64_t changeStamp(const QString& name) const;
    // The file a name is registered on, as opened now: the same while any name holds it open, another
    // once it was closed by all and opened again (a file replaced meanwhile included); 0 when none.
    uint64_t fileGeneration(const QString& name) const;
    // Writes queued on the file of `name` and not yet taken into a batch, and writes committed on
    // it through write() since it was opened (diagnostics, tests).
    int pendingWrites(const QString& name) const;
    uint64_t committedWrites(const QString& name) const;
    // True when the calling thread owns a transaction on the file of `name` (under any name).
    bool ownsTransactionOnFile(const QString& name) const;

    // Transactions: one per connection, owned by the thread that began it, no nesting. A release
    // or forced close by the owning thread rolls its transaction back first.
    bool beginTransaction(const QString& name);       // BEGIN IMMEDIATE
    bool beginReadTransaction(const QString& name);   // BEGIN DEFERRED
    bool endTransaction(const QString& name, const QString& statement);  // "COMMIT" or "ROLLBACK"

    // The calling thread's last error (not cleared by a successful statement).
    QString lastError() const;

    bool isDriverAvailable() const { return driverAvailable_; }

    // Schema helpers (work on an open handle; take no manager lock) ------------------------------
    static QString normalizePath(const QString& path);
    static bool runInitSqls(QSqlDatabase& db, const DbSchema& schema);
    static bool setUserVersion(QSqlDatabase& db, int version, QString* error = nullptr);
    static QString validateMigrationChain(const DbSchema& schema, int schemaVersion);
    static bool runMigrations(QSqlDatabase& db, const DbSchema& schema, int targetVersion, int currentVersion,
                              QString* error);
    static bool checkTableSchema(QSqlDatabase& db, const TableSpec& table);
    static QStringList parseCreateTableColumns(const QString& createSql);
    static bool columnExists(QSqlDatabase& db, const QString& table, const QString& column);
    static bool isValidIdentifier(const QString& text);

private:
    friend class DbRegistrationBlock;
    struct ConnEntry;
    struct FileShare;
    struct Reader;
    struct WriteJob;
    using Lock = std::unique_lock<std::mutex>;

    // Run once by the constructor: the driver is installed and runs on SQLCipher.
    bool checkDriver();
    QSqlDatabase openDatabase(const QString& driverName, const QString& path, bool createKey,
                              const QString& rawKey = QString(), bool reader = false);
    QString derivedKeyFor(const QString& path);   // under the manager mutex
    std::shared_ptr<FileShare> shareFor(const QString& path);   // under the manager mutex
    void dropShareUse(const std::shared_ptr<FileShare>& share);   // under the manager mutex
    Reader* takeReader(FileShare& share);
    void giveBackReader(FileShare& share, Reader* reader);
    bool submit(const QString& name, WriteJob& job, const AfterCommit& afterCommit, QString* error);
    // The connection a batch of `share` runs on: its writer (one more user counted, its name in
    // `writerName`) or, when that is `own`, gone or closing, `own`.
    ConnEntry* fileWriter(FileShare& share, ConnEntry* own, QString* writerName);
    // False, with nothing done, only when `spare` is set and `e` is closing (the caller then runs
    // the batch elsewhere); otherwise every job has its outcome.
    bool runBatch(const QString& name, ConnEntry* e, const std::vector<WriteJob*>& batch, bool spare);
    void runJob(const QString& name, WriteJob& job, bool savepoint, bool accounted);
    static void releaseWriteJob(WriteJob* j);
    static void passOnRelease(const WriteJob& job);
    bool writesWatched(const QString& sql, int changedRows) const;
    void noteWrite(ConnEntry* e, const QString& sql, int changedRows);
    bool prepareExistingFile(QSqlDatabase& db, const QString& name, const QString& path, const DbSchema& schema);
    bool createNewFile(QSqlDatabase& db, const QString& name, const QString& path, const DbSchema& schema);
    void dropHandle(QSqlDatabase& db, const QString& driverName);
    bool closeConnection(Lock& lk, const QString& name);
    void closeAfterFailedRollback(const QString& name, ConnEntry* e);
    void rollBackOwnTransaction(const QString& name, ConnEntry* e);
    void closeAll();

    ConnEntry* acquire(const QString& name, const char* op);  // looks up and counts one user
    void releaseUse(ConnEntry* e);                              // drops that count
    template <class Run>
    bool runStatement(const QString& name, const char* op, const QString& sql, Run&& run, QString* error,
                      bool readOnly = false, const int* changedRows = nullptr);
    bool begin(const QString& name, const char* op, const char* statement);
    template <class Values>
    bool executeValues(const QString& name, const QString& sql, const Values& binds, int* changedRows);
    void setBlockedNames(const QStringList& names);

    QString driverType_;
    mutable std::mutex mu_;
    std::map<QString, ConnEntry*> connections_;
    std::map<QString, int> refCounts_;
    std::condition_variable entryRemoved_;
    std::set<QString> schemaChecked_;
    std::set<QString> blockedNames_;
    std::map<QString, std::shared_ptr<FileShare>> shares_;
    std::map<QString, std::pair<QByteArray, QString>> derivedKeys_;   // path -> (salt, key text)
    mutable std::mutex watchMu_;
    QStringList watchedTables_;
    std::atomic<bool> anyWatched_{false};
    QByteArray key_;
    bool keyAvailable_ = false;
    bool driverAvailable_ = false;
    uint64_t nextSerial_ = 1;
};

// Refuses registration of the given names while it lives. Blocks do not nest: a new block
// replaces the names, and the end of any block lifts them all.
class DbRegistrationBlock {
public:
    explicit DbRegistrationBlock(const QStringList& names, DbManager& mgr = DbManager::instance());
    ~DbRegistrationBlock();
    DbRegistrationBlock(const DbRegistrationBlock&) = delete;
    DbRegistrationBlock& operator=(const DbRegistrationBlock&) = delete;

private:
    DbManager& mgr_;
};

} // namespace cv_mivo
