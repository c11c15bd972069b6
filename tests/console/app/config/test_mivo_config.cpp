#include "console/app/config/mivo_config.h"

#include "common/key_store.h"
#include "common/path_cfg.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/server_config.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <functional>
#include <string>

using cv_mivo::MivoConfig;
using cv_mivo::ServerConfig;

namespace {

std::string configText(const QString& q) { return q.toStdString(); }
std::string configText(const QStringList& l) { return l.join(QLatin1Char('|')).toStdString(); }
std::string configText(bool b) { return b ? "true" : "false"; }
std::string configText(int v) { return std::to_string(v); }
std::string configText(const std::string& v) { return v; }

QString tr(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }

// A per-test data root with the user INI at <root>/corvelware/cv_mivo/cv_cfg/cv_mivo.ini.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : env_("LOCALAPPDATA", tmp_.path()) {}

    void SetUp() override { ServerConfig::instance().setBaseUrl(QString()); }

    std::string cfgDir() const { return tmp_.path() + "/corvelware/cv_mivo/cv_cfg"; }
    std::string userIni() const { return cfgDir() + "/cv_mivo.ini"; }
    void writeUserIni(const std::string& text) { ASSERT_TRUE(cv_test::writeFile(userIni(), text)); }

    bool load(MivoConfig& cfg) { return cfg.initPhase1(QStringLiteral("cv_mivo"), 29292) && cfg.loadAppConfig(); }

    cv_test::TempDir tmp_;
    cv_test::ScopedEnv env_;
};

TEST_F(ConfigTest, WithoutUserIniEveryGetterGivesItsDefault) {
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    EXPECT_EQ(configText(cfg.userIniPath()), userIni());

    const auto& app = cfg.appConfig();
    EXPECT_EQ(app.port, 29292);
    EXPECT_EQ(cfg.port(), 29292);
    EXPECT_EQ(configText(app.bindAddress), "0.0.0.0");
    EXPECT_EQ(configText(app.corsAllowedOrigins), "*");
    EXPECT_EQ(app.rateLimitPerMinute, 0);
    EXPECT_TRUE(app.healthCheckEnabled);
    EXPECT_EQ(app.keepAliveTimeoutSec, 30);
    EXPECT_TRUE(cfg.backendKeepalive());
    EXPECT_EQ(cfg.keepaliveMin(), 9);
    EXPECT_EQ(cfg.keepaliveJitterSec(), 20);

    const auto& ar = cfg.agentReleaseConfig();
    EXPECT_FALSE(ar.releaseEnabled);
    EXPECT_FALSE(ar.reportEnabled);
    EXPECT_TRUE(ar.autoRefreshOnStart);
    EXPECT_EQ(ar.cacheTtlMin, 1440);
    EXPECT_EQ(ar.maxConcurrentDownloads, 12);
    EXPECT_EQ(ar.reportRateLimitPerMin, 12);
    EXPECT_EQ(configText(ar.platforms), "win-x86,uos-amd64,uos-arm64");
    EXPECT_EQ(configText(ar.appId), "cv_agent_mivo");
    EXPECT_EQ(configText(ar.channel), "beta");
    // The shipped cloud configurations carry no account, so nothing is derived from them.
    EXPECT_TRUE(ar.updateBases.isEmpty());

    // Placeholders that never resolve.
    EXPECT_TRUE(cfg.serverAddr().startsWith("https://"));
    EXPECT_TRUE(cfg.serverAddr().contains(".invalid/"));
    EXPECT_TRUE(cfg.webTeacherUrl().contains(".invalid"));
    EXPECT_EQ(configText(cfg.webFamilyUrl()), "");
    EXPECT_EQ(configText(cfg.updateBase()), "");
    EXPECT_EQ(cfg.updateChannel(), "beta");
    EXPECT_FALSE(cfg.updateCenterFallback());
    EXPECT_EQ(configText(cfg.updateCenterManifestPath()), "/update/manifest");
    EXPECT_TRUE(cfg.autoPurgeOnSchemaChange());
    ASSERT_EQ(cfg.opDownloadHosts().size(), 2);
    for (const QString& h : cfg.opDownloadHosts()) {
        EXPECT_TRUE(h.startsWith("*.")) << configText(h);
        EXPECT_TRUE(h.endsWith(".invalid")) << configText(h);
    }
    EXPECT_EQ(configText(cfg.opVdiskDrive()), "X");
    EXPECT_EQ(configText(cfg.browserPath()), "");
    EXPECT_TRUE(cfg.browserEnabled());
    EXPECT_EQ(configText(cfg.browserOpenMode()), "app");
    EXPECT_EQ(configText(cfg.browserUserDataDir()), "");
    EXPECT_FALSE(cfg.browserTitleMatch().isEmpty());
    EXPECT_EQ(cfg.browserWidth(), 0);
    EXPECT_EQ(cfg.browserHeight(), 0);
    EXPECT_TRUE(cfg.browserReuseWindow());
    EXPECT_TRUE(cfg.browserStartMaximized());
    EXPECT_EQ(configText(cfg.browserColdStartPolicy()), "focus");
    EXPECT_EQ(cfg.statsAbortPaperBytes(), 8388608);
    EXPECT_EQ(cfg.statsWarnPaperBytes(), 2097152);
    EXPECT_EQ(cfg.statsArchiveDrainTimeoutMs(), 5000);
    EXPECT_EQ(cfg.statsUploadTimeoutMs(), 7000);
}

