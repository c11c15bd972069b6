// The built agent's exam lockdown and machine facts: the process blacklist over processes of this
// test's own (names unique to the run), /local/sysinfo, and the shortcut lock under an X desktop of
// its own.
#include "common/child_process.h"
#include "common/cv_hardware.h"
#include "tests/agent/program_runner.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

// Xlib last.
#include "tests/agent/monitor/x_keys.h"

namespace {

std::string agentPath() { return cv_test::binaryDir() + "/bin/cv_agent_mivo"; }

struct Sandbox {
    cv_test::TempDir tmp{"cvlockdown"};
    std::string data = tmp.file("data");
    std::string runtime = tmp.file("run");
    std::string temp = tmp.file("tmp");
    int port = cv_test::freeLoopbackPort();

    Sandbox() {
        for (const std::string& d : {data, runtime, temp}) std::filesystem::create_directories(d);
        ::chmod(runtime.c_str(), 0700);
    }
    std::string appRoot() const { return data + "/corvelware/cv_agent_mivo"; }
    std::string log() const { return cv_test::readFile(appRoot() + "/logs/agent_mivo.log"); }
    void writeIni(const std::string& text) const {
        std::filesystem::create_directories(appRoot() + "/cv_cfg");
        ASSERT_TRUE(cv_test::writeFile(appRoot() + "/cv_cfg/cv_agent_mivo.ini", "[log]\nlevel=debug\n" + text));
    }
    bool start(cv_test::Program& p, const std::string& display) const {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return false;
        }
        return p.start(agentPath(), {"--no-tray", "--port", std::to_string(port)},
                       {{"LOCALAPPDATA", data}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", temp}, {"DISPLAY", display}});
    }
    // Starts the agent under test (the console's port from CV_TEST_TEACHER_PORT) on `display`.
    bool startUnderTest(cv_test::Program& p, const std::string& display, int teacherPort) const {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return false;
        }
        return p.start(cv_test::binaryDir() + "/bin/cv_agent_under_test", {"--no-tray", "--port", std::to_string(port)},
                       {{"LOCALAPPDATA", data}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", temp}, {"DISPLAY", display},
                        {"CV_TEST_TEACHER_PORT", std::to_string(teacherPort)}});
    }
    nlohmann::json relay(const std::string& tail, const nlohmann::json& body) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        auto r = c.Post(("/local/mivo/student/" + tail).c_str(), body.dump(), "application/json");
        if (!r) return nlohmann::json();
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    // Starts the agent under a link named `agentName`, as the child of a shell linked as
    // `parentName`; the agent's pid lands in `pidFile`.
    bool startNamed(cv_test::Program& p, const std::string& parentName, const std::string& agentName,
                    const std::string& pidFile) const {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return false;
        }
        const std::string shell = tmp.file(parentName), agent = tmp.file(agentName);
        std::filesystem::create_symlink("/bin/sh", shell);
        std::filesystem::create_symlink(agentPath(), agent);
        return p.start(shell, {"-c", "'" + agent + "' --no-tray --port " + std::to_string(port) + " & echo $! > '" + pidFile +
                                     "'; wait $!"},
                       {{"LOCALAPPDATA", data}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", temp}, {"DISPLAY", ""}});
    }
    bool waitForLog(const std::string& text, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log().find(text) != std::string::npos;
    }
    nlohmann::json get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        auto r = c.Get(path);
        if (!r) return nlohmann::json();
        return nlohmann::json::parse(r->body, nullptr, false);
    }
};

const char kReady[] = "=== cv_agent_mivo ready ===";

bool endedWithin(cv_common::ChildProcess& child, int ms) {
    int code = -1;
    return child.wait(ms, &code) && code == 128 + SIGKILL;
}

int64_t memTotalKb() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t v = 0;
    while (in >> key >> v) {
        if (key == "MemTotal:") return v;
        in.ignore(1 << 10, '\n');
    }
    return -1;
}

