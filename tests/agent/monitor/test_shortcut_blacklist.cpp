// The shortcut lock without an X server: the grammar and key table, the configuration's modes, the
// grab sets of both modes, and the lock's states over a fake grab layer.
#include "agent/monitor/shortcut_blacklist.h"

#include "tests/agent/monitor/fake_key_grab.h"
#include "tests/agent/monitor/monitor_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace cv_agent;
using nlohmann::json;

namespace {

TEST(ShortcutGrammar, ParseTable) {
    struct Case {
        std::string text;
        bool ok;
        const char* error;
        int mods;
        const char* key;
        int32_t vk;
    };
    const Case cases[] = {
        {" ctrl + esc\t", true, "", kModCtrl, "Esc", 0x1B},
        {"CTRL+ESCAPE", true, "", kModCtrl, "Esc", 0x1B},
        {"Control+Shift+Esc", true, "", kModCtrl | kModShift, "Esc", 0x1B},
        {"Ctrl+Ctrl+Esc", true, "", kModCtrl, "Esc", 0x1B},
        {"super+meta+windows+cmd+e", true, "", kModWin, "E", 0x45},
        {"Alt+Tab", true, "", kModAlt, "Tab", 0x09},
        {"a", true, "", 0, "A", 0x41},
        {"Ctrl+7", true, "", kModCtrl, "7", 0x37},
        {"F24", true, "", 0, "F24", 0x87},
        {"f13", true, "", 0, "F13", 0x7C},
        {"Win", true, "", 0, "Win", 0x5B},
        {"rwin", true, "", 0, "Win", 0x5B},
        {"Shift+PrtSc", true, "", kModShift, "PrintScreen", 0x2C},
        {"Ctrl+Alt+Del", true, "", kModCtrl | kModAlt, "Delete", 0x2E},
        {"", false, "empty shortcut", 0, "", 0},
        {" \t ", false, "empty shortcut", 0, "", 0},
        {"Ctrl+", false, "empty token (unexpected '+')", 0, "", 0},
        {"+Esc", false, "empty token (unexpected '+')", 0, "", 0},
        {"Ctrl++Esc", false, "empty token (unexpected '+')", 0, "", 0},
        {"Hyper+A", false, "unknown modifier: Hyper", 0, "", 0},
        {"Ctrl+Alt", false, "unknown key: Alt", 0, "", 0},
        {"Ctrl", false, "unknown key: Ctrl", 0, "", 0},
        {"Ctrl+ab", false, "unknown key: ab", 0, "", 0},
        {"Ctrl+F25", false, "unknown key: F25", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ShortcutSpec s = parseShortcut(c.text);
        EXPECT_EQ(s.source, c.text);
        EXPECT_EQ(s.ok, c.ok);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.modifiers, c.mods);
        EXPECT_EQ(s.keyName, c.key);
        EXPECT_EQ(s.virtualKey, c.vk);
    }
}

TEST(ShortcutGrammar, KeyTableAndAliases) {
    struct Case {
        const char* name;
        const char* key;
        int32_t vk;
    };
    const Case found[] = {
        {"backspace", "Backspace", 0x08}, {"Enter", "Enter", 0x0D},     {"return", "Enter", 0x0D},
        {"space", "Space", 0x20},         {"prior", "PageUp", 0x21},    {"PgUp", "PageUp", 0x21},
        {"next", "PageDown", 0x22},       {"pgdn", "PageDown", 0x22},   {"end", "End", 0x23},
        {"home", "Home", 0x24},           {"left", "Left", 0x25},       {"up", "Up", 0x26},
        {"right", "Right", 0x27},         {"down", "Down", 0x28},       {"print", "PrintScreen", 0x2C},
        {"snapshot", "PrintScreen", 0x2C}, {"ins", "Insert", 0x2D},     {"del", "Delete", 0x2E},
        {"LWIN", "Win", 0x5B},            {"f1", "F1", 0x70},           {"z", "Z", 0x5A},
        {"0", "0", 0x30},                 {"9", "9", 0x39},
    };
    for (const Case& c : found) {
        SCOPED_TRACE(c.name);
        std::string key;
        int32_t vk = 0;
        ASSERT_TRUE(lookupKey(c.name, &key, &vk));
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(vk, c.vk);
    }
    for (const char* name : {"ctrl", "shift", "alt", "", "f0", "ä", "esc "}) {
        std::string key;
        int32_t vk = 0;
        EXPECT_FALSE(lookupKey(name, &key, &vk)) << name;
    }
}

TEST(ShortcutGrammar, GrabSetsOfBothModes) {
    auto sets = [](const char* text, const char* mode) { return grabModifierSets(parseShortcut(text), mode); };
    using V = std::vector<int>;
    EXPECT_EQ(sets("Ctrl+Esc", "grab"), V{kModCtrl});
    EXPECT_EQ(sets("Win", "grab"), V{0});
    EXPECT_EQ(sets("Ctrl+Esc", "hook"), (V{1, 3, 5, 7, 9, 11, 13, 15}));
    EXPECT_EQ(sets("Ctrl+Shift+Esc", "hook"), (V{5, 7, 13, 15}));
    EXPECT_EQ(sets("Win", "hook").size(), 16u) << "a key alone under every modifier set";
    EXPECT_EQ(sets("Win", "hook").front(), 0);
    EXPECT_EQ(sets("Ctrl+Alt+Shift+Win+E", "hook"), V{15});
}

struct ShortcutLock : cv_monitor_test::MonitorDirs {
    ShortcutBlacklist& lock = ShortcutBlacklist::instance();
    std::shared_ptr<cv_agent_test::FakeGrabServer> server = std::make_shared<cv_agent_test::FakeGrabServer>();

