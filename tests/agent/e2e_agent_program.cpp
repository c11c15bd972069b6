// The cv_agent_mivo program itself: identity, command-line misuse, the first start and the
// configuration file, and the single-instance guard across processes.
#include "tests/agent/program_runner.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

const std::string kIdentityPlain = "cv_agent_mivo 3.0.0 (build 20261123144859) os-arch=uos-amd64\n";
const std::string kIdentityJson =
    "{\"schema\":1,\"app\":\"cv_agent_mivo\",\"version\":\"3.0.0\",\"build\":\"20261123144859\","
    "\"os-arch\":\"uos-amd64\"}\n";

std::string agentPath() { return cv_test::binaryDir() + "/bin/cv_agent_mivo"; }

// One data root, runtime folder and temporary folder per test, shared by the programs it starts.
struct Sandbox {
    cv_test::TempDir tmp{"cvagente2e"};
    std::string data = tmp.file("data");
    std::string runtime = tmp.file("run");
    std::string temp = tmp.file("tmp");

    Sandbox() {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(temp);
        ::chmod(runtime.c_str(), 0700);
    }
    std::map<std::string, std::string> env() const {
        // No display: a start without --no-tray finds no tray and runs headless.
        return {{"LOCALAPPDATA", data}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", temp}, {"DISPLAY", ""}};
    }
    std::string appRoot() const { return data + "/corvelware/cv_agent_mivo"; }
    std::string iniPath() const { return appRoot() + "/cv_cfg/cv_agent_mivo.ini"; }
    std::string log() const { return cv_test::readFile(appRoot() + "/logs/agent_mivo.log"); }
};

// Starts the agent of the sandbox; refused unless its discovery stays on this machine.
bool startAgent(cv_test::Program& p, const Sandbox& box, const std::vector<std::string>& args) {
    std::string why;
    if (!cv_test::agentNetworksLoopbackOnly(&why)) {
        ADD_FAILURE() << "agent not started: " << why;
        return false;
    }
    return p.start(agentPath(), args, box.env());
}

struct AgentRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

AgentRun runAgent(const Sandbox& box, const std::vector<std::string>& args) {
    cv_test::Program p;
    AgentRun r;
    if (!startAgent(p, box, args)) return r;
    r.exitCode = p.wait(20000);
    r.out = p.out;
    r.err = p.err;
    return r;
}

// Waits until the agent log holds `text` (true) or the time runs out.
bool waitForLog(const Sandbox& box, const std::string& text, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (box.log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return box.log().find(text) != std::string::npos;
}

const char kReady[] = "=== cv_agent_mivo ready ===";
// A start without --no-tray, past its tray attempt.
const char kTrayTried[] = "[Tray] failed to create message window (no X display)";

// Runs the agent on its own port until the log shows `marker`, then asks it to quit with SIGTERM.
AgentRun runUntil(const Sandbox& box, std::vector<std::string> args, const std::string& marker) {
    args.push_back("--port");
    args.push_back(std::to_string(cv_test::freeLoopbackPort()));
    cv_test::Program p;
    AgentRun r;
    if (!startAgent(p, box, args)) return r;
    const bool seen = waitForLog(box, marker);
    p.kill(SIGTERM);
    r.exitCode = p.wait(20000);
    r.out = p.out;
    r.err = p.err;
    if (!seen) r.exitCode = -2;
    return r;
}

bool isEmptyFolder(const std::string& path) {
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

TEST(AgentProgram, IdentityInAnyOrderCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, kIdentityPlain},
        {{"--version", "--json"}, kIdentityJson},
        {{"--json", "--version"}, kIdentityJson},
        {{"--no-tray", "--version"}, kIdentityPlain},
        {{"--version", "--bogus"}, kIdentityPlain},   // --version wins over everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        Sandbox box;
        const AgentRun r = runAgent(box, c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(isEmptyFolder(box.data)) << "the data root must stay empty";
        EXPECT_TRUE(isEmptyFolder(box.runtime));
    }
}

TEST(AgentProgram, MisuseExitsOneWithItsLogLine) {
    struct Case {
        std::vector<std::string> args;
        std::string logLine;
    };
    const Case cases[] = {
        {{"--json"}, "未知选项： --json"},
        {{"--no-tray", "--teacher-host"}, "--teacher-host 缺少参数"},
        {{"--port", "-1"}, "--port 缺少参数 -1"},
        {{"--port", "70000"}, "--port 缺少参数 70000"},
        {{"--port", "x"}, "--port 缺少参数 x"},
        {{"--help", "--bogus"}, "未知选项： --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        Sandbox box;
        const AgentRun r = runAgent(box, c.args);
        EXPECT_EQ(r.exitCode, 1);
        const std::string log = box.log();
        EXPECT_NE(log.find("[error]"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        EXPECT_FALSE(cv_test::fileExists(box.iniPath())) << "nothing is started after a command-line error";
    }
}

// The usage goes to the log and, standard output being a pipe here, to the reader of the pipe.
TEST(AgentProgram, HelpLogsAndPrintsTheUsage) {
    Sandbox box;
    const AgentRun r = runAgent(box, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    const std::string log = box.log();
    EXPECT_NE(log.find("用法： " + agentPath() + " [options]"), std::string::npos) << log;
    EXPECT_NE(log.find("本地监听端口（默认： 29295 )"), std::string::npos) << log;
    EXPECT_NE(log.find("--help                     显示本帮助"), std::string::npos) << log;
    EXPECT_EQ(log.find("--after-update"), std::string::npos);
    EXPECT_FALSE(cv_test::fileExists(box.iniPath()));

    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "用法： " + agentPath() + " [options]");
    EXPECT_EQ(lines[1], "选项：");
    EXPECT_EQ(lines[3], "  --port <port>             本地监听端口（默认： 29295 )");
    EXPECT_EQ(lines[8], "  --help                     显示本帮助");
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(AgentProgram, FirstStartWritesTheIniAndTheNextKeepsTheId) {
    Sandbox box;
    AgentRun r = runUntil(box, {"--no-tray"}, kReady);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string first = cv_test::readFile(box.iniPath());
    const std::regex shape(
        "; cv_agent_mivo\\.ini —— 首次启动自动生成\n(; [^\n]*\n){7}\n\\[agent\\]\nid=([0-9a-f]{32})\nteacher_host=\n\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
    const std::string id = m[2];
    std::string log = box.log();
    EXPECT_NE(log.find("[ConfigLoader] default config created and saved"), std::string::npos) << log;
    EXPECT_NE(log.find("[SingleInstance] acquired:  agent.active"), std::string::npos) << log;
    EXPECT_NE(log.find("=== cv_agent_mivo stopped ==="), std::string::npos) << log;

    r = runUntil(box, {}, kTrayTried);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(cv_test::readFile(box.iniPath()), first) << "the id was kept and nothing rewritten";
    log = box.log();
    EXPECT_NE(log.find("[ConfigLoader] loaded config from"), std::string::npos) << log;
    EXPECT_EQ(log.find("generated agentId:  " + id), log.rfind("generated agentId:  " + id)) << "generated once";
}

TEST(AgentProgram, UnreadableIniIsLeftUntouched) {
    // A folder where the file should be is unreadable for every user.
    Sandbox box;
    std::filesystem::create_directories(box.iniPath());
    const AgentRun r = runUntil(box, {}, kTrayTried);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_directory(box.iniPath()));
    EXPECT_NE(box.log().find("[ConfigLoader] cannot read config; running on built-in defaults, file left untouched:"),
              std::string::npos)
        << box.log();
}

TEST(AgentProgram, IniWithoutReadPermissionStaysByteIdentical) {
    // Root reads whatever the mode says: the case runs without root's file rights.
    cv_test::withoutRootFileRights([&] {
        Sandbox box;
        std::filesystem::create_directories(box.appRoot() + "/cv_cfg");
        const std::string content = "[agent]\nid=0123456789abcdef0123456789abcdef\nteacher_name=hand written\n";
        ASSERT_TRUE(cv_test::writeFile(box.iniPath(), content));
        ASSERT_EQ(::chmod(box.iniPath().c_str(), 0), 0);
        const AgentRun r = runUntil(box, {}, kTrayTried);
        EXPECT_EQ(r.exitCode, 0);
        ::chmod(box.iniPath().c_str(), 0600);
        EXPECT_EQ(cv_test::readFile(box.iniPath()), content);
        const std::string log = box.log();
        EXPECT_NE(log.find("[ConfigLoader] cannot read config; running on built-in defaults, file left untouched:"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("errno=13"), std::string::npos) << log;
    });
}

TEST(AgentProgram, SecondInstanceHandsOverAndACrashedOwnerIsReplaced) {
    Sandbox box;
    cv_test::Program holder;
    ASSERT_TRUE(holder.start(CV_GUARD_HOLDER, {"agent.active"}, box.env()));
    ASSERT_TRUE(holder.waitForOutput("acquired 0\n", cv_test::kHangGuardMs)) << holder.out << holder.err;

    AgentRun r = runAgent(box, {"--no-tray"});
    EXPECT_EQ(r.exitCode, 0);
    std::string log = box.log();
    EXPECT_NE(log.find("[Agent] another agent is already running on this machine; exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("服务正在运行，无需重复启动。"), std::string::npos) << "the already-running notice";
    EXPECT_FALSE(cv_test::fileExists(box.iniPath())) << "the second instance reads no configuration";
    ASSERT_TRUE(holder.waitForOutput("activated\n", cv_test::kHangGuardMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(holder.out, "acquired 0\nactivated\n") << "the callback ran once";

    // The holder dies without cleaning up: its socket file stays behind.
    holder.kill(SIGKILL);
    EXPECT_EQ(holder.wait(5000), 128 + SIGKILL);
    ASSERT_TRUE(cv_test::fileExists(box.runtime + "/corvelware.agent.active"));

    r = runUntil(box, {"--no-tray"}, kReady);
    EXPECT_EQ(r.exitCode, 0);
    log = box.log();
    EXPECT_NE(log.find("[SingleInstance] removed stale socket"), std::string::npos) << log;
    EXPECT_NE(log.find("[SingleInstance] acquired:  agent.active"), std::string::npos) << log;
    EXPECT_TRUE(cv_test::fileExists(box.iniPath()));
    EXPECT_FALSE(cv_test::fileExists(box.runtime + "/corvelware.agent.active")) << "removed at shutdown";
}


// ---- the running agent -------------------------------------------------------------------------

std::string dataLog(const Sandbox& box, const std::string& type) {
    return cv_test::readFile(box.appRoot() + "/logs/data/data_" + type + ".txt");
}

void writeDebugIni(const Sandbox& box) {
    std::filesystem::create_directories(box.appRoot() + "/cv_cfg");
    ASSERT_TRUE(cv_test::writeFile(box.iniPath(), "[log]\nlevel=debug\n[service.processBlacklist]\nenabled=false\n"));
}

TEST(AgentRun, HeadlessServesItsApiHandsOverASecondStartAndStopsOnSigterm) {
    Sandbox box;
    writeDebugIni(box);
    const int port = cv_test::freeLoopbackPort();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    cv_test::Program agent;
    ASSERT_TRUE(startAgent(agent, box, {"--no-tray", "--port", std::to_string(port)}));
    ASSERT_TRUE(waitForLog(box, kReady)) << box.log();
    std::string log = box.log();
    EXPECT_NE(log.find("=== cv_agent_mivo starting platform= linux ==="), std::string::npos) << log;
    EXPECT_NE(log.find("[AgentServer] bound to 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(log.find("[Agent] HTTP server started on port " + std::to_string(port)), std::string::npos);

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
    auto pre = c.Options("/whatever", {{"Origin", "http://localhost:29292"},
                                       {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:29292");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Private-Network"), "true");
    auto missing = c.Get("/no/such/route", {{"Origin", "http://127.0.0.1:29291"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"code":"1","msg":"接口不存在","msgKey":"agent.api.notFound"})");
    EXPECT_EQ(missing->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:29291");
    auto foreign = c.Post("/local/update/apply", {{"Origin", "http://203.0.113.9:29292"}}, "", "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, R"({"code":"1","msg":"请求来源不被允许","msgKey":"agent.api.originDenied"})");
    auto apply = c.Post("/local/update/apply", {{"Origin", own}}, R"({"password":"p4ss","n":1})", "application/json");
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->status, 409) << "a build tree never updates itself";
    EXPECT_NE(apply->body.find(R"("code":"1")"), std::string::npos);
    EXPECT_NE(apply->body.find(R"("msgKey":"agent.api.update.notActive")"), std::string::npos) << apply->body;

    // A second start hands over and exits 0; the first one notes it.
    const AgentRun second = runAgent(box, {"--no-tray", "--port", std::to_string(port)});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(waitForLog(box, "[Agent] second instance launch detected (headless)", cv_test::kHangGuardMs));

    const auto quitAt = std::chrono::steady_clock::now();
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(10000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::milliseconds(2500)) << "about a second";
    log = box.log();
    EXPECT_NE(log.find("=== cv_agent_mivo stopped ==="), std::string::npos);
    EXPECT_NE(log.find("[http] -> POST /local/update/apply from=127.0.0.1 origin=" + own), std::string::npos) << log;
    EXPECT_NE(log.find("[http] <- 403 POST /local/update/apply"), std::string::npos);
    EXPECT_EQ(log.find("thread started"), std::string::npos) << "headless starts none of the run's threads";
    EXPECT_EQ(log.find("[tray] notification:"), std::string::npos) << "headless shows no notification";
    const std::string data = dataLog(box, "local_api");
    EXPECT_NE(data.find(R"(-> POST /local/update/apply status= -1 body= {"n":1,"password":"***"})"), std::string::npos)
        << data;
    EXPECT_EQ(data.find("p4ss"), std::string::npos);
}

// A lab's connections need more files than the usual soft limit: the agent starts with its soft
// limit at the hard one, whatever it inherited.
TEST(AgentRun, RaisesItsOpenFileLimitToTheHardOneAtStart) {
    cv_test::ScopedOpenFileLimit low(256);
    ASSERT_TRUE(low.lowered()) << "the test needs a hard limit above 256";
    Sandbox box;
    const AgentRun r = runUntil(box, {"--no-tray"}, "[limits] open files:");
    low.restore();
    EXPECT_NE(r.exitCode, -2) << box.log();
    std::smatch m;
    const std::string log = box.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[limits\] open files: (\d+) \(soft limit was 256, hard limit (\d+)\))")))
        << log;
    if (!low.hardUnlimited()) EXPECT_EQ(m[1].str(), std::to_string(low.hard())) << "the soft limit is the hard one";
    EXPECT_EQ(m[2].str(), std::to_string(low.hard()));
}

TEST(AgentRun, HeldPortEndsTheStartWithOne) {
    Sandbox box;
    const int port = cv_test::freeLoopbackPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const AgentRun r = runAgent(box, {"--no-tray", "--port", std::to_string(port)});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1);
    const std::string log = box.log();
    EXPECT_NE(log.find("[Agent] failed to start HTTP server"), std::string::npos) << log;
    EXPECT_EQ(log.find("[AgentServer] bound to"), std::string::npos);
    // What started before the failed step is taken back, then the run logs its end.
    const size_t failed = log.find("[Agent] failed to start HTTP server");
    const size_t monitorStopped = log.find("[Monitor] stopped", failed);
    EXPECT_NE(monitorStopped, std::string::npos) << log;
    EXPECT_NE(log.find("=== cv_agent_mivo stopped ===", monitorStopped), std::string::npos) << log;
    EXPECT_EQ(log.find("ready ==="), std::string::npos);
}

// Tray mode itself runs in process on the tests' tray (tests_agent_run); the X11 tray under Xvfb.
TEST(AgentRun, WithoutADisplayTheTrayModeRunsHeadlessAndLogsItsDesktopNotices) {
    Sandbox box;
    writeDebugIni(box);
    const int port = cv_test::freeLoopbackPort();
    cv_test::Program agent;
    ASSERT_TRUE(startAgent(agent, box, {"--port", std::to_string(port)}));
    ASSERT_TRUE(waitForLog(box, "[Agent] no tray, running headless")) << box.log();
    std::string log = box.log();
    EXPECT_NE(log.find(kTrayTried), std::string::npos) << log;
    EXPECT_EQ(log.find("[Agent] discovery retry thread started"), std::string::npos) << "no retries without a tray";

    // A second start: its desktop notice is only logged, and the first logs the hand-over.
    EXPECT_EQ(runAgent(box, {"--port", std::to_string(port)}).exitCode, 0);
    EXPECT_TRUE(waitForLog(box, "[Tray] desktop notice (no display): Quorin学生端 | Quorin学生端服务正在运行", cv_test::kHangGuardMs))
        << box.log();
    EXPECT_TRUE(waitForLog(box, "[Agent] second instance launch detected (headless)", cv_test::kHangGuardMs)) << box.log();

    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(10000), 0);
    EXPECT_NE(box.log().find("=== cv_agent_mivo stopped ==="), std::string::npos);
}

TEST(AgentRun, OwnRoutesAnswerAndOnlyAnOwnOrNoOriginQuits) {
    Sandbox box;
    writeDebugIni(box);
    const int port = cv_test::freeLoopbackPort();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    cv_test::Program agent;
    ASSERT_TRUE(startAgent(agent, box, {"--no-tray", "--port", std::to_string(port)}));
    ASSERT_TRUE(waitForLog(box, kReady)) << box.log();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    std::string replies;
    auto get = [&](const std::string& path) {
        auto r = c.Get(path, {{"Origin", own}});
        EXPECT_TRUE(r) << path;
        if (!r) return nlohmann::json();
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
        replies += r->body;
        return nlohmann::json::parse(r->body);
    };
    auto post = [&](const std::string& path, const httplib::Headers& headers) {
        auto r = c.Post(path, headers, "", "application/json");
        EXPECT_TRUE(r) << path;
        if (r) replies += r->body;
        return r;
    };

    struct EnvCase {
        const char* query;
        const char* key;
        const char* types;
    };
    const EnvCase envCases[] = {
        {"", "agent.env.typesMissing", "null"},
        {"?types=", "agent.env.typesEmpty", "[]"},
        {"?types=1,2,4", "agent.env.passed", "[1,2,4]"},
        {"?types=1,,2", "agent.env.typesInvalid", "\"invalid\""},
        {"?types=3,21", "agent.env.wpsMissing", "[3,21]"},
    };
    for (const EnvCase& e : envCases) {
        const nlohmann::json r = get(std::string("/local/env/check") + e.query);
        EXPECT_EQ(r["msgKey"], e.key) << e.query;
        EXPECT_EQ(r["data"]["types"].dump(), e.types) << e.query;
    }

    const nlohmann::json status = get("/local/status")["data"];
    for (const char* m : {"status", "app", "agentId", "teacherHost", "teacherConfigured", "teacherHostEffective",
                          "teacherEndpoint", "plugins", "services", "clientConfig", "heartbeat", "updateState",
                          "updateVersion", "pendingUpdate"})
        EXPECT_TRUE(status.contains(m)) << m;
    EXPECT_EQ(status["app"], "cv_agent_mivo");
    EXPECT_EQ(status["clientConfig"]["source"], "ini");
    EXPECT_EQ(get("/local/services")["data"]["services"].size(), 3u);
    const nlohmann::json sys = get("/local/sysinfo")["data"];
    for (const char* m : {"enabled", "os", "machineName", "machineId", "lanIp", "cpuModel", "cpuCores", "cpuPercent",
                          "memoryTotal", "memoryAvail", "memoryPercent", "diskTotal", "diskAvail", "diskPercent",
                          "screenWidth", "screenHeight", "sampledAt"})
        EXPECT_TRUE(sys.contains(m)) << m;
    const nlohmann::json monitor = get("/local/monitor/status")["data"];
    for (const char* m : {"enabled", "running", "armed", "recording", "capture", "policy", "policySource", "heartbeat",
                          "shortcuts", "lastCapture", "outbox", "upload", "credentials"})
        EXPECT_TRUE(monitor.contains(m)) << m;
    EXPECT_EQ(monitor["credentials"].size(), 4u) << "student code, service id, hasToken and paused only";

    const std::pair<const char*, const char*> refusals[] = {
        {"/local/monitor/screenshot", "agent.monitor.disabled"},
        {"/local/monitor/record/start", "agent.monitor.recordingDisabled"},
        {"/local/monitor/record/stop", "agent.monitor.recordNotActive"},
    };
    for (const auto& r : refusals) {
        auto reply = post(r.first, {{"Origin", own}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(nlohmann::json::parse(reply->body)["code"], "1");
        EXPECT_EQ(nlohmann::json::parse(reply->body)["msgKey"], r.second);
    }
    auto closed = post("/local/page/close", {{"Origin", own}});
    ASSERT_TRUE(closed);
    EXPECT_EQ(nlohmann::json::parse(closed->body)["data"]["closed"], 0);

    // Quit: refused for every Origin but the agent's own loopback one, the console's included.
    for (const std::string origin : {"http://127.0.0.1:29292", "http://localhost:29292", "http://203.0.113.9:29292"}) {
        auto refused = post("/local/quit", {{"Origin", origin}});
        ASSERT_TRUE(refused) << origin;
        EXPECT_EQ(refused->status, 403) << origin;
    }
    EXPECT_EQ(agent.wait(300), -1) << "the agent runs on";
    EXPECT_TRUE(c.Get("/local/status"));

    const auto quitAt = std::chrono::steady_clock::now();
    auto quit = post("/local/quit", {});
    ASSERT_TRUE(quit);
    EXPECT_EQ(nlohmann::json::parse(quit->body)["msgKey"], "agent.api.quit.shuttingDown");
    EXPECT_EQ(agent.wait(10000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::milliseconds(2000)) << "about a second";
    const std::string log = box.log();
    EXPECT_NE(log.find("exit(/local/quit): closed pages=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Monitor] disarmed"), std::string::npos) << "never armed: the quit changes no state";
    EXPECT_NE(log.find("[Monitor] stopped"), std::string::npos);
    for (const std::string& text : {replies, log, dataLog(box, "local_api")}) {
        EXPECT_EQ(text.find("\"token\""), std::string::npos);
        EXPECT_EQ(text.find("token="), std::string::npos);
    }
}

} // namespace