TEST(AgentLockdown, ProcessBlacklistAndSysinfoOfTheBuiltAgent) {
    Sandbox box;
    const std::string u = "cvlk" + std::to_string(::getpid());
    box.writeIni("[service.processBlacklist]\nenabled=true\nblacklist=" + u + "a.exe, " + u + "B, q q, a&b, " + u +
                 "p, " + u + "agent, " + u + "other\n"
                 "[service.hardwareMonitor]\nenabled=true\ninterval=1\n"
                 "[service.shortcutKeyBlacklist]\nenabled=false\n");
    const std::string shell = box.tmp.file(u + "a");
    const std::string sleeper = box.tmp.file(u + "b");
    std::filesystem::create_symlink("/bin/sh", shell);
    std::filesystem::create_symlink("/bin/sleep", sleeper);
    const std::string childPidFile = box.tmp.file("child.pid");
    cv_common::ChildProcess a, b;
    ASSERT_TRUE(a.spawn(shell, {"-c", "sleep 60 & echo $! > " + childPidFile + "; wait"}, "", ""));
    ASSERT_TRUE(b.spawn(sleeper, {"60"}, "", ""));
    std::string childPid;
    for (int i = 0; i < 200 && childPid.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        childPid = cv_test::readFile(childPidFile);
    }
    ASSERT_FALSE(childPid.empty());
    const pid_t grandchild = static_cast<pid_t>(std::stoll(childPid));

    // Run as root: a process of another user under a listed name stays.
    cv_common::ChildProcess other;
    const bool asRoot = ::geteuid() == 0 && !cv_test::findProgram("setpriv").empty();
    if (asRoot) {
        const std::string otherLink = box.tmp.file(u + "other");
        std::filesystem::create_symlink("/bin/sleep", otherLink);
        ::chmod(box.tmp.path().c_str(), 0755);
        ASSERT_TRUE(other.spawn(cv_test::findProgram("setpriv"),
                                {"--reuid=65534", "--regid=65534", "--clear-groups", otherLink, "60"}, "", ""));
    }

    // The agent and its parent, both listed by name.
    cv_test::Program agent;
    const std::string agentPidFile = box.tmp.file("agent.pid");
    ASSERT_TRUE(box.startNamed(agent, u + "p", u + "agent", agentPidFile));
    ASSERT_TRUE(box.waitForLog(kReady)) << box.log();
    const pid_t agentPid = static_cast<pid_t>(std::stoll(cv_test::readFile(agentPidFile)));

    // The first pass ends both names and the shell's child.
    EXPECT_TRUE(endedWithin(a, 5000));
    EXPECT_TRUE(endedWithin(b, 5000));
    for (int i = 0; i < 300 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(grandchild, 0), 0) << "the descendant ended too";
    std::string log = box.log();
    EXPECT_NE(log.find("[ProcessBlacklist] killed process:  " + u + "a.exe"), std::string::npos) << log;
    EXPECT_NE(log.find("[ProcessBlacklist] killed process:  " + u + "B"), std::string::npos);
    EXPECT_NE(log.find("[ProcessBlacklist] skipping invalid name:  q q"), std::string::npos);
    EXPECT_NE(log.find("[ProcessBlacklist] skipping invalid name:  a&b"), std::string::npos);

    // The machine's facts: the first sample has no processor load yet; one sample per interval.
    const nlohmann::json first = box.get("/local/sysinfo")["data"];
    const nlohmann::json again = box.get("/local/sysinfo")["data"];
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["cpuPercent"], -1);
    EXPECT_EQ(first["sampledAt"], again["sampledAt"]) << "within the interval";
    EXPECT_EQ(first["memoryTotal"], memTotalKb());
    EXPECT_GE(first["memoryPercent"].get<double>(), 0);
    EXPECT_LE(first["memoryPercent"].get<double>(), 100);
    int64_t totalG = 0;
    for (const auto& d : cv_common::CvHardware::disks()) totalG += std::stoll(d.totalG);
    if (totalG > 0) {
        EXPECT_EQ(first["diskTotal"], totalG * 1048576);
    }
    EXPECT_GT(first["diskTotal"].get<int64_t>(), 0);
    EXPECT_EQ(first["screenWidth"], 0) << "no display";
    EXPECT_EQ(first["screenHeight"], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const nlohmann::json later = box.get("/local/sysinfo")["data"];
    EXPECT_NE(later["sampledAt"], first["sampledAt"]);
    EXPECT_GE(later["cpuPercent"].get<double>(), 0);
    EXPECT_LE(later["cpuPercent"].get<double>(), 100);

    // Started anew, a listed program ends again within about 10 s.
    cv_common::ChildProcess b2;
    ASSERT_TRUE(b2.spawn(sleeper, {"60"}, "", ""));
    EXPECT_TRUE(endedWithin(b2, 13000));

    EXPECT_EQ(::kill(agentPid, 0), 0) << "the agent is never taken";
    EXPECT_EQ(::kill(static_cast<pid_t>(agent.pid()), 0), 0) << "nor its parent";
    EXPECT_EQ(box.log().find("killed process:  " + u + "agent"), std::string::npos);
    EXPECT_EQ(box.log().find("killed process:  " + u + "p "), std::string::npos);
    if (asRoot) {
        EXPECT_EQ(::kill(static_cast<pid_t>(other.pid()), 0), 0) << "another user's process stays";
        EXPECT_EQ(box.log().find("killed process:  " + u + "other"), std::string::npos);
        other.terminateTree();
    }

    const auto stopAt = std::chrono::steady_clock::now();
    ::kill(agentPid, SIGTERM);
    EXPECT_EQ(agent.wait(10000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(2500));
    EXPECT_NE(box.log().find("[ProcessBlacklist] stopped"), std::string::npos);
}

TEST(AgentLockdown, ShortcutLockOfTheBuiltAgentUnderX) {
    cv_test::XDesktop desktop;
    cv_test::XDesktop::Options options;
    options.width = 1920;
    options.height = 1080;
    std::string why;
    if (!desktop.start(options, &why)) CV_SKIP_OR_FAIL(why);
    Sandbox box;
    box.writeIni("[service.processBlacklist]\nenabled=false\n[service.monitor]\nenabled=false\n");
    cv_agent_test::KeyProbe probe(desktop.display());
    ASSERT_TRUE(probe);
    auto arrives = [&](const std::vector<KeySym>& chord, KeySym key) { return probe.arrives(chord, key); };
    ASSERT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "the test window gets keys";

    cv_test::Program agent;
    ASSERT_TRUE(box.start(agent, desktop.display()));
    ASSERT_TRUE(box.waitForLog(kReady)) << box.log();
    ASSERT_TRUE(box.waitForLog("[ShortcutBlacklist] key grabs installed")) << box.log();
    EXPECT_NE(box.log().find("[Agent] monitor disabled; shortcut blacklist starts eagerly"), std::string::npos);
    EXPECT_FALSE(arrives({XK_Control_L, XK_Escape}, XK_Escape));
    EXPECT_FALSE(arrives({XK_Super_L}, XK_Super_L));
    EXPECT_TRUE(arrives({XK_Escape}, XK_Escape));
    const nlohmann::json shortcuts = box.get("/local/monitor/status")["data"]["shortcuts"];
    EXPECT_EQ(shortcuts["applied"], true) << shortcuts.dump();
    EXPECT_EQ(shortcuts["mode"], "hook");
    EXPECT_EQ(shortcuts["keys"], 2);
    EXPECT_EQ(shortcuts["coverage"], "partial");
    EXPECT_EQ(shortcuts["uncovered"], nlohmann::json::array({"Esc held, then Ctrl"}));
    const nlohmann::json sys = box.get("/local/sysinfo")["data"];
    EXPECT_EQ(sys["screenWidth"], 1920);
    EXPECT_EQ(sys["screenHeight"], 1080);

    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(10000), 0);
    EXPECT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "released at exit";
    EXPECT_TRUE(arrives({XK_Super_L}, XK_Super_L));
}

