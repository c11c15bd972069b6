// The scripted HTTP client of the console's end-to-end API tests: the simulated central platform
// and a real console (`cv_mivo --no-update`) as programs on free loopback ports, each console on
// a data root, runtime and temporary folder of its own and on its own X desktop with a system
// tray; a teacher logged in with a simulator session; services created from the demo exam or
// from a document of the test's own; students that each connect from their own loopback address,
// so that the console sees one machine per student.
//
//   cv_script::ConsoleRig rig;
//   CV_SCRIPT_START_OR_SKIP(rig, {});
//   cv_script::Teacher teacher = rig.loginTeacher();
//   ASSERT_TRUE(teacher.createService("26121502").ok());          // the demo exam under a new id
//   cv_script::Student s = rig.student(0, "127.0.0.2");           // S2026001 from 127.0.0.2
//   ASSERT_TRUE(s.login().ok());
//   ASSERT_TRUE(s.start().ok());
//   EXPECT_EQ(s.heartbeat(1200).data()["serverRemainingSecs"], 1200);
//
// Everything is plain C++ (cpp-httplib, nlohmann-json), no Qt; the programs are the ones built
// into <build>/bin.
#pragma once

#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace cv_script {

using Json = nlohmann::json;

// One HTTP reply. `status` 0: no reply came (connection refused, time-out).
struct Reply {
    int status = 0;
    std::string raw;
    Json body;   // the parsed body; discarded when it is not JSON

    // The envelope's members ("" or an empty object when absent).
    std::string code() const;
    std::string msgKey() const;
    std::string msg() const;
    Json data() const;
    // HTTP 200 with code "0".
    bool ok() const { return status == 200 && code() == "0"; }
    // For failure messages: the status and the raw body.
    std::string describe() const;
};

// A program of the build with its standard output and error in files; SIGTERM (then SIGKILL)
// when it goes.
class Program {
public:
    Program() = default;
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // argv[0] is the program's path; `env` the whole environment ("NAME=value").
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
               std::string* why);
    // SIGTERM, up to `graceMs` for the program to end, then SIGKILL. The exit status as
    // waitpid gives it; -1 when nothing ran.
    int stop(int graceMs = 20000);
    bool running();
    pid_t pid() const { return pid_; }
    std::string output() const;   // what it wrote so far

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outFile_;
};

// The current environment with `overrides` ("NAME=value") put in place of their names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// The simulated central platform (cv_central_sim) on a free loopback port.
class Simulator {
public:
    // `dir`: where its uploads and its output go; `fixture`: the fixture file (empty: the
    // simulator's default, the demo fixture).
    bool start(const std::string& dir, std::string* why, const std::string& fixture = std::string());
    void stop() { program_.stop(5000); }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A control call under /__sim/ (method "GET", "POST", "PUT" or "DELETE"); `body` as JSON.
    Reply control(const std::string& method, const std::string& path, const Json& body = Json::object());
    // A session of the platform for that user; empty when refused.
    std::string newSession(const std::string& userCode, const std::string& userType = "teacher",
                           const std::string& userName = std::string());
    // Serves `document` for exam `examId` (POST /__sim/exams/<id>).
    bool serveExam(const std::string& examId, const Json& document);
    std::string output() const { return program_.output(); }

private:
    Program program_;
    int port_ = 0;
};

// The demo fixture's exam document (exam 26121501: students S2026001..S2026004, paper 5001,
// 60 minutes), with its placeholders as written ({{SIM_BASE}}, {{SIM_TIME:±N}}).
Json demoDocument();
// The demo document under `examId`, its window running from `startOffsetSecs` to
// `endOffsetSecs` around the moment the simulator serves it ({{SIM_TIME:±N}}), and, when
// `minutes` >= 0, that duration (examInfo.minute and paper.minute).
Json examDocument(const std::string& examId, long startOffsetSecs = -3600, long endOffsetSecs = 604800,
                  int minutes = -1);

