#include "console/db/service_db_schema.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

using cv_mivo::DbManager;
using cv_mivo::DbSchema;
using cv_mivo::MigrationStep;
using cv_mivo::TableSpec;
using dbtest::qs;

namespace {

TableSpec table(const QString& name, const QString& create, int version = 0, QList<MigrationStep> steps = {}) {
    TableSpec t;
    t.name = name;
    t.createSqls << create;
    t.version = version;
    t.migrations = steps;
    return t;
}

MigrationStep step(int from, const QString& guardTable = QStringLiteral("item"),
                   const QString& guardColumn = QStringLiteral("extra"), QStringList sqls = {}) {
    MigrationStep s;
    s.fromVersion = from;
    s.guardTable = guardTable;
    s.guardColumn = guardColumn;
    s.sqls = sqls;
    return s;
}

class DbSchemaTest : public ::testing::Test {
protected:
    DbManager& db = dbtest::manager();
    cv_test::TempDir dir_{"cvdbs"};

    QString path(const char* file) const { return qs(dir_.file(file)); }

    // An encrypted file with the given statements, made outside DbManager.
    void makeFile(const QString& file, const QStringList& sqls) {
        dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), file,
                          QLatin1String(dbtest::kTestDbKey), true);
        ASSERT_TRUE(raw.isOpen()) << raw.openError().toStdString();
        for (const QString& sql : sqls) {
            QString err;
            ASSERT_TRUE(raw.exec(sql, &err)) << sql.toStdString() << ": " << err.toStdString();
        }
    }
    QVariant scalar(const QString& file, const QString& sql) {
        dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), file, QLatin1String(dbtest::kTestDbKey));
        return raw.scalar(sql);
    }
    void TearDown() override {
        for (const QString& n : db.connectionNames())
            db.forceClose(n);
    }
};

} // namespace

