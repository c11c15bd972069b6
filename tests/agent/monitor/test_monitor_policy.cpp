#include "agent/monitor/monitor_policy.h"

#include <gtest/gtest.h>

namespace {

using cv_agent::AgentMonitorPolicy;
using cv_agent::parseExternalMonitorPolicy;
using cv_agent::policyToJson;
using cv_agent::readMonitorPolicy;
using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(ReadMonitorPolicy, DefaultsForAbsentOrOtherValues) {
    const json defaults = policyToJson(AgentMonitorPolicy());
    for (const json& v : {json::object(), json(), json::array(), json("text"), json(3)}) {
        const AgentMonitorPolicy p = readMonitorPolicy(v);
        EXPECT_EQ(policyToJson(p), defaults) << v.dump();
        EXPECT_TRUE(p.clamped.empty()) << v.dump();
    }
    const AgentMonitorPolicy d;
    EXPECT_EQ(d.screenshot.interval_secs, 60);
    EXPECT_EQ(d.quota_bytes, 314572800);
    EXPECT_TRUE(d.upload.enabled);
    EXPECT_EQ(d.heartbeat_stale_secs, 45);
}

TEST(ReadMonitorPolicy, LenientValuesFlatKeysAndClamps) {
    struct Case {
        const char* entry;
        const char* path;     // JSON pointer into policyToJson
        json want;
        Strings clamped;
    };
    const Case cases[] = {
        {R"({"enabled":"yes"})", "/enabled", true, {}},
        {R"({"enabled":"on"})", "/enabled", true, {}},
        {R"({"enabled":"TRUE"})", "/enabled", false, {}},
        {R"({"enabled":"false"})", "/enabled", false, {}},
        {R"({"enabled":0})", "/enabled", false, {}},
        {R"({"enabled":7})", "/enabled", true, {}},
        {R"({"enabled":[true]})", "/enabled", false, {}},
        {R"({"screenshot":{"quality":"90abc"}})", "/screenshot/quality", 90, {}},
        {R"({"screenshot":{"quality":" -5"}})", "/screenshot/quality", 1, {"screenshot.quality"}},
        {R"({"screenshot":{"quality":"abc"}})", "/screenshot/quality", 85, {}},
        {R"({"screenshot":{"quality":"99999999999999999999"}})", "/screenshot/quality", 85, {}},
        {R"({"screenshot":{"quality":70.9}})", "/screenshot/quality", 70, {}},
        {R"({"screenshot_interval_sec":5,"screenshot_interval_secs":7000})", "/screenshot/interval_secs", 3600,
         {"screenshot.interval_secs"}},
        {R"({"screenshot":{"interval_secs":30},"screenshot_interval_sec":20})", "/screenshot/interval_secs", 20, {}},
        {R"({"quota_bytes":1000})", "/quota_bytes", 52428800, {"quota_bytes"}},
        {R"({"quota_bytes":"3000000000"})", "/quota_bytes", 2147483648LL, {"quota_bytes"}},
        {R"({"heartbeat_stale_secs":5})", "/heartbeat_stale_secs", 15, {"heartbeat_stale_secs"}},
        {R"({"shortcut_mode":"exclusive"})", "/shortcut_mode", "hook", {"shortcut_mode"}},
        {R"({"shortcut_mode":"grab"})", "/shortcut_mode", "grab", {}},
        {R"({"video_rc_mode":"vbr"})", "/record/cq_level", 44, {"record.rc_mode"}},
        {R"({"video_rc_mode":"cq"})", "/record/cq_level", 44, {}},
        {R"({"record":{"fps":9},"record_fps":0})", "/record/fps", 1, {"record.fps"}},
        {R"({"video_cq_level":60,"video_bitrate_kbps":"10","video_keyframe_sec":1000})", "/record/cq_level", 52,
         {"record.bitrate_kbps", "record.cq_level", "record.keyframe_sec"}},
        {R"({"screenshot":{"format":"jpg"}})", "/screenshot/format", "jpeg", {}},
        {R"({"screenshot_format":"webp"})", "/screenshot/format", "webp", {}},
        {R"({"screenshot":{"format":"PNG"}})", "/screenshot/format", "jpeg", {"screenshot.format"}},
        {R"({"screenshot":{"format":5}})", "/screenshot/format", "jpeg", {}},
        {R"({"upload":{"enabled":false}})", "/upload/enabled", false, {}},
        {R"({"upload":{"enabled":false},"upload_enabled":"1"})", "/upload/enabled", true, {}},
        {R"({"upload":{"enabled":false},"upload_enabled":[1]})", "/upload/enabled", false, {}},
        {R"({"screenshot_lossless":"yes","screenshot":{"lossless":false}})", "/screenshot/lossless", true, {}},
        {R"({"shortcut_mode":"x","quota_bytes":1,"screenshot":{"quality":0}})", "/screenshot/quality", 1,
         {"quota_bytes", "screenshot.quality", "shortcut_mode"}},
        {R"({"outbox_root":"D:/x"})", "/outbox_root", "D:/x", {}},
        {R"({"recover_orphan":"no","shortcut_block_enabled":"1"})", "/shortcut_block_enabled", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const AgentMonitorPolicy p = readMonitorPolicy(json::parse(c.entry));
        EXPECT_EQ(policyToJson(p).at(json::json_pointer(c.path)), c.want);
        EXPECT_EQ(p.clamped, c.clamped);
    }
}

TEST(ParseExternalMonitorPolicy, TypesBoundsWarningsAndApplied) {
    struct Case {
        const char* console;
        const char* path;
        json want;
        Strings applied;
        Strings warnings;
    };
    const Case cases[] = {
        {"{}", "/enabled", false, {}, {}},
        {"[1]", "/enabled", false, {}, {}},
        {R"({"enabled":true})", "/enabled", true, {"enabled"}, {}},
        {R"({"enabled":"true"})", "/enabled", false, {}, {"enabled: not a boolean"}},
        {R"({"screenshot":{"intervalSecs":5}})", "/screenshot/interval_secs", 10, {"screenshot.intervalSecs"},
         {"screenshot.intervalSecs: clamped to [10,3600]"}},
        {R"({"screenshot":{"intervalSecs":60.0}})", "/screenshot/interval_secs", 60, {},
         {"screenshot.intervalSecs: not an integer"}},
        {R"({"screenshot":{"intervalSecs":"30"}})", "/screenshot/interval_secs", 60, {},
         {"screenshot.intervalSecs: not an integer"}},
        {R"({"screenshot":{"intervalSecs":18446744073709551615}})", "/screenshot/interval_secs", 3600,
         {"screenshot.intervalSecs"}, {"screenshot.intervalSecs: clamped to [10,3600]"}},
        {R"({"screenshot":{"format":"JPG"}})", "/screenshot/format", "jpeg", {},
         {"screenshot.format: unsupported value"}},
        {R"({"screenshot":{"format":"jpg","quality":0}})", "/screenshot/quality", 1,
         {"screenshot.format", "screenshot.quality"}, {"screenshot.quality: clamped to [1,100]"}},
        {R"({"screenshot":{"format":"webp"}})", "/screenshot/format", "webp", {"screenshot.format"}, {}},
        {R"({"screenshot":{"format":1}})", "/screenshot/format", "jpeg", {}, {"screenshot.format: not a string"}},
        {R"({"screenshot":true})", "/screenshot/enabled", false, {}, {"screenshot: not an object"}},
        {R"({"record":{"fps":9,"scaleWidth":100}})", "/record/scale_width", 640, {"record.fps", "record.scaleWidth"},
         {"record.fps: clamped to [1,5]", "record.scaleWidth: clamped to [640,8192]"}},
        {R"({"record":3,"enabled":true})", "/enabled", true, {"enabled"}, {"record: not an object"}},
        {R"({"shortcuts":{"enabled":true,"list":["Ctrl+Esc","Win"]}})", "/shortcuts/list", Strings{"Ctrl+Esc", "Win"},
         {"shortcuts.enabled", "shortcuts.list"}, {}},
        {R"({"shortcuts":{"enabled":true,"list":["Ctrl+Esc",3]}})", "/shortcuts/list", Strings{},
         {"shortcuts.enabled"}, {"shortcuts.list: array has non-string item"}},
        {R"({"shortcuts":{"list":"Win"}})", "/shortcuts/list", Strings{}, {}, {"shortcuts.list: not an array"}},
        {R"({"shortcuts":[]})", "/shortcuts/enabled", false, {}, {"shortcuts: not an object"}},
        {R"({"upload":{"enabled":false},"quotaBytes":1,"heartbeatStaleSecs":20})", "/upload/enabled", true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        AgentMonitorPolicy p;
        Strings warnings{"stale line"};
        const Strings applied = parseExternalMonitorPolicy(p, json::parse(c.console), &warnings);
        EXPECT_EQ(policyToJson(p).at(json::json_pointer(c.path)), c.want);
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(warnings, c.warnings);
    }
    // A later policy is laid over the earlier one; an empty list empties the shortcuts.
    AgentMonitorPolicy p;
    parseExternalMonitorPolicy(p, json::parse(R"({"screenshot":{"enabled":true},"shortcuts":{"list":["Win"]}})"));
    parseExternalMonitorPolicy(p, json::parse(R"({"screenshot":{"quality":50},"shortcuts":{"list":[]}})"));
    EXPECT_TRUE(p.screenshot.enabled);
    EXPECT_EQ(p.screenshot.quality, 50);
    EXPECT_TRUE(p.shortcuts.empty());
}

TEST(PolicyToJson, ViewWithoutClampedAndOutboxRootOnlyWhenSet) {
    AgentMonitorPolicy p;
    p.clamped = {"quota_bytes"};
    const json v = policyToJson(p);
    EXPECT_FALSE(v.contains("outbox_root"));
    EXPECT_FALSE(v.contains("clamped"));
    EXPECT_EQ(v["shortcuts"], json::parse(R"({"enabled":false,"list":[]})"));
    EXPECT_EQ(v["record"].size(), 8u);
    EXPECT_EQ(v["screenshot"], json::parse(R"({"enabled":false,"format":"jpeg","interval_secs":60,"lossless":false,"quality":85})"));
    p.outbox_root = "/x";
    p.shortcut_block_enabled = true;
    p.shortcuts = {"Alt+Tab"};
    EXPECT_EQ(policyToJson(p)["outbox_root"], "/x");
    EXPECT_EQ(policyToJson(p)["shortcuts"], json::parse(R"({"enabled":true,"list":["Alt+Tab"]})"));
}

} // namespace
