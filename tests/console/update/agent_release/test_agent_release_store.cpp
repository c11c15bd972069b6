// The agent-release cache on fixture cache trees: platform list and configuration, slot loading
// and its checks, the legacy layout, the lookups, the status document and the export.
#include "tests/console/update/agent_release/agent_release_test_support.h"

#include "common/platform/platform_id.h"
#include "console/app/config/mivo_config.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

namespace {

using namespace artest;
using cv_agent_release::AgentReleaseConfig;
using cv_agent_release::ExportError;
using cv_test::countOf;

const std::string kLocal = cv_update::currentPlatform();

TEST(AgentReleaseConfigTest, PlatformListKeepsValidTokensInOrderAndFallsBackToTheLocalPlatform) {
    struct Case {
        const char* setting;
        std::vector<std::string> expected;
        int tokenWarnings;
        int fallbackWarnings;
    };
    const Case cases[] = {
        {" win-x86 ,win-x86,kylin-arm64,  not-a-platform ,,", {"win-x86", "kylin-arm64"}, 1, 0},
        {"solaris-sparc,beos", {kLocal}, 2, 1},
        {"", {kLocal}, 0, 0},
        {"   ", {kLocal}, 0, 0},
        {"Win-x86,uos-amd64", {"uos-amd64"}, 1, 0},   // tokens are compared with their case
        {"kylin-amd64,uos-arm64,uos-amd64,win-x86,kylin-arm64",
         {"kylin-amd64", "uos-arm64", "uos-amd64", "win-x86", "kylin-arm64"}, 0, 0},
    };
    for (const Case& c : cases) {
        AgentReleaseConfig config;
        config.platforms = QString::fromUtf8(c.setting);
        cv_test::LogCapture capture;
        const QStringList list = config.platformList();
        const std::string log = capture.take();
        std::vector<std::string> got;
        for (const QString& p : list) got.push_back(p.toStdString());
        EXPECT_EQ(got, c.expected) << c.setting;
        EXPECT_EQ(countOf(log, "AgentReleaseConfig::platformList: ignoring invalid platform token:"), c.tokenWarnings)
            << c.setting << "\n" << log;
        EXPECT_EQ(countOf(log, "- falling back to local platform"), c.fallbackWarnings) << c.setting << "\n" << log;
    }
    EXPECT_TRUE(cv_agent_release::isAgentPlatformToken("kylin-arm64"));
    EXPECT_FALSE(cv_agent_release::isAgentPlatformToken("win-x86/.."));
}

// The [agent_release] record as the console configuration reads it from the template and the
// user INI.
class AgentReleaseRecordTest : public ::testing::Test {
protected:
    AgentReleaseRecordTest() : env_("LOCALAPPDATA", root_.path()) {}