// One user INI line, one getter, the expected result.
struct Coercion {
    const char* section;
    const char* line;
    std::function<std::string(const MivoConfig&)> get;
    std::string want;
};

TEST_F(ConfigTest, UserValuesAreCoercedByTheirRules) {
    using C = const MivoConfig&;
    auto port = [](C c) { return configText(c.port()); };
    auto bind = [](C c) { return configText(c.appConfig().bindAddress); };
    auto cors = [](C c) { return configText(c.appConfig().corsAllowedOrigins); };
    auto rate = [](C c) { return configText(c.appConfig().rateLimitPerMinute); };
    auto health = [](C c) { return configText(c.appConfig().healthCheckEnabled); };
    auto idle = [](C c) { return configText(c.appConfig().keepAliveTimeoutSec); };
    auto keepalive = [](C c) { return configText(c.backendKeepalive()); };
    auto kaMin = [](C c) { return configText(c.keepaliveMin()); };
    auto jitter = [](C c) { return configText(c.keepaliveJitterSec()); };
    auto uploadTick = [](C c) { return configText(c.uploadIntervalMs()); };
    auto release = [](C c) { return configText(c.agentReleaseConfig().releaseEnabled); };
    auto autoRefresh = [](C c) { return configText(c.agentReleaseConfig().autoRefreshOnStart); };
    auto downloads = [](C c) { return configText(c.agentReleaseConfig().maxConcurrentDownloads); };
    auto ttl = [](C c) { return configText(c.agentReleaseConfig().cacheTtlMin); };
    auto reportRate = [](C c) { return configText(c.agentReleaseConfig().reportRateLimitPerMin); };
    auto platforms = [](C c) { return configText(c.agentReleaseConfig().platforms); };
    auto bEnabled = [](C c) { return configText(c.browserEnabled()); };
    auto width = [](C c) { return configText(c.browserWidth()); };
    auto height = [](C c) { return configText(c.browserHeight()); };
    auto openMode = [](C c) { return configText(c.browserOpenMode()); };
    auto drive = [](C c) { return configText(c.opVdiskDrive()); };
    auto hosts = [](C c) { return configText(c.opDownloadHosts()); };
    auto bases = [](C c) { return configText(c.updateBaseList()); };
    auto manifest = [](C c) { return configText(c.updateCenterManifestPath()); };
    auto fallback = [](C c) { return configText(c.updateCenterFallback()); };
    auto channel = [](C c) { return c.updateChannel(); };
    auto purge = [](C c) { return configText(c.autoPurgeOnSchemaChange()); };
    auto abortBytes = [](C c) { return configText(c.statsAbortPaperBytes()); };
    auto server = [](C c) { return configText(c.serverAddr()); };
    auto teacherUrl = [](C c) { return configText(c.webTeacherUrl()); };

    const Coercion cases[] = {
        {"httpserver", "port=0", port, "29292"},
        {"httpserver", "port=abc", port, "29292"},
        {"httpserver", "port=8080", port, "8080"},
        {"httpserver", "bind_address=", bind, "0.0.0.0"},
        {"httpserver", "bind_address=\"  10.1.1.1 \"", bind, "10.1.1.1"},
        {"httpserver", "cors_allowed_origins=http://a, http://b", cors, "http://a| http://b"},
        {"httpserver", "cors_allowed_origins=,,,", cors, "*"},
        {"httpserver", "cors_allowed_origins=", cors, "*"},
        {"httpserver", "rate_limit_per_minute=abc", rate, "0"},
        {"httpserver", "rate_limit_per_minute=-5", rate, "-5"},
        {"httpserver", "health_check_enabled=", health, "true"},
        {"httpserver", "health_check_enabled=FALSE", health, "false"},
        {"httpserver", "health_check_enabled=\" true\"", health, "false"},
        {"httpserver", "health_check_enabled=1", health, "true"},
        {"httpserver", "keep_alive_timeout_sec=45", idle, "45"},
        {"httpserver", "keep_alive_timeout_sec=0", idle, "30"},
        {"httpserver", "keep_alive_timeout_sec=abc", idle, "30"},
        {"session", "backend_keepalive=", keepalive, "false"},
        {"session", "backend_keepalive=TRUE", keepalive, "true"},
        {"session", "backend_keepalive=yes", keepalive, "false"},
        {"session", "keepalive_min=0", kaMin, "9"},
        {"session", "keepalive_min=15", kaMin, "15"},
        {"session", "keepalive_jitter_sec=-3", jitter, "0"},
        {"session", "keepalive_jitter_sec=abc", jitter, "0"},
        {"session", "keepalive_jitter_sec=7", jitter, "7"},
        {"upload", "interval_ms=", uploadTick, "60000"},
        {"upload", "interval_ms=abc", uploadTick, "60000"},
        {"upload", "interval_ms=0", uploadTick, "60000"},
        {"upload", "interval_ms=200", uploadTick, "1000"},
        {"upload", "interval_ms=2500", uploadTick, "2500"},
        {"agent_release", "release_enabled=yes", release, "false"},
        {"agent_release", "release_enabled=\" TRUE \"", release, "true"},
        {"agent_release", "release_enabled=", release, "false"},
        {"agent_release", "auto_refresh_on_start=", autoRefresh, "true"},
        {"agent_release", "auto_refresh_on_start=0", autoRefresh, "false"},
        {"agent_release", "max_concurrent_downloads=3", downloads, "8"},
        {"agent_release", "max_concurrent_downloads=100", downloads, "16"},
        {"agent_release", "max_concurrent_downloads=0", downloads, "12"},
        {"agent_release", "max_concurrent_downloads=many", downloads, "12"},
        {"agent_release", "max_concurrent_downloads=10", downloads, "10"},
        {"agent_release", "cache_ttl_min=0", ttl, "1440"},
        {"agent_release", "cache_ttl_min=30", ttl, "30"},
        {"agent_release", "report_rate_limit_per_min=-1", reportRate, "12"},
        {"agent_release", "platforms=\"  win-x86  \"", platforms, "win-x86"},
        {"browser", "enabled=yes", bEnabled, "true"},
        {"browser", "enabled=\" False \"", bEnabled, "false"},
        {"browser", "enabled=0", bEnabled, "false"},
        {"browser", "enabled=", bEnabled, "true"},
        {"browser", "width=100001", width, "100000"},
        {"browser", "width=-1", width, "0"},
        {"browser", "height=tall", height, "0"},
        {"browser", "height=640", height, "640"},
        {"browser", "open_mode=", openMode, ""},
        {"op", "vdisk_drive=y", drive, "Y"},
        {"op", "vdisk_drive=C", drive, "X"},
        {"op", "vdisk_drive=", drive, "X"},
        {"op", "download_hosts= *.a.com, ,*.b.com,*.a.com ", hosts, "*.a.com|*.b.com"},
        {"update", "update_base=https://u1/, https://u2 ,,https://u1/", bases, "https://u1/|https://u2"},
        {"update", "center_manifest_path=", manifest, "/update/manifest"},
        {"update", "center_manifest_path=/m", manifest, "/m"},
        {"update", "center_fallback=ON", fallback, "true"},
        {"update", "center_fallback=maybe", fallback, "false"},
        {"update", "center_fallback=", fallback, "false"},
        {"update", "channel=alpha", channel, "beta"},
        {"maintenance", "auto_purge_on_schema_change=0", purge, "false"},
        {"maintenance", "auto_purge_on_schema_change=no", purge, "true"},
        {"stats", "abort_paper_bytes=0", abortBytes, "8388608"},
        {"stats", "abort_paper_bytes=100", abortBytes, "100"},
        {"center", "server_addr=\"  http://x  \"", server, "http://x"},
        {"center", "server_addr=", server, ""},
        {"center", "web_teacher_url=\" u \"", teacherUrl, " u "},
    };
    for (const Coercion& c : cases) {
        writeUserIni(std::string("[") + c.section + "]\n" + c.line + "\n");
        MivoConfig cfg;
        ASSERT_TRUE(load(cfg));
        EXPECT_EQ(c.get(cfg), c.want) << "[" << c.section << "] " << c.line;
    }
}