TEST(DbSchemaParse, ColumnsFromCreateTable) {
    struct Case { const char* sql; QStringList columns; };
    const Case cases[] = {
        {"CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', PRIMARY KEY (id, name))", {"id", "name"}},
        {"CREATE TABLE t (a INTEGER DEFAULT (1 + (2)), b TEXT CHECK (b IN ('x,y', \"z\")), c REAL)", {"a", "b", "c"}},
        {"CREATE TABLE t (\n  a INT,\n  CONSTRAINT k UNIQUE (a),\n  FOREIGN KEY (a) REFERENCES u(id),\n  Mixed TEXT\n)",
         {"a", "Mixed"}},
        {"CREATE TABLE t (a INT, b INT", {"a", "b"}},  // no closing parenthesis: the last item still counts
        {"CREATE TABLE t", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DbManager::parseCreateTableColumns(QLatin1String(c.sql)), c.columns) << c.sql;
}

TEST(DbSchemaParse, Identifiers) {
    for (const char* ok : {"a", "_x1", "student_state", "A9"})
        EXPECT_TRUE(DbManager::isValidIdentifier(QLatin1String(ok))) << ok;
    for (const char* bad : {"", "1a", "a-b", "a b", "t'); DROP TABLE x; --", "a;"})
        EXPECT_FALSE(DbManager::isValidIdentifier(QLatin1String(bad))) << bad;
}

TEST(DbSchemaParse, MigrationChains) {
    const QString c = QStringLiteral("CREATE TABLE item (id INTEGER)");
    struct Case { const char* what; QList<TableSpec> tables; QString error; };
    const Case cases[] = {
        {"steps 1 and 2 for version 3", {table("item", c, 3, {step(1), step(2)})}, QString()},
        {"version 1 without steps", {table("item", c, 1)}, QString()},
        {"only a step from 1 for version 3", {table("item", c, 3, {step(1)})},
         "table item version 3 does not match migration max fromVersion 1"},
        {"two steps from 1", {table("item", c, 2, {step(1)}), table("other", c, 2, {step(1)})},
         "duplicate migration fromVersion 1"},
        {"step from 0", {table("item", c, 1, {step(0)})}, "migration fromVersion 0 out of range (1..0)"},
        {"gap", {table("item", c, 2, {step(1)}), table("other", c, 4, {step(3)})},
         "migration chain missing step fromVersion 2"},
    };
    for (const Case& k : cases) {
        DbSchema s;
        for (const TableSpec& t : k.tables)
            s.append(t);
        EXPECT_EQ(DbManager::validateMigrationChain(s, s.maxVersion()), k.error) << k.what;
    }
}

TEST_F(DbSchemaTest, ServiceSchemaChecksColumnsOfExistingFiles) {
    const QString good = path("good.db");
    const QString name = QStringLiteral("mivo_service_u_good");
    ASSERT_TRUE(db.registerConnection(name, good, cv_mivo::serviceDbSchema(), true));
    db.releaseConnection(name);
    // An existing file with the right columns opens (and is now checked for this process).
    ASSERT_TRUE(db.registerConnection(name, good, cv_mivo::serviceDbSchema(), false)) << db.lastError().toStdString();
    db.releaseConnection(name);

    struct Case { const char* file; QStringList sqls; const char* table; };
    const Case cases[] = {
        {"extra.db", {"ALTER TABLE student_state ADD COLUMN surprise TEXT"}, "student_state"},
        {"missing.db",
         {"DROP TABLE monitor_log",
          "CREATE TABLE monitor_log (log_id TEXT PRIMARY KEY, student_code TEXT NOT NULL, create_secs INTEGER)"},
         "monitor_log"},
    };
    for (const Case& c : cases) {
        const QString file = path(c.file);
        const QString n = QStringLiteral("mivo_service_u_") + QString::fromLatin1(c.file).section('.', 0, 0);
        ASSERT_TRUE(db.registerConnection(n, file, cv_mivo::serviceDbSchema(), true));
        ASSERT_TRUE(db.forceClose(n));
        makeFile(file, c.sqls);
        EXPECT_FALSE(db.registerConnection(n, file, cv_mivo::serviceDbSchema(), false)) << c.file;
        EXPECT_EQ(db.lastError(), QStringLiteral("Schema mismatch for table %1 in %2").arg(QLatin1String(c.table), n));
        EXPECT_FALSE(db.isRegistered(n));
        EXPECT_TRUE(QFile::exists(file));  // a refused file is left alone
    }
}

TEST_F(DbSchemaTest, ColumnOrderCaseAndAbsentTablesPass) {
    const QString file = path("order.db");
    makeFile(file, {"CREATE TABLE item (V TEXT, ID INTEGER PRIMARY KEY)"});
    DbSchema s;
    s.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)"));
    s.append(table("absent", "CREATE TABLE absent (id INTEGER)"));
    ASSERT_TRUE(db.registerConnection(QStringLiteral("order"), file, s, false)) << db.lastError().toStdString();
    const auto rows = db.query(QStringLiteral("order"), QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name='absent'"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().toList().value(0).toInt(), 0);
}

TEST_F(DbSchemaTest, EachFileIsCheckedOncePerProcess) {
    const QString file = path("once.db");
    DbSchema s;
    s.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)"));
    makeFile(file, {"CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)"});
    ASSERT_TRUE(db.registerConnection(QStringLiteral("once"), file, s, false));
    db.releaseConnection(QStringLiteral("once"));
    makeFile(file, {"ALTER TABLE item ADD COLUMN later TEXT"});
    EXPECT_TRUE(db.registerConnection(QStringLiteral("once"), file, s, false)) << "checked again";
    db.releaseConnection(QStringLiteral("once"));
    // Another version of the schema is another key: checked, and refused.
    DbSchema v2;
    v2.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)", 1));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("once"), file, v2, false));
    EXPECT_EQ(db.lastError(), QStringLiteral("Schema mismatch for table item in once"));
}

