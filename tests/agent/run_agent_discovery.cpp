// Agent::run in this test process with the stand-in tray and a loopback network list: teacher
// discovery at start-up, the retry window while no teacher is configured, several consoles, and a
// real console (cv_mivo) found and saved.
#include "agent/agent_run.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_profile.h"
#include "agent/core/agent_state.h"
#include "agent/tray/teacher_selection.h"
#include "agent/tray/tray_icon.h"
#include "tests/agent/scripted_tray.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"
#include "tests/agent/program_runner.h"
#include "tests/agent/tray/fake_consoles.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using cv_discovery_test::FakeConsole;
using cv_discovery_test::healthReply;
using cv_discovery_test::suiteData;

namespace {

using std::chrono::milliseconds;

bool waitUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return done();
}

using cv_test::countOf;

struct AgentDiscoveryRun : ::testing::Test {
    cv_test::TempDir tmp{"cvagentdisc"};
    std::string data = tmp.file("data");
    std::string runtime = tmp.file("run");
    std::string temp = tmp.file("tmp");
    cv_test::ScopedEnv local{"LOCALAPPDATA", data};
    cv_test::ScopedEnv xdgRuntime{"XDG_RUNTIME_DIR", runtime};
    cv_test::ScopedEnv tmpdir{"TMPDIR", temp};
    cv_test::ScopedEnv display{"DISPLAY", std::nullopt};
    cv_agent_test::ScriptedTrayFactory trayFactory;
    std::unique_ptr<cv_test::ScopedEnv> networks;
    int port = cv_test::freeLoopbackPort();
    // The consoles of these cases listen on 127.0.0.2 and 127.0.0.3.
    int teacherPort = cv_test::portFreeOnAll({"127.0.0.2", "127.0.0.3"});

    void SetUp() override {
        std::filesystem::create_directories(cfgDir());
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(temp);
        ::chmod(runtime.c_str(), 0700);
        ASSERT_TRUE(cv_test::writeFile(iniPath(), "[agent]\nid=0123456789abcdef0123456789abcdef\n[log]\nlevel=debug\n[service.processBlacklist]\nenabled=false\n"));
        cv_agent::setDiscoveryRetryStep(2);
    }
    void TearDown() override {
        cv_agent::setDiscoveryRetryStep(-1);
        networks.reset();
        cv_common::net_util::setAdapterSource({});
    }
    void useNetworks(const std::string& value) {
        networks = std::make_unique<cv_test::ScopedEnv>(cv_common::net_util::kTestNetworksVariable, value);
        cv_common::net_util::setAdapterSource({});
    }
    std::string cfgDir() const { return data + "/corvelware/cv_agent_mivo/cv_cfg"; }
    std::string iniPath() const { return cfgDir() + "/cv_agent_mivo.ini"; }
    std::string log() const {
        cv_common::CvLog::instance().flush();   // the agent runs in this process
        return cv_test::readFile(data + "/corvelware/cv_agent_mivo/logs/agent_mivo.log");
    }

