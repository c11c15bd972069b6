// A computer lab's exam on the console: the simulated platform and a real console (as in the
// end-to-end tests), a generated exam of N students, each student on a keep-alive connection of
// its own from a loopback address of its own. They log in and start; then each sends a heartbeat
// every 10 s as the student page does and saves an answer every few seconds for a while (the lab
// pace), then the same mix back to back for a few seconds (no pauses), and last submits.
//
// Per route it prints requests, errors, p50 and p99 at the lab pace and requests per second
// without pauses, each next to GET /api/health of the same console played the same way in the
// same run (the frame alone), with their ratio. Fails when a request failed.
//
//   bench_lab_load [students]
//   CV_BENCH_STUDENTS (300), CV_BENCH_SECONDS (60), CV_BENCH_UNPACED_SECONDS (5),
//   CV_BENCH_HEARTBEAT_MS (10000), CV_BENCH_ANSWER_MS (4000)
#include "bench/lab_exam.h"
#include "bench/load_generator.h"
#include "tests/support/scripted/scripted_console.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cv_bench;
using cv_script::Json;

namespace {

const LabExam kLab{"26121599", "S3", "127.1.", 500000};
const std::string kService = kLab.service;


// Runs `fn(i)` for 0..n-1 on a few threads; the failures' texts.
std::vector<std::string> forEachStudent(int n, const std::function<std::string(int)>& fn) {
    std::vector<std::string> failures;
    std::mutex m;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < n; i = next++) {
                const std::string why = fn(i);
                if (!why.empty()) {
                    std::lock_guard<std::mutex> lock(m);
                    failures.push_back(why);
                }
            }
        });
    for (std::thread& t : threads) t.join();
    return failures;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

} // namespace

