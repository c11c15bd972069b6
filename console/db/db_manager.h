// DbManager: the console's single gateway to its SQLite databases.
//
// Callers reach a file only by a logical connection name. Each registered name is one driver
// connection ("SQLITECIPHER") shared by every thread: statements on it run one at a time under the
// entry's lock, a transaction holds that lock from begin to end (the owning thread's own statements
// pass without locking), and references are counted so the connection closes with the last release.
// Registration opens the file under the manager mutex and creates (new file) or migrates and checks
// (existing file) its schema; a file's columns are checked once per process per path and version.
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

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
    bool execute(const QString& name, const QString& sql, const QVariantList& binds = QVariantList());
    QList<QVariant> query(const QString& name, const QString& sql, const QVariantList& binds = QVariantList(),
                          bool* ok = nullptr);
    // Streams the rows to `onRow` (stop early by returning false); 0 on success, 1 on failure.
    int queryForwardOnly(const QString& name, const QString& sql, const QVariantList& binds, const RowCallback& onRow,
                         QString* error = nullptr);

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
    using Lock = std::unique_lock<std::mutex>;

    // Run once by the constructor: the driver is installed and runs on SQLCipher.
    bool checkDriver();
    QSqlDatabase openDatabase(const QString& driverName, const QString& path, bool createKey);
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
    bool runStatement(const QString& name, const char* op, const QString& sql, Run&& run, QString* error);
    bool begin(const QString& name, const char* op, const char* statement);
    void setBlockedNames(const QStringList& names);

    QString driverType_;
    mutable std::mutex mu_;
    std::map<QString, ConnEntry*> connections_;
    std::map<QString, int> refCounts_;
    std::condition_variable entryRemoved_;
    std::set<QString> schemaChecked_;
    std::set<QString> blockedNames_;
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