// The demo roster (code, password), in the fixture's order.
struct RosterEntry {
    const char* code;
    const char* password;
};
extern const RosterEntry kDemoRoster[4];
constexpr const char* kDemoTeacher = "T2026001";
constexpr const char* kDemoExamId = "26121501";

class ConsoleRig;

// A teacher logged in on the console: every call carries its userCode and token.
class Teacher {
public:
    Teacher() = default;
    Teacher(ConsoleRig* rig, std::string userCode, std::string token)
        : rig_(rig), userCode_(std::move(userCode)), token_(std::move(token)) {}

    bool loggedIn() const { return rig_ != nullptr && !token_.empty(); }
    const std::string& userCode() const { return userCode_; }
    const std::string& token() const { return token_; }

    // POST /api/mivo/teacher/<route> with `more` and the credentials.
    Reply call(const std::string& route, Json more = Json::object()) const;
    // service/create; `examFrom` left out when null.
    Reply createService(const std::string& serviceId, const Json& examFrom = 21) const;
    Reply listServices() const { return call("service/list"); }
    Reply activate(const std::string& serviceId) const { return call("service/activate", {{"serviceId", serviceId}}); }
    Reply close(const std::string& serviceId) const { return call("service/close", {{"serviceId", serviceId}}); }
    Reply finish(const std::string& serviceId) const { return call("service/finish", {{"serviceId", serviceId}}); }

private:
    ConsoleRig* rig_ = nullptr;
    std::string userCode_;
    std::string token_;
};

// A student at a machine of its own: its requests leave from `address` (in 127.0.0.0/8).
class Student {
public:
    Student(ConsoleRig* rig, std::string code, std::string password, std::string address)
        : rig_(rig), code_(std::move(code)), password_(std::move(password)), address_(std::move(address)) {}

    const std::string& code() const { return code_; }
    const std::string& address() const { return address_; }
    const std::string& token() const { return token_; }
    const std::string& serviceId() const { return serviceId_; }
    const std::string& paperId() const { return paperId_; }
    void setToken(std::string token) { token_ = std::move(token); }

    // POST /api/mivo/student/login with the roster password and `more` (e.g. pcName, ip); on
    // success the token, the service id and the paper id are kept for the calls below.
    Reply login(Json more = Json::object());
    // POST /api/mivo/student/<route> with serviceId, studentCode, token and `more`.
    Reply call(const std::string& route, Json more = Json::object()) const;
    // The same as the student's agent sends it: signed (tests/support/agent_signing.h).
    Reply callAsAgent(const std::string& route, Json more = Json::object()) const;
    // start with the paper id of the login (or the one given).
    Reply start(const std::string& paperId = std::string()) const;
    // heartbeat; `remainingSecs` left out when null.
    Reply heartbeat(const Json& remainingSecs, Json more = Json::object()) const;
    Reply countdown() const { return call("countdown/get"); }
    // info/paper, info/manual or info/analysis.
    Reply info(const std::string& what) const { return call("info/" + what); }

private:
    ConsoleRig* rig_;
    std::string code_;
    std::string password_;
    std::string address_;
    std::string token_;
    std::string serviceId_;
    std::string paperId_;
};

// The simulator and one real console on their own desktop, data root and ports.
class ConsoleRig {
public:
    struct Options {
        // More lines for the user's cv_mivo.ini after its [center] and [httpserver] sections.
        std::string extraIni;
        int readyTimeoutMs = 60000;
        // The simulator's fixture file; empty: the demo fixture.
        std::string simFixture;
        // A system tray on the console's desktop (false: a desktop without one).
        bool withTray = true;
        // More "NAME=value" entries for the console's environment (after the rig's own).
        std::vector<std::string> extraEnv;
    };
    enum class Outcome { Ready, Skipped, Failed };

    ConsoleRig();
    ~ConsoleRig();
    ConsoleRig(const ConsoleRig&) = delete;
    ConsoleRig& operator=(const ConsoleRig&) = delete;