int main(int argc, char** argv) {
    const int students = static_cast<int>(argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10))
                                                   : setting("CV_BENCH_STUDENTS", 300));
    const double seconds = static_cast<double>(setting("CV_BENCH_SECONDS", 60));
    const double unpacedSeconds = static_cast<double>(setting("CV_BENCH_UNPACED_SECONDS", 5));
    const int heartbeatMs = static_cast<int>(setting("CV_BENCH_HEARTBEAT_MS", 10000));
    const int answerMs = static_cast<int>(setting("CV_BENCH_ANSWER_MS", 4000));

    cv_script::ConsoleRig rig;
    std::string why;
    const cv_script::ConsoleRig::Outcome started = rig.start(cv_script::ConsoleRig::Options{}, &why);
    if (started != cv_script::ConsoleRig::Outcome::Ready) {
        std::printf("lab load: %s: %s\n", started == cv_script::ConsoleRig::Outcome::Skipped ? "skipped" : "FAILED",
                    why.c_str());
        return started == cv_script::ConsoleRig::Outcome::Skipped ? 0 : 1;
    }
    cv_script::Reply reply;
    const cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &reply);
    if (!teacher.loggedIn() || !rig.sim().serveExam(kService, kLab.document(students)) ||
        !(reply = teacher.createService(kService, 21)).ok()) {
        std::printf("lab load: FAILED to set up the service: %s\n", reply.describe().c_str());
        return 1;
    }

    std::vector<cv_script::Student> pupils;
    for (int i = 0; i < students; ++i)
        pupils.emplace_back(&rig, kLab.codeOf(i), "pw" + std::to_string(i), kLab.addressOf(i));
    const auto setupStart = Clock::now();
    std::vector<std::string> failures = forEachStudent(students, [&](int i) -> std::string {
        cv_script::Reply r = pupils[i].login();
        if (r.ok()) r = pupils[i].start();
        return r.ok() ? std::string() : pupils[i].code() + ": " + r.describe();
    });
    std::printf("lab load: %d students logged in and started in %.1f s, %zu failed\n", students,
                std::chrono::duration<double>(Clock::now() - setupStart).count(), failures.size());
    if (!failures.empty()) {
        std::printf("  first failure: %s\n", failures.front().c_str());
        return 1;
    }

    // The requests of each student, built once.
    std::vector<std::string> sources, heartbeats, answers;
    for (const cv_script::Student& s : pupils) {
        sources.push_back(s.address());
        const Json auth = {{"serviceId", s.serviceId()}, {"studentCode", s.code()}, {"token", s.token()}};
        Json beat = auth;
        beat["remainingSecs"] = 3000;
        heartbeats.push_back(rawPost("/api/mivo/student/heartbeat", beat.dump()));
        Json answer = auth;
        answer["questionId"] = "900401";
        answer["questionType"] = 4;
        answer["answer"] = "CPU,$$$,内存";
        answers.push_back(rawPost("/api/mivo/student/submit/answer", answer.dump()));
    }
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<ScriptRoute> routes = {{"heartbeat", heartbeatMs, "\"code\":\"0\""},
                                             {"submit/answer", answerMs, "\"code\":\"0\""}};
    const std::vector<ScriptRoute> frame = {{"heartbeat", heartbeatMs, ""}, {"submit/answer", answerMs, ""}};
    auto student = [&](size_t c, size_t r) -> std::string { return r == 0 ? heartbeats[c] : answers[c]; };
    auto bare = [&](size_t, size_t) -> std::string { return health; };
    const int threads = 4;

    std::printf("lab load: %d students, heartbeat every %d ms, an answer every %d ms, %.0f s at the lab pace, "
                "%.0f s without pauses\n",
                students, heartbeatMs, answerMs, seconds, unpacedSeconds);
    const std::vector<RouteFigures> paced = runScript(rig.port(), sources, routes, student, seconds, true, threads);
    const std::vector<RouteFigures> pacedFrame = runScript(rig.port(), sources, frame, bare, seconds, true, threads);
    const std::vector<RouteFigures> burst =
        runScript(rig.port(), sources, routes, student, unpacedSeconds, false, threads);
    const std::vector<RouteFigures> burstFrame =
        runScript(rig.port(), sources, frame, bare, unpacedSeconds, false, threads);

    failures = forEachStudent(students, [&](int i) -> std::string {
        const cv_script::Reply r = pupils[i].call("submit/paper");
        return r.ok() ? std::string() : pupils[i].code() + ": " + r.describe();
    });

    long errors = static_cast<long>(failures.size());
    std::printf("%-16s %9s %7s %9s %9s %10s   | %-28s | %s\n", "route", "requests", "errors", "p50 ms", "p99 ms",
                "req/s", "GET /api/health the same way", "ratio p50, p99, req/s");
    for (size_t r = 0; r < routes.size(); ++r) {
        const RouteFigures& a = paced[r];
        const RouteFigures& f = pacedFrame[r];
        std::printf("%-16s %9ld %7ld %9.3f %9.3f %10.0f   | %6ld %3ld %7.3f %7.3f %7.0f | %5.2f %5.2f %5.2f\n",
                    routes[r].name.c_str(), a.requests, a.errors + burst[r].errors, a.p50Ms, a.p99Ms, burst[r].rps,
                    f.requests, f.errors + burstFrame[r].errors, f.p50Ms, f.p99Ms, burstFrame[r].rps,
                    ratio(a.p50Ms, f.p50Ms), ratio(a.p99Ms, f.p99Ms), ratio(burst[r].rps, burstFrame[r].rps));
        errors += a.errors + burst[r].errors + f.errors + burstFrame[r].errors;
    }
    std::printf("%-16s %9d %7zu\n", "submit/paper", students, failures.size());
    if (!failures.empty()) std::printf("  first failure: %s\n", failures.front().c_str());
    const cv_script::Reply finished = teacher.finish(kService);
    std::printf("lab load: %s (%ld failed requests)\n", errors == 0 && finished.ok() ? "ok" : "FAILED", errors);
    rig.stopConsole();
    return errors == 0 && finished.ok() ? 0 : 1;
}
