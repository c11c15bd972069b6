// The INI reader's pure parts: value typing, grammar, aliases, overlay, legacy keys and the
// teacher host rules.
#include "agent/core/config_loader.h"

#include <gtest/gtest.h>

using nlohmann::json;
using cv_agent::ConfigLoader;

TEST(ConfigIni, ValueTyping) {
    struct Case {
        std::string in;
        json out;
    };
    const Case cases[] = {
        {"true", true},
        {"false", false},
        {" true ", true},
        {"TRUE", "TRUE"},
        {"True", "True"},
        {"1", 1},
        {"yes", "yes"},
        {"099", 99},
        {"2147483647", 2147483647},
        {"2147483648", "2147483648"},
        {"99999999999999999999", "99999999999999999999"},
        {"-5", "-5"},
        {"1.5", "1.5"},
        {"", ""},
        {"\"quoted\"", "\"quoted\""},
        {"a,b", json::array({"a", "b"})},
        {"a, b", json::array({"a", "b"})},
        {"a,", json::array({"a"})},
        {"1,2", json::array({"1", "2"})},
        {" , ,", json::array()},
        {"debug ; note", "debug ; note"},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_agent::parseIniValue(c.in), c.out) << "[" << c.in << "]";
}

TEST(ConfigIni, Aliases) {
    const std::pair<std::string, std::string> rows[] = {
        {"id", "agentId"},           {"teacher_host", "teacherHost"}, {"teacher_name", "teacherName"},
        {"teacher_port", "teacherPort"}, {"local_port", "localPort"},  {"bind_address", "bindAddress"},
        {"allowed_origins", "allowedOrigins"}, {"keep_alive_timeout_sec", "keepAliveTimeoutSec"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cv_agent::iniKeyToConfigKey(r.first), r.second);
        EXPECT_EQ(cv_agent::configKeyToIniKey(r.second), r.first);
    }
    EXPECT_EQ(cv_agent::iniKeyToConfigKey("other_key"), "other_key");
    EXPECT_EQ(cv_agent::configKeyToIniKey("otherKey"), "otherKey");
}

TEST(ConfigIni, Grammar) {
    const std::string text =
        "teacherHost=top.example\n"
        "teacher_host=ignored-name-at-top\n"
        "  # comment\n"
        "; comment\n"
        "[agent] trailing text\n"
        "id = 0042 \r\n"
        "teacher_name= Li, Wei \n"
        "bind_address=true\n"
        "local_port=30000\n"
        "allowed_origins=http://a\n"
        "no equals sign\n"
        "=no key\n"
        "custom=x=y;z\n"
        "[broken\n"
        "still_agent=1\n"
        "[Agent]\n"
        "teacher_host=capital\n"
        "[service.monitor.record]\n"
        "fps=2\n"
        "[service.processBlacklist]\n"
        "blacklist=qq.exe\n"
        "enabled=true\n"
        "enabled=false\n"
        "[plugin.bar]\n"
        "k=v\n"
        "[other.dotted]\n"
        "lost=1\n"
        "[]\n"
        "late=1\n";
    const json doc = ConfigLoader::parseIni(text);
    EXPECT_EQ(doc.at("teacherHost"), "top.example");
    EXPECT_EQ(doc.at("teacher_host"), "ignored-name-at-top") << "no aliases above the first header";
    EXPECT_EQ(doc.at("agentId"), "0042") << "the id is text, not the number 42";
    EXPECT_EQ(doc.at("teacherName"), "Li, Wei") << "a name with a comma is no list";
    EXPECT_EQ(doc.at("bindAddress"), "true");
    EXPECT_EQ(doc.at("localPort"), 30000);
    EXPECT_EQ(doc.at("allowedOrigins"), json::array({"http://a"})) << "a single origin is a list";
    EXPECT_EQ(doc.at("custom"), "x=y;z");
    EXPECT_EQ(doc.at("still_agent"), 1) << "a header without ']' keeps the section";
    EXPECT_EQ(doc.at("Agent").at("teacher_host"), "capital");
    EXPECT_EQ(doc.at("services").at("monitor.record").at("fps"), 2);
    EXPECT_EQ(doc.at("services").at("processBlacklist").at("blacklist"), json::array({"qq.exe"}));
    EXPECT_EQ(doc.at("services").at("processBlacklist").at("enabled"), false) << "the later value wins";
    EXPECT_EQ(doc.at("plugins").at("bar").at("k"), "v");
    EXPECT_FALSE(doc.contains("lost"));
    EXPECT_FALSE(doc.contains("other"));
    EXPECT_EQ(doc.at("late"), 1);
    EXPECT_FALSE(doc.contains(""));
    EXPECT_EQ(ConfigLoader::parseIni(""), json::object());
}

