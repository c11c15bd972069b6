// Schema creation, migration and checking of DbManager. Every function works on an open handle
// that registration holds under the manager mutex; none takes a manager lock.
#include "console/db/db_manager.h"

#include "common/qt/cv_log_qt.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace cv_mivo {

namespace {

QString schemaDriverText(const QSqlQuery& q) { return q.lastError().text(); }

bool exec(QSqlDatabase& db, const QString& sql, QString* err = nullptr) {
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (err)
        *err = schemaDriverText(q);
    return false;
}

// Column names of "PRAGMA table_info" (the second value of each row); false when it fails.
bool tableColumns(QSqlDatabase& db, const QString& table, QStringList& columns) {
    columns.clear();
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info('%1')").arg(table)))
        return false;
    while (q.next())
        columns << q.value(1).toString();
    return true;
}

} // namespace

bool DbManager::isValidIdentifier(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return re.match(text).hasMatch();
}

bool DbManager::runInitSqls(QSqlDatabase& db, const DbSchema& schema) {
    QString err;
    if (!exec(db, QStringLiteral("BEGIN TRANSACTION"), &err)) {
        CVLOGQT_ERROR << "[DbManager] BEGIN TRANSACTION failed:" << err;
        return false;
    }
    for (const TableSpec& t : schema.tables()) {
        for (const QString& sql : t.createSqls) {
            if (!exec(db, sql, &err)) {
                CVLOGQT_ERROR << "[DbManager] Init SQL failed for table" << t.name << ":" << err << "SQL:" << sql;
                exec(db, QStringLiteral("ROLLBACK"));
                return false;
            }
        }
    }
    if (!exec(db, QStringLiteral("COMMIT"), &err)) {
        CVLOGQT_ERROR << "[DbManager] COMMIT failed:" << err;
        exec(db, QStringLiteral("ROLLBACK"));
        return false;
    }
    CVLOGQT_INFO << "[DbManager] Init SQLs executed successfully for" << schema.tables().size() << "tables";
    return true;
}

bool DbManager::setUserVersion(QSqlDatabase& db, int version, QString* error) {
    QString err;
    if (exec(db, QStringLiteral("PRAGMA user_version = %1").arg(version), &err))
        return true;
    if (error)
        *error = QStringLiteral("set PRAGMA user_version failed: %1").arg(err);
    return false;
}

QString DbManager::validateMigrationChain(const DbSchema& schema, int target) {
    int lowest = target;
    QSet<int> used;
    for (const TableSpec& t : schema.tables()) {
        int maxFrom = 0;
        for (const MigrationStep& s : t.migrations)
            maxFrom = std::max(maxFrom, s.fromVersion);
        if (t.version > 0 && maxFrom + 1 != t.version)
            return QStringLiteral("table %1 version %2 does not match migration max fromVersion %3")
                .arg(t.name)
                .arg(t.version)
                .arg(maxFrom);
        for (const MigrationStep& s : t.migrations) {
            if (s.fromVersion < 1 || s.fromVersion >= target)
                return QStringLiteral("migration fromVersion %1 out of range (1..%2)").arg(s.fromVersion).arg(target - 1);
            if (used.contains(s.fromVersion))
                return QStringLiteral("duplicate migration fromVersion %1").arg(s.fromVersion);
            used.insert(s.fromVersion);
            lowest = std::min(lowest, s.fromVersion);
        }
    }
    for (int v = lowest; v < target; ++v) {
        if (!used.contains(v))
            return QStringLiteral("migration chain missing step fromVersion %1").arg(v);
    }
    return QString();
}

