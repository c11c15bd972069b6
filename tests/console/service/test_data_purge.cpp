// The data purge on a temporary data root: which services the start-up purge removes and what of
// them, the fences around every deletion (targets and roots, links, residual connections), and
// removing read-only trees without widening any permission.
#include "console/service/data_purge_service.h"

#include "console/app/config/mivo_config.h"
#include "console/service/exam_service.h"

#include "tests/console/db/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using cv_mivo::DataPurgeService;
using cv_mivo::MivoPathCfg;

namespace {

using cv_test::s;
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}
bool mkfile(const QString& path, const char* content = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return cv_test::writeFile(s(path), content);
}

class PurgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        DataPurgeService::instance().setTestHooks({});
    }
    void TearDown() override { DataPurgeService::instance().setTestHooks({}); }

    const MivoPathCfg& paths() { return MivoPathCfg::instance(); }
    QString user() { return svc.userCode(); }

    // A service folder with session.json of that schema version (0: none), service.db when
    // `db` says so ("ok" a real one, "bad" garbage), and its statistics, archive and served
    // material folders.
    void makeService(const QString& id, int sessionSchema, const char* db = nullptr) {
        if (sessionSchema != 0 || db == nullptr)
            ASSERT_TRUE(QDir().mkpath(paths().serviceDir(user(), id)));
        if (sessionSchema != 0)
            ASSERT_TRUE(mkfile(paths().sessionJsonPath(user(), id),
                               QStringLiteral(R"({"serviceId":"%1","state":"closed","schemaVersion":%2})")
                                   .arg(id)
                                   .arg(sessionSchema == -1 ? 0 : sessionSchema)
                                   .toUtf8()
                                   .constData()));
        if (db && QLatin1String(db) == QLatin1String("bad"))
            ASSERT_TRUE(mkfile(paths().serviceDbPath(user(), id), "not a database at all, just text"));
        if (db && QLatin1String(db) == QLatin1String("ok")) {
            dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
            spec.serviceId = id;
            QString error;
            ASSERT_TRUE(dbtest::writeServiceDb(spec, paths().serviceDbPath(user(), id), &error)) << s(error);
        }
        ASSERT_TRUE(mkfile(paths().serviceSubDir(user(), id, QStringLiteral("student_paper")) + "/p.enz"));
        ASSERT_TRUE(mkfile(paths().statsDir(user(), id) + "/meta.json", "{}"));
        ASSERT_TRUE(mkfile(paths().archiveServiceDir(user(), id) + "/archive.meta", "{}"));
        ASSERT_TRUE(mkfile(paths().urlfileDir(id) + "/m.png"));
    }
    // (service, statistics, archive, materials) present.
    std::vector<bool> left(const QString& id) {
        return {exists(paths().serviceDir(user(), id)), exists(paths().statsDir(user(), id)),
                exists(paths().archiveServiceDir(user(), id)), exists(paths().urlfileDir(id))};
    }

    void setAutoPurge(bool on) {
        const QString ini = QString::fromStdString(cv_common::PathCfg::instance().cfgDir()) + "/cv_mivo.ini";
        ASSERT_TRUE(mkfile(ini, on ? "[maintenance]\nauto_purge_on_schema_change=true\n"
                                   : "[maintenance]\nauto_purge_on_schema_change= FALSE \n"));
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().initPhase1(QStringLiteral("cv_mivo"), 29292));
    }

    dbtest::ServiceDb svc;
};

const std::vector<bool> kAll{true, true, true, true};
const std::vector<bool> kNone{false, false, false, false};

} // namespace

TEST_F(PurgeTest, StartUpPurgeKeepsExactlyWhatTheSessionAndDatabaseAllow) {
    makeService("V2", 2);
    makeService("V0", -1);
    makeService("V1", 1);
    makeService("LEFT", 0);
    makeService("DBOK", 0, "ok");
    makeService("DBBAD", 0, "bad");
    makeService("CREATING", 0);
    ASSERT_TRUE(QDir().mkpath(paths().servicesDir(user()) + "/bad.id"));
    ASSERT_TRUE(cv_mivo::ExamService::instance().markCreating("CREATING"));
    setAutoPurge(true);

    cv_test::LogCapture log;
    QString error;
    EXPECT_EQ(DataPurgeService::instance().autoPurgeAtStartup(&error), 2) << s(error);
    const std::string text = log.take();
    cv_mivo::ExamService::instance().unmarkCreating("CREATING");

    EXPECT_EQ(left("V2"), kAll);
    EXPECT_EQ(left("V1"), kAll);
    EXPECT_EQ(left("DBOK"), kAll);
    EXPECT_EQ(left("DBBAD"), kAll);
    EXPECT_EQ(left("CREATING"), kAll);
    EXPECT_EQ(left("V0"), kNone);
    // A leftover folder goes with its materials; its statistics and archive stay.
    EXPECT_EQ(left("LEFT"), (std::vector<bool>{false, true, true, false}));
    EXPECT_TRUE(exists(paths().servicesDir(user()) + "/bad.id"));
    EXPECT_TRUE(exists(svc.dbPath()));   // the fixture's own service (service.db only)

    EXPECT_NE(text.find("DataPurgeService: downgrade detected, skip service T2026001 V2 sessionSchema 2 current 1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DataPurgeService: orphan db unopenable, keep T2026001 DBBAD"), std::string::npos);
    EXPECT_EQ(text.find("orphan db unopenable, keep T2026001 DBOK"), std::string::npos);
    EXPECT_NE(text.find("DataPurgeService::autoPurgeAtStartup: purged stale service T2026001 V0"), std::string::npos);
    EXPECT_NE(text.find("DataPurgeService::autoPurgeAtStartup: purged stale service T2026001 LEFT"), std::string::npos);
}