    // Runs the agent with its tray on its own port until `body` is done, then quits it over HTTP.
    // `body` gets the stand-in tray.
    int runAgent(const std::function<void(httplib::Client&, cv_agent_test::ScriptedTray&)>& body) {
        std::string why;
        if (!cv_test::agentNetworksLoopbackOnly(&why)) {
            ADD_FAILURE() << "agent not started: " << why;
            return -1;
        }
        cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
        profile.version = "3.0.0";
        profile.build = "20261123144859";
        profile.teacherPort = teacherPort;
        std::vector<std::string> args{"cv_agent_mivo", "--port", std::to_string(port)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = -1;
        std::thread agent([&] { rc = cv_agent::Agent::run(profile, static_cast<int>(args.size()), argv.data()); });
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        bool up = waitUntil([&] { return cv_agent::activeTray.load() != nullptr && client.Get("/local/status"); }, 10000);
        EXPECT_TRUE(up);
        if (up) body(client, *static_cast<cv_agent_test::ScriptedTray*>(cv_agent::activeTray.load()));
        auto quit = client.Post("/local/quit", "", "application/json");
        EXPECT_TRUE(quit && quit->status == 200);
        agent.join();
        return rc;
    }
    static std::vector<std::string> noticesWith(cv_agent_test::ScriptedTray& tray, const std::string& title) {
        std::vector<std::string> out;
        for (const std::string& n : tray.notices())
            if (n.rfind(title + "|", 0) == 0) out.push_back(n);
        return out;
    }
};

TEST_F(AgentDiscoveryRun, NoConsoleGivesOneNoticeTenRetriesAndTheClosingLine) {
    useNetworks("127.0.0.1/32");
    EXPECT_EQ(runAgent([&](httplib::Client&, cv_agent_test::ScriptedTray& tray) {
                  EXPECT_TRUE(waitUntil([&] { return log().find("[Discovery] retry window finished") != std::string::npos; },
                                        20000))
                      << log();
                  EXPECT_EQ(noticesWith(tray, cv_agent::msgText("agent.tray.find.title")).size(), 1u);
              }),
              0);
    const std::string text = log();
    EXPECT_EQ(countOf(text, "[Agent] no reachable teacher service found; the probe requires the teacher's /api/health"), 1)
        << text;
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(countOf(text, "[Discovery] retry " + std::to_string(i) + "/10 (teacher host still unconfigured)"), 1)
            << i;
    EXPECT_GE(countOf(text, "[Agent] discovery retry: still no reachable teacher service"), 1);
    EXPECT_EQ(countOf(text, "[Discovery] retry window finished; waiting for user input"), 1);
}

// The run function's tray mode on the tests' tray (the factory hook): the start notices, the
// threads, and a quit while the report thread is in its long wait.
TEST_F(AgentDiscoveryRun, TrayModeShowsItsNoticesStartsItsThreadsAndQuitsMidWait) {
    useNetworks("127.0.0.1/32");
    cv_agent::setDiscoveryRetryStep(600);
    std::chrono::steady_clock::time_point quitAt;
    EXPECT_EQ(runAgent([&](httplib::Client&, cv_agent_test::ScriptedTray& tray) {
                  ASSERT_TRUE(waitUntil([&] { return log().find("[Agent] report thread started") != std::string::npos; },
                                        10000))
                      << log();
                  const std::vector<std::string> n = tray.notices();
                  ASSERT_GE(n.size(), 2u);
                  EXPECT_EQ(n[0], cv_agent::msgText("agent.tray.appTitle") + "|" + cv_agent::msgText("agent.tray.started"));
                  EXPECT_EQ(n[1], cv_agent::msgText("agent.tray.firstRun.title") + "|" +
                                      cv_agent::msgText("agent.tray.firstRun.body"))
                      << "the first-run notice";
                  EXPECT_TRUE(tray.running());
                  quitAt = std::chrono::steady_clock::now();
              }),
              0);
    // The report thread was in the middle of its 30-minute wait: the quit ended it at once.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, milliseconds(2500));
    const std::string text = log();
    EXPECT_NE(text.find("[Agent] discovery retry thread started"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Agent] update check thread started"), std::string::npos) << "no self-update in a build tree";
    EXPECT_NE(text.find("[tray] scripted tray up: mivo_student"), std::string::npos);
}

TEST_F(AgentDiscoveryRun, AHostSetMeanwhileEndsTheRetries) {
    useNetworks("127.0.0.1/32");
    cv_agent::setDiscoveryRetryStep(20);   // a retry about every 1.2 s
    EXPECT_EQ(runAgent([&](httplib::Client& client, cv_agent_test::ScriptedTray&) {
                  ASSERT_TRUE(waitUntil([&] { return log().find("[Discovery] retry 1/10") != std::string::npos; }, 10000));
                  // The settings dialog's save, as the tray callback does it.
                  cv_agent::TrayCallbacks cb = static_cast<cv_agent_test::ScriptedTray*>(cv_agent::activeTray.load())->callbacks();
                  static_cast<cv_agent_test::ScriptedTray*>(cv_agent::activeTray.load())
                      ->queueSettingsAnswer(true, {"127.0.0.9", teacherPort, "X"});
                  cb.onSettings();
                  std::this_thread::sleep_for(milliseconds(3000));
                  (void)client;
              }),
              0);
    const std::string text = log();
    EXPECT_LE(countOf(text, "[Discovery] retry "), 2) << text;
    EXPECT_EQ(countOf(text, "[Discovery] retry window finished"), 0) << "a configured host ends the loop quietly";
}

TEST_F(AgentDiscoveryRun, TwoConsolesGiveTheMultiNoticeAndTheDialogOnce) {
    useNetworks("127.0.0.1/29");
    FakeConsole a("127.0.0.2", teacherPort);
    FakeConsole b("127.0.0.3", teacherPort);
    ASSERT_EQ(a.port(), teacherPort) << "port taken meanwhile";
    ASSERT_EQ(b.port(), teacherPort) << "port taken meanwhile";
    a.answer(200, healthReply(suiteData("3.0.0")));
    b.answer(200, healthReply(suiteData("3.0.0")));
    cv_agent::setDiscoveryRetryStep(600);   // the first retry after 36 s: after this test
    EXPECT_EQ(runAgent([&](httplib::Client&, cv_agent_test::ScriptedTray& tray) {
                  EXPECT_TRUE(waitUntil([&] { return log().find("[Agent] multiple teacher services found (2)") !=
                                                     std::string::npos; },
                                        20000))
                      << log();
                  // The notice follows its log line.
                  EXPECT_TRUE(waitUntil([&] { return !noticesWith(tray, cv_agent::msgText("agent.tray.foundMulti.title")).empty(); },
                                        10000));
                  EXPECT_EQ(noticesWith(tray, cv_agent::msgText("agent.tray.foundMulti.title")).size(), 1u);
                  // The settings search finds both too, and says so once. The notice comes from the
                  // start-up pass's result, which is handled before that pass ends; a search asked
                  // for meanwhile is answered at once on the asking thread with an empty list, so
                  // the search is asked again until a pass of its own answers it.
                  std::mutex foundMu;
                  std::vector<cv_agent::TeacherEndpoint> found;
                  std::atomic<int> calls{0};
                  std::atomic<bool> busy{false};
                  const std::thread::id asking = std::this_thread::get_id();
                  EXPECT_TRUE(waitUntil(
                      [&] {
                          busy = false;
                          tray.callbacks().onTrayFindTeacher([&](const std::vector<cv_agent::TeacherEndpoint>& l) {
                              if (std::this_thread::get_id() == asking && l.empty()) {
                                  busy = true;
                                  return;
                              }
                              std::lock_guard<std::mutex> lock(foundMu);
                              found = l;
                              ++calls;
                          });
                          return !busy.load();
                      },
                      20000));
                  EXPECT_TRUE(waitUntil([&] { return calls.load() == 1; }, 20000));
                  std::lock_guard<std::mutex> lock(foundMu);
                  EXPECT_EQ(found.size(), 2u);
              }),
              0);
    const std::string text = log();
    EXPECT_EQ(countOf(text, "[tray] settings dialog requested"), 1) << text;
    EXPECT_EQ(cv_test::readFile(iniPath()).find("127.0.0."), std::string::npos) << "nothing saved";
}

// ---- a real console -----------------------------------------------------------------------------

#if defined(CV_MIVO_BIN) && defined(CV_CENTRAL_SIM_BIN)

// cv_mivo on 127.0.0.2 with its own data root and a simulated central platform of its own;
// health_check_enabled as given.
class RealConsole {
public:
    RealConsole(const std::string& root, int port, bool health) : root_(root) {
        simPort_ = cv_test::freeLoopbackPort();
        const int simPort = simPort_;
        simStarted_ = sim_.start(CV_CENTRAL_SIM_BIN, {"--port", std::to_string(simPort)}, {});
        if (!simStarted_ || !sim_.waitForOutput("[central-sim] listening on", 10000)) return;
        const std::string cfg = root + "/corvelware/cv_mivo/cv_cfg";
        std::filesystem::create_directories(cfg);
        std::filesystem::create_directories(root + "/xdg-runtime");
        std::filesystem::create_directories(root + "/tmp");
        ::chmod((root + "/xdg-runtime").c_str(), 0700);
        cv_test::writeFile(cfg + "/cv_mivo.ini", "[center]\nserver_addr=http://127.0.0.1:" +
                                                     std::to_string(simPort) + "\nweb_teacher_url=\n[httpserver]\nport=" +
                                                     std::to_string(port) + "\nbind_address=127.0.0.2\n" +
                                                     "health_check_enabled=" + (health ? "true" : "false") + "\n");
        started_ = p_.start(CV_MIVO_BIN, {"--no-update"},
                            {{"LOCALAPPDATA", root}, {"XDG_RUNTIME_DIR", root + "/xdg-runtime"}, {"TMPDIR", root + "/tmp"},
                             {"QT_QPA_PLATFORM", "offscreen"}});
        // Both programs' output is read all along, so that neither blocks on a full pipe.
        drainer_ = std::thread([this] {
            while (!stopDrain_) {
                sim_.waitForOutput("\x01", 50);
                if (started_) p_.waitForOutput("\x01", 50);
            }
        });
        // Ready once its HTTP server answers at all.
        ready_ = started_ && waitUntil(
                                 [&] {
                                     httplib::Client c("127.0.0.2", port);
                                     c.set_connection_timeout(0, 200000);
                                     c.set_read_timeout(2, 0);
                                     return static_cast<bool>(c.Get("/api/health"));
                                 },
                                 30000);
    }
    ~RealConsole() {
        stopDrain_ = true;
        if (drainer_.joinable()) drainer_.join();
        if (started_) {
            p_.kill(SIGTERM);
            p_.wait(20000);
        }
        if (simStarted_) {
            sim_.kill(SIGTERM);
            sim_.wait(10000);
        }
    }
    bool ready() const { return ready_; }
    int simPort() const { return simPort_; }
    std::string systemLog() const { return cv_test::readFile(root_ + "/corvelware/cv_mivo/logs/mivo_system.log"); }
    // Why it did not come up, in a few lines: whether each program runs, the system log's lines
    // of the start that can hold it (the platform's version check, the HTTP server, errors) and
    // its last lines, and what both programs printed. Ends the reading of their output.
    std::string whyNotReady() {
        stopDrain_ = true;
        if (drainer_.joinable()) drainer_.join();
        // An ended console stays a zombie until it is waited for: its state in /proc tells.
        const std::string stat = started_ ? cv_test::readFile("/proc/" + std::to_string(p_.pid()) + "/stat") : "";
        const size_t paren = stat.rfind(')');
        const bool running = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
        std::string why = "simulator " + std::string(simStarted_ ? "started" : "did not start") + ", console " +
                          (started_ ? (running ? "running" : "ended") : "did not start") + "\n";
        std::vector<std::string> lines;
        std::stringstream log(systemLog());
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (i + 4 >= lines.size() || l.find("[service-floor]") != std::string::npos ||
                l.find("HttpServer") != std::string::npos || l.find("[error]") != std::string::npos ||
                l.find("[critical]") != std::string::npos)
                why += "  log: " + l.substr(0, 300) + "\n";
        }
        const auto tail = [](const std::string& t) { return t.size() > 600 ? t.substr(t.size() - 600) : t; };
        why += "  console printed: " + tail(p_.out + p_.err) + "\n  simulator printed: " + tail(sim_.out + sim_.err);
        return why;
    }

private:
    std::string root_;
    cv_test::Program sim_;
    int simPort_ = 0;
    bool simStarted_ = false;
    cv_test::Program p_;
    bool started_ = false;
    bool ready_ = false;
    std::atomic<bool> stopDrain_{false};
    std::thread drainer_;
};

TEST_F(AgentDiscoveryRun, ARealConsoleIsFoundSavedAndAskedForTheClientConfiguration) {
    useNetworks("127.0.0.1/29");
    cv_test::TempDir consoleRoot{"cvmivodisc"};
    RealConsole console(consoleRoot.path(), teacherPort, true);
    ASSERT_TRUE(console.ready()) << console.whyNotReady();
    {
        cv_agent::HealthInfo info;
        EXPECT_TRUE(cv_agent::Discovery::checkHealth("127.0.0.2", teacherPort, &info));
    }
    const std::string hp = "127.0.0.2:" + std::to_string(teacherPort);
    EXPECT_EQ(runAgent([&](httplib::Client&, cv_agent_test::ScriptedTray& tray) {
                  EXPECT_TRUE(waitUntil([&] { return log().find("[Agent] auto-switched teacher endpoint: " + hp) !=
                                                     std::string::npos; },
                                        20000))
                      << log();
                  const auto found = noticesWith(tray, cv_agent::msgText("agent.tray.found.title"));
                  ASSERT_EQ(found.size(), 1u);
                  const std::string suffix = cv_agent::msgText("agent.tray.autoSwitchedSuffix");
                  EXPECT_EQ(found[0], cv_agent::msgText("agent.tray.found.title") + "|" +
                                          cv_agent::msgText("agent.tray.found.prefix") + hp + suffix);
                  // The console answered the refresh of the client configuration (GET /api/agent/config;
                  // it may not serve a configuration yet, but it answers).
                  EXPECT_TRUE(waitUntil(
                      [&] {
                          const std::string t = log();
                          return t.find("[ClientCfg] fetched from " + hp) != std::string::npos ||
                                 t.find("[ClientCfg] malformed response from " + hp) != std::string::npos;
                      },
                      10000))
                      << log();
              }),
              0);
    EXPECT_NE(cv_test::readFile(iniPath()).find("127.0.0.2"), std::string::npos) << cv_test::readFile(iniPath());
}

// "%XX" and "+" of a query value.
std::string decodeQueryValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

TEST(RealConsoleHealth, PassesNamesTheLoggedInTeacherAndFailsWhenSwitchedOff) {
    cv_test::ScopedEnv networks(cv_common::net_util::kTestNetworksVariable, std::string("127.0.0.1/29"));
    {
        cv_test::TempDir consoleRoot{"cvmivohealth"};
        const int port = cv_test::freeLoopbackPort();
        RealConsole console(consoleRoot.path(), port, true);
        ASSERT_TRUE(console.ready()) << console.whyNotReady();
        cv_agent::HealthInfo info;
        EXPECT_TRUE(cv_agent::Discovery::checkHealth("127.0.0.2", port, &info));
        EXPECT_EQ(info.teacherName, "") << "nobody logged in yet";

        // The platform's portal opens the teacher page with the session in the query; the page logs in.
        httplib::Client sim("127.0.0.1", console.simPort());
        const std::string teacherPage = "http://127.0.0.2:" + std::to_string(port) + "/web_teacher/";
        auto opened = sim.Get("/portal/open?userCode=T2026001&console=" + httplib::detail::encode_query_param(teacherPage));
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->status, 302) << opened->body;
        const std::string location = opened->get_header_value("Location");
        ASSERT_EQ(location.rfind(teacherPage + "?", 0), 0u) << location;
        nlohmann::json body = nlohmann::json::object();
        std::stringstream query(location.substr(teacherPage.size() + 1));
        std::string item;
        while (std::getline(query, item, '&')) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos) body[item.substr(0, eq)] = decodeQueryValue(item.substr(eq + 1));
        }
        httplib::Client c("127.0.0.2", port);
        c.set_read_timeout(30, 0);
        auto login = c.Post("/api/mivo/common/login", body.dump(), "application/json");
        ASSERT_TRUE(login) << httplib::to_string(login.error()) << "\n" << console.whyNotReady();
        const nlohmann::json reply = nlohmann::json::parse(login->body, nullptr, false);
        ASSERT_EQ(reply.value("code", std::string()), "0") << login->body;
        const std::string userName = reply["data"].value("userName", std::string());
        ASSERT_FALSE(userName.empty()) << login->body;
        EXPECT_TRUE(cv_agent::Discovery::checkHealth("127.0.0.2", port, &info));
        EXPECT_EQ(info.teacherName, cv_agent::cleanTeacherName(userName));
    }
    cv_test::TempDir consoleRoot{"cvmivonohealth"};
    const int port = cv_test::freeLoopbackPort();
    RealConsole console(consoleRoot.path(), port, false);
    ASSERT_TRUE(console.ready()) << console.whyNotReady();
    EXPECT_FALSE(cv_agent::Discovery::checkHealth("127.0.0.2", port, nullptr));
}

#endif

} // namespace