    // Desktop (Xvfb, window manager, tray unless told), simulator, console, until the console's log says
    // it is ready. Skipped (with the reason) when the desktop's programs are not installed;
    // Failed when something installed does not come up.
    Outcome start(const Options& options, std::string* why);
    // Ends the console (SIGTERM, as the system's shutdown does) and the simulator; the console's
    // exit status as waitpid gives it.
    int stopConsole();
    // Ends the console at once (SIGKILL, as a power cut would) and keeps the simulator; the
    // console's exit status.
    int killConsole();
    // The console once more on the same data root, port and configuration, until its log says
    // it is ready again.
    Outcome restartConsole(std::string* why);

    Simulator& sim() { return sim_; }
    const cv_test::XDesktop& desktop() const { return desktop_; }
    int port() const { return port_; }
    // The port of the office relay the console starts (its CV_WPS_RELAY_PORT).
    int relayPort() const { return relayPort_; }
    const std::string& dataRoot() const { return data_.path(); }
    std::string appRoot() const;   // <data root>/corvelware/cv_mivo
    std::string systemLog() const;
    // A data log of the console ("student", "upload", ...).
    std::string dataLog(const std::string& type) const;
    // True once `text` is in that data log (polled), within `ms`.
    bool waitForDataLog(const std::string& type, const std::string& text, int ms) const;
    // True once `text` is in the system log (polled), within `ms`.
    bool waitForSystemLog(const std::string& text, int ms) const;
    std::string consoleOutput() const { return console_.output(); }
    // The running console's process id (-1 when none runs).
    pid_t consolePid() const { return console_.pid(); }

    // A request to the console from `from` (a loopback address).
    Reply post(const std::string& path, const Json& body, const std::string& from = "127.0.0.1") const;
    // The same with the agent's signature for `token`.
    Reply postSigned(const std::string& path, const Json& body, const std::string& token,
                     const std::string& from = "127.0.0.1") const;
    Reply get(const std::string& path, const std::string& from = "127.0.0.1") const;

    // The teacher's login as the platform's portal hands it over: a simulator session, then
    // /api/mivo/common/login. Not logged in (loggedIn() false) when refused; `reply` gets the
    // console's answer.
    Teacher loginTeacher(const std::string& userCode = kDemoTeacher, Reply* reply = nullptr);
    // A student of the demo roster (index 0..3) at `address`.
    Student student(int rosterIndex, const std::string& address) {
        return Student(this, kDemoRoster[rosterIndex].code, kDemoRoster[rosterIndex].password, address);
    }

private:
    cv_test::TempDir data_{"cvscripted"};
    cv_test::XDesktop desktop_;
    Simulator sim_;
    Program console_;
    std::vector<std::string> consoleEnv_;
    int readyTimeoutMs_ = 60000;
    int port_ = 0;
    int relayPort_ = 0;
};

// The HTTP status of a GET of `url` on a loopback port ("http://127.0.0.1:<port>/..."); 0 when no
// reply came, -1 for any other URL.
int urlStatus(const std::string& url);

// The simulator's Upyun account as the console's configuration override
// (<app root>/cv_cfg/cloud-upyun.json, mode 0600), read at the first login of a console process.
bool writeSimCloudConfig(ConsoleRig& rig);

} // namespace cv_script

// Starts `rig` with `options`; skips the test when the desktop cannot be had, fails it when
// something else does not come up.
#define CV_SCRIPT_START_OR_SKIP(rig, options)                                                     \
    do {                                                                                          \
        std::string cvScriptWhy_;                                                                 \
        const ::cv_script::ConsoleRig::Outcome cvScriptOutcome_ = (rig).start((options), &cvScriptWhy_); \
        if (cvScriptOutcome_ == ::cv_script::ConsoleRig::Outcome::Skipped) CV_SKIP_OR_FAIL(cvScriptWhy_); \
        ASSERT_EQ(cvScriptOutcome_, ::cv_script::ConsoleRig::Outcome::Ready) << cvScriptWhy_;     \
    } while (0)