TEST_F(PurgeTest, WithTheSwitchOffNothingIsExamined) {
    makeService("V0", -1);
    makeService("LEFT", 0);
    setAutoPurge(false);
    EXPECT_EQ(DataPurgeService::instance().autoPurgeAtStartup(nullptr), 0);
    EXPECT_EQ(left("V0"), kAll);
    EXPECT_EQ(left("LEFT"), kAll);
}

TEST_F(PurgeTest, AResidualConnectionLeavesEveryFile) {
    makeService("V0", -1, "ok");
    const QString general = cv_mivo::serviceConnectionName(user(), "V0");
    cv_mivo::DbConnectionGuard held(general, paths().serviceDbPath(user(), "V0"), cv_mivo::serviceDbSchema(), false);
    ASSERT_TRUE(held.ok());
    DataPurgeService::instance().setTestHooks({nullptr, [&](const QString& name) { return name == general; }});
    QString error;
    cv_test::LogCapture log;
    EXPECT_FALSE(DataPurgeService::instance().deleteServiceArtifacts(user(), "V0", &error));
    EXPECT_EQ(s(error), "connection residual: " + s(general));
    EXPECT_NE(log.take().find("DataPurgeService::deleteServiceArtifacts: connection residual"), std::string::npos);
    EXPECT_EQ(left("V0"), kAll);
    EXPECT_TRUE(exists(paths().serviceDbPath(user(), "V0")));

    // Without the hook the same connection is force-closed and everything goes.
    DataPurgeService::instance().setTestHooks({});
    EXPECT_TRUE(DataPurgeService::instance().deleteServiceArtifacts(user(), "V0", &error)) << s(error);
    EXPECT_EQ(left("V0"), kNone);
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered(general));
    EXPECT_FALSE(DataPurgeService::instance().deleteServiceArtifacts(user(), "bad id", &error));
    EXPECT_EQ(s(error), "deleteServiceArtifacts: invalid id");
}

TEST_F(PurgeTest, AFailedStatisticsRemovalKeepsTheServiceFolderAsAnchor) {
    makeService("V0", -1);
    const QString stats = paths().statsDir(user(), "V0");
    DataPurgeService::instance().setTestHooks({[&](const QString& path) { return path == stats; }, nullptr});
    QString error;
    cv_test::LogCapture log;
    EXPECT_FALSE(DataPurgeService::instance().deleteServiceArtifacts(user(), "V0", &error));
    EXPECT_EQ(s(error), "removeTree failed: " + s(stats));
    EXPECT_NE(log.take().find("DataPurgeService: keep anchor serviceDir (partial failure) T2026001 V0"),
              std::string::npos);
    // Materials and archive went; statistics and the service folder stay for the next start.
    EXPECT_EQ(left("V0"), (std::vector<bool>{true, true, false, false}));
}

TEST_F(PurgeTest, TargetAndRootChecksRefuseLinksEscapesAndOtherSpellings) {
    const QString base = QString::fromStdString(svc.root()) + "/checks";
    const QString parent = base + "/parent";
    ASSERT_TRUE(QDir().mkpath(parent + "/inside"));
    ASSERT_TRUE(QDir().mkpath(base + "/outside"));
    ASSERT_TRUE(QDir().mkpath(base + "/parentX/y"));
    ASSERT_EQ(::symlink(QFile::encodeName(base + "/outside").constData(), QFile::encodeName(parent + "/link").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(base + "/outside").constData(), QFile::encodeName(parent + "/via").constData()), 0);
    const struct {
        QString target;
        bool safe;
    } targets[] = {
        {parent + "/inside", true},          {parent + "/missing/deeper", true},
        {parent + "/./inside/", true},       {parent, false},
        {parent + "/", false},               {parent + "/../outside", false},
        {base + "/parentX/y", false},        {parent + "/link", false},
        {QString(), false},
        {"parent/inside", false},
    };
    for (const auto& t : targets)
        EXPECT_EQ(DataPurgeService::isSafeDeleteTarget(t.target, parent), t.safe) << s(t.target);
    EXPECT_FALSE(DataPurgeService::isSafeDeleteTarget(parent + "/inside", QString()));
    // A path through a link that leads out of the parent is refused once it exists.
    ASSERT_TRUE(QDir().mkpath(base + "/outside/sub"));
    EXPECT_FALSE(DataPurgeService::isSafeDeleteTarget(parent + "/via/sub", parent));

    EXPECT_TRUE(DataPurgeService::isSafeRoot(parent + "/inside", parent));
    EXPECT_TRUE(DataPurgeService::isSafeRoot(parent + "/missing", parent));
    EXPECT_FALSE(DataPurgeService::isSafeRoot(parent + "/missing/deeper", parent));   // not a direct child
    EXPECT_FALSE(DataPurgeService::isSafeRoot(parent + "/link", parent));
    EXPECT_FALSE(DataPurgeService::isSafeRoot("relative/x", "relative"));
    EXPECT_FALSE(DataPurgeService::isSafeRoot(parent, parent));

    DataPurgeService& purge = DataPurgeService::instance();
    const QString data = paths().appDataRoot();
    cv_test::LogCapture log;
    for (const QString& wrong : {QString::fromStdString(cv_common::PathCfg::instance().appRoot()), data + "/users", data + "/", data.toUpper(), QString()}) {
        QString error;
        EXPECT_FALSE(purge.deleteRoot(wrong, &error)) << s(wrong);
        EXPECT_EQ(s(error), "deleteRoot: unrecognized root: " + s(wrong));
    }
    EXPECT_TRUE(exists(data));
    QString error;
    EXPECT_TRUE(purge.deleteRoot(paths().archiveRoot(), &error)) << s(error);   // missing: nothing to do
    QString bad;
    EXPECT_TRUE(purge.validDeleteRoots(&bad));
    EXPECT_TRUE(bad.isEmpty());
}

