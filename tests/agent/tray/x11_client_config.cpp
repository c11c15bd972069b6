// The console's saved client configuration reaching the built agent end to end: a real console
// (cv_mivo, on a loopback address of its own) with the simulated platform behind it serves its
// stored options, kiosk mode and the shortcut lock switched off; the built agent on an X desktop
// of the tests' own (Xvfb, openbox, trayer) fetches them at start (its status names the console
// as their source and kiosk as the open mode), and the page opened from its tray goes up in kiosk
// mode with the agent's key grabs released. A reply the agent cannot read fails the test.
// GoogleTest before Xlib: its macros (None, Bool) would break gtest's headers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/agent/program_runner.h"
#include "tests/agent/tray/x11_desktop_input.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

// Xlib last.
#include "tests/agent/monitor/x_keys.h"

#if defined(CV_AGENT_BIN) && defined(CV_MIVO_BIN) && defined(CV_CENTRAL_SIM_BIN)

namespace {

using nlohmann::json;
using cv_test::waitUntil;

constexpr int kTeacherPort = 29292;   // the built agent's teacher port

std::map<std::string, std::string> envFor(const std::string& root, const std::string& display) {
    std::filesystem::create_directories(root + "/run");
    std::filesystem::create_directories(root + "/tmp");
    ::chmod((root + "/run").c_str(), 0700);
    return {{"LOCALAPPDATA", root}, {"XDG_RUNTIME_DIR", root + "/run"}, {"TMPDIR", root + "/tmp"},
            {"DISPLAY", display}, {"QT_QPA_PLATFORM", "offscreen"}};
}

} // namespace