bool DbManager::runMigrations(QSqlDatabase& db, const DbSchema& schema, int target, int current, QString* error) {
    QMap<int, MigrationStep> steps;
    for (const TableSpec& t : schema.tables())
        for (const MigrationStep& s : t.migrations)
            steps.insert(s.fromVersion, s);

    QString driverErr;
    if (!exec(db, QStringLiteral("BEGIN IMMEDIATE"), &driverErr)) {
        if (error)
            *error = QStringLiteral("Migration BEGIN IMMEDIATE failed: %1").arg(driverErr);
        return false;
    }

    QString err;
    for (auto it = steps.cbegin(); it != steps.cend() && err.isEmpty(); ++it) {
        const MigrationStep& s = it.value();
        if (s.fromVersion < current)
            continue;
        if (!isValidIdentifier(s.guardTable) || !isValidIdentifier(s.guardColumn)) {
            err = QStringLiteral("Migration step %1 has invalid guard identifier").arg(s.fromVersion);
            break;
        }
        QStringList columns;
        if (!tableColumns(db, s.guardTable, columns) || columns.isEmpty()) {
            err = QStringLiteral("cannot migrate legacy DB: guard table %1 does not exist").arg(s.guardTable);
            break;
        }
        if (!columns.contains(QStringLiteral("id"), Qt::CaseInsensitive)) {
            err = QStringLiteral("cannot migrate legacy DB: guard table %1 missing id column").arg(s.guardTable);
            break;
        }
        if (columnExists(db, s.guardTable, s.guardColumn))
            continue;  // already applied
        for (const QString& sql : s.sqls) {
            if (!exec(db, sql, &driverErr)) {
                err = QStringLiteral("Migration step %1 failed: %2 SQL: %3").arg(s.fromVersion).arg(driverErr, sql);
                break;
            }
        }
    }
    if (err.isEmpty())
        setUserVersion(db, target, &err);

    if (err.isEmpty()) {
        if (exec(db, QStringLiteral("COMMIT"), &driverErr))
            return true;
        exec(db, QStringLiteral("ROLLBACK"));
        if (error)
            *error = QStringLiteral("Migration COMMIT failed: %1").arg(driverErr);
        return false;
    }
    exec(db, QStringLiteral("ROLLBACK"));
    if (error)
        *error = err;
    return false;
}

bool DbManager::checkTableSchema(QSqlDatabase& db, const TableSpec& table) {
    QString createSql;
    for (const QString& sql : table.createSqls) {
        if (sql.trimmed().toUpper().startsWith(QLatin1String("CREATE TABLE"))) {
            createSql = sql;
            break;
        }
    }
    if (createSql.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] No CREATE TABLE SQL found for table:" << table.name;
        return false;
    }

    {
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name=?")))
            return true;
        q.addBindValue(table.name);
        if (!q.exec() || !q.next())
            return true;  // a table the file lacks is neither checked nor created
    }

    const QStringList expected = parseCreateTableColumns(createSql);
    if (expected.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] Could not parse columns from CREATE TABLE for:" << table.name;
        return false;
    }
    if (!isValidIdentifier(table.name)) {
        CVLOGQT_ERROR << "[DbManager] Invalid table name (not an identifier):" << table.name;
        return false;
    }
    QStringList actual;
    if (!tableColumns(db, table.name, actual)) {
        CVLOGQT_ERROR << "[DbManager] PRAGMA table_info failed for:" << table.name;
        return false;
    }

    QStringList e, a;
    for (const QString& c : expected)
        e << c.toUpper();
    for (const QString& c : actual)
        a << c.toUpper();
    e.sort();
    a.sort();
    if (e == a)
        return true;
    CVLOGQT_INFO << "[DbManager] Schema mismatch for table:" << table.name << "expected:" << expected << "actual:"
                 << actual;
    return false;
}

QStringList DbManager::parseCreateTableColumns(const QString& createSql) {
    QStringList columns;
    const int open = createSql.indexOf(QLatin1Char('('));
    if (open < 0)
        return columns;

    static const QRegularExpression ws(QStringLiteral("\\s+"));
    auto take = [&columns](const QString& item) {
        const QString word = item.trimmed().section(ws, 0, 0);
        if (word.isEmpty())
            return;
        for (const char* kw : {"PRIMARY", "FOREIGN", "UNIQUE", "CHECK", "CONSTRAINT"}) {
            if (word.startsWith(QLatin1String(kw), Qt::CaseInsensitive))
                return;
        }
        columns << word;
    };

    QChar quote;
    int depth = 0;
    QString item;
    bool ended = false;
    for (int i = open + 1; i < createSql.size(); ++i) {
        const QChar c = createSql.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            continue;
        }
        if (c == QLatin1Char('(')) {
            ++depth;
            continue;
        }
        if (c == QLatin1Char(')')) {
            if (depth == 0) {
                take(item);
                ended = true;
                break;
            }
            --depth;
            continue;
        }
        if (depth > 0)
            continue;
        if (c == QLatin1Char(',')) {
            take(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!ended)
        take(item);
    return columns;
}

bool DbManager::columnExists(QSqlDatabase& db, const QString& table, const QString& column) {
    if (!isValidIdentifier(table))
        return false;
    QStringList columns;
    if (!tableColumns(db, table, columns))
        return false;
    return columns.contains(column, Qt::CaseInsensitive);
}

} // namespace cv_mivo
