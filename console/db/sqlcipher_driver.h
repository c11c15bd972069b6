// The Qt SQL driver "SQLITECIPHER": SQLite with SQLCipher encryption, over libsqlcipher.
//
// Open: the password is the UTF-8 passphrase handed to sqlite3_key before any statement (an empty
// password opens a plain file). The connect option "QSQLITE_CREATE_KEY" marks a new file: only then
// may the file be created. No cipher pragmas are issued, so files carry SQLCipher 3's defaults.
// After keying, open reads sqlite_master, so a wrong key or a file that is not a database fails at
// open with the driver's error text. Files written by SQLCipher 4 are not readable.
//
// Supported: prepared statements with positional "?" binds, forward-only and buffered results,
// values by column index, lastInsertId, transactions, error texts. A finished statement is kept
// (reset) per connection and text and taken again by the next prepare of the same text.
//
// Threads: the driver keeps no per-thread state and uses no events; one connection may be used
// from several threads as long as its statements do not overlap (DbManager serialises them), and
// the SQLite connection itself is opened in serialised mode.
//
// libsqlcipher must be the only SQLite library in the process: link it, never libsqlite3.
#pragma once

#include "console/db/db_binds.h"

#include <QByteArray>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>
#include <QVector>
#include <QString>

#include <map>
#include <mutex>
#include <set>

struct sqlite3;
struct sqlite3_stmt;

namespace cv_mivo {

constexpr const char* kSqlCipherDriverName = "SQLITECIPHER";
constexpr const char* kSqlCipherCreateKeyOption = "QSQLITE_CREATE_KEY";

// Registers the driver under "SQLITECIPHER" with QSqlDatabase (once per process; later calls do
// nothing). Call early in the program, before any database is added.
void registerSqlCipherDriver();

// Binds `values` to the "?" of the statement `query` has prepared, in order, all at once (binding
// them one by one through QSqlQuery files each under a name of its own, which costs more than the
// statement); they hold until its next prepare. False, with nothing bound, for a query of another
// driver.
bool bindAllValues(QSqlQuery& query, const QVariantList& values);
// The same from a vector, which holds its values in one block rather than one allocation each.
bool bindValueVector(QSqlQuery& query, const QVector<QVariant>& values);

class SqlCipherResult;

class SqlCipherDriver : public QSqlDriver {
    Q_OBJECT
public:
    explicit SqlCipherDriver(QObject* parent = nullptr);
    ~SqlCipherDriver() override;

    bool hasFeature(DriverFeature f) const override;
    bool open(const QString& db, const QString& user, const QString& password, const QString& host, int port,
              const QString& connOpts) override;
    void close() override;
    QSqlResult* createResult() const override;

    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;
    QString escapeIdentifier(const QString& identifier, IdentifierType type) const override;

private:
    friend class SqlCipherResult;
    bool runSimple(const char* sql, const QString& what, QSqlError::ErrorType type);
    void attach(SqlCipherResult* r) const;
    void detach(SqlCipherResult* r) const;
    // Prepared statements kept per connection and text, reset, for the next prepare of the text.
    sqlite3_stmt* takeStatement(const QByteArray& sql) const;
    void giveBackStatement(const QByteArray& sql, sqlite3_stmt* stmt) const;
    static constexpr size_t kIdleStatements = 64;

    sqlite3* db_ = nullptr;
    mutable std::mutex resultsMu_;
    mutable std::set<SqlCipherResult*> results_;
    mutable std::mutex statementsMu_;
    mutable std::multimap<QByteArray, sqlite3_stmt*> idleStatements_;
};

} // namespace cv_mivo