    void SetUp() override {
        MonitorDirs::SetUp();
        lock.setGrabLayerFactory(cv_agent_test::fakeGrabFactory(server));
    }
    void TearDown() override {
        lock.shutdown();
        lock.setGrabLayerFactory(nullptr);
        lock.init(json::object());
        MonitorDirs::TearDown();
    }
    // Waits until the worker has taken its grabs and serves, or has ended.
    void settle() {
        for (int i = 0; i < 500; ++i) {
            if (server->servingNow() > 0 || !lock.workerRunning()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int count(const std::string& text) {
        const std::string l = log();
        int n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }
};

TEST_F(ShortcutLock, InitModesAndWarnings) {
    struct Case {
        const char* config;
        bool enabled;
        const char* mode;
        const char* warning;
    };
    const Case cases[] = {
        {R"({"enabled":true,"blacklist":["Ctrl+Esc"]})", true, "hook", nullptr},
        {R"({"enabled":true,"mode":"grab"})", true, "grab", nullptr},
        {R"({"enabled":true,"mode":"grab","shortcut_mode":"hook"})", true, "hook", nullptr},
        {R"({"enabled":true,"shortcut_mode":7,"mode":"grab"})", true, "grab", nullptr},
        {R"({"enabled":true,"mode":"exclusive"})", true, "grab",
         "[ShortcutBlacklist] shortcut_mode=exclusive is not implemented; using grab (no keyboard takeover)"},
        {R"({"enabled":true,"mode":"Grab"})", true, "hook",
         "[ShortcutBlacklist] unknown shortcut_mode ' Grab ', falling back to hook"},
        {R"({"enabled":"true"})", false, "hook", nullptr},
        {R"({"blacklist":["Win"]})", false, "hook", nullptr},
        {R"([1,2])", false, "hook", nullptr},
        {R"("text")", false, "hook", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_TRUE(lock.init(json::parse(c.config)));
        EXPECT_EQ(lock.status().mode, c.mode);
        EXPECT_EQ(lock.status().coverage, "none");
        if (c.warning) {
            EXPECT_NE(log().find(c.warning), std::string::npos);
        }
        lock.apply(true, {"Win"});
        settle();
        EXPECT_EQ(lock.status().applied, c.enabled);
        if (c.enabled) {
            EXPECT_EQ(lock.status().mode, c.mode);
        }
        lock.setActive(false);
    }
    lock.init(json::parse(R"({"enabled":true,"blacklist":["Win",3,"Ctrl+Esc",null]})"));
    EXPECT_NE(log().find("[ShortcutBlacklist] init enabled= true  count= 2  mode= hook"), std::string::npos);
}

TEST_F(ShortcutLock, ApplyStates) {
    lock.init(json::parse(R"({"enabled":true,"blacklist":["Ctrl+Esc","Win"]})"));

    // The configured list in hook mode: both shortcuts under their own modifiers and every superset.
    lock.setActive(true);
    settle();
    ShortcutBlacklist::Status s = lock.status();
    EXPECT_TRUE(s.applied);
    EXPECT_EQ(s.mode, "hook");
    EXPECT_EQ(s.keys, 2);
    // The grabs cannot hold a combination completed by its modifier: partial, and which.
    EXPECT_EQ(s.coverage, "partial");
    EXPECT_EQ(s.uncovered, (std::vector<std::string>{"Esc held, then Ctrl"}));
    EXPECT_EQ(s.lastError, "");
    EXPECT_EQ(server->grabs.size(), 8u + 16u);
    EXPECT_EQ(server->connects, 1);

    // The same texts again install once; an explicit list of the same texts too.
    lock.setActive(true);
    lock.apply(true, {"Ctrl+Esc", "Win"});
    EXPECT_EQ(server->connects, 1);
    EXPECT_EQ(count("[ShortcutBlacklist] apply: mode= hook"), 1);

    // Another list replaces the worker.
    lock.apply(true, {"Alt+Tab", "bogus+", "Hyper+X"});
    settle();
    s = lock.status();
    EXPECT_EQ(server->connects, 2);
    EXPECT_EQ(s.keys, 1);
    EXPECT_TRUE(s.applied);
    EXPECT_NE(log().find("[ShortcutBlacklist] invalid shortcut  'bogus+': empty token (unexpected '+')  (skipped)"),
              std::string::npos);
    EXPECT_NE(log().find("[ShortcutBlacklist]  2  shortcut(s) skipped due to parse errors"), std::string::npos);

    // Only invalid texts: nothing installed, the reason in the status.
    lock.apply(true, {"Ctrl", "+"});
    s = lock.status();
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.coverage, "none");
    EXPECT_EQ(s.keys, 0);
    EXPECT_EQ(s.lastError, "no valid shortcuts (all invalid)");
    EXPECT_FALSE(lock.workerRunning());
    EXPECT_NE(log().find("[ShortcutBlacklist] apply: nothing to install  invalid= 2  coverage=none"), std::string::npos);

    // Released: the status keeps describing the last installation.
    lock.apply(true, {"Win"});
    settle();
    lock.setActive(false);
    s = lock.status();
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.keys, 1);
    EXPECT_FALSE(lock.workerRunning());
    EXPECT_NE(log().find("[ShortcutBlacklist] apply: released (enabled= false  capable= true )"), std::string::npos);
    lock.setActive(false);
    EXPECT_NE(log().find("[ShortcutBlacklist] apply: keep released (enabled= false  capable= true )"), std::string::npos);

    // An empty configured list.
    lock.init(json::parse(R"({"enabled":true})"));
    lock.setActive(true);
    EXPECT_EQ(lock.status().lastError, "no shortcuts configured");

    // Switched off in the configuration: apply(true) changes nothing but the warning.
    lock.init(json::parse(R"({"enabled":false,"blacklist":["Win"]})"));
    const int before = server->connects;
    lock.setActive(true);
    EXPECT_FALSE(lock.status().applied);
    EXPECT_EQ(server->connects, before);
    EXPECT_NE(log().find("[ShortcutBlacklist] apply(true) ignored: service disabled in INI "
                         "([service.shortcutKeyBlacklist] enabled=false)"),
              std::string::npos);
}

TEST_F(ShortcutLock, RefusedGrabsAndSupersets) {
    struct Case {
        const char* mode;
        std::set<std::pair<std::string, int>> refused;
        bool applied;
        int keys;
        const char* coverage;
        std::vector<std::string> uncovered;
        const char* lastError;
        int registerFailed;
    };
    const Case cases[] = {
        // A refused superset keeps the spec; the superset is named among what passes.
        {"hook", {{"Esc", kModCtrl | kModAlt}}, true, 2, "partial", {"Esc held, then Ctrl", "Ctrl+Alt+Esc"}, "", 0},
        // A refused own set skips the spec.
        {"hook", {{"Esc", kModCtrl}}, true, 1, "partial", {}, "", 1},
        {"grab", {{"Win", 0}}, true, 1, "partial", {"Esc held, then Ctrl", "Ctrl+Esc with further modifiers"}, "", 1},
        {"grab", {}, true, 2, "partial", {"Esc held, then Ctrl", "Ctrl+Esc with further modifiers"}, "", 0},
        // Nothing in force ends the worker.
        {"grab", {{"Esc", kModCtrl}, {"Win", 0}}, false, 0, "none", {}, "no hotkey could be registered", 2},
        {"hook", {{"Esc", kModCtrl}, {"Win", 0}}, false, 0, "none", {}, "no hotkey could be registered", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.refused.size()));
        const int failedBefore = count("[ShortcutBlacklist] register failed: ");
        server->refused = c.refused;
        lock.init(json{{"enabled", true}, {"mode", c.mode}, {"blacklist", {"Ctrl+Esc", "Win"}}});
        lock.setActive(true);
        settle();
        const ShortcutBlacklist::Status s = lock.status();
        EXPECT_EQ(s.applied, c.applied);
        EXPECT_EQ(s.keys, c.keys);
        EXPECT_EQ(s.coverage, c.coverage);
        EXPECT_EQ(s.uncovered, c.uncovered);
        EXPECT_EQ(s.lastError, c.lastError);
        EXPECT_EQ(lock.workerRunning(), c.applied);
        EXPECT_EQ(count("[ShortcutBlacklist] register failed: ") - failedBefore, c.registerFailed);
        lock.setActive(false);
    }
    EXPECT_NE(log().find("[ShortcutBlacklist] nothing registered in grab mode"), std::string::npos);

    // Refused everything, then the same texts again: the next apply installs again.
    server->refused = {{"Esc", kModCtrl}, {"Win", 0}};
    lock.init(json::parse(R"({"enabled":true,"blacklist":["Ctrl+Esc","Win"]})"));
    lock.setActive(true);
    settle();
    EXPECT_FALSE(lock.status().applied);
    server->refused.clear();
    lock.setActive(true);
    settle();
    EXPECT_TRUE(lock.status().applied);
    EXPECT_EQ(lock.status().coverage, "partial");
}

TEST_F(ShortcutLock, NoDisplayLostConnectionAndStop) {
    lock.init(json::parse(R"({"enabled":true,"blacklist":["Ctrl+Esc"]})"));
    server->display = false;
    lock.setActive(true);
    settle();
    ShortcutBlacklist::Status s = lock.status();
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.lastError, "no X display");
    EXPECT_FALSE(lock.workerRunning());
    EXPECT_NE(log().find("[ShortcutBlacklist]  no X display"), std::string::npos);

    // A display now: the same texts install again.
    server->display = true;
    lock.setActive(true);
    settle();
    EXPECT_TRUE(lock.status().applied);

    // The connection breaks: released with the reason, and the next apply installs again.
    server->dropped = true;
    for (int i = 0; i < 500 && lock.workerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s = lock.status();
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.lastError, "X connection lost");
    server->dropped = false;
    lock.setActive(true);
    settle();
    EXPECT_TRUE(lock.status().applied);

    // stop returns at once and logs once; without a worker it only resets applied.
    const auto t0 = std::chrono::steady_clock::now();
    lock.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_FALSE(lock.status().applied);
    const int stopped = count("[ShortcutBlacklist] stopped (thread joined, resources released)");
    EXPECT_EQ(stopped, 1);
    lock.shutdown();
    EXPECT_EQ(count("[ShortcutBlacklist] stopped (thread joined, resources released)"), stopped);
}

} // namespace
