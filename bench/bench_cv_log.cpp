// Cost of one log line through the facade: building it, and writing it to the system log (debug:
// buffered; info: flushed at once) and to a data log, from one thread and from four, and handing
// a line to the log's thread (deferred), also while that thread is stuck. Verdict: a deferred line
// costs its caller under 10 us even then (it never waits for the write).
#include "bench/verdict.h"
#include "common/cv_log.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using cv_common::CvLog;
using cv_common::CvLogStream;
using Clock = std::chrono::steady_clock;

// The caller's nanoseconds per line.
template <class F>
double measure(const char* name, int threads, int perThread, F line) {
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) line(t, i);
        });
    for (auto& th : pool) th.join();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const double lines = double(threads) * perThread;
    std::printf("%-34s %2d thread(s): %8.0f ns/line  %10.0f lines/s\n", name, threads, ns / lines, lines * 1e9 / ns);
    return ns / lines;
}

int main() {
    const char* t = std::getenv("TMPDIR");
    std::string base = std::string(t && *t ? t : "/tmp") + "/cv_bench_log.XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return 1;
    const std::string dir = buf.data();
    if (!CvLog::instance().init(dir, "bench_system.log", dir + "/data", 64, 2, 10, 20, 10)) return 1;

    measure("build only (no logger)", 1, 200000, [](int, int i) {
        CvLogStream(nullptr, CvLog::Info) << "[Bench] request" << "path=/api/x" << i << "ok";
    });
    cv_bench::Verdicts verdicts;
    for (int threads : {1, 4}) {
        measure("debug line (buffered)", threads, 50000, [](int, int i) {
            CVLOG_DEBUG << "[Bench] request" << "path=/api/x" << i << "ok";
        });
        const double flushed = measure("info line (flushed)", threads, 50000, [](int, int i) {
            CVLOG_INFO << "[Bench] request" << "path=/api/x" << i << "ok";
        });
        // A request's line handed to the log's thread (the agent's request log): what the
        // request pays.
        auto deferLine = [](int, int i) {
            CvLogStream line(nullptr, CvLog::Info);
            line << "[Bench] request" << "path=/api/x" << i << "ok";
            CvLog::instance().defer([text = line.text()] { CvLog::instance().write(CvLog::Info, text); });
        };
        const double deferred = measure("info line (deferred), caller", threads, 8000 / threads, deferLine);
        CvLog::instance().flush();
        std::printf("ratio deferred/flushed caller's cost, %d thread(s): %.2f\n", threads, deferred / flushed);
        if (threads == 4) {
            // The same while the log's thread is stuck (a disk that does not answer): the caller
            // still only queues its line.
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            CvLog::instance().defer([released] { released.wait(); });
            const double held = measure("info line (deferred), log held", threads, 4000 / threads, deferLine);
            release.set_value();
            CvLog::instance().flush();
            std::printf("ratio deferred with the log held/flushed caller's cost: %.2f\n", held / flushed);
            verdicts.below("deferred info line while the log's thread is held, caller's ns", held, 10000);
        }
        measure("data line (flushed)", threads, 50000, [](int, int i) {
            CVLOG_DATA("bench") << "[Bench] row" << i;
        });
    }
    CvLog::instance().shutdown();
    std::string cmd = "rm -rf '" + dir + "'";
    verdicts.holds("log folder removed", std::system(cmd.c_str()) == 0);
    return verdicts.exitCode();
}
