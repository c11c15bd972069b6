// The browser tests' rig: the simulated platform and a real console (cv_mivo --no-update, an
// empty web_teacher_url, its own X desktop with a system tray, data root and loopback port), as
// the scripted API tests run them, and beside them the agent under test with that console as its
// teacher. Prints one JSON line with the addresses once the console and the agent are ready, then
// keeps them running until its standard input closes or it gets SIGTERM.
//
//   cv_web_rig [--fixture <simulator fixture>] [--monitored-agent]
//       ->  {"console": "http://127.0.0.1:<port>", "sim": "...", "dataRoot": "...", "systemLog": "...",
//            "agentPort": <port>, "agent": "http://127.0.0.1:<port>", "agentData": "...",
//            "officeInstall": "<build>/bin/cv_office_host_install"}
//
// Without --fixture the simulator serves its demo fixture. With --monitored-agent the agent has an
// X display of its own and its screen monitoring on (a screenshot every 10 s to the console). When
// the agent does not come up, "agentSkipped" says why in place of the agent's members and the
// console alone serves the tests.
//
// Lines on standard input stop and start the agent (on the same port, with the same data root):
// "agent-stop" answers {"agent": "stopped", "status": <exit status>}, "agent-start" answers
// {"agent": "started"} or {"agent": "failed", "why": "..."}, each as one JSON line.
//
// Exit status: 0 after a clean stop, 77 when the desktop's programs are missing (the reason on
// standard error), 1 when something installed does not come up.
#include "tests/support/scripted/agent_under_test.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/x_desktop.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

} // namespace

int main(int argc, char** argv) {
    cv_script::ConsoleRig::Options options;
    bool monitored = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fixture" && i + 1 < argc) {
            options.simFixture = argv[++i];
        } else if (arg == "--monitored-agent") {
            monitored = true;
        } else {
            std::cerr << "usage: cv_web_rig [--fixture <file>] [--monitored-agent]" << std::endl;
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    cv_script::ConsoleRig rig;
    std::string why;
    const cv_script::ConsoleRig::Outcome outcome = rig.start(options, &why);
    if (outcome == cv_script::ConsoleRig::Outcome::Skipped) {
        std::cerr << "cv_web_rig: skipped: " << why << std::endl;
        return 77;
    }
    if (outcome != cv_script::ConsoleRig::Outcome::Ready) {
        std::cerr << "cv_web_rig: " << why << std::endl;
        return 1;
    }
    nlohmann::json ready = {{"console", "http://127.0.0.1:" + std::to_string(rig.port())},
                                  {"sim", rig.sim().url()},
                                  {"dataRoot", rig.dataRoot()},
                                  {"appRoot", rig.appRoot()},
                                  {"systemLog", rig.appRoot() + "/logs/mivo_system.log"}};
    cv_script::AgentUnderTest agent;
    cv_test::XDesktop agentScreen;
    bool agentReady = false;
    if (monitored && !agentScreen.start(cv_test::XDesktop::Options{}, &why)) {
        std::cerr << "cv_web_rig: skipped: no screen for the monitored agent: " << why << std::endl;
        return 77;
    }
    if (monitored) agent.monitored(agentScreen.display());
    if (agent.start(rig.port(), &why)) {
        agentReady = true;
        ready["agentPort"] = agent.port();
        ready["agent"] = agent.url();
        ready["agentData"] = agent.dataRoot();
        ready["agentRelayPort"] = agent.relayPort();
        ready["officeInstall"] = cv_script::AgentUnderTest::program("cv_office_host_install");
    } else {
        std::cerr << "cv_web_rig: no agent: " << why << std::endl;
        ready["agentSkipped"] = why.substr(0, why.find('\n'));
    }
    std::cout << ready.dump() << std::endl;

    // Until the parent closes our standard input (or it dies) or a signal comes; its lines are
    // the agent's stops and starts.
    std::string pending;
    while (!g_stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int n = ::poll(&p, 1, 500);
        if (n <= 0) continue;
        char buf[256];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) break;
        pending.append(buf, static_cast<size_t>(got));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            nlohmann::json answer;
            if (!agentReady) {
                answer = {{"agent", "failed"}, {"why", "no agent under test"}};
            } else if (line == "agent-stop") {
                answer = {{"agent", "stopped"}, {"status", agent.stop()}};
            } else if (line == "agent-start") {
                std::string startWhy;
                if (agent.start(rig.port(), &startWhy))
                    answer = {{"agent", "started"}};
                else
                    answer = {{"agent", "failed"}, {"why", startWhy}};
            } else {
                answer = {{"error", "unknown command: " + line}};
            }
            std::cout << answer.dump() << std::endl;
        }
    }
    const int agentStatus = agent.stop();
    if (ready.contains("agent")) std::cerr << "cv_web_rig: agent stopped, status " << agentStatus << std::endl;
    const int status = rig.stopConsole();
    std::cerr << "cv_web_rig: console stopped, status " << status << std::endl;
    return 0;
}