TEST(ClientConfigEndToEnd, KioskModeAndTheShortcutSwitchOfTheConsoleReachTheBuiltAgent) {
    cv_test::XDesktop desktop;
    cv_test::XDesktop::Options options;
    options.withTray = true;
    std::string why;
    if (!desktop.start(options, &why)) CV_SKIP_OR_FAIL(why);
    ASSERT_TRUE(cv_test::agentNetworksLoopbackOnly(&why)) << why;
    const std::string host = cv_test::loopbackAddressWithFreePort(kTeacherPort);
    ASSERT_FALSE(host.empty()) << "no loopback address with a free port " << kTeacherPort;
    const std::string hp = host + ":" + std::to_string(kTeacherPort);
    cv_test::TempDir tmp{"cvclientcfg"};

    // The platform and the console, with the options a teacher saved.
    cv_test::Program sim;
    const int simPort = cv_test::freeLoopbackPort();
    ASSERT_TRUE(sim.start(CV_CENTRAL_SIM_BIN, {"--port", std::to_string(simPort)}, {}));
    ASSERT_TRUE(sim.waitForOutput("[central-sim] listening on", 10000));
    cv_test::Drained simOut(sim);
    const std::string consoleRoot = tmp.file("console");
    const std::string consoleCfg = consoleRoot + "/corvelware/cv_mivo/cv_cfg";
    std::filesystem::create_directories(consoleCfg);
    ASSERT_TRUE(cv_test::writeFile(consoleCfg + "/cv_mivo.ini",
                                   "[center]\nserver_addr=http://127.0.0.1:" + std::to_string(simPort) +
                                       "\nweb_teacher_url=\n[httpserver]\nport=" + std::to_string(kTeacherPort) +
                                       "\nbind_address=" + host + "\n"));
    ASSERT_TRUE(cv_test::writeFile(consoleCfg + "/agent_client_config.json",
                                   R"({"config":{"service":{"shortcutKeyBlacklist":{"enabled":false}},)"
                                   R"("webpage":{"open_mode":"kiosk"}},"updatedAt":1765000000,"updatedBy":"T2026001"})"));
    ::chmod((consoleCfg + "/agent_client_config.json").c_str(), 0600);
    cv_test::Program console;
    ASSERT_TRUE(console.start(CV_MIVO_BIN, {"--no-update"}, envFor(consoleRoot, "")));
    cv_test::Drained consoleOut(console);
    httplib::Client teacher(host, kTeacherPort);
    teacher.set_connection_timeout(0, 300000);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto r = teacher.Get("/api/agent/config");
            return r && r->status == 200 && json::parse(r->body, nullptr, false).value("code", "") == "0";
        },
        60000))
        << cv_test::readFile(consoleRoot + "/corvelware/cv_mivo/logs/mivo_system.log");

    // The agent: its own INI keeps the shortcut lock on (eagerly, without monitoring); its
    // "browser" only notes how it was started.
    const std::string agentRoot = tmp.file("agent");
    const std::string agentCfg = agentRoot + "/corvelware/cv_agent_mivo/cv_cfg";
    std::filesystem::create_directories(agentCfg);
    const std::string browser = tmp.file("browser") + "/chromium";
    const std::string browserArgs = tmp.file("browser-args.txt");
    std::filesystem::create_directories(tmp.file("browser"));
    ASSERT_TRUE(cv_test::writeFile(browser, "#!/bin/sh\necho \"$@\" >> '" + browserArgs + "'\n"));
    ::chmod(browser.c_str(), 0700);
    ASSERT_TRUE(cv_test::writeFile(agentCfg + "/cv_agent_mivo.ini",
                                   "[agent]\nteacher_host=" + host + "\n[log]\nlevel=debug\n"
                                   "[service.processBlacklist]\nenabled=false\n[service.monitor]\nenabled=false\n"
                                   "[browser]\nbrowser_path=" + browser + "\ntitle_match=None\n"));
    const auto agentLog = [&] { return cv_test::readFile(agentRoot + "/corvelware/cv_agent_mivo/logs/agent_mivo.log"); };

    cv_agent_test::KeyProbe probe(desktop.display());
    ASSERT_TRUE(probe);
    auto arrives = [&](const std::vector<KeySym>& chord, KeySym key) { return probe.arrives(chord, key); };
    ASSERT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "the test window gets keys";

    const int agentPort = cv_test::freeLoopbackPort();
    cv_test::Program agent;
    ASSERT_TRUE(agent.start(CV_AGENT_BIN, {"--port", std::to_string(agentPort)}, envFor(agentRoot, desktop.display())));
    cv_test::Drained agentOut(agent);
    ASSERT_TRUE(waitUntil([&] { return agentLog().find("[ShortcutBlacklist] key grabs installed") != std::string::npos; },
                          20000))
        << agentLog();
    EXPECT_FALSE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "locked by the agent's own INI";

    // The start-up refresh: the console's options are in force, and say where they came from.
    httplib::Client local("127.0.0.1", agentPort);
    local.set_read_timeout(10, 0);
    json status;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto r = local.Get("/local/status");
            if (!r) return false;
            status = json::parse(r->body, nullptr, false);
            return status.is_object() && status["data"]["clientConfig"].value("source", "") == "remote";
        },
        20000))
        << status.dump() << "\n" << agentLog();
    const json cc = status["data"]["clientConfig"];
    EXPECT_EQ(cc["openMode"], "kiosk");
    EXPECT_EQ(cc["lastError"], "");
    EXPECT_GT(cc.value("fetchedAt", int64_t(0)), 0);
    EXPECT_EQ(status["data"]["services"]["shortcutKeyBlacklist"]["enabled"], false);
    std::string log = agentLog();
    EXPECT_NE(log.find("[ClientCfg] fetched from " + hp), std::string::npos) << log;
    EXPECT_EQ(log.find("[ClientCfg] malformed response"), std::string::npos) << log;
    EXPECT_NE(cv_test::readFile(agentCfg + "/agent_client_config.json").find(R"("source":")" + hp + "\""),
              std::string::npos);

    // The page from the tray: the options fetched once more, the lock released, kiosk mode.
    cv_tray_test::DesktopInput input(desktop.display());
    ASSERT_TRUE(input);
    cv_tray_test::WindowBox icon;
    ASSERT_TRUE(input.waitFor("mivo_student_tray", true, 10000, &icon)) << agentLog();
    input.doubleClick(icon.x + icon.w / 2, icon.y + icon.h / 2);
    ASSERT_TRUE(waitUntil(
        [&] { return agentLog().find("[ClientCfg] shortcut blacklist disabled remotely; releasing lock") != std::string::npos; },
        20000))
        << agentLog();
    ASSERT_TRUE(waitUntil([&] { return !cv_test::readFile(browserArgs).empty(); }, 20000)) << agentLog();
    const std::string args = cv_test::readFile(browserArgs);
    EXPECT_NE(args.find("--kiosk"), std::string::npos) << args;
    EXPECT_EQ(args.find("--app="), std::string::npos) << args;
    EXPECT_NE(args.find("http://" + hp + "/web_student/"), std::string::npos) << args;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto r = local.Get("/local/monitor/status");
            return r && json::parse(r->body, nullptr, false)["data"]["shortcuts"].value("applied", true) == false;
        },
        10000));
    EXPECT_TRUE(arrives({XK_Control_L, XK_Escape}, XK_Escape)) << "released";
    EXPECT_TRUE(arrives({XK_Super_L}, XK_Super_L));
    log = agentLog();
    EXPECT_EQ(log.find("[ClientCfg] malformed response"), std::string::npos) << log;

    agent.kill(SIGTERM);
    agent.wait(20000);
    console.kill(SIGTERM);
    console.wait(20000);
    sim.kill(SIGTERM);
    sim.wait(10000);
}

#endif
