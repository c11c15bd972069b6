// ConfigLoader against real files in a temporary data root.
#include "agent/core/config_loader.h"

#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

using cv_agent::ConfigLoader;
using nlohmann::json;

namespace {

const std::string kHeader =
    "; cv_agent_mivo.ini —— 首次启动自动生成\n"
    "; 这里只写出与内置默认不同的项；未出现的项取内置默认值，可按需手写补充。\n"
    "; 可选段：[log] / [browser] / [service.*]（默认值已内置，按需手写覆盖）。\n"
    "; [log] level=debug|info|warn|error（缺省 info）：排障时改 debug，改完需重启。\n"
    "; teacher_host 留空 = 未配置：启动后自动发现；若页面先到，会按页面 Origin 定稿并回写本项\n"
    "; teacher_port 已废弃：教师机端口固定（mivo=29292 / exam=29291），本项会被忽略\n"
    "; 手工修改本文件需重启 agent 生效（端口/绑定地址/白名单等均为启动期快照）。\n"
    "; 注意：请勿用发行包同名文件覆盖现场文件，否则 [agent] id 会重置。\n"
    "\n";

const std::string kLoaderId = "0123456789abcdef0123456789abcdef";

struct ConfigTest : ::testing::Test {
    cv_test::TempDir root{"cvagentcfg"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    std::unique_ptr<ConfigLoader> cfg;
    std::string logDir = root.file("logs");

    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        fresh();
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    void fresh() { cfg = std::make_unique<ConfigLoader>(cv_agent::defaultAgentProfile()); }
    std::string cfgDir() const { return root.path() + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string ini() const { return cfgDir() + "/cv_agent_mivo.ini"; }
    void writeIni(const std::string& text) {
        std::filesystem::create_directories(cfgDir());
        ASSERT_TRUE(cv_test::writeFile(ini(), text));
    }
    // Writes the file and loads it into a fresh loader.
    bool loadWith(const std::string& text) {
        writeIni(text);
        fresh();
        return cfg->load();
    }
    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
    static size_t count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST_F(ConfigTest, FirstStartCreatesTheDefaultFile) {
    int interval = -1;
    cfg->setMetricsIntervalHook([&](int s) { interval = s; });
    EXPECT_EQ(cfg->iniPath(), ini());
    EXPECT_TRUE(cfg->load());
    const std::string id = cfg->agentId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(cv_test::readFile(ini()), kHeader + "[agent]\nid=" + id + "\nteacher_host=\n\n");
    EXPECT_EQ(cfg->teacherHost(), "");
    EXPECT_EQ(cfg->teacherName(), "");
    EXPECT_EQ(cfg->localPort(), 29295);
    EXPECT_EQ(cfg->bindAddress(), "127.0.0.1");
    EXPECT_EQ(cfg->keepAliveTimeoutSec(), 30);
    EXPECT_TRUE(cfg->allowedOrigins().empty());
    EXPECT_EQ(cfg->logLevel(), "info");
    EXPECT_EQ(cfg->teacherBaseUrl(), "");
    EXPECT_EQ(interval, 30);
    EXPECT_NE(log().find("[ConfigLoader] default config created and saved"), std::string::npos);

    // The next start keeps the id and rewrites nothing.
    const std::string before = cv_test::readFile(ini());
    fresh();
    EXPECT_TRUE(cfg->load());
    EXPECT_EQ(cfg->agentId(), id);
    EXPECT_EQ(cv_test::readFile(ini()), before);
}

TEST_F(ConfigTest, MissingIdIsGeneratedAndWrittenAtOnce) {
    for (const std::string& text : {std::string("; only a comment\n\n"), std::string("[agent]\nid=uuid\n"),
                                    std::string("[agent]\nid=\n")}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(loadWith(text));
        EXPECT_TRUE(std::regex_match(cfg->agentId(), std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(cv_test::readFile(ini()), kHeader + "[agent]\nid=" + cfg->agentId() + "\nteacher_host=\n\n");
    }
}

TEST_F(ConfigTest, TypedValues) {
    int interval = -1;
    struct Case {
        std::string ini;
        std::string host, name;
        int port;
        std::string bind;
        std::vector<std::string> origins;
        std::string id;
        int interval;
    };
    const Case cases[] = {
        {"[agent]\nid=" + kLoaderId + "\nteacher_host=http://192.168.1.10/\n", "192.168.1.10", "", 29295, "127.0.0.1", {}, kLoaderId, 30},
        {"[agent]\nid=12345\nteacher_host=192.168.1.10:29292\n", "", "", 29295, "127.0.0.1", {}, "12345", 30},
        {"[agent]\nid=x\nteacher_name= \tMr Li\t \nlocal_port=0\n", "", "Mr Li", 29295, "127.0.0.1", {}, "x", 30},
        {"[agent]\nid=x\nlocal_port=70000\n", "", "", 29295, "127.0.0.1", {}, "x", 30},
        {"[agent]\nid=x\nteacher_host=10.0.0.1\nteacher_name=2024\n", "10.0.0.1", "2024", 29295, "127.0.0.1", {}, "x", 30},
        {"[agent]\nid=x\nlocal_port=abc\n", "", "", 29295, "127.0.0.1", {}, "x", 30},
        {"[agent]\nid=x\nlocal_port=30000\nbind_address=0.0.0.0\n", "", "", 30000, "0.0.0.0", {}, "x", 30},
        {"[agent]\nid=x\nbind_address=true\n", "", "", 29295, "true", {}, "x", 30},
        {"[agent]\nid=x\nallowed_origins=http://a, ,http://b\n", "", "", 29295, "127.0.0.1", {"http://a", "http://b"}, "x", 30},
        {"[agent]\nid=x\nallowed_origins=http://only\n", "", "", 29295, "127.0.0.1", {"http://only"}, "x", 30},
        {"teacherHost=top.example\nid=x\n[agent]\nid=y\n", "top.example", "", 29295, "127.0.0.1", {}, "y", 30},
        {"teacher_host=top.example\n[agent]\nid=x\n", "", "", 29295, "127.0.0.1", {}, "x", 30},
        {"[agent]\nid=x\n[service.hardwareMonitor]\ninterval=45\n", "", "", 29295, "127.0.0.1", {}, "x", 45},
    };
    // The idle time-out of the local server's keep-alive connections.
    const std::pair<std::string, int> keepAlive[] = {
        {"", 30}, {"keep_alive_timeout_sec=45\n", 45}, {"keep_alive_timeout_sec=0\n", 30},
        {"keep_alive_timeout_sec=abc\n", 30}, {"keep_alive_timeout_sec=99999\n", 30},
    };
    for (const auto& k : keepAlive) {
        SCOPED_TRACE(k.first);
        writeIni("[agent]\nid=x\n" + k.first);
        fresh();
        EXPECT_TRUE(cfg->load());
        EXPECT_EQ(cfg->keepAliveTimeoutSec(), k.second);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        writeIni(c.ini);
        fresh();
        cfg->setMetricsIntervalHook([&](int s) { interval = s; });
        EXPECT_TRUE(cfg->load());
        EXPECT_EQ(cfg->teacherHost(), c.host);
        EXPECT_EQ(cfg->document().at("teacherHost"), c.host) << "the document holds the normalised host";
        EXPECT_EQ(cfg->teacherName(), c.name);
        EXPECT_EQ(cfg->localPort(), c.port);
        EXPECT_EQ(cfg->bindAddress(), c.bind);
        EXPECT_EQ(cfg->allowedOrigins(), c.origins);
        EXPECT_EQ(cfg->agentId(), c.id);
        EXPECT_EQ(interval, c.interval);
    }
    EXPECT_NE(log().find("[ConfigLoader] invalid teacher_host in config, ignored:  192.168.1.10:29292"), std::string::npos);
}

TEST_F(ConfigTest, WarningsForTeacherPortAndWildcardOrigins) {
    EXPECT_TRUE(loadWith("[agent]\nid=x\nteacher_port=29293\nallowed_origins=*,http://a,*\n"));
    EXPECT_FALSE(cfg->document().contains("teacherPort"));
    EXPECT_EQ(cfg->allowedOrigins(), (std::vector<std::string>{"*", "http://a", "*"}));
    const std::string l = log();
    EXPECT_EQ(count(l, "allowedOrigins contains '*'"), 1u);
    EXPECT_NE(l.find("teacher_port 已废弃：教师机端口固定为  29292"), std::string::npos) << l;
    EXPECT_EQ(cfg->teacherBaseUrl(), "");
}

TEST_F(ConfigTest, LogLevel) {
    struct Case {
        std::string ini, level;
    };
    const Case cases[] = {
        {"", "info"},
        {"[log]\nlevel=debug\n", "debug"},
        {"[log]\nlevel= WARNING \n", "warn"},
        {"[log]\nlevel=Error\n", "error"},
        {"[log]\nlevel=debug ; note\n", ""},
        {"[log]\nlevel=loud\n", ""},
        {"[log]\nlevel=5\n", "info"},
        {"log=debug\n", "info"},
        {"log=x\n[log]\nlevel=debug\n", "debug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        EXPECT_TRUE(loadWith("[agent]\nid=x\n" + c.ini));
        EXPECT_EQ(cfg->logLevel(), c.level);
    }
}

TEST_F(ConfigTest, CommandLineOverridesTypedValuesOnly) {
    struct Case {
        std::string host;
        int port;
        std::string bind;
        std::vector<std::string> origins;
        std::string wantHost;
        int wantPort;
        std::string wantBind;
        std::vector<std::string> wantOrigins;
    };
    const Case cases[] = {
        {"", 29295, "", {}, "10.0.0.1", 30000, "127.0.0.1", {"http://file"}},
        {"http://10.0.0.9/", 29296, "0.0.0.0", {"http://cli"}, "10.0.0.9", 29296, "0.0.0.0", {"http://cli"}},
        {"10.0.0.9:1", 0, "", {}, "10.0.0.1", 30000, "127.0.0.1", {"http://file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(loadWith("[agent]\nid=x\nteacher_host=10.0.0.1\nteacher_name=T\nlocal_port=30000\n"
                             "allowed_origins=http://file\n"));
        const std::string before = cv_test::readFile(ini());
        cfg->applyCommandLine(c.host, c.port, c.bind, c.origins);
        EXPECT_EQ(cfg->teacherHost(), c.wantHost);
        EXPECT_EQ(cfg->localPort(), c.wantPort);
        EXPECT_EQ(cfg->bindAddress(), c.wantBind);
        EXPECT_EQ(cfg->allowedOrigins(), c.wantOrigins);
        EXPECT_EQ(cfg->teacherName(), "T");
        EXPECT_EQ(cfg->document().at("teacherHost"), "10.0.0.1") << "never the document";
        EXPECT_FALSE(cfg->isTeacherHostPinned());
        EXPECT_EQ(cv_test::readFile(ini()), before);
    }
    EXPECT_NE(log().find("[ConfigLoader] invalid --teacher-host ignored:  10.0.0.9:1"), std::string::npos);
    EXPECT_EQ(cfg->teacherBaseUrl(), "http://10.0.0.1:29292");
}

TEST_F(ConfigTest, WriterRoundTripsWhatDiffers) {
    ASSERT_TRUE(loadWith("[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.1\nteacher_name=Li, Wei\nlocal_port=30000\n"
                         "allowed_origins=http://a, http://b\n"
                         "[browser]\nopen_mode=kiosk\nwidth=800\nenabled=true\n"
                         "[log]\nlevel=debug\n"
                         "[service.monitor]\nscreenshot_format=webp\nvideo_cq_level=30\n"
                         "[service.processBlacklist]\nblacklist=notepad.exe\n"
                         "[service.shortcutKeyBlacklist]\nenabled=true\nblacklist=Ctrl+Esc,Win\n"
                         "[update]\ncheck_interval=60\ndownload_path=\nenabled=false\n"
                         "[plugin.p]\nk=v\n"
                         "[custom]\nx=1\n"));
    ASSERT_TRUE(cfg->setTeacherHost("10.0.0.1", "Li, Wei"));   // rewrites the file
    const std::string written = cv_test::readFile(ini());
    const std::string expected = kHeader +
                                 "[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.1\nteacher_name=Li, Wei\n"
                                 "local_port=30000\nallowed_origins=http://a,http://b\n\n"
                                 "[browser]\nopen_mode=kiosk\nwidth=800\n\n"
                                 "[log]\nlevel=debug\n\n"
                                 "[service.monitor]\nenabled=false\nheartbeat_stale_secs=45\nquota_bytes=314572800\n"
                                 "record_bitrate_kbps=250\nrecord_budget_mb=30\nrecord_cq_level=30\n"
                                 "record_enabled=false\nrecord_fps=1\nrecord_keyframe_sec=60\nrecord_max_minutes=15\n"
                                 "record_scale_width=1280\nrecover_orphan=true\nscreenshot_enabled=false\n"
                                 "screenshot_format=webp\nscreenshot_interval_secs=60\nscreenshot_lossless=false\n"
                                 "screenshot_quality=85\nshortcut_mode=hook\nupload_enabled=true\n\n"
                                 "[service.processBlacklist]\nenabled=true\nblacklist=notepad.exe\n\n"
                                 "[update]\nenabled=false\ncheck_interval=60\n\n";
    EXPECT_EQ(written, expected);

    // What was written reads back to the same document (plugins and unknown sections aside).
    const json first = cfg->document();
    fresh();
    ASSERT_TRUE(cfg->load());
    const json second = cfg->document();
    for (const char* key : {"agentId", "teacherHost", "teacherName", "localPort", "allowedOrigins", "browser", "log",
                            "services", "update"})
        EXPECT_EQ(second.at(key), first.at(key)) << key;
    EXPECT_EQ(second.at("services").at("monitor").at("record").at("cq_level"), 30);
    EXPECT_EQ(second.at("services").at("processBlacklist").at("blacklist"), json::array({"notepad.exe"}));
    EXPECT_EQ(cfg->teacherName(), "Li, Wei");
    EXPECT_FALSE(second.contains("plugins"));
    EXPECT_EQ(cv_test::readFile(ini()), written) << "nothing differs any more";
}

TEST_F(ConfigTest, ServiceSwitches) {
    ASSERT_TRUE(loadWith("[agent]\nid=x\n[service.foo]\nenabled=true\n[service.one]\nenabled=1\n"
                         "[service.yes]\nenabled=yes\n[service.processBlacklist]\nenabled=false\n"));
    struct Case {
        const char* name;
        bool enabled;
    };
    const Case cases[] = {{"foo", true},   {"one", false},          {"yes", false},
                          {"none", false}, {"processBlacklist", false}, {"shortcutKeyBlacklist", true}};
    for (const Case& c : cases) EXPECT_EQ(cfg->isServiceEnabled(c.name), c.enabled) << c.name;
    EXPECT_EQ(cfg->serviceConfig("none"), json::object());
    EXPECT_EQ(cfg->serviceConfig("shortcutKeyBlacklist").at("blacklist"), json::array({"Ctrl+Esc", "Win"}));
    EXPECT_EQ(cfg->serviceConfig("hardwareMonitor").at("interval"), 30);
}

TEST_F(ConfigTest, PinningTheTeacher) {
    ASSERT_TRUE(loadWith("[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.2\nteacher_name=B\n"));
    EXPECT_FALSE(cfg->pinTeacherHost("not a host", true));
    EXPECT_FALSE(cfg->isTeacherHostPinned());
    EXPECT_TRUE(cfg->pinTeacherHost("http://10.0.0.1/", true));
    EXPECT_TRUE(cfg->isTeacherHostPinned());
    EXPECT_EQ(cfg->teacherHost(), "10.0.0.1");
    EXPECT_EQ(cfg->teacherName(), "") << "a name learnt for another console does not carry over";
    EXPECT_EQ(cv_test::readFile(ini()), kHeader + "[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.1\n\n");
    EXPECT_TRUE(cfg->pinTeacherHost("10.0.0.1", true));
    EXPECT_FALSE(cfg->pinTeacherHost("10.0.0.3", true));
    EXPECT_EQ(cfg->teacherHost(), "10.0.0.1");

    // The same host keeps its name when pinned.
    ASSERT_TRUE(loadWith("[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.2\nteacher_name=B\n"));
    EXPECT_TRUE(cfg->pinTeacherHost("10.0.0.2", false));
    EXPECT_EQ(cfg->teacherName(), "B");
}

TEST_F(ConfigTest, SettingTheTeacher) {
    ASSERT_TRUE(loadWith("[agent]\nid=" + kLoaderId + "\n"));
    struct Case {
        std::string host, name;
        bool ok;
        std::string wantHost, wantName;
    };
    const Case cases[] = {
        {"bad host!", "N", false, "", ""},
        {"http://10.0.0.5/", "  Mr\nLi\r ", true, "10.0.0.5", "Mr Li"},
        {"   ", "ignored", true, "", ""},
        {"10.0.0.6", "", true, "10.0.0.6", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(cfg->setTeacherHost(c.host, c.name), c.ok);
        EXPECT_EQ(cfg->teacherHost(), c.wantHost);
        EXPECT_EQ(cfg->teacherName(), c.wantName);
    }
    EXPECT_NE(log().find("[ConfigLoader] invalid teacher host rejected:  bad host!"), std::string::npos);
    EXPECT_FALSE(cfg->isTeacherHostPinned()) << "setting does not pin";

    ASSERT_TRUE(cfg->setTeacherHost("", ""));
    EXPECT_EQ(cv_test::readFile(ini()), kHeader + "[agent]\nid=" + kLoaderId + "\nteacher_host=\n\n");

    ASSERT_TRUE(cfg->pinTeacherHost("10.0.0.7", false));
    EXPECT_TRUE(cfg->setTeacherHost("10.0.0.7", "Name")) << "the pinned host may get a name";
    EXPECT_FALSE(cfg->setTeacherHost("10.0.0.8", "X"));
    EXPECT_FALSE(cfg->setTeacherHost("", ""));
    EXPECT_EQ(cfg->teacherHost(), "10.0.0.7");
    EXPECT_EQ(cfg->teacherName(), "Name");
    EXPECT_NE(log().find("refused change to  <empty>  (restart required)"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileIsNeverReplaced) {
    // A folder stands where the file should be: unreadable for every user.
    std::filesystem::create_directories(ini());
    int interval = -1;
    cfg->setMetricsIntervalHook([&](int s) { interval = s; });
    EXPECT_FALSE(cfg->load());
    EXPECT_TRUE(std::regex_match(cfg->agentId(), std::regex("[0-9a-f]{32}"))) << "an id for this run only";
    EXPECT_EQ(cfg->localPort(), 29295) << "the defaults are in force";
    EXPECT_EQ(interval, 30);
    EXPECT_FALSE(cfg->setTeacherHost("10.0.0.1", "T")) << "every save of the run is refused";
    EXPECT_TRUE(cfg->pinTeacherHost("10.0.0.1", true)) << "pinning still works in memory";
    EXPECT_TRUE(std::filesystem::is_directory(ini()));
    const std::string l = log();
    EXPECT_NE(l.find("[error]"), std::string::npos);
    EXPECT_NE(l.find("[ConfigLoader] cannot read config; running on built-in defaults, file left untouched:  " + ini()),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("refusing to overwrite"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableModeIsNeverReplaced) {
    // Root reads and writes whatever the modes say: the case runs as a throw-away user.
    cv_test::asUnprivilegedUser({root.path()}, [&] {
        const std::string content = "[agent]\nid=" + kLoaderId + "\n";
        writeIni(content);
        ASSERT_EQ(::chmod(ini().c_str(), 0), 0);
        fresh();
        EXPECT_FALSE(cfg->load());
        EXPECT_NE(cfg->agentId(), kLoaderId);
        EXPECT_FALSE(cfg->setTeacherHost("10.0.0.1", ""));
        ::chmod(ini().c_str(), 0600);
        EXPECT_EQ(cv_test::readFile(ini()), content);
        EXPECT_NE(log().find("errno=13"), std::string::npos);
    });
}

TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
    const std::string content = "[agent]\nid=" + kLoaderId + "\nteacher_host=10.0.0.1\n";
    ASSERT_TRUE(loadWith(content));
    // Writes beyond a few bytes fail part-way (EFBIG), as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = cfg->setTeacherHost("10.0.0.2", "other");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(saved);
    EXPECT_EQ(cv_test::readFile(ini()), content) << "the old file and its id survive";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cfgDir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"cv_agent_mivo.ini"}) << "no temporary file left behind";
}

TEST_F(ConfigTest, SaveIntoReadOnlyFolderKeepsThePreviousFile) {
    // Root reads and writes whatever the modes say: the case runs as a throw-away user.
    cv_test::asUnprivilegedUser({root.path()}, [&] {
        const std::string content = "[agent]\nid=" + kLoaderId + "\n";
        ASSERT_TRUE(loadWith(content));
        ASSERT_EQ(::chmod(cfgDir().c_str(), 0500), 0);
        const bool saved = cfg->setTeacherHost("10.0.0.2", "");
        ::chmod(cfgDir().c_str(), 0700);
        EXPECT_FALSE(saved);
        EXPECT_EQ(cv_test::readFile(ini()), content);
    });
}

TEST_F(ConfigTest, UncreatableFolderStillAppliesTheDefaults) {
    // The organisation folder is a file, so the configuration folder cannot be made.
    ASSERT_TRUE(cv_test::writeFile(root.path() + "/corvelware", "in the way"));
    EXPECT_FALSE(cfg->load());
    EXPECT_EQ(cfg->localPort(), 29295) << "not 0, which would stop the server";
    EXPECT_EQ(cfg->bindAddress(), "127.0.0.1");
    EXPECT_TRUE(std::regex_match(cfg->agentId(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(cfg->logLevel(), "info");
    EXPECT_NE(log().find("[ConfigLoader] failed to create config dir:"), std::string::npos);
}

} // namespace