    AgentReleaseConfig read(const std::string& section) {
        const std::string ini = "[center]\nserver_addr=http://127.0.0.1:9/\n" + section;
        EXPECT_TRUE(cv_test::writeFile(root_.path() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        cv_mivo::MivoConfig config;
        EXPECT_TRUE(config.initPhase1(QStringLiteral("cv_mivo"), 29292));
        EXPECT_TRUE(config.loadAppConfig());
        return config.agentReleaseConfig();
    }

    cv_test::TempDir root_{"cvagrec"};
    cv_test::ScopedEnv env_;
};

TEST_F(AgentReleaseRecordTest, TemplateDefaultsAndClampsAsRead) {
    cv_test::ensureQtApp<QApplication>();
    const AgentReleaseConfig d = read("");
    EXPECT_FALSE(d.releaseEnabled);
    EXPECT_FALSE(d.reportEnabled);
    EXPECT_TRUE(d.autoRefreshOnStart);
    EXPECT_EQ(d.maxConcurrentDownloads, 12);
    EXPECT_EQ(d.reportRateLimitPerMin, 12);
    EXPECT_EQ(d.platforms, "win-x86,uos-amd64,uos-arm64");
    EXPECT_EQ(d.platformList(), (QStringList{"win-x86", "uos-amd64", "uos-arm64"}));
    EXPECT_EQ(d.appId, "cv_agent_mivo");
    EXPECT_EQ(d.channel, "beta");

    struct Case {
        const char* value;
        int downloads;
        int reports;
    };
    const Case cases[] = {{"3", 8, 3}, {"40", 16, 40}, {"lots", 12, 12}, {"0", 12, 12}, {"-4", 12, 12}, {"10", 10, 10}};
    for (const Case& c : cases) {
        const AgentReleaseConfig r = read(std::string("[agent_release]\nmax_concurrent_downloads=") + c.value +
                                          "\nreport_rate_limit_per_min=" + c.value + "\n");
        EXPECT_EQ(r.maxConcurrentDownloads, c.downloads) << c.value;
        EXPECT_EQ(r.reportRateLimitPerMin, c.reports) << c.value;
    }

    const AgentReleaseConfig on = read(
        "[agent_release]\nrelease_enabled= TRUE \nreport_enabled=1\nauto_refresh_on_start=no\n"
        "platforms= kylin-amd64 \n[update]\nupdate_base=http://a.example/, http://b.example ,http://a.example/\n");
    EXPECT_TRUE(on.releaseEnabled);
    EXPECT_TRUE(on.reportEnabled);
    EXPECT_FALSE(on.autoRefreshOnStart);
    EXPECT_EQ(on.platformList(), QStringList{"kylin-amd64"});
    EXPECT_EQ(on.updateBases, (QStringList{"http://a.example/", "http://b.example"}));
}

TEST(CompareReleaseTest, VersionsFirstThenBuildsAsNumbersOrTexts) {
    struct Case {
        const char *va, *ba, *vb, *bb;
        int sign;
    };
    const Case cases[] = {
        {"3.0.2", "1", "3.0.1", "99999999999999", 1},
        {"3.0.1", "20261201080000", "3.0.1", "20261201080000", 0},
        {"3.0.1", "9", "3.0.1", "10", -1},     // numbers, not texts
        {"3.0.1", "-1", "3.0.1", "0", -1},     // signed
        {"3.0.1", "b", "3.0.1", "a", 1},       // texts when a build is no number
        {"3.0.1", "10", "3.0.1", "9x", -1},
        {"3.1", "1", "3.0.9", "1", 1},
    };
    for (const Case& c : cases) {
        const int r = cv_agent_release::compareRelease(c.va, c.ba, c.vb, c.bb);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.va << "_" << c.ba << " vs " << c.vb << "_" << c.bb;
    }
}

class StoreTest : public ReleaseEnvTest {};

TEST_F(StoreTest, ServesAVerifiedSlotWithExactBytesAndAnExactWhitelist) {
    Release r;
    r.files = {{"cv_agent_mivo.exe", "MZ agent"}, {"README.txt", "read me"}};
    writeSlot(r);
    service().configure(config("win-x86"));

    QByteArray manifest, signature;
    ASSERT_TRUE(service().manifestBytes("win-x86", &manifest));
    ASSERT_TRUE(service().signatureBytes("win-x86", &signature));
    EXPECT_EQ(manifest.toStdString(), r.manifest());
    EXPECT_EQ(signature.toStdString(), cv_test::readFile(slotDir("win-x86") + "/versions/" + r.key() + "/manifest.json.sig"));

    EXPECT_TRUE(service().isWhitelisted("win-x86", "README.txt"));
    EXPECT_FALSE(service().isWhitelisted("win-x86", "readme.txt"));
    EXPECT_FALSE(service().isWhitelisted("win-x86", ""));
    EXPECT_FALSE(service().isWhitelisted("uos-amd64", "README.txt"));
    EXPECT_EQ(s(service().filePath("win-x86", "README.txt")), slotDir("win-x86") + "/versions/" + r.key() + "/README.txt");
    EXPECT_TRUE(service().filePath("win-x86", "README.TXT").isEmpty());
    EXPECT_TRUE(service().filePath("win-x86", "").isEmpty());
}

TEST_F(StoreTest, RefusesEverySlotThatFailsItsChecks) {
    using Names = std::function<void(Release&)>;
    using Bytes = std::function<void(std::string& manifest, std::string& signature, std::string& pointer)>;
    struct Case {
        const char* name;
        Names release;   // what the signed manifest says
        Bytes disk;      // what then lies on disk
        bool logged;     // a tampered or foreign slot is logged; a missing or bad pointer is not
    };
    const Names same = [](Release&) {};
    const Bytes untouched = [](std::string&, std::string&, std::string&) {};
    const Case cases[] = {
        {"manifest byte changed", same, [](std::string& m, std::string&, std::string&) { m[m.size() / 2] ^= 0x01; }, true},
        {"signature of other bytes", same,
         [this](std::string&, std::string& sig, std::string&) { sig = fixture.sign("other"); }, true},
        {"signature cut", same, [](std::string&, std::string& sig, std::string&) { sig.pop_back(); }, true},
        {"other platform", [](Release& r) { r.osArch = "uos-amd64"; }, untouched, true},
        {"other channel", [](Release& r) { r.channel = "stable"; }, untouched, true},
        {"other app", [](Release& r) { r.app = "cv_mivo"; }, untouched, true},
        {"pointer with ..", same, [](std::string&, std::string&, std::string& p) { p = ".."; }, false},
        {"pointer with /", same, [](std::string&, std::string&, std::string& p) { p = "x/" + p; }, false},
        {"pointer with \\", same, [](std::string&, std::string&, std::string& p) { p = "x\\" + p; }, false},
        {"empty pointer", same, [](std::string&, std::string&, std::string& p) { p = "  \n"; }, false},
        {"pointer to nothing", same, [](std::string&, std::string&, std::string& p) { p = "9.9.9_1"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        std::filesystem::remove_all(cacheRoot());
        Release r;
        c.release(r);
        std::string manifest = r.manifest();
        std::string signature = fixture.sign(manifest);
        std::string pointer = r.key();
        c.disk(manifest, signature, pointer);
        writeSlot(r, slotDir("win-x86"), manifest, signature);
        // Valid copies where the refused pointers would lead without their checks.
        const std::string good = r.manifest();
        for (const std::string& dir : {slotDir("win-x86") + "/versions/x/" + r.key(),
                                       slotDir("win-x86") + "/versions/x\\" + r.key(), slotDir("win-x86")}) {
            ASSERT_TRUE(cv_test::writeFile(dir + "/manifest.json", good));
            ASSERT_TRUE(cv_test::writeFile(dir + "/manifest.json.sig", fixture.sign(good)));
        }
        ASSERT_TRUE(cv_test::writeFile(slotDir("win-x86") + "/current", pointer));

        cv_test::LogCapture capture;
        service().configure(config("win-x86"));
        QByteArray out;
        EXPECT_FALSE(service().manifestBytes("win-x86", &out));
        EXPECT_FALSE(service().isWhitelisted("win-x86", "cv_agent_mivo.exe"));
        EXPECT_TRUE(service().filePath("win-x86", "cv_agent_mivo.exe").isEmpty());
        const std::string log = capture.take();
        // Logged once, however often the slot is asked for.
        EXPECT_EQ(countOf(log, "AgentReleaseService: cached slot refused:"), c.logged ? 1 : 0) << log;
        EXPECT_TRUE(service().cachedSlots().empty());
    }
}

TEST_F(StoreTest, APointerWithALineEndNamesItsVersion) {
    Release r;
    writeSlot(r);
    ASSERT_TRUE(cv_test::writeFile(slotDir("win-x86") + "/current", r.key() + "\r\n"));
    service().configure(config("win-x86"));
    EXPECT_TRUE(service().manifestBytes("win-x86", nullptr));
}

TEST_F(StoreTest, AnInvalidPlatformTouchesNoFile) {
    service().configure(config("win-x86"));
    ASSERT_TRUE(cv_test::writeFile(cacheRoot() + "/beta/x/current", "k"));   // something to find, were it asked
    for (const char* p : {"", "../beta/x", "win-x86/..", "x", "WIN-X86", "win-x86 "}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(service().manifestBytes(p, nullptr));
        EXPECT_FALSE(service().isWhitelisted(p, "current"));
        EXPECT_TRUE(service().filePath(p, "current").isEmpty());
        EXPECT_EQ(service().exportSlot(q(root_.file("out")), p).error, ExportError::NoCache);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cacheRoot() + "/beta")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"x"});
    EXPECT_FALSE(std::filesystem::exists(root_.file("out")));
}

TEST_F(StoreTest, MigratesTheLegacyLayoutOnFirstLookup) {
    Release r;
    r.osArch = "uos-amd64";
    const std::string legacy = cacheRoot() + "/beta/uos/amd64";
    writeSlot(r, legacy);
    cv_test::LogCapture capture;
    service().configure(config("win-x86"));   // not configured: the lookup migrates it
    EXPECT_TRUE(std::filesystem::exists(legacy));
    EXPECT_TRUE(service().manifestBytes("uos-amd64", nullptr));
    const std::string log = capture.take();
    EXPECT_EQ(countOf(log, "AgentReleaseService: migrated legacy slot layout"), 1) << log;
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(slotDir("uos-amd64") + "/versions/" + r.key() + "/cv_agent_mivo.exe"));
    EXPECT_EQ(cv_test::readFile(slotDir("uos-amd64") + "/current"), r.key());

    // With the new folder present the legacy one is left alone.
    Release other;
    other.osArch = "kylin-arm64";
    writeSlot(other);
    writeSlot(other, cacheRoot() + "/beta/kylin/arm64");
    EXPECT_TRUE(service().manifestBytes("kylin-arm64", nullptr));
    EXPECT_TRUE(std::filesystem::exists(cacheRoot() + "/beta/kylin/arm64"));
}

TEST_F(StoreTest, StatusShowsTheCacheOnDiskRightAfterConfigure) {
    QJsonObject before = service().statusJson();
    EXPECT_FALSE(before.value("enabled").toBool());
    EXPECT_EQ(before.value("channel").toString(), "stable");
    EXPECT_EQ(before.value("platforms").toArray().size(), 1);
    EXPECT_TRUE(before.value("slots").toArray().isEmpty());
    EXPECT_TRUE(before.value("failures").toArray().isEmpty());

    Release win;
    Release uos;
    uos.osArch = "uos-amd64";
    uos.build = "20261202000000";
    writeSlot(win);
    writeSlot(uos);
    service().configure(config("win-x86,uos-amd64"));
    const QJsonObject status = service().statusJson();
    EXPECT_TRUE(status.value("enabled").toBool());
    EXPECT_EQ(status.value("channel").toString(), "beta");
    EXPECT_EQ(status.value("platforms").toArray(), (QJsonArray{"win-x86", "uos-amd64"}));
    const QJsonArray slotList = status.value("slots").toArray();
    ASSERT_EQ(slotList.size(), 2);
    std::map<std::string, QJsonObject> bySlot;
    for (const QJsonValue& v : slotList) bySlot[s(v.toObject().value("os-arch").toString())] = v.toObject();
    EXPECT_EQ(bySlot["uos-amd64"].value("build").toString(), "20261202000000");
    EXPECT_EQ(bySlot["win-x86"].value("version").toString(), "3.0.1");
    EXPECT_EQ(bySlot["win-x86"].value("fileCount").toInt(), 1);
    const int64_t mtime = static_cast<int64_t>(
        QFileInfo(q(slotDir("win-x86") + "/versions/" + win.key() + "/manifest.json")).lastModified().toSecsSinceEpoch());
    EXPECT_EQ(static_cast<int64_t>(bySlot["win-x86"].value("refreshedAt").toDouble()), mtime);

    const auto cached = service().cachedSlots();
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].osArch, "uos-amd64");
    EXPECT_EQ(cached[1].osArch, "win-x86");
}