// With monitoring and its shortcut lock on, the lock follows the exam as the relay carries it:
// none before the start, held from the relayed start, released by the relayed hand-in.
TEST(AgentLockdown, ShortcutLockFollowsTheRelayedStartAndHandIn) {
    cv_test::XDesktop desktop;
    cv_test::XDesktop::Options options;
    std::string why;
    if (!desktop.start(options, &why)) CV_SKIP_OR_FAIL(why);
    cv_script::ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, cv_script::ConsoleRig::Options{});
    cv_script::Reply r;
    cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &r);
    ASSERT_TRUE(teacher.loggedIn()) << r.describe();
    const std::string service = "26121503";
    ASSERT_TRUE(rig.sim().serveExam(service, cv_script::examDocument(service, -3600, 604800, 60)));
    r = teacher.createService(service, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    // The service's policy, which every login hands the agent whole (without one: monitoring off):
    // monitoring with the shortcut lock, the agent's own list of shortcuts.
    r = teacher.call("monitor/policy",
                     {{"serviceId", service}, {"policy", {{"enabled", true}, {"shortcuts", {{"enabled", true}}}}}});
    ASSERT_TRUE(r.ok()) << r.describe();

    Sandbox box;
    box.writeIni("[agent]\nteacher_host=127.0.0.1\n[service.processBlacklist]\nenabled=false\n"
                 "[service.monitor]\nenabled=true\nshortcut_block_enabled=true\nscreenshot_enabled=false\n");
    // The paper has an office question: the suite is installed for the agent's data root.
    cv_test::Program install;
    ASSERT_TRUE(install.start(cv_test::binaryDir() + "/bin/cv_office_host_install", {"--root", box.tmp.file("kso")},
                              {{"LOCALAPPDATA", box.data}}));
    ASSERT_EQ(install.wait(10000), 0);

    cv_agent_test::KeyProbe probe(desktop.display());
    ASSERT_TRUE(probe);
    auto arrives = [&](const std::vector<KeySym>& chord, KeySym key) { return probe.arrives(chord, key); };
    auto applied = [&] { return box.get("/local/monitor/status")["data"]["shortcuts"]["applied"] == true; };
    auto waitApplied = [&](bool want) {
        for (int i = 0; i < 250; ++i) {
            if (applied() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return applied() == want;
    };

    cv_test::Program agent;
    ASSERT_TRUE(box.startUnderTest(agent, desktop.display(), rig.port()));
    ASSERT_TRUE(box.waitForLog(kReady)) << box.log();
    EXPECT_FALSE(applied()) << "no lock before the exam starts";
    EXPECT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape));

    nlohmann::json reply = box.relay("login", {{"studentCode", cv_script::kDemoRoster[0].code},
                                               {"password", cv_script::kDemoRoster[0].password}});
    ASSERT_EQ(reply.value("code", ""), "0") << reply.dump();
    const nlohmann::json cfg = reply["data"]["serviceConfig"];
    const nlohmann::json auth = {{"serviceId", cfg.value("id", "")},
                                 {"studentCode", cv_script::kDemoRoster[0].code},
                                 {"token", reply["data"].value("token", "")}};
    nlohmann::json start = auth;
    start["paperId"] = cfg["paperId"];
    start["envQuesTypes"] = cfg["envQuesTypes"];
    reply = box.relay("start", start);
    ASSERT_EQ(reply.value("code", ""), "0") << reply.dump();
    ASSERT_TRUE(waitApplied(true)) << box.log();
    ASSERT_TRUE(box.waitForLog("[ShortcutBlacklist] key grabs installed")) << box.log();
    EXPECT_FALSE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "locked during the exam";
    EXPECT_FALSE(arrives({XK_Super_L}, XK_Super_L));
    EXPECT_TRUE(arrives({XK_Escape}, XK_Escape));

    reply = box.relay("submit/paper", auth);
    ASSERT_EQ(reply.value("code", ""), "0") << reply.dump();
    ASSERT_TRUE(waitApplied(false)) << box.log();
    EXPECT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "released by the hand-in";
    EXPECT_TRUE(arrives({XK_Super_L}, XK_Super_L));

    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(10000), 0);
}

} // namespace