TEST_F(PurgeTest, RemovingAReadOnlyTreeAddsOnlyOwnerBitsAndNeverFollowsLinks) {
    const QString base = QString::fromStdString(svc.root()) + "/trees";
    const QString tree = base + "/tree";
    const QString outside = base + "/outside";
    ASSERT_TRUE(mkfile(tree + "/sub/deep/f.txt", "12345"));
    ASSERT_TRUE(mkfile(tree + "/.hidden", "ab"));
    ASSERT_TRUE(mkfile(outside + "/keep/k.txt", "keep"));
    ASSERT_TRUE(mkfile(outside + "/target.txt", "target"));
    ASSERT_EQ(::chmod(QFile::encodeName(outside + "/target.txt").constData(), 0400), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/target.txt").constData(),
                        QFile::encodeName(tree + "/sub/file-link").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/keep").constData(), QFile::encodeName(tree + "/dir-link").constData()),
              0);
    for (const char* f : {"/sub/deep/f.txt", "/.hidden"})
        ASSERT_EQ(::chmod(QFile::encodeName(tree + f).constData(), 0400), 0);
    for (const char* d : {"/sub/deep", "/sub", ""})
        ASSERT_EQ(::chmod(QFile::encodeName(tree + d).constData(), 0500), 0);

    // Measuring: links are one entry of no bytes and are not entered.
    EXPECT_EQ(DataPurgeService::treeBytes(tree), 7);
    EXPECT_EQ(DataPurgeService::treeEntryCount(tree), 6);

    // A removal made to fail leaves the tree as makeTreeWritable left it: owner bits only.
    DataPurgeService& purge = DataPurgeService::instance();
    purge.setTestHooks({[&](const QString& path) { return path == tree; }, nullptr});
    QString error;
    EXPECT_FALSE(purge.removeTree(tree, &error));
    EXPECT_EQ(s(error), "removeTree failed: " + s(tree));
    for (const char* d : {"", "/sub", "/sub/deep"})
        EXPECT_EQ(modeOf(tree + d), 0700u) << d;
    for (const char* f : {"/sub/deep/f.txt", "/.hidden"})
        EXPECT_EQ(modeOf(tree + f), 0600u) << f;
    EXPECT_EQ(modeOf(outside + "/target.txt"), 0400u) << "a link's target is never changed";

    purge.setTestHooks({});
    EXPECT_TRUE(purge.removeTree(tree, &error)) << s(error);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(cv_test::readFile(s(outside + "/target.txt")), "target");
    EXPECT_EQ(modeOf(outside + "/target.txt"), 0400u);
    EXPECT_EQ(cv_test::readFile(s(outside + "/keep/k.txt")), "keep");
    EXPECT_TRUE(purge.removeTree(tree, &error)) << "a missing tree counts as removed";
    EXPECT_FALSE(purge.removeTree(QString(), &error));
    EXPECT_EQ(s(error), "removeTree: empty path");
}

TEST_F(PurgeTest, ProbeTellsAnOpenableDatabaseFromAMissingOrBrokenOne) {
    makeService("DBBAD", 0, "bad");
    DataPurgeService& purge = DataPurgeService::instance();
    EXPECT_EQ(purge.probeDb(user(), svc.serviceId()), 0);
    EXPECT_EQ(purge.probeDb(user(), "DBBAD"), 2);
    EXPECT_EQ(purge.probeDb(user(), "NONE"), 2);
    EXPECT_EQ(purge.probeDb(user(), "bad id"), 2);
    EXPECT_FALSE(cv_mivo::DbManager::instance().isRegistered("mivo_purge_probe_T2026001_26121501"));
}
