// The description of a database file that DbManager creates, migrates and checks: its tables with
// their create statements, versions and migration steps.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace cv_mivo {

// Upgrades a file from fromVersion to fromVersion + 1. Idempotent by its guard: its statements run
// only while guardColumn is not yet a column of guardTable.
struct MigrationStep {
    int fromVersion = 0;
    QString guardTable;
    QString guardColumn;
    QStringList sqls;
};

struct TableSpec {
    QString name;
    QStringList createSqls;  // the CREATE TABLE first, then the table's CREATE INDEX statements
    int version = 0;         // 0: unversioned
    QList<MigrationStep> migrations;
};

class DbSchema {
public:
    DbSchema() = default;

    void append(const TableSpec& table) { tables_.append(table); }
    void append(TableSpec&& table) { tables_.append(std::move(table)); }

    const QList<TableSpec>& tables() const { return tables_; }
    bool isEmpty() const { return tables_.isEmpty(); }

    // The largest table version: the version the file is stamped with (0 when none is versioned).
    int maxVersion() const {
        int v = 0;
        for (const TableSpec& t : tables_)
            v = t.version > v ? t.version : v;
        return v;
    }

private:
    QList<TableSpec> tables_;
};

} // namespace cv_mivo