TEST_F(ConfigTest, RemovingJitterKeyKeepsTwentyAndUnknownKeysAreKept) {
    writeUserIni("[session]\nkeepalive_min=4\n[custom]\nanything=goes\n");
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    EXPECT_EQ(cfg.keepaliveJitterSec(), 20);
    EXPECT_EQ(cfg.keepaliveMin(), 4);
    EXPECT_EQ(configText(cfg.mergedSections().value("custom").value("anything")), "goes");
}

// A template of the test's own, to see what only the template decides.
class TemplateTest : public ConfigTest {
protected:
    void useTemplate(const std::string& text) {
        ASSERT_TRUE(cv_test::writeFile(tplDir_.file("cv_mivo.ini"), text));
        cfg_.setTemplateDir(QString::fromStdString(tplDir_.path()));
    }
    cv_test::TempDir tplDir_;
    MivoConfig cfg_;
};

TEST_F(TemplateTest, TemplateChannelAndFallbacks) {
    struct Case {
        std::string tpl;
        std::string user;
        std::function<std::string(const MivoConfig&)> get;
        std::string want;
        std::string logged;   // a text the warning must hold, or empty
    };
    const Case cases[] = {
        {"[update]\nchannel=nightly\n", "", [](const MivoConfig& c) { return c.updateChannel(); }, "beta",
         "[update] unknown channel in QRC: nightly"},
        {"[update]\nchannel= stable \n", "[update]\nchannel=alpha\n",
         [](const MivoConfig& c) { return c.updateChannel(); }, "stable", ""},
        {"[update]\nchannel=\n", "", [](const MivoConfig& c) { return c.updateChannel(); }, "beta", ""},
        {"[update]\nupdate_base=https://tpl\n", "[update]\nupdate_base=\n",
         [](const MivoConfig& c) { return configText(c.updateBase()); }, "https://tpl", ""},
        {"[update]\ncenter_manifest_path=/tpl/m\n", "[update]\ncenter_manifest_path=\n",
         [](const MivoConfig& c) { return configText(c.updateCenterManifestPath()); }, "/tpl/m", ""},
        {"[update]\ncenter_fallback=on\n", "[update]\ncenter_fallback=\n",
         [](const MivoConfig& c) { return configText(c.updateCenterFallback()); }, "true", ""},
        {"[update]\ncenter_fallback=sometimes\n", "",
         [](const MivoConfig& c) { return configText(c.updateCenterFallback()); }, "false",
         "[update] center_fallback has invalid value, treated as off: sometimes"},
        {"[op]\nvdisk_drive=Q\n", "", [](const MivoConfig& c) { return configText(c.opVdiskDrive()); }, "X",
         "MivoConfig: invalid [op] vdisk_drive= Q (only W/X/Y/Z allowed), falling back to X"},
    };
    for (const Case& c : cases) {
        useTemplate(c.tpl);
        if (!c.user.empty())
            writeUserIni(c.user);
        else
            QFile::remove(QString::fromStdString(userIni()));
        ASSERT_TRUE(cfg_.initPhase1("cv_mivo", 29292));
        testing::internal::CaptureStderr();
        const std::string got = c.get(cfg_);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.tpl;
        if (!c.logged.empty())
            EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
}

TEST_F(TemplateTest, MissingTemplateFallsBackToBuiltInDefaults) {
    cfg_.setTemplateDir(QString::fromStdString(tplDir_.path()));   // holds no template
    ASSERT_TRUE(load(cfg_));
    EXPECT_TRUE(cfg_.templateSections().isEmpty());
    EXPECT_EQ(configText(cfg_.serverAddr()), "");
    EXPECT_EQ(cfg_.port(), 29292);
    EXPECT_EQ(configText(cfg_.agentReleaseConfig().platforms), "");
    EXPECT_TRUE(cfg_.opDownloadHosts().isEmpty());
    EXPECT_EQ(cfg_.updateChannel(), "beta");
}

TEST_F(ConfigTest, StepsRefuseToRunOutOfOrder) {
    MivoConfig cfg;
    EXPECT_FALSE(cfg.loadAppConfig());
    EXPECT_FALSE(cfg.initKeyStoreAndServerConfig());
    ASSERT_TRUE(cfg.initPhase1("cv_mivo", 29292));
    EXPECT_FALSE(cfg.initKeyStoreAndServerConfig());
    EXPECT_FALSE(cfg.serverStepDone());
}

TEST_F(ConfigTest, KeyStoreAndServerStepSetsTheBaseUrlOnlyForHttpAddresses) {
    struct Case {
        std::string line;
        std::string baseUrl;
    };
    const Case cases[] = {
        {"server_addr=\" https://center.test/api/ \"", "https://center.test/api"},
        {"server_addr=http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"server_addr=", ""},
        {"server_addr=ftp://center.test", ""},
        {"server_addr=HTTPS://center.test", ""},
    };
    if (cv_common::KeyStore::instance().isInitialized() && !cv_common::KeyStore::instance().isReady())
        GTEST_SKIP() << "the process-wide key store was refused by an earlier test";
    for (const Case& c : cases) {
        ServerConfig::instance().setBaseUrl(QString());
        writeUserIni("[center]\n" + c.line + "\n");
        MivoConfig cfg;
        ASSERT_TRUE(load(cfg));
        EXPECT_TRUE(cfg.initKeyStoreAndServerConfig()) << c.line;
        EXPECT_TRUE(cfg.serverStepDone());
        EXPECT_EQ(configText(cfg.serverBaseUrl()), c.baseUrl) << c.line;
        EXPECT_EQ(cfg.isServerConfigured(), !c.baseUrl.empty()) << c.line;
    }
}

TEST_F(ConfigTest, KeyStoreFailureFailsTheStep) {
    // Key material that is not private to the user is refused by the key store.
    const std::string keyFile = cfgDir() + "/key_store.json";
    ASSERT_TRUE(cv_test::writeFile(keyFile, "{}"));
    ::chmod(keyFile.c_str(), 0644);
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    if (cv_common::KeyStore::instance().isInitialized())
        GTEST_SKIP() << "the process-wide key store was initialised by an earlier test";
    EXPECT_FALSE(cfg.initKeyStoreAndServerConfig());
    EXPECT_FALSE(cfg.serverStepDone());
}

// ---- persistServerAddr ----

TEST_F(ConfigTest, PersistNormalisesAndStoresTheAddress) {
    writeUserIni("; kept comment\n[httpserver]\nport=8080\ncors_allowed_origins=http://a, http://b\n");
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    QString err = "untouched";
    ASSERT_TRUE(cfg.persistServerAddr("  10.0.0.5:8080/api///  ", &err));
    EXPECT_EQ(configText(err), "untouched");
    EXPECT_EQ(configText(cfg.serverAddr()), "http://10.0.0.5:8080/api");
    EXPECT_EQ(configText(ServerConfig::instance().baseUrl()), "http://10.0.0.5:8080/api");
    EXPECT_EQ(cv_test::readFile(userIni()),
              "; kept comment\n[httpserver]\nport=8080\ncors_allowed_origins=http://a, http://b\n\n"
              "[center]\nserver_addr=http://10.0.0.5:8080/api\n");

    // A second save replaces the line in place; a fresh read sees it.
    ASSERT_TRUE(cfg.persistServerAddr("https://center.test", nullptr));
    MivoConfig again;
    ASSERT_TRUE(load(again));
    EXPECT_EQ(configText(again.serverAddr()), "https://center.test");
    EXPECT_EQ(configText(again.appConfig().corsAllowedOrigins), "http://a| http://b");
    // The template itself is not touched.
    EXPECT_TRUE(again.templateSections().value("center").value("server_addr").contains(".invalid"));
}

TEST_F(ConfigTest, PersistRejectsBadAddressesAndChangesNothing) {
    struct Case {
        const char* addr;
        const char* key;
    };
    const Case cases[] = {
        {"ftp://center.test", "mivo.config.validate.addrSchemeRequired"},
        {"HTTP://center.test", "mivo.config.validate.addrSchemeRequired"},
        {"http://a,b", "mivo.config.validate.addrInvalidChars"},
        {"http://a b", "mivo.config.validate.addrInvalidChars"},
        {"a\xEF\xBC\x8C" "b", "mivo.config.validate.addrInvalidChars"},   // full-width comma
        {"a\xE3\x80\x82" "b", "mivo.config.validate.addrInvalidChars"},   // ideographic full stop
        {"http:\\\\a", "mivo.config.validate.addrInvalidChars"},
        {"///", "mivo.config.validate.addrEmpty"},
        {"   ", "mivo.config.validate.addrEmpty"},
    };
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    ServerConfig::instance().setBaseUrl("http://before");
    const QString before = cfg.serverAddr();
    for (const Case& c : cases) {
        QString err;
        EXPECT_FALSE(cfg.persistServerAddr(QString::fromUtf8(c.addr), &err)) << c.addr;
        EXPECT_EQ(configText(err), configText(tr(c.key))) << c.addr;
        EXPECT_FALSE(cv_test::fileExists(userIni())) << c.addr;
        EXPECT_EQ(configText(cfg.serverAddr()), configText(before));
        EXPECT_EQ(configText(ServerConfig::instance().baseUrl()), "http://before");
    }
    EXPECT_FALSE(cfg.persistServerAddr("ftp://x", nullptr));   // a null error output is fine
}

TEST_F(ConfigTest, PersistFailsWithoutPathOrFolderOrWritableFile) {
    {
        MivoConfig cfg;   // phase 1 never ran: no user INI path
        QString err;
        EXPECT_FALSE(cfg.persistServerAddr("http://a", &err));
        EXPECT_EQ(configText(err), configText(tr("mivo.config.iniPathEmpty")));
    }
    {
        // The configuration folder's place is taken by a file.
        MivoConfig cfg;
        ASSERT_TRUE(load(cfg));
        ASSERT_TRUE(cv_test::writeFile(cfgDir(), "not a folder"));
        QString err;
        EXPECT_FALSE(cfg.persistServerAddr("http://a", &err));
        EXPECT_EQ(configText(err), configText(tr("mivo.config.mkdirFailed").arg(QString::fromStdString(cfgDir()))));
        QFile::remove(QString::fromStdString(cfgDir()));
    }
    {
        // The user INI's place is taken by a folder: the writer fails.
        MivoConfig cfg;
        ASSERT_TRUE(load(cfg));
        ASSERT_EQ(::mkdir(cfgDir().c_str(), 0755) == 0 || cv_test::fileExists(cfgDir()), true);
        ASSERT_EQ(::mkdir(userIni().c_str(), 0755), 0);
        QString err;
        EXPECT_FALSE(cfg.persistServerAddr("http://a", &err));
        EXPECT_EQ(configText(err), configText(tr("mivo.config.writeFailed").arg(QString::fromStdString(userIni()))));
        ::rmdir(userIni().c_str());
    }
}

TEST_F(ConfigTest, PersistMakesAReadOnlyIniWritableForTheOwnerOnly) {
    writeUserIni("[httpserver]\nport=8080\n");
    ASSERT_EQ(::chmod(userIni().c_str(), 0444), 0);
    MivoConfig cfg;
    ASSERT_TRUE(load(cfg));
    testing::internal::CaptureStderr();
    QString err;
    const bool ok = cfg.persistServerAddr("http://10.0.0.5", &err);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << configText(err);
    EXPECT_NE(log.find("persistServerAddr: INI 原为只读，已自动解除只读: " + userIni()), std::string::npos) << log;
    struct stat st{};
    ASSERT_EQ(::stat(userIni().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_FALSE(st.st_mode & (S_IWGRP | S_IWOTH));
    EXPECT_EQ(cv_test::readFile(userIni()), "[httpserver]\nport=8080\n\n[center]\nserver_addr=http://10.0.0.5\n");
}

} // namespace
