#include "db_test_support.h"

#include <gtest/gtest.h>

#include <vector>

#include <QSqlRecord>

using dbtest::RawDb;
using dbtest::qs;

namespace {

const QString kCipher = QString::fromLatin1(cv_mivo::kSqlCipherDriverName);

class SqlCipherDriverTest : public ::testing::Test {
protected:
    void SetUp() override { cv_mivo::registerSqlCipherDriver(); }
    QString path(const char* name) const { return qs(dir_.file(name)); }
    cv_test::TempDir dir_{"cvdrv"};
};

} // namespace

TEST_F(SqlCipherDriverTest, RegistersOnceAndRunsOnSqlCipher) {
    cv_mivo::registerSqlCipherDriver();
    cv_mivo::registerSqlCipherDriver();
    ASSERT_TRUE(QSqlDatabase::isDriverAvailable(kCipher));
    RawDb mem(kCipher, QStringLiteral(":memory:"), QString(), true);
    ASSERT_TRUE(mem.isOpen()) << mem.openError().toStdString();
    EXPECT_FALSE(mem.scalar(QStringLiteral("PRAGMA cipher_version")).toString().isEmpty());
}

TEST_F(SqlCipherDriverTest, KeyedFileIsEncryptedAndNeedsItsKey) {
    const QString file = path("enc.db");
    {
        RawDb db(kCipher, file, QStringLiteral("passphrase"), true);
        ASSERT_TRUE(db.isOpen()) << db.openError().toStdString();
        ASSERT_TRUE(db.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")));
        ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO t (v) VALUES ('secret')")));
    }
    EXPECT_FALSE(dbtest::hasPlainSqliteHeader(file));
    {
        RawDb again(kCipher, file, QStringLiteral("passphrase"));
        ASSERT_TRUE(again.isOpen()) << again.openError().toStdString();
        EXPECT_EQ(again.scalar(QStringLiteral("SELECT v FROM t")).toString(), QStringLiteral("secret"));
    }
    // Wrong key, no key, and a file that is not a database all fail at open with the driver's text.
    cv_test::writeFile(dir_.file("junk.db"), std::string(4096, 'j'));
    struct Case { QString file, key; };
    for (const Case& c : {Case{file, QStringLiteral("wrong")}, Case{path("junk.db"), QStringLiteral("passphrase")}}) {
        RawDb bad(kCipher, c.file, c.key);
        EXPECT_FALSE(bad.isOpen()) << c.file.toStdString();
        EXPECT_TRUE(bad.openError().contains(QStringLiteral("not a database"))) << bad.openError().toStdString();
    }
    // Without the create option a missing file is not created.
    RawDb missing(kCipher, path("missing.db"), QStringLiteral("passphrase"));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(cv_test::fileExists(dir_.file("missing.db")));
}

TEST_F(SqlCipherDriverTest, PlainDriverAndCipherDriverShareTheProcess) {
    const QString plain = path("plain.db"), enc = path("enc.db");
    {
        RawDb p(QStringLiteral("QSQLITE"), plain);
        ASSERT_TRUE(p.isOpen()) << p.openError().toStdString();
        ASSERT_TRUE(p.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        ASSERT_TRUE(p.exec(QStringLiteral("INSERT INTO t VALUES ('plain')")));
        RawDb e(kCipher, enc, QStringLiteral("k"), true);
        ASSERT_TRUE(e.isOpen()) << e.openError().toStdString();
        ASSERT_TRUE(e.exec(QStringLiteral("CREATE TABLE t (v TEXT)")));
        ASSERT_TRUE(e.exec(QStringLiteral("INSERT INTO t VALUES ('cipher')")));
        EXPECT_EQ(p.scalar(QStringLiteral("SELECT v FROM t")).toString(), QStringLiteral("plain"));
        EXPECT_EQ(e.scalar(QStringLiteral("SELECT v FROM t")).toString(), QStringLiteral("cipher"));
    }
    EXPECT_TRUE(dbtest::hasPlainSqliteHeader(plain));
    EXPECT_FALSE(dbtest::hasPlainSqliteHeader(enc));
    // The plain driver cannot read the encrypted file.
    RawDb reader(QStringLiteral("QSQLITE"), enc);
    QString err;
    EXPECT_FALSE(reader.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"), &err));
    EXPECT_TRUE(err.contains(QStringLiteral("not a database"))) << err.toStdString();
}

TEST_F(SqlCipherDriverTest, PreparedStatementsValuesAndResults) {
    RawDb db(kCipher, path("v.db"), QStringLiteral("k"), true);
    ASSERT_TRUE(db.isOpen());
    ASSERT_TRUE(db.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB)")));

    QSqlQuery ins(db.db());
    ASSERT_TRUE(ins.prepare(QStringLiteral("INSERT INTO t (i, r, s, b) VALUES (?, ?, ?, ?)")));
    const QByteArray blob("\x00\x01\xff", 3);
    const qlonglong big = 1LL << 40;
    ins.bindValue(0, big);
    ins.bindValue(1, 2.5);
    ins.bindValue(2, QStringLiteral("试卷 ü"));
    ins.bindValue(3, blob);
    ASSERT_TRUE(ins.exec()) << ins.lastError().text().toStdString();
    EXPECT_EQ(ins.lastInsertId().toLongLong(), 1);
    EXPECT_EQ(ins.numRowsAffected(), 1);
    // The same statement again, with a null and a bool.
    ins.bindValue(0, true);
    ins.bindValue(1, QVariant());
    ins.bindValue(2, QVariant(QVariant::String));
    ins.bindValue(3, QVariant());
    ASSERT_TRUE(ins.exec());
    EXPECT_EQ(ins.lastInsertId().toLongLong(), 2);

    QSqlQuery sel(db.db());
    ASSERT_TRUE(sel.exec(QStringLiteral("SELECT i, r, s, b FROM t ORDER BY id")));
    EXPECT_EQ(sel.record().count(), 4);
    ASSERT_TRUE(sel.next());
    EXPECT_EQ(sel.value(0).toLongLong(), big);
    EXPECT_DOUBLE_EQ(sel.value(1).toDouble(), 2.5);
    EXPECT_EQ(sel.value(2).toString(), QStringLiteral("试卷 ü"));
    EXPECT_EQ(sel.value(3).toByteArray(), blob);
    ASSERT_TRUE(sel.next());
    EXPECT_EQ(sel.value(0).toInt(), 1);
    EXPECT_TRUE(sel.isNull(1));
    EXPECT_TRUE(sel.isNull(2));
    EXPECT_FALSE(sel.next());

    // Buffered results move both ways; forward-only ones only forward.
    ASSERT_TRUE(sel.exec(QStringLiteral("SELECT id FROM t ORDER BY id")));
    ASSERT_TRUE(sel.last());
    EXPECT_EQ(sel.value(0).toInt(), 2);
    ASSERT_TRUE(sel.first());
    EXPECT_EQ(sel.value(0).toInt(), 1);
    ASSERT_TRUE(sel.seek(1));
    ASSERT_TRUE(sel.previous());
    EXPECT_EQ(sel.value(0).toInt(), 1);

    QSqlQuery fwd(db.db());
    fwd.setForwardOnly(true);
    ASSERT_TRUE(fwd.exec(QStringLiteral("SELECT id FROM t ORDER BY id")));
    ASSERT_TRUE(fwd.next());
    ASSERT_TRUE(fwd.next());
    EXPECT_EQ(fwd.value(0).toInt(), 2);
    EXPECT_FALSE(fwd.previous());
    EXPECT_FALSE(fwd.next());

    // Errors carry SQLite's text; binds must match the placeholders.
    QSqlQuery bad(db.db());
    EXPECT_FALSE(bad.exec(QStringLiteral("SELECT * FROM no_such_table")));
    EXPECT_TRUE(bad.lastError().text().contains(QStringLiteral("no such table"))) << bad.lastError().text().toStdString();
    ASSERT_TRUE(bad.prepare(QStringLiteral("SELECT ? + ?")));
    bad.bindValue(0, 1);
    EXPECT_FALSE(bad.exec());
    EXPECT_FALSE(db.exec(QStringLiteral("INSERT INTO t (id) VALUES (1)")));  // primary key taken

    // All values at once: in order, held until the next prepare, checked against the placeholders.
    QSqlQuery all(db.db());
    ASSERT_TRUE(all.prepare(QStringLiteral("SELECT ? || ?, ? IS NULL")));
    ASSERT_TRUE(cv_mivo::bindAllValues(all, {QStringLiteral("a"), 7, QVariant()}));
    ASSERT_TRUE(all.exec()) << all.lastError().text().toStdString();
    ASSERT_TRUE(all.next());
    EXPECT_EQ(all.value(0).toString(), QStringLiteral("a7"));
    EXPECT_EQ(all.value(1).toInt(), 1);
    ASSERT_TRUE(all.exec());
    ASSERT_TRUE(all.next());
    EXPECT_EQ(all.value(0).toString(), QStringLiteral("a7"));
    ASSERT_TRUE(all.prepare(QStringLiteral("SELECT ? + ?")));
    EXPECT_FALSE(all.exec());   // nothing bound since the prepare
    ASSERT_TRUE(cv_mivo::bindAllValues(all, {1}));
    EXPECT_FALSE(all.exec());
    EXPECT_TRUE(all.lastError().text().contains(QStringLiteral("2 parameters, 1 values"))) << all.lastError().text().toStdString();
    {
        RawDb plain(QStringLiteral("QSQLITE"), path("plain-binds.db"));
        QSqlQuery other(plain.db());
        ASSERT_TRUE(other.prepare(QStringLiteral("SELECT ?")));
        EXPECT_FALSE(cv_mivo::bindAllValues(other, {1}));
    }

    // Transactions through the driver.
    ASSERT_TRUE(db.db().transaction());
    ASSERT_TRUE(db.exec(QStringLiteral("DELETE FROM t")));
    ASSERT_TRUE(db.db().rollback());
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 2);
}

// Text values are handed to SQLite without a copy of its own: they must hold for as long as the
// statement steps, row after row of a forward-only result, whatever the caller's strings became,
// and every new execution binds its own.
TEST_F(SqlCipherDriverTest, BoundTextHoldsWhileRowsAreSteppedAndEachRunBindsItsOwn) {
    RawDb db(kCipher, path("text.db"), QStringLiteral("k"), true);
    ASSERT_TRUE(db.isOpen());
    ASSERT_TRUE(db.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")));
    ASSERT_TRUE(db.db().transaction());
    QSqlQuery ins(db.db());
    ASSERT_TRUE(ins.prepare(QStringLiteral("INSERT INTO t (s) VALUES (?)")));
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(cv_mivo::bindAllValues(ins, {QString::fromUtf8(i % 3 ? "考生-乙" : "考生-甲")}));
        ASSERT_TRUE(ins.exec()) << ins.lastError().text().toStdString();
    }
    ASSERT_TRUE(db.db().commit());

    QSqlQuery sel(db.db());
    sel.setForwardOnly(true);
    ASSERT_TRUE(sel.prepare(QStringLiteral("SELECT id, s = ? FROM t WHERE s = ? OR ? = '' ORDER BY id")));
    for (const char* wanted : {"考生-甲", "考生-乙"}) {
        {
            // The strings bound live only in this scope.
            const QString text = QString::fromUtf8(wanted);
            ASSERT_TRUE(cv_mivo::bindAllValues(sel, {text, QString(text), QString(text)}));
            ASSERT_TRUE(sel.exec()) << sel.lastError().text().toStdString();
        }
        int rows = 0;
        // New texts of the same sizes between the steps would take memory freed too early.
        std::vector<QByteArray> churn;
        while (sel.next()) {
            EXPECT_EQ(sel.value(1).toInt(), 1);
            for (int size = 6; size <= 16; ++size)
                churn.push_back(QByteArray(size, 'z'));
            ++rows;
        }
        EXPECT_EQ(rows, std::string(wanted) == "考生-甲" ? 200 : 400) << wanted;
    }
    // An empty text is text, not a null; a null string is a null.
    QSqlQuery both(db.db());
    ASSERT_TRUE(both.prepare(QStringLiteral("SELECT ? IS NULL, length(?), ? IS NULL")));
    ASSERT_TRUE(cv_mivo::bindAllValues(both, {QStringLiteral(""), QStringLiteral(""), QString()}));
    ASSERT_TRUE(both.exec());
    ASSERT_TRUE(both.next());
    EXPECT_EQ(both.value(0).toInt(), 0);
    EXPECT_EQ(both.value(1).toInt(), 0);
    EXPECT_EQ(both.value(2).toInt(), 1);

    // Bytes that are UTF-8 bind as that text (not as a BLOB), an empty or null one as an empty
    // text, and hold as long as a converted text does; values in a vector bind as a list's do.
    QSqlQuery utf8(db.db());
    utf8.setForwardOnly(true);
    ASSERT_TRUE(utf8.prepare(QStringLiteral("SELECT typeof(?), ? = s, quote(?) FROM t WHERE s = ? ORDER BY id")));
    {
        const QByteArray bytes("考生-乙");
        ASSERT_TRUE(cv_mivo::bindValueVector(utf8, QVector<QVariant>{cv_mivo::bindUtf8(bytes), cv_mivo::bindUtf8(bytes),
                                                                     cv_mivo::bindUtf8(QByteArray()),
                                                                     cv_mivo::bindUtf8(bytes)}));
        ASSERT_TRUE(utf8.exec()) << utf8.lastError().text().toStdString();
    }
    int utf8Rows = 0;
    std::vector<QByteArray> churn;
    while (utf8.next()) {
        EXPECT_EQ(utf8.value(0).toString(), QStringLiteral("text"));
        EXPECT_EQ(utf8.value(1).toInt(), 1);
        EXPECT_EQ(utf8.value(2).toString(), QStringLiteral("''"));
        for (int size = 6; size <= 16; ++size)
            churn.push_back(QByteArray(size, 'z'));
        ++utf8Rows;
    }
    EXPECT_EQ(utf8Rows, 400);
}

// A prepare drops the values bound before it, whether the text may hold named placeholders (':'
// anywhere in it) or not; named placeholders still bind by name, and a ':' inside a literal is
// text.
TEST_F(SqlCipherDriverTest, APrepareDropsEarlierValuesAndKeepsNamedPlaceholders) {
    RawDb db(kCipher, path("p.db"), QStringLiteral("k"), true);
    ASSERT_TRUE(db.isOpen());
    struct Case {
        const char* sql;
        QVariantList positional;   // bound by index
        QString named;             // or one value bound under this name
        QString expected;
    } cases[] = {
        {"SELECT ? || ?", {QStringLiteral("a"), QStringLiteral("b")}, QString(), QStringLiteral("ab")},
        {"SELECT ? || 'x:y'", {QStringLiteral("a")}, QString(), QStringLiteral("ax:y")},
        {"SELECT 'p' || :v", {}, QStringLiteral(":v"), QStringLiteral("pn")},
        {"SELECT 'q' || ? || ' ::'", {QStringLiteral("z")}, QString(), QStringLiteral("qz ::")},
    };
    QSqlQuery q(db.db());
    for (const Case& c : cases) {
        const QString sql = QString::fromLatin1(c.sql);
        // Values bound to an earlier statement never reach this one.
        ASSERT_TRUE(q.prepare(QStringLiteral("SELECT ?, ?, ?")));
        for (int i = 0; i < c.positional.size(); ++i)
            q.bindValue(i, i);
        ASSERT_TRUE(q.prepare(sql)) << c.sql << q.lastError().text().toStdString();
        // Nothing bound since the prepare: refused by position; a named placeholder Qt holds as NULL.
        if (c.named.isEmpty()) {
            EXPECT_FALSE(q.exec()) << c.sql;
        } else {
            ASSERT_TRUE(q.exec()) << c.sql;
            ASSERT_TRUE(q.next()) << c.sql;
            EXPECT_TRUE(q.value(0).isNull()) << c.sql;
        }
        ASSERT_TRUE(q.prepare(sql)) << c.sql;
        if (c.named.isEmpty())
            for (int i = 0; i < c.positional.size(); ++i)
                q.bindValue(i, c.positional.at(i));
        else
            q.bindValue(c.named, QStringLiteral("n"));
        ASSERT_TRUE(q.exec()) << c.sql << q.lastError().text().toStdString();
        ASSERT_TRUE(q.next()) << c.sql;
        EXPECT_EQ(q.value(0).toString(), c.expected) << c.sql;
        EXPECT_EQ(q.lastQuery(), sql) << c.sql;
    }
}
