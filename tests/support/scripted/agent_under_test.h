// The agent under test beside a scripted console: cv_agent_under_test of this build (the agent
// program with the console's port from CV_TEST_TEACHER_PORT) headless on a free loopback port,
// with the console's host as its configured teacher, a data root, roaming and configuration
// folders, runtime and temporary folder of its own and no desktop (DISPLAY removed), so that it
// neither sees the console's desktop nor touches the user's files. Its INI switches the process
// and shortcut blacklists off (they would act on the test machine's own processes and keyboard),
// and teacher discovery stays on this machine (CV_AGENT_TEST_NETWORKS=127.0.0.1/32).
//
//   cv_script::AgentUnderTest agent;
//   if (!agent.start(rig.port(), &why)) ...          // until /local/status names the agent
//   agent.url();                                      // http://127.0.0.1:<port>
//
// A start after a stop is a restart of the same agent: the same ports, data root and folders.
// Before the first start, monitored() gives it an X display of the caller's and switches its
// screen monitoring on (screenshots every 10 s, uploaded to the console).
//
// Header only; the programs are the ones built into <build>/bin.
#pragma once

#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace cv_script {

class AgentUnderTest {
public:
    AgentUnderTest() = default;
    ~AgentUnderTest() { stop(); }
    AgentUnderTest(const AgentUnderTest&) = delete;
    AgentUnderTest& operator=(const AgentUnderTest&) = delete;

    static std::string program(const std::string& name) { return cv_test::binaryDir() + "/bin/" + name; }

    // Before start: the office suite of another program of the same user (its relay port and
    // roaming folder, where the suite's add-in folder lies) instead of one of the agent's own.
    void shareOffice(int relayPort, const std::string& roamingDir) {
        sharedRelayPort_ = relayPort;
        sharedRoaming_ = roamingDir;
    }

    // Starts the agent against the console on `teacherPort` and waits until its status names it.
    void monitored(const std::string& display) { display_ = display; }

    bool start(int teacherPort, std::string* why, int readyTimeoutMs = 30000) {
        if (port_ == 0) {
            port_ = cv_test::freeLoopbackPort();
            // The office relay it starts or shares.
            relayPort_ = sharedRelayPort_ > 0 ? sharedRelayPort_ : cv_test::freeLoopbackPort();
        }
        for (const char* sub : {"data", "roaming", "config", "run", "tmp"}) ::mkdir(dir_.file(sub).c_str(), 0700);
        const std::string cfg = dataRoot() + "/corvelware/cv_agent_mivo/cv_cfg";
        std::string ini = "[agent]\nteacher_host=127.0.0.1\n"
                          "[service.processBlacklist]\nenabled=false\n"
                          "[service.shortcutKeyBlacklist]\nenabled=false\n";
        if (!display_.empty())
            ini += "[service.monitor]\nenabled=true\nscreenshot_enabled=true\nscreenshot_interval_secs=10\n"
                   "screenshot_format=jpeg\n";
        if (!cv_test::writeFile(cfg + "/cv_agent_mivo.ini", ini)) {
            *why = "cannot write the agent's INI under " + cfg;
            return false;
        }
        std::vector<std::string> env;
        for (const std::string& e : environmentWith(
                 {"LOCALAPPDATA=" + dataRoot(), "APPDATA=" + (sharedRoaming_.empty() ? dir_.file("roaming") : sharedRoaming_),
                  "XDG_CONFIG_HOME=" + dir_.file("config"),
                  "XDG_DATA_HOME=" + dataRoot(), "XDG_RUNTIME_DIR=" + dir_.file("run"), "TMPDIR=" + dir_.file("tmp"),
                  "CV_AGENT_TEST_NETWORKS=127.0.0.1/32", "CV_TEST_TEACHER_PORT=" + std::to_string(teacherPort),
                  "CV_WPS_RELAY_PORT=" + std::to_string(relayPort_)})) {
            if (e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
            env.push_back(e);
        }
        if (!display_.empty()) env.push_back("DISPLAY=" + display_);
        if (!program_.start({program("cv_agent_under_test"), "--no-tray", "--port", std::to_string(port_)}, env,
                            dir_.file("agent.out"), why))
            return false;
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(2, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline && program_.running()) {
            auto res = client.Get("/local/status");
            if (res && res->status == 200) {
                const Json body = Json::parse(res->body, nullptr, false);
                if (body.is_object() && body.contains("data") && body["data"].is_object() &&
                    body["data"].value("app", "") == "cv_agent_mivo")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        *why = "cv_agent_under_test did not answer /local/status; output:\n" + output();
        return false;
    }

    // SIGTERM (the agent quits as on a shutdown); the exit status as waitpid gives it.
    int stop() { return program_.stop(20000); }

    int port() const { return port_; }
    // The port of the office relay the agent starts (its CV_WPS_RELAY_PORT).
    int relayPort() const { return relayPort_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string dataRoot() const { return dir_.file("data"); }
    // The agent's own folder under its data root, and its runtime folder (its drive table).
    std::string appRoot() const { return dataRoot() + "/corvelware/cv_agent_mivo"; }
    std::string runtimeDir() const { return dir_.file("run"); }
    std::string output() const { return program_.output(); }

private:
    cv_test::TempDir dir_{"cvagentut"};
    Program program_;
    std::string display_;
    int port_ = 0;
    int relayPort_ = 0;
    int sharedRelayPort_ = 0;
    std::string sharedRoaming_;
};

} // namespace cv_script
