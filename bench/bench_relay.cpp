// Heartbeats through the student relay: the simulated platform and a real console (the lab-load
// set-up), the agent under test with that console as its teacher, and a generated exam of N
// students, logged in and started, each on a keep-alive connection of its own from a loopback
// address of its own. The same heartbeats go through the agent (/local/mivo/student/heartbeat)
// and straight to the console (/api/mivo/student/heartbeat) in one run: at the lab pace for p50
// and p99, then back to back for requests per second. Prints both with the relayed/direct ratio.
// Fails when a request failed; skips (exit 0) when the desktop cannot be had or the agent has no
// relay route.
//
//   bench_relay [students]
//   CV_BENCH_RELAY_STUDENTS (20), CV_BENCH_RELAY_SECONDS (10), CV_BENCH_UNPACED_SECONDS (5),
//   CV_BENCH_RELAY_HEARTBEAT_MS (1000)
#include "bench/lab_exam.h"
#include "bench/load_generator.h"
#include "bench/verdict.h"
#include "tests/support/scripted/agent_under_test.h"
#include "tests/support/scripted/scripted_console.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cv_bench;
using cv_script::Json;

namespace {

const LabExam kLab{"26121598", "S4", "127.2.", 600000};
const std::string kService = kLab.service;


double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

int main(int argc, char** argv) {
    const int students = static_cast<int>(argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10))
                                                   : setting("CV_BENCH_RELAY_STUDENTS", 20));
    const double seconds = static_cast<double>(setting("CV_BENCH_RELAY_SECONDS", 10));
    const double unpacedSeconds = static_cast<double>(setting("CV_BENCH_UNPACED_SECONDS", 5));
    const int heartbeatMs = static_cast<int>(setting("CV_BENCH_RELAY_HEARTBEAT_MS", 1000));

    cv_script::ConsoleRig rig;
    std::string why;
    const cv_script::ConsoleRig::Outcome started = rig.start(cv_script::ConsoleRig::Options{}, &why);
    if (started != cv_script::ConsoleRig::Outcome::Ready) {
        std::printf("relay load: %s: %s\n", started == cv_script::ConsoleRig::Outcome::Skipped ? "skipped" : "FAILED",
                    why.c_str());
        return started == cv_script::ConsoleRig::Outcome::Skipped ? 0 : 1;
    }
    cv_script::AgentUnderTest agent;
    if (!agent.start(rig.port(), &why)) {
        std::printf("relay load: FAILED to start the agent under test: %s\n", why.c_str());
        return 1;
    }
    {
        // An agent without its relay answers the relay's paths as unknown routes.
        httplib::Client client("127.0.0.1", agent.port());
        auto probe = client.Post("/local/mivo/student/heartbeat", "{}", "application/json");
        if (probe && probe->status == 404) {
            std::printf("relay load: skipped: the agent under test has no student relay (404 on "
                        "/local/mivo/student/heartbeat)\n");
            return 0;
        }
    }
    cv_script::Reply reply;
    const cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &reply);
    if (!teacher.loggedIn() || !rig.sim().serveExam(kService, kLab.document(students)) ||
        !(reply = teacher.createService(kService, 21)).ok()) {
        std::printf("relay load: FAILED to set up the service: %s\n", reply.describe().c_str());
        return 1;
    }

    std::vector<cv_script::Student> pupils;
    for (int i = 0; i < students; ++i)
        pupils.emplace_back(&rig, kLab.codeOf(i), "pw" + std::to_string(i), kLab.addressOf(i));
    for (cv_script::Student& s : pupils) {
        cv_script::Reply r = s.login();
        if (r.ok()) r = s.start();
        if (!r.ok()) {
            std::printf("relay load: FAILED to log in and start %s: %s\n", s.code().c_str(), r.describe().c_str());
            return 1;
        }
    }

    // The heartbeat of each student, once for the relay and once for the console.
    std::vector<std::string> sources, relayed, direct;
    for (const cv_script::Student& s : pupils) {
        sources.push_back(s.address());
        const Json beat = {{"serviceId", s.serviceId()}, {"studentCode", s.code()}, {"token", s.token()},
                           {"remainingSecs", 3000}};
        relayed.push_back(rawPost("/local/mivo/student/heartbeat", beat.dump()));
        direct.push_back(rawPost("/api/mivo/student/heartbeat", beat.dump()));
    }
    const std::vector<ScriptRoute> routes = {{"heartbeat", heartbeatMs, "\"code\":\"0\""}};
    auto viaAgent = [&](size_t c, size_t) -> std::string { return relayed[c]; };
    auto toConsole = [&](size_t c, size_t) -> std::string { return direct[c]; };
    const int threads = 4;

    std::printf("relay load: %d students, a heartbeat every %d ms for %.0f s, then %.0f s without pauses, through "
                "the agent and straight to the console\n",
                students, heartbeatMs, seconds, unpacedSeconds);
    const RouteFigures pacedRelay = runScript(agent.port(), sources, routes, viaAgent, seconds, true, threads)[0];
    const RouteFigures pacedDirect = runScript(rig.port(), sources, routes, toConsole, seconds, true, threads)[0];
    const RouteFigures burstRelay = runScript(agent.port(), sources, routes, viaAgent, unpacedSeconds, false, threads)[0];
    const RouteFigures burstDirect =
        runScript(rig.port(), sources, routes, toConsole, unpacedSeconds, false, threads)[0];

    const long errors = pacedRelay.errors + pacedDirect.errors + burstRelay.errors + burstDirect.errors;
    std::printf("%-16s %9s %7s %9s %9s %10s   | %-28s | %s\n", "route", "requests", "errors", "p50 ms", "p99 ms",
                "req/s", "the console directly", "ratio p50, p99, req/s");
    std::printf("%-16s %9ld %7ld %9.3f %9.3f %10.0f   | %6ld %3ld %7.3f %7.3f %7.0f | %5.2f %5.2f %5.2f\n",
                "relayed beat", pacedRelay.requests, pacedRelay.errors + burstRelay.errors, pacedRelay.p50Ms,
                pacedRelay.p99Ms, burstRelay.rps, pacedDirect.requests, pacedDirect.errors + burstDirect.errors,
                pacedDirect.p50Ms, pacedDirect.p99Ms, burstDirect.rps, ratio(pacedRelay.p50Ms, pacedDirect.p50Ms),
                ratio(pacedRelay.p99Ms, pacedDirect.p99Ms), ratio(burstRelay.rps, burstDirect.rps));
    const cv_script::Reply finished = teacher.finish(kService);
    std::printf("relay load: %s (%ld failed requests)\n", errors == 0 && finished.ok() ? "ok" : "FAILED", errors);
    agent.stop();
    rig.stopConsole();
    Verdicts verdicts;
    verdicts.holds("relayed and direct heartbeats without errors", errors == 0 && finished.ok(),
                   std::to_string(errors) + " failed");
    return verdicts.exitCode();
}
