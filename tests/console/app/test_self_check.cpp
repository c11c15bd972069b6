// The self-check run on folders of its own: the health file, the first failure, the refused
// identifiers and the database probe.
#include "tests/console/app/app_test_support.h"
#include "console/app/self_check.h"

#include "console/db/db_manager.h"
#include "console/db/service_db_schema.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>

#include <string>

namespace {

using namespace cv_app_test;

using cv_mivo::SelfCheckOptions;
using cv_mivo::SelfCheckResult;


bool mkdirs(const std::string& path) { return QDir().mkpath(QString::fromStdString(path)); }

// A service.db as the console makes it.
void makeServiceDb(const std::string& path) {
    static int serial = 0;
    const QString name = QStringLiteral("self_check_test_%1").arg(++serial);
    cv_mivo::DbManager& db = cv_mivo::DbManager::instance();
    ASSERT_TRUE(db.registerConnection(name, QString::fromStdString(path), cv_mivo::serviceDbSchema(), true))
        << db.lastError().toStdString();
    db.releaseConnection(name);
}

struct Fixture {
    cv_test::TempDir tmp{"cvselfcheck"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", tmp.file("local")};
    SelfCheckOptions o;
    Fixture() {
        mkdirs(tmp.file("install"));
        cv_test::writeFile(tmp.file("install/cv_mivo"), "binary");
        o.installRoot = tmp.file("install");
        o.dataRoot = tmp.file("data");
        o.app = "cv_mivo";
        o.txid = "T1";
        o.expectVersion = "3.1.0";
        o.expectBuild = "20270101000000";
        o.nonce = "n-42";
        o.entry = tmp.file("install/cv_mivo");
        o.dbRoot = tmp.file("users");
    }
    std::string updateDir() const { return tmp.file("data/update/cv_mivo"); }
    std::string healthPath() const { return updateDir() + "/health.T1.ok"; }
    std::string lastFailurePath() const { return updateDir() + "/last_failure.json"; }
};

TEST(SelfCheck, AllChecksPassWritesTheHealthFileOnly) {
    Fixture f;
    makeServiceDb(f.tmp.file("users/u1/services/s1/service.db"));
    const SelfCheckResult r = cv_mivo::runSelfCheck(f.o);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.healthPath, f.healthPath());
    EXPECT_FALSE(cv_test::fileExists(f.lastFailurePath()));