TEST(ConfigIni, SectionOverNonObjectKeysNeverThrows) {
    const std::string texts[] = {
        "log=text\n[log]\nlevel=debug\n",
        "services=1\n[service.x]\nenabled=true\n",
        "plugins=a,b\n[plugin.p]\nk=1\n",
        "[services]\nmonitor=3\n[service.monitor]\nenabled=true\n",
        "[log]\nlevel=x\n[agent]\nlog=y\n[log]\nlevel=z\n",
        std::string("\0\0=\0\n[\0]\n\xff\xfe=\x80", 14),
        "[service.]\n=\n[plugin.]\nx=\n",
    };
    for (const std::string& t : texts) {
        json doc;
        ASSERT_NO_THROW(doc = ConfigLoader::parseIni(t)) << t;
        json target = json{{"log", json{{"level", "info"}}}, {"services", json::object()}};
        ASSERT_NO_THROW(cv_agent::mergeConfig(target, doc));
        ASSERT_NO_THROW(cv_agent::migrateLegacyMonitorKeys(target));
    }
    EXPECT_EQ(ConfigLoader::parseIni(texts[0]).at("log").at("level"), "debug");
    EXPECT_EQ(ConfigLoader::parseIni(texts[1]).at("services").at("x").at("enabled"), true);
    EXPECT_EQ(ConfigLoader::parseIni(texts[3]).at("services").at("monitor").at("enabled"), true);
}

TEST(ConfigIni, Overlay) {
    json target = {{"text", "default"},  {"num", 5},           {"list", json::array({"a", "b"})},
                   {"flag", true},       {"obj", {{"k", 1}, {"keep", 2}}}, {"scalar", 3}};
    const json parsed = {{"text", ""},         {"num", 0},        {"list", json::array()}, {"flag", false},
                         {"obj", {{"k", 9}}},  {"scalar", {{"now", "object"}}}, {"dec", 1.5},
                         {"nul", nullptr},     {"fresh", "new"}};
    cv_agent::mergeConfig(target, parsed);
    EXPECT_EQ(target.at("text"), "default") << "an empty text leaves the default";
    EXPECT_EQ(target.at("num"), 5) << "0 leaves the default";
    EXPECT_EQ(target.at("list"), json::array({"a", "b"}));
    EXPECT_EQ(target.at("flag"), false);
    EXPECT_EQ(target.at("obj"), (json{{"k", 9}, {"keep", 2}}));
    EXPECT_EQ(target.at("scalar"), (json{{"now", "object"}}));
    EXPECT_FALSE(target.contains("dec"));
    EXPECT_FALSE(target.contains("nul"));
    EXPECT_EQ(target.at("fresh"), "new");

    cv_agent::mergeConfig(target, json{{"num", 30000}, {"list", json::array({"x"})}, {"text", "set"}});
    EXPECT_EQ(target.at("num"), 30000);
    EXPECT_EQ(target.at("list"), json::array({"x"}));
    EXPECT_EQ(target.at("text"), "set");
}

TEST(ConfigIni, LegacyMonitorKeys) {
    json doc = ConfigLoader::parseIni(
        "[service.monitor]\n"
        "screenshot_interval_sec=10\nscreenshot_interval_secs=20\nscreenshot_format=webp\n"
        "upload_enabled=false\nrecord_fps=3\nvideo_cq_level=30\nrecord_bitrate_kbps=400\n"
        "video_keyframe_sec=5\nrecord_keyframe_sec=7\nheartbeat_stale_secs=50\n");
    json monitor = doc["services"]["monitor"];
    monitor["screenshot"] = "not an object";
    cv_agent::moveLegacyKey(monitor, "screenshot_format", "screenshot", "format");
    EXPECT_EQ(monitor.at("screenshot"), (json{{"format", "webp"}}));

    cv_agent::migrateLegacyMonitorKeys(doc);
    const json& m = doc.at("services").at("monitor");
    EXPECT_EQ(m.at("screenshot").at("interval_secs"), 20) << "the second spelling wins";
    EXPECT_EQ(m.at("screenshot").at("format"), "webp");
    EXPECT_EQ(m.at("upload").at("enabled"), false);
    EXPECT_EQ(m.at("record").at("fps"), 3);
    EXPECT_EQ(m.at("record").at("cq_level"), 30);
    EXPECT_EQ(m.at("record").at("bitrate_kbps"), 400) << "the writer's flat key reads back";
    EXPECT_EQ(m.at("record").at("keyframe_sec"), 7) << "record_ after video_";
    EXPECT_EQ(m.at("heartbeat_stale_secs"), 50);
    for (const char* gone : {"screenshot_interval_sec", "screenshot_interval_secs", "video_cq_level",
                             "record_bitrate_kbps", "record_keyframe_sec", "upload_enabled"})
        EXPECT_FALSE(m.contains(gone)) << gone;

    json noMonitor = {{"services", "text"}};
    cv_agent::migrateLegacyMonitorKeys(noMonitor);
    EXPECT_EQ(noMonitor.at("services"), "text");
}

TEST(ConfigIni, NormalizeTeacherHost) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"http://192.168.1.10/", "192.168.1.10"},
        {"https://teacher-pc.local/", "teacher-pc.local"},
        {" \t192.168.1.10 \r", "192.168.1.10"},
        {"HTTPS://teacher", ""},
        {"192.168.1.10:29292", ""},
        {"teacher/path", ""},
        {"http://", ""},
        {"", ""},
        {"teacher_pc", ""},
        {"-teacher", ""},
        {"teacher.", ""},
        {"a b", ""},
        {"1.2.3.999", "1.2.3.999"},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_agent::normalizeTeacherHost(c.in), c.out) << "[" << c.in << "]";
}