TEST_F(DbSchemaTest, VersionStamping) {
    // user_version 0 under a schema of version 1 without steps: restamped.
    const QString old = path("old.db");
    makeFile(old, {"CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)"});
    DbSchema v1;
    v1.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)", 1));
    ASSERT_TRUE(db.registerConnection(QStringLiteral("old"), old, v1, false)) << db.lastError().toStdString();
    db.forceClose(QStringLiteral("old"));
    EXPECT_EQ(scalar(old, QStringLiteral("PRAGMA user_version")).toInt(), 1);

    // A file newer than the schema opens as it is.
    const QString newer = path("newer.db");
    makeFile(newer, {"CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)", "PRAGMA user_version = 7"});
    ASSERT_TRUE(db.registerConnection(QStringLiteral("newer"), newer, v1, false));
    db.forceClose(QStringLiteral("newer"));
    EXPECT_EQ(scalar(newer, QStringLiteral("PRAGMA user_version")).toInt(), 7);
}

TEST_F(DbSchemaTest, Migration) {

    // Version 3: the step from 1 is already applied (guard column present) and skipped, the step
    // from 2 adds its column.
    const QString mig = path("mig.db");
    makeFile(mig, {"CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT, extra TEXT)", "PRAGMA user_version = 1"});
    DbSchema v3;
    v3.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT, extra TEXT, more TEXT)", 3,
                    {step(1, "item", "extra", {"ALTER TABLE item ADD COLUMN extra TEXT"}),
                     step(2, "item", "more", {"ALTER TABLE item ADD COLUMN more TEXT"})}));
    ASSERT_TRUE(db.registerConnection(QStringLiteral("mig"), mig, v3, false)) << db.lastError().toStdString();
    db.forceClose(QStringLiteral("mig"));
    EXPECT_EQ(scalar(mig, QStringLiteral("PRAGMA user_version")).toInt(), 3);

    // A guard table without an id column stops the migration and leaves the file unchanged.
    const QString noid = path("noid.db");
    makeFile(noid, {"CREATE TABLE item (key TEXT, v TEXT)", "PRAGMA user_version = 1"});
    DbSchema bad;
    bad.append(table("item", "CREATE TABLE item (key TEXT, v TEXT, more TEXT)", 2,
                     {step(1, "item", "more", {"ALTER TABLE item ADD COLUMN more TEXT"})}));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("noid"), noid, bad, false));
    EXPECT_EQ(db.lastError(), QStringLiteral("cannot migrate legacy DB: guard table item missing id column"));
    EXPECT_EQ(scalar(noid, QStringLiteral("PRAGMA user_version")).toInt(), 1);

    // A failing step rolls everything back.
    const QString fail = path("fail.db");
    makeFile(fail, {"CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)", "PRAGMA user_version = 1"});
    DbSchema broken;
    broken.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT, more TEXT)", 2,
                        {step(1, "item", "more", {"ALTER TABLE item ADD COLUMN more TEXT", "NOT SQL"})}));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("fail"), fail, broken, false));
    EXPECT_TRUE(db.lastError().startsWith(QStringLiteral("Migration step 1 failed: "))) << db.lastError().toStdString();
    EXPECT_EQ(scalar(fail, QStringLiteral("PRAGMA user_version")).toInt(), 1);
    dbtest::RawDb raw(QString::fromLatin1(cv_mivo::kSqlCipherDriverName), fail, QLatin1String(dbtest::kTestDbKey));
    EXPECT_EQ(raw.column(QStringLiteral("PRAGMA table_info('item')"), 1), QStringList({"id", "v"}));

    // A broken chain refuses the file before touching it.
    DbSchema chain;
    chain.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY, v TEXT)", 3, {step(1)}));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("chain"), mig, chain, false));
    EXPECT_EQ(db.lastError(), QStringLiteral("Invalid migration chain for chain: table item version 3 does not match "
                                             "migration max fromVersion 1"));
}

TEST_F(DbSchemaTest, FailedCreationRemovesTheNewFile) {
    const QString file = path("broken.db");
    DbSchema s;
    s.append(table("item", "CREATE TABLE item (id INTEGER PRIMARY KEY)"));
    s.append(table("bad", "CREATE TABLE bad (id INTEGER"));
    EXPECT_FALSE(db.registerConnection(QStringLiteral("broken"), file, s, true));
    EXPECT_EQ(db.lastError(), QStringLiteral("Init SQLs failed for: broken"));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(db.isRegistered(QStringLiteral("broken")));
}
