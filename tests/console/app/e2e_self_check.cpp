// The cv_mivo program in self-check mode, as the updater runs it: from the build tree, with its
// own per-user data root.
#include "tests/console/app/app_test_support.h"
#include "console/db/db_manager.h"
#include "console/db/service_db_schema.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <string>

namespace {

using namespace cv_app_test;

struct SelfCheckRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

SelfCheckRun runSelfCheck(const std::string& localAppData, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(consoleEnvironment(localAppData));
    p.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_mivo"), QStringList{"--self-check"} + args);
    SelfCheckRun r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

const QStringList kArgs = {"--txid", "T1", "--expect-version", "3.0.0", "--expect-build", "20261123144802",
                           "--nonce", "N"};


std::string updateDir(const cv_test::TempDir& local) { return local.path() + "/corvelware/update/cv_mivo"; }
std::string usersDir(const cv_test::TempDir& local) { return local.path() + "/corvelware/cv_mivo/cv_data/users"; }

TEST(SelfCheckE2E, HealthyRunFromTheBuildTree) {
    struct Case {
        const char* name;
        const char* dbContent;   // nullptr: a service.db made by DbManager; "": none
        bool dbOk;
    };
    const Case cases[] = {
        {"no user data", "", true},
        {"a real service database", nullptr, true},
        {"a file that is not a database", "this is not a database, only some text in a file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_test::TempDir local("cvselfcheck");
        const std::string db = usersDir(local) + "/u1/services/s1/service.db";
        if (!c.dbContent) {
            const QString name = QStringLiteral("e2e_self_check_db");
            cv_mivo::DbManager& m = cv_mivo::DbManager::instance();
            ASSERT_TRUE(m.registerConnection(name, QString::fromStdString(db), cv_mivo::serviceDbSchema(), true))
                << m.lastError().toStdString();
            m.releaseConnection(name);
        } else if (*c.dbContent) {
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(usersDir(local) + "/u1/services/s1")));
            ASSERT_TRUE(cv_test::writeFile(db, c.dbContent));
        }

        const SelfCheckRun r = runSelfCheck(local.path(), kArgs);
        const std::string health = updateDir(local) + "/health.T1.ok";
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "cv_mivo: self-check ok, health=" + health + "\n");

        const QJsonObject h = readJson(health);
        EXPECT_EQ(h.value("schema").toInt(), 1);
        EXPECT_EQ(h.value("app").toString(), "cv_mivo");
        EXPECT_EQ(h.value("txid").toString(), "T1");
        EXPECT_EQ(h.value("nonce").toString(), "N");
        EXPECT_EQ(h.value("mode").toString(), "binary");
        EXPECT_EQ(h.value("version").toString(), "3.0.0");
        EXPECT_EQ(h.value("build").toString(), "20261123144802");
        EXPECT_EQ(h.value("install_version").toString(), "3.0.0");
        EXPECT_EQ(h.value("install_build").toDouble(), 20261123144802.0);
        EXPECT_GT(h.value("pid").toInt(), 0);
        EXPECT_GT(h.value("at").toDouble(), 1.7e9);
        const QJsonObject checks = h.value("checks").toObject();
        EXPECT_TRUE(checks.value("config").toBool());
        EXPECT_EQ(checks.value("db").toBool(), c.dbOk);
        EXPECT_TRUE(checks.value("files").toBool());
        EXPECT_TRUE(checks.value("entry").toBool());
        EXPECT_FALSE(checks.value("not_development_tree").toBool());   // <build>/bin lies in a CMake tree

        const std::string lastFailure = updateDir(local) + "/last_failure.json";
        if (c.dbOk) {
            EXPECT_FALSE(cv_test::fileExists(lastFailure));
        } else {
            const QJsonObject lf = readJson(lastFailure);
            EXPECT_EQ(lf.value("reason").toString(), "self_check_db");
            EXPECT_NE(lf.value("message").toString().indexOf("not a database"), -1)
                << lf.value("message").toString().toStdString();
        }
    }
}

// Without a usable database key the probe falls back to the plain driver, which opens any file
// lazily: only reading the schema tells a database from other bytes.
TEST(SelfCheckE2E, PlainDriverFallbackStillReadsTheSchema) {
    struct Case {
        const char* name;
        bool plainDb;   // a plain SQLite file; else text
        bool dbOk;
    };
    const Case cases[] = {
        {"plain database", true, true},
        {"text file", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_test::TempDir local("cvselfcheck");
        const std::string cfg = local.path() + "/corvelware/cv_mivo/cv_cfg";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(cfg)));
        ASSERT_TRUE(cv_test::writeFile(cfg + "/key_store.json", "{ this is not json"));
        QFile::setPermissions(QString::fromStdString(cfg + "/key_store.json"), QFile::ReadOwner | QFile::WriteOwner);

        const std::string dir = usersDir(local) + "/u1/services/s1";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
        if (c.plainDb) {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("e2e_plain"));
                db.setDatabaseName(QString::fromStdString(dir + "/service.db"));
                ASSERT_TRUE(db.open());
                QSqlQuery q(db);
                ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t (x INTEGER)")));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("e2e_plain"));
        } else {
            ASSERT_TRUE(cv_test::writeFile(dir + "/service.db", std::string(8192, 'z')));
        }

        const SelfCheckRun r = runSelfCheck(local.path(), kArgs);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const QJsonObject checks = readJson(updateDir(local) + "/health.T1.ok").value("checks").toObject();
        EXPECT_EQ(checks.value("db").toBool(), c.dbOk) << r.err;
        if (!c.dbOk)
            EXPECT_EQ(readJson(updateDir(local) + "/last_failure.json").value("reason").toString(), "self_check_db");
    }
}

TEST(SelfCheckE2E, RefusedIdentifiersExitTwoWithoutFiles) {
    struct Case {
        QStringList args;
        std::string line;
    };
    const Case cases[] = {
        {{"--txid", "T1", "--expect-version", "3.0.0", "--expect-build", "20261123144802", "--nonce", ""},
         "cv_mivo: self-check failed: missing --nonce\n"},
        {{"--txid", "", "--expect-version", "3.0.0", "--expect-build", "1", "--nonce", ""},
         "cv_mivo: self-check failed: missing --txid\n"},
        {{"--txid", "../../x", "--expect-version", "3.0.0", "--expect-build", "1", "--nonce", "N"},
         "cv_mivo: self-check failed: invalid --txid: use 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        cv_test::TempDir local("cvselfcheck");
        const SelfCheckRun r = runSelfCheck(local.path(), c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        ASSERT_GE(r.err.size(), c.line.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.line.size()), c.line) << r.err;
        EXPECT_FALSE(cv_test::fileExists(local.path() + "/corvelware/update"));
    }
}

} // namespace
