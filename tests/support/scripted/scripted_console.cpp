#include "tests/support/scripted/scripted_console.h"

#include "tests/support/agent_signing.h"
#include "tests/support/sim_cloud_account.h"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

extern char** environ;

namespace cv_script {

namespace {

using Clock = std::chrono::steady_clock;

bool waitUntil(int ms, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string program(const char* name) { return cv_test::binaryDir() + "/bin/" + name; }

Reply toReply(const httplib::Result& r) {
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.raw = r->body;
    reply.body = Json::parse(r->body, nullptr, false);
    return reply;
}

std::unique_ptr<httplib::Client> clientFrom(int port, const std::string& from) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    if (!from.empty()) c->set_interface(from);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(60, 0);   // a finish drains and may take its time
    c->set_write_timeout(10, 0);
    return c;
}

std::string memberText(const Json& body, const char* name) {
    if (!body.is_object()) return std::string();
    const auto it = body.find(name);
    if (it == body.end()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

// --- Reply ---------------------------------------------------------------------------------------

std::string Reply::code() const { return memberText(body, "code"); }
std::string Reply::msgKey() const { return memberText(body, "msgKey"); }
std::string Reply::msg() const { return memberText(body, "msg"); }
Json Reply::data() const {
    if (body.is_object() && body.contains("data")) return body["data"];
    return Json::object();
}
std::string Reply::describe() const { return "HTTP " + std::to_string(status) + " " + raw; }

// --- Program -------------------------------------------------------------------------------------

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : overrides)
            if (o.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

bool Program::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& outFile, std::string* why) {
    stop();
    outFile_ = outFile;
    if (::access(argv.at(0).c_str(), X_OK) != 0) {
        *why = argv[0] + " not found (is it built?)";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> a = argv;
    std::vector<std::string> e = env;
    std::vector<char*> args;
    std::vector<char*> envp;
    for (std::string& s : a) args.push_back(&s[0]);
    args.push_back(nullptr);
    for (std::string& s : e) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *why = "cannot start " + a[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

bool Program::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = r == pid_ ? status : -1;
    pid_ = -1;
    return false;
}

int Program::stop(int graceMs) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    if (!waitUntil(graceMs, [this] { return !running(); })) {
        ::kill(pid_, SIGKILL);
        waitUntil(5000, [this] { return !running(); });
    }
    return status_;
}

std::string Program::output() const { return outFile_.empty() ? std::string() : cv_test::readFile(outFile_); }

// --- Simulator -----------------------------------------------------------------------------------

bool Simulator::start(const std::string& dir, std::string* why, const std::string& fixture) {
    ::mkdir((dir + "/sim-storage").c_str(), 0700);
    std::vector<std::string> argv{program("cv_central_sim"), "--port", "0", "--storage", dir + "/sim-storage"};
    if (!fixture.empty()) {
        argv.push_back("--fixture");
        argv.push_back(fixture);
    }
    if (!program_.start(argv, environmentWith({}), dir + "/central-sim.out", why))
        return false;
    const std::regex listening(R"(\[central-sim\] listening on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    std::string out;
    const bool up = waitUntil(10000, [&] {
        out = program_.output();
        return std::regex_search(out, m, listening) || !program_.running();
    });
    if (!up || m.empty()) {
        *why = "cv_central_sim did not come up: " + out;
        return false;
    }
    port_ = std::stoi(m[1].str());
    return true;
}

Reply Simulator::control(const std::string& method, const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    if (method == "GET") return toReply(c.Get(path.c_str()));
    if (method == "DELETE") return toReply(c.Delete(path.c_str()));
    if (method == "PUT") return toReply(c.Put(path.c_str(), body.dump(), "application/json"));
    return toReply(c.Post(path.c_str(), body.dump(), "application/json"));
}

std::string Simulator::newSession(const std::string& userCode, const std::string& userType,
                                  const std::string& userName) {
    Json body{{"userCode", userCode}, {"userType", userType}};
    if (!userName.empty()) body["userName"] = userName;
    const Reply r = control("POST", "/__sim/sessions", body);
    return r.ok() ? r.data().value("sessionId", std::string()) : std::string();
}

bool Simulator::serveExam(const std::string& examId, const Json& document) {
    return control("POST", "/__sim/exams/" + examId, document).ok();
}

// --- Documents -----------------------------------------------------------------------------------

const RosterEntry kDemoRoster[4] = {
    {"S2026001", "lm2026"}, {"S2026002", "zh2026"}, {"S2026003", "wf2026"}, {"S2026004", "zq2026"}};

Json demoDocument() {
    std::ifstream in(cv_test::sourceDir() + "/tools/central-sim/fixtures/demo.json");
    const Json fixture = Json::parse(in, nullptr, false);
    if (!fixture.is_object()) return Json();
    for (const Json& exam : fixture.value("exams", Json::array()))
        if (exam.value("id", std::string()) == kDemoExamId) return exam.value("document", Json());
    return Json();
}

Json examDocument(const std::string& examId, long startOffsetSecs, long endOffsetSecs, int minutes) {
    Json doc = demoDocument();
    if (!doc.is_object()) return doc;
    auto simTime = [](long offset) {
        return "{{SIM_TIME:" + std::string(offset < 0 ? "-" : "+") + std::to_string(offset < 0 ? -offset : offset) +
               "}}";
    };
    doc["examInfo"]["examId"] = std::stoll(examId);
    doc["examInfo"]["startTime"] = simTime(startOffsetSecs);
    doc["examInfo"]["endTime"] = simTime(endOffsetSecs);
    if (minutes >= 0) {
        doc["examInfo"]["minute"] = minutes;
        if (doc.contains("paper") && doc["paper"].is_object()) doc["paper"]["minute"] = minutes;
    }
    return doc;
}

// --- Teacher and Student -------------------------------------------------------------------------

Reply Teacher::call(const std::string& route, Json more) const {
    if (!rig_) return Reply();
    more["userCode"] = userCode_;
    more["token"] = token_;
    return rig_->post("/api/mivo/teacher/" + route, more);
}

Reply Teacher::createService(const std::string& serviceId, const Json& examFrom) const {
    Json more{{"serviceId", serviceId}};
    if (!examFrom.is_null()) more["examFrom"] = examFrom;
    return call("service/create", more);
}

Reply Student::login(Json more) {
    more["studentCode"] = code_;
    if (!more.contains("password")) more["password"] = password_;
    const Reply r = rig_->post("/api/mivo/student/login", more, address_);
    if (r.ok()) {
        const Json d = r.data();
        token_ = d.value("token", std::string());
        serviceId_ = d.value("serviceConfig", Json::object()).value("id", std::string());
        const Json paper = d.value("serviceConfig", Json::object()).value("paperId", Json());
        paperId_ = paper.is_string() ? paper.get<std::string>() : paper.is_null() ? std::string() : paper.dump();
    }
    return r;
}

Reply Student::call(const std::string& route, Json more) const {
    more["serviceId"] = serviceId_;
    more["studentCode"] = code_;
    more["token"] = token_;
    return rig_->post("/api/mivo/student/" + route, more, address_);
}

Reply Student::callAsAgent(const std::string& route, Json more) const {
    more["serviceId"] = serviceId_;
    more["studentCode"] = code_;
    more["token"] = token_;
    return rig_->postSigned("/api/mivo/student/" + route, more, token_, address_);
}

Reply Student::start(const std::string& paperId) const {
    return call("start", {{"paperId", paperId.empty() ? paperId_ : paperId}});
}

Reply Student::heartbeat(const Json& remainingSecs, Json more) const {
    if (!remainingSecs.is_null()) more["remainingSecs"] = remainingSecs;
    return call("heartbeat", more);
}

// --- ConsoleRig ----------------------------------------------------------------------------------

ConsoleRig::ConsoleRig() = default;

ConsoleRig::~ConsoleRig() {
    stopConsole();
    sim_.stop();
    desktop_.stop();
}

std::string ConsoleRig::appRoot() const { return data_.path() + "/corvelware/cv_mivo"; }

std::string ConsoleRig::systemLog() const { return cv_test::readFile(appRoot() + "/logs/mivo_system.log"); }

std::string ConsoleRig::dataLog(const std::string& type) const {
    return cv_test::readFile(appRoot() + "/logs/data/data_" + type + ".txt");
}

bool ConsoleRig::waitForDataLog(const std::string& type, const std::string& text, int ms) const {
    return waitUntil(ms, [&] { return dataLog(type).find(text) != std::string::npos; });
}

bool ConsoleRig::waitForSystemLog(const std::string& text, int ms) const {
    return waitUntil(ms, [&] { return systemLog().find(text) != std::string::npos; });
}

namespace {
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
} // namespace

ConsoleRig::Outcome ConsoleRig::start(const Options& options, std::string* why) {
    cv_test::XDesktop::Options desk;
    desk.withTray = options.withTray;
    if (!desktop_.start(desk, why)) return Outcome::Skipped;
    if (!sim_.start(data_.path(), why, options.simFixture)) return Outcome::Failed;

    const std::string runtime = data_.path() + "/xdg-runtime";
    const std::string tmp = data_.path() + "/tmp";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(tmp.c_str(), 0700);
    // The office relay the console may start gets a port of its own, like the console itself.
    relayPort_ = cv_test::freeLoopbackPort();
    std::vector<std::string> overrides = {"LOCALAPPDATA=" + data_.path(), "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + tmp,
                                          "DISPLAY=" + desktop_.display(), "QT_QPA_PLATFORM=xcb",
                                          "CV_WPS_RELAY_PORT=" + std::to_string(relayPort_)};
    overrides.insert(overrides.end(), options.extraEnv.begin(), options.extraEnv.end());
    consoleEnv_ = environmentWith(overrides);
    readyTimeoutMs_ = options.readyTimeoutMs;
    // A free port can be taken by a test running beside this one before the console listens on
    // it: then the console ends with "cannot listen on" and another port is tried.
    Outcome outcome = Outcome::Failed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = cv_test::freeLoopbackPort();
        const std::string ini = "[center]\nserver_addr=" + sim_.url() + "\nweb_teacher_url=\n[httpserver]\nport=" +
                                std::to_string(port_) + "\nbind_address=127.0.0.1\n" + options.extraIni;
        if (!cv_test::writeFile(appRoot() + "/cv_cfg/cv_mivo.ini", ini)) {
            *why = "cannot write the console's cv_mivo.ini";
            return Outcome::Failed;
        }
        const size_t refusedBefore = countOf(systemLog(), "[HttpListener] cannot listen on");
        outcome = restartConsole(why);
        if (outcome == Outcome::Ready || console_.running() ||
            countOf(systemLog(), "[HttpListener] cannot listen on") == refusedBefore)
            break;
    }
    return outcome;
}

ConsoleRig::Outcome ConsoleRig::restartConsole(std::string* why) {
    const std::string readyLine = "=== cv_mivo ready";
    auto readyCount = [&] {
        const std::string log = systemLog();
        size_t n = 0;
        for (size_t at = log.find(readyLine); at != std::string::npos; at = log.find(readyLine, at + 1)) ++n;
        return n;
    };
    const size_t before = readyCount();
    if (!console_.start({program("cv_mivo"), "--no-update"}, consoleEnv_, data_.path() + "/cv_mivo.out", why))
        return Outcome::Failed;
    const bool ready =
        waitUntil(readyTimeoutMs_, [&] { return readyCount() > before || !console_.running(); });
    if (!ready || !console_.running()) {
        *why = "cv_mivo did not get ready; output:\n" + console_.output() + "\nlog:\n" + systemLog();
        return Outcome::Failed;
    }
    return Outcome::Ready;
}

int ConsoleRig::killConsole() {
    if (console_.pid() > 0) ::kill(console_.pid(), SIGKILL);
    return console_.stop(5000);
}

int ConsoleRig::stopConsole() { return console_.stop(); }

Reply ConsoleRig::post(const std::string& path, const Json& body, const std::string& from) const {
    return toReply(clientFrom(port_, from)->Post(path.c_str(), body.dump(), "application/json"));
}

Reply ConsoleRig::postSigned(const std::string& path, const Json& body, const std::string& token,
                             const std::string& from) const {
    const std::string text = body.dump();
    return toReply(clientFrom(port_, from)->Post(path.c_str(), cv_test::agentSignature("POST", path, text, token), text,
                                                 "application/json"));
}

Reply ConsoleRig::get(const std::string& path, const std::string& from) const {
    return toReply(clientFrom(port_, from)->Get(path.c_str()));
}

Teacher ConsoleRig::loginTeacher(const std::string& userCode, Reply* reply) {
    const std::string session = sim_.newSession(userCode, "teacher");
    const Reply r = post("/api/mivo/common/login",
                         {{"userCode", userCode}, {"userType", "teacher"}, {"sessionId", session}});
    if (reply) *reply = r;
    if (!r.ok()) return Teacher();
    return Teacher(this, userCode, r.data().value("token", std::string()));
}

int urlStatus(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return -1;
    const size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return -1;
    httplib::Client c("127.0.0.1", std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    httplib::Result r = c.Get(url.substr(slash).c_str());
    return r ? r->status : 0;
}

bool writeSimCloudConfig(ConsoleRig& rig) {
    const std::string path = rig.appRoot() + "/cv_cfg/cloud-upyun.json";
    return cv_test::writeFile(path, cv_test::simUpyunAccount(rig.sim().url()).dump()) &&
           ::chmod(path.c_str(), 0600) == 0;
}

} // namespace cv_script