TEST_F(StoreTest, ExportCopiesTheEntryAndReportsEachErrorKind) {
    Release r;
    r.files = {{"cv_agent_mivo.exe", std::string(200000, 'A') + "end"}, {"notes.txt", "n"}};
    r.entry = "cv_agent_mivo.exe";
    writeSlot(r);
    service().configure(config("win-x86"));
    const std::string dest = root_.file("Downloads/deep");

    // Success, replacing a file of that name.
    ASSERT_TRUE(cv_test::writeFile(dest + "/cv_agent_mivo.exe", "old"));
    cv_agent_release::ExportResult ok = service().exportSlot(q(dest), "win-x86");
    ASSERT_TRUE(ok.ok) << s(ok.message);
    EXPECT_EQ(ok.error, ExportError::None);
    EXPECT_EQ(ok.osArch, "win-x86");
    EXPECT_EQ(ok.version, "3.0.1");
    EXPECT_EQ(ok.build, "20261201080000");
    EXPECT_EQ(ok.fileName, "cv_agent_mivo.exe");
    EXPECT_EQ(s(ok.targetPath), dest + "/cv_agent_mivo.exe");
    EXPECT_EQ(ok.size, 200003);
    EXPECT_EQ(cv_test::readFile(dest + "/cv_agent_mivo.exe"), r.files[0].content);

    // No cache for the platform.
    auto none = service().exportSlot(q(dest), "uos-arm64");
    EXPECT_EQ(none.error, ExportError::NoCache);
    EXPECT_EQ(none.message, "no cached agent release for uos-arm64");

    // Destination: empty, or below a file.
    EXPECT_EQ(service().exportSlot(QString(), "win-x86").message, "destination directory unavailable");
    ASSERT_TRUE(cv_test::writeFile(root_.file("plain"), "x"));
    auto below = service().exportSlot(q(root_.file("plain/sub")), "win-x86");
    EXPECT_EQ(below.error, ExportError::DestUnavailable);
    EXPECT_EQ(s(below.message), "cannot create destination directory: " + root_.file("plain/sub"));

    // A write that fails half way (the file size limit): nothing is left behind, the old file stays.
    {
        const std::string limited = root_.file("limited");
        ASSERT_TRUE(cv_test::writeFile(limited + "/cv_agent_mivo.exe", "previous"));
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 100000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto failed = service().exportSlot(q(limited), "win-x86");
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(failed.error, ExportError::CopyFailed) << s(failed.message);
        EXPECT_EQ(cv_test::readFile(limited + "/cv_agent_mivo.exe"), "previous");
        EXPECT_EQ(QDir(q(limited)).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // The cached entry file is gone.
    const std::string entry = slotDir("win-x86") + "/versions/" + r.key() + "/cv_agent_mivo.exe";
    std::filesystem::remove(entry);
    const std::string fresh = root_.file("fresh");
    auto missing = service().exportSlot(q(fresh), "win-x86");
    EXPECT_EQ(missing.error, ExportError::SourceMissing);
    EXPECT_EQ(s(missing.message), "cached entry file missing: " + entry);
    EXPECT_TRUE(QDir(q(fresh)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());

    // An entry that is not one of the files.
    service().reset();
    Release foreign;
    foreign.osArch = "uos-amd64";
    foreign.files = {{"a.bin", "a"}, {"b.bin", "b"}};
    foreign.entry = "setup.exe";
    writeSlot(foreign);
    service().configure(config("uos-amd64"));
    auto notListed = service().exportSlot(q(dest), "uos-amd64");
    EXPECT_EQ(notListed.error, ExportError::EntryMissing);
    EXPECT_EQ(notListed.message, "manifest entry missing or not whitelisted");
}

} // namespace