    const QJsonObject h = readJson(f.healthPath());
    EXPECT_EQ(h.value("schema").toInt(), 1);
    EXPECT_EQ(h.value("app").toString(), "cv_mivo");
    EXPECT_EQ(h.value("txid").toString(), "T1");
    EXPECT_EQ(h.value("nonce").toString(), "n-42");
    EXPECT_EQ(h.value("mode").toString(), "binary");
    // Echoed as given, even though the installed identity differs.
    EXPECT_EQ(h.value("version").toString(), "3.1.0");
    EXPECT_EQ(h.value("build").toString(), "20270101000000");
    EXPECT_EQ(h.value("install_version").toString(), "3.0.0");
    EXPECT_TRUE(h.value("install_build").isDouble());
    EXPECT_NE(cv_test::readFile(f.healthPath()).find("\"install_build\":20261123144802"), std::string::npos);
    EXPECT_GT(h.value("pid").toInt(), 0);
    EXPECT_GT(h.value("at").toDouble(), 1.7e9);
    const QJsonObject checks = h.value("checks").toObject();
    for (const char* key : {"config", "db", "files", "entry", "not_development_tree"})
        EXPECT_TRUE(checks.value(key).toBool()) << key;
    EXPECT_EQ(checks.size(), 5);
}

TEST(SelfCheck, FailedChecksAreRecordedAndStillExitZero) {
    struct Case {
        const char* name;
        bool badDb;
        bool badRoot;
        bool badEntry;
        const char* reason;
        std::string messageStart;
    };
    const Case cases[] = {
        {"not a database", true, false, false, "self_check_db", ""},
        {"files before entry", false, true, true, "self_check_files", "install root missing or unreadable: "},
        {"entry only", false, false, true, "self_check_entry", "entry missing: "},
        {"db before files", true, true, false, "self_check_db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.badDb) {
            makeServiceDb(f.tmp.file("users/u1/services/s1/service.db"));
            mkdirs(f.tmp.file("users/u2/services/s9"));
            cv_test::writeFile(f.tmp.file("users/u2/services/s9/service.db"), std::string(4096, 'z'));
        }
        if (c.badRoot) f.o.installRoot = f.tmp.file("gone");
        if (c.badEntry) f.o.entry = f.tmp.file("install/missing");

        const SelfCheckResult r = cv_mivo::runSelfCheck(f.o);
        ASSERT_EQ(r.code, 0) << r.message;
        const QJsonObject checks = readJson(f.healthPath()).value("checks").toObject();
        EXPECT_EQ(checks.value("db").toBool(), !c.badDb);
        EXPECT_EQ(checks.value("files").toBool(), !c.badRoot);
        EXPECT_EQ(checks.value("entry").toBool(), !c.badEntry);
        EXPECT_TRUE(checks.value("config").toBool());

        const QJsonObject lf = readJson(f.lastFailurePath());
        EXPECT_EQ(lf.value("schema").toInt(), 1);
        EXPECT_EQ(lf.value("app").toString(), "cv_mivo");
        EXPECT_EQ(lf.value("reason").toString(), c.reason);
        const std::string message = lf.value("message").toString().toStdString();
        if (c.badDb) EXPECT_NE(message.find("not a database"), std::string::npos) << message;
        else EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        EXPECT_GT(lf.value("at").toDouble(), 1.7e9);
    }
}

TEST(SelfCheck, RefusedIdentifiersWriteNothing) {
    struct Case {
        const char* name;
        std::string txid, version, build, nonce;
        std::string message;
    };
    const std::string invalid = "invalid --txid: use 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'";
    const Case cases[] = {
        {"no txid", "", "3", "4", "n", "missing --txid"},
        {"no version", "t", "", "4", "n", "missing --expect-version"},
        {"no build", "t", "3", "", "n", "missing --expect-build"},
        {"no nonce", "t", "3", "4", "", "missing --nonce"},
        {"txid and nonce missing", "", "3", "4", "", "missing --txid"},
        {"txid climbs out", "../../evil", "3", "4", "n", invalid},
        {"txid with a separator", "a/b", "3", "4", "n", invalid},
        {"txid with a space", "a b", "3", "4", "n", invalid},
        {"txid with a line feed", "a\n", "3", "4", "n", invalid},
        {"txid of 65 characters", std::string(65, 'a'), "3", "4", "n", invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.o.txid = c.txid;
        f.o.expectVersion = c.version;
        f.o.expectBuild = c.build;
        f.o.nonce = c.nonce;
        const SelfCheckResult r = cv_mivo::runSelfCheck(f.o);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.healthPath.empty());
        EXPECT_FALSE(cv_test::fileExists(f.tmp.file("data")));
    }
    Fixture f;
    f.o.txid = std::string(64, 'a');
    EXPECT_EQ(cv_mivo::runSelfCheck(f.o).code, 0);
}

TEST(SelfCheck, UnwritableHealthFolderExitsSixteen) {
    Fixture f;
    cv_test::writeFile(f.tmp.file("data"), "a file where the data root should be");
    const SelfCheckResult r = cv_mivo::runSelfCheck(f.o);
    EXPECT_EQ(r.code, 16);
    EXPECT_EQ(r.message, "cannot create directory: " + f.updateDir());
    EXPECT_TRUE(r.healthPath.empty());
}

TEST(SelfCheck, ConfigPresence) {
    cv_test::TempDir tmp;
    cv_test::ScopedEnv local("LOCALAPPDATA", tmp.path());
    std::string err;
    EXPECT_TRUE(cv_mivo::checkConfigPresent("cv_mivo", &err));   // the built-in template

    const std::string cfgDir = tmp.path() + "/corvelware/otherapp/cv_cfg";
    EXPECT_FALSE(cv_mivo::checkConfigPresent("otherapp", &err));
    EXPECT_EQ(err, "config not found (qrc=:/config/otherapp.ini, user=" + cfgDir + "/otherapp.ini)");

    ASSERT_TRUE(mkdirs(cfgDir + "/otherapp.ini"));   // present, but cannot be read as a file
    EXPECT_FALSE(cv_mivo::checkConfigPresent("otherapp", &err));
    EXPECT_EQ(err, "config not readable: " + cfgDir + "/otherapp.ini");
    QDir().rmdir(QString::fromStdString(cfgDir + "/otherapp.ini"));

    ASSERT_TRUE(cv_test::writeFile(cfgDir + "/otherapp.ini", "[center]\n"));
    err.clear();
    EXPECT_TRUE(cv_mivo::checkConfigPresent("otherapp", &err));
    EXPECT_TRUE(err.empty());
}

TEST(SelfCheck, DatabaseWalkAndProbe) {
    cv_test::TempDir tmp;
    cv_test::ScopedEnv local("LOCALAPPDATA", tmp.file("local"));
    std::string err;
    EXPECT_TRUE(cv_mivo::checkServiceDatabases("", &err));                      // default root absent
    EXPECT_TRUE(cv_mivo::checkServiceDatabases(tmp.file("nothing"), &err));     // given root absent

    makeServiceDb(tmp.file("local/corvelware/cv_mivo/cv_data/users/u1/services/s1/service.db"));
    EXPECT_TRUE(cv_mivo::checkServiceDatabases("", &err)) << err;

    // Only files named service.db are probed; a folder of that name is skipped.
    ASSERT_TRUE(cv_test::writeFile(tmp.file("root/u/other.db"), "not a database at all, just text"));
    ASSERT_TRUE(mkdirs(tmp.file("root/u/v/service.db")));
    EXPECT_TRUE(cv_mivo::checkServiceDatabases(tmp.file("root"), &err)) << err;

    struct Case {
        const char* name;
        std::string content;
    };
    const Case bad[] = {
        {"text", std::string(2048, 'q')},
        {"sqlite header, garbage after", std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f')},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string("bad/") + c.name + "/service.db");
        ASSERT_TRUE(mkdirs(tmp.file(std::string("bad/") + c.name)));
        ASSERT_TRUE(cv_test::writeFile(path, c.content));
        err.clear();
        EXPECT_FALSE(cv_mivo::tryOpenServiceDb(path, &err));
        EXPECT_FALSE(err.empty());
        std::string walkErr;
        EXPECT_FALSE(cv_mivo::checkServiceDatabases(tmp.file(std::string("bad/") + c.name), &walkErr));
        EXPECT_EQ(walkErr, err);
        EXPECT_EQ(cv_test::readFile(path), c.content);   // the probe changes nothing
    }
    EXPECT_FALSE(cv_mivo::tryOpenServiceDb(tmp.file("missing/service.db"), nullptr));
    EXPECT_FALSE(cv_test::fileExists(tmp.file("missing/service.db")));

    for (const QString& name : QSqlDatabase::connectionNames())
        EXPECT_FALSE(name.startsWith(QStringLiteral("cv_self_check_"))) << name.toStdString();
}

} // namespace
