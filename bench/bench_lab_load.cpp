// A computer lab's exam on the console: the simulated platform and a real console (as in the
// end-to-end tests), a generated exam of N students, each student on a keep-alive connection of
// its own from a loopback address of its own (127.x.y.z).
//
// Each run creates a fresh service and plays one arrival pattern on it:
//   storm  every student logs in and starts at the same moment;
//   even   the students arrive one after the other, evenly over 60 s;
// then each student beats (heartbeat) at once and every 10 s, saves an answer right after each
// beat, and hands in its paper 30 s after its start. Students who started together beat together.
// Meanwhile GET /api/health goes out every 50 ms on a connection of its own and the teacher's page
// polls the overview and the service list every 5 s. A run is played with the console on every
// core or pinned to two (taskset -a), the bench's own threads and programs (the students, the
// platform, the desktop) then on the other cores where the machine has more.
//
// Per run it prints p50/p99 and errors per route (heartbeats while students are still arriving
// apart from the later ones), /api/health during and after the arrivals, the teacher's polls, and
// the console's RSS and CPU (cores busy on average, and CPU time per student until the last start
// was answered). Verdicts (the exit code is 1 when one
// misses): no errors in any run; 1,000 students on two cores, all at once: login and start
// p99 < 500 ms, heartbeat p99 < 100 ms during the arrivals and < 20 ms after, answer p99 < 50 ms,
// /api/health p99 < 5 ms throughout, the system log under 1 MiB in the lab's first 10 minutes
// (what the run wrote, its arrivals included, then the pace once all had started); 1,000
// students on two cores arriving over 60 s: login and start p99 < 300 ms; the soak: the system
// log under 1 MiB per 10 minutes. About five minutes.
//
//   bench_lab_load
//   CV_BENCH_LAB_STAY_SECONDS (30)      a student's time from its start to its hand-in
//   CV_BENCH_LAB_SOAK_MINUTES (0)       > 0: instead of the runs, the soak: 1,000 students on two
//                                       cores for this long (10 for the goal); verdict: RSS grows
//                                       by at most 10 MiB after the first minute
//   CV_BENCH_LAB_RUNS                   comma-separated run names (storm-1000-2cores,...) to play
//                                       only those; unset: every run
//   CV_BENCH_LAB_CONSOLE_CPUS ("0,1")   the two cores a pinned run puts the console on (taskset
//                                       -c syntax), e.g. away from other work on a shared machine
#include "bench/lab_exam.h"
#include "bench/load_generator.h"
#include "bench/verdict.h"
#include "tests/support/scripted/scripted_console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cv_bench;
using cv_script::Json;

namespace {

// CPU seconds (user + system) `pid` has used.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// GET /api/health on one keep-alive connection every 50 ms until stopped: when each was sent (ms
// from `start`) and how long it took.
class HealthProbe {
public:
    HealthProbe(int port, Clock::time_point start) : port_(port), start_(start), thread_([this] { run(); }) {}
    ~HealthProbe() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // p99 of the probes sent before (during = true) or after `splitMs`.
    double p99(double splitMs, bool during) const {
        std::vector<uint32_t> v;
        for (const auto& s : samples_)
            if ((s.first < splitMs) == during) v.push_back(s.second);
        std::sort(v.begin(), v.end());
        return percentileMs(v, 0.99);
    }
    double p50All() const {
        std::vector<uint32_t> v;
        for (const auto& s : samples_) v.push_back(s.second);
        std::sort(v.begin(), v.end());
        return percentileMs(v, 0.50);
    }
    double p99All() const { return std::max(p99(1e18, true), 0.0); }
    size_t count() const { return samples_.size(); }
    long errors() const { return errors_; }

private:
    void run() {
        const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int fd = -1;
        char buf[8192];
        while (!done_) {
            if (fd < 0) fd = connectFrom("127.0.0.1", port_);
            if (fd < 0) {
                ++errors_;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const auto sent = Clock::now();
            std::string in;
            bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
            while (ok && replyLength(in) == 0) {
                const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
                if (got <= 0) ok = false;
                else in.append(buf, static_cast<size_t>(got));
            }
            if (ok && in.compare(9, 3, "200") == 0) {
                samples_.emplace_back(std::chrono::duration<double, std::milli>(sent - start_).count(),
                                      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                Clock::now() - sent)
                                                                .count()));
            } else {
                ++errors_;
                ::close(fd);
                fd = -1;
            }
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
        }
        if (fd >= 0) ::close(fd);
    }

    int port_;
    Clock::time_point start_;
    std::atomic<bool> done_ {false};
    std::vector<std::pair<double, uint32_t>> samples_;
    long errors_ = 0;
    std::thread thread_;
};

// The teacher's page: the overview and the service list every 5 s until stopped.
class TeacherPoll {
public:
    explicit TeacherPoll(const cv_script::Teacher* teacher) : teacher_(teacher), thread_([this] { run(); }) {}
    ~TeacherPoll() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    LabRoute figures() {
        std::sort(route_.micros.begin(), route_.micros.end());
        return route_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!done_) {
            lock.unlock();
            for (const char* route : {"overview", "service/list"}) {
                const auto t0 = Clock::now();
                const cv_script::Reply r = teacher_->call(route);
                if (r.ok()) {
                    route_.micros.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
                } else {
                    ++route_.errors;
                }
            }
            lock.lock();
            cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
        }
    }

    const cv_script::Teacher* teacher_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    LabRoute route_;
    std::thread thread_;
};

// Bytes in the log files `dir`/`stem`.log and their rotated copies `stem`.1.log ... (the system
// log) or `stem`.txt, `stem`.1.txt ... (the data logs).
long long logBytes(const std::string& dir, const std::string& stem, const std::string& ext) {
    long long total = 0;
    for (int i = 0; i <= 40; ++i) {
        const std::string name = dir + "/" + stem + (i == 0 ? "" : "." + std::to_string(i)) + ext;
        struct stat st {};
        if (::stat(name.c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

long long systemLogBytes(const cv_script::ConsoleRig& rig) {
    return logBytes(rig.appRoot() + "/logs", "mivo_system", ".log");
}

// The data logs' bytes per type.
std::map<std::string, long long> dataLogBytes(const cv_script::ConsoleRig& rig) {
    std::map<std::string, long long> out;
    for (const char* type : {"student", "httpserver", "upload", "server_api", "teacher", "service"})
        out[type] = logBytes(rig.appRoot() + "/logs/data", std::string("data_") + type, ".txt");
    return out;
}

// The kinds of system-log lines written since `offset` of the current file, most frequent first:
// each line's level and first words, with how many lines and bytes.
void printLogKinds(const cv_script::ConsoleRig& rig, long long offset) {
    const std::string path = rig.appRoot() + "/logs/mivo_system.log";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < offset) offset = 0;   // rotated meanwhile
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::map<std::string, std::pair<long, long long>> kinds;
    for (std::string line; std::getline(in, line);) {
        // "[date time] [level] [thread] text": the level and the text's first three words.
        std::istringstream words(line);
        std::string date, time, level, thread, w, key;
        words >> date >> time >> level >> thread;
        for (int i = 0; i < 3 && (words >> w); ++i) key += " " + (w.size() > 40 ? w.substr(0, 40) : w);
        auto& k = kinds[level + key];
        ++k.first;
        k.second += static_cast<long long>(line.size()) + 1;
    }
    std::vector<std::pair<long long, std::string>> order;
    for (const auto& k : kinds) order.emplace_back(k.second.second, k.first);
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < 6; ++i)
        std::printf("    %8.1f KiB %7ld lines  %s\n", order[i].first / 1024.0, kinds[order[i].second].first,
                    order[i].second.c_str());
}

struct RunSpec {
    std::string name;
    int students = 0;
    bool even = false;     // arrivals over 60 s, else all at once
    bool pinned = false;   // the console on two cores
    double stayMs = 30000;
};

struct RunResult {
    LabFigures lab;
    double healthDuring = 0, healthAfter = 0, healthAll = 0;
    long healthErrors = 0;
    LabRoute teacher;
    long rssBeforeKiB = 0, rssAfterKiB = 0;
    double cores = 0;
    double cpuMsPerStudent = 0;   // console CPU from the run's start until the last start was answered
    double logMiBPer10Min = 0;   // the run's lines at its pace (the arrivals' lines included)
    double logMiBFirst10Min = 0; // the run's lines, then the pace after the arrivals up to 10 min
    long errors = 0;
    bool setUp = false;
    std::vector<long> rssSamples;   // every 10 s (the soak)
};

const char* const kStepNames[kLabSteps] = {"login", "start", "heartbeat (arriving)", "heartbeat (after)",
                                           "submit/answer", "submit/paper"};

RunResult playRun(cv_script::ConsoleRig& rig, const cv_script::Teacher& teacher, const RunSpec& labRun, int index,
                  bool sampleRss) {
    RunResult out;
    const LabExam lab{"2612170" + std::to_string(index), "S" + std::to_string(4 + index), "127." + std::to_string(20 + index) + ".",
                      600000 + index * 10000};
    cv_script::Reply reply;
    if (!rig.sim().serveExam(lab.service, lab.document(labRun.students)) ||
        !(reply = teacher.createService(lab.service, 21)).ok()) {
        std::printf("lab load %s: FAILED to set up the service: %s\n", labRun.name.c_str(), reply.describe().c_str());
        return out;
    }
    out.setUp = true;
    const pid_t console = rig.consolePid();
    const char* cpus = std::getenv("CV_BENCH_LAB_CONSOLE_CPUS");
    const std::string consoleCpus = cpus && *cpus ? cpus : "0,1";
    if (labRun.pinned && !pin(console, consoleCpus)) std::printf("lab load %s: taskset failed, not pinned\n", labRun.name.c_str());
    // The students and the platform stay off the console's two cores where the machine has more.
    const std::string loadCpus = labRun.pinned ? otherCpus(consoleCpus) : std::string();
    if (!loadCpus.empty() && !pinAllBut(console, loadCpus))
        std::printf("lab load %s: taskset of the load failed\n", labRun.name.c_str());

    LabPlan plan;
    plan.periodMs = 10000;
    plan.stayMs = labRun.stayMs;
    for (int i = 0; i < labRun.students; ++i) {
        plan.sources.push_back(lab.addressOf(i));
        plan.arriveMs.push_back(labRun.even ? 60000.0 * i / labRun.students : 0.0);
    }
    plan.request = labRequests(lab, static_cast<size_t>(labRun.students));

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out.rssBeforeKiB = rssKiB(console);
    const double cpu0 = cpuSeconds(console);
    const long long log0 = systemLogBytes(rig);
    const std::map<std::string, long long> data0 = dataLogBytes(rig);
    struct stat current {};
    const long long logOffset =
        ::stat((rig.appRoot() + "/logs/mivo_system.log").c_str(), &current) == 0 ? current.st_size : 0;
    const auto start = Clock::now();
    std::atomic<bool> sampling {true};
    // The system log's size and the console's CPU seconds every 250 ms (ms from the start), the
    // RSS every 10 s.
    std::vector<std::pair<double, long long>> logSizes;
    std::vector<std::pair<double, double>> cpuSamples;
    std::thread sampler([&] {
        for (int tick = 0; sampling; ++tick) {
            const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            logSizes.emplace_back(at, systemLogBytes(rig));
            cpuSamples.emplace_back(at, cpuSeconds(console));
            if (sampleRss && tick % 40 == 0) out.rssSamples.push_back(rssKiB(console));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    {
        HealthProbe health(rig.port(), start);
        TeacherPoll poll(&teacher);
        out.lab = runLab(rig.port(), plan);
        health.stop();
        poll.stop();
        out.healthDuring = health.p99(out.lab.stormEndMs, true);
        out.healthAfter = health.p99(out.lab.stormEndMs, false);
        out.healthAll = health.p99All();
        out.healthErrors = health.errors();
        out.teacher = poll.figures();
        std::printf("lab load %s: %d students, %s, console %s; %.0f s; all started after %.1f s\n", labRun.name.c_str(),
                    labRun.students, labRun.even ? "arriving over 60 s" : "all at once",
                    labRun.pinned ? "on two cores" : "on every core", out.lab.seconds, out.lab.stormEndMs / 1000);
        std::printf("  %-22s %9s %7s %10s %10s\n", "route", "requests", "errors", "p50 ms", "p99 ms");
        for (size_t r = 0; r < kLabSteps; ++r) {
            const LabRoute& f = out.lab.routes[r];
            std::printf("  %-22s %9ld %7ld %10.3f %10.3f\n", kStepNames[r], f.requests(), f.errors, f.p50(), f.p99());
            if (!f.firstError.empty()) std::printf("    first refusal: %s\n", f.firstError.c_str());
            out.errors += f.errors;
        }
        std::printf("  %-22s %9zu %7ld %10.3f %10.3f   (p99 while arriving %.3f, after %.3f)\n", "GET /api/health",
                    health.count(), out.healthErrors, health.p50All(), out.healthAll, out.healthDuring,
                    out.healthAfter);
        std::printf("  %-22s %9ld %7ld %10.3f %10.3f\n", "teacher polls", out.teacher.requests(), out.teacher.errors,
                    out.teacher.p50(), out.teacher.p99());
        out.errors += out.healthErrors + out.teacher.errors;
    }
    sampling = false;
    sampler.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    out.cores = wall > 0 ? (cpuSeconds(console) - cpu0) / wall : 0;
    // The first sample at or after the last start's answer (at most 250 ms late).
    for (const auto& sample : cpuSamples) {
        if (sample.first < out.lab.stormEndMs) continue;
        out.cpuMsPerStudent = labRun.students > 0 ? (sample.second - cpu0) * 1000.0 / labRun.students : 0;
        break;
    }
    out.rssAfterKiB = rssKiB(console);
    const long long logEnd = systemLogBytes(rig);
    const long long logBytes = std::max(0LL, logEnd - log0);
    out.logMiBPer10Min = wall > 0 ? logBytes / 1048576.0 * 600.0 / wall : 0;
    // Ten minutes of a lab that begins with these arrivals: what the run wrote (arrivals and
    // hand-ins included), then the pace between the last start and the first hand-in for the
    // rest of the ten minutes. No such window (arrivals spread over longer than a stay): none.
    const double steadyFrom = out.lab.stormEndMs + 1000, steadyTo = labRun.stayMs - 1000;
    double steadyPerSec = 0;
    const std::pair<double, long long>* first = nullptr;
    const std::pair<double, long long>* last = nullptr;
    for (const auto& sample : logSizes) {
        if (sample.first < steadyFrom || sample.first > steadyTo) continue;
        if (!first) first = &sample;
        last = &sample;
    }
    if (first && last && last->first - first->first >= 1000)
        steadyPerSec = std::max(0LL, last->second - first->second) / ((last->first - first->first) / 1000);
    out.logMiBFirst10Min = (logBytes + steadyPerSec * std::max(0.0, 600.0 - wall)) / 1048576.0;
    std::printf("  console RSS %.1f -> %.1f MiB, CPU %.2f cores on average, %.2f ms per student until all had "
                "started\n",
                out.rssBeforeKiB / 1024.0, out.rssAfterKiB / 1024.0, out.cores, out.cpuMsPerStudent);
    std::printf("  console system log %.1f KiB in %.0f s (%.2f MiB per 10 minutes at this pace; %.1f KiB/min between "
                "the arrivals and the hand-ins: %.2f MiB in the lab's first 10 minutes); most of it:\n",
                logBytes / 1024.0, wall, out.logMiBPer10Min, steadyPerSec * 60 / 1024.0, out.logMiBFirst10Min);
    printLogKinds(rig, logOffset);
    std::string dataLine;
    for (const auto& d : dataLogBytes(rig)) {
        const long long grown = d.second - data0.at(d.first);
        if (grown > 0) {
            char piece[96];
            std::snprintf(piece, sizeof piece, " %s %.2f", d.first.c_str(), grown / 1048576.0 * 600.0 / wall);
            dataLine += piece;
        }
    }
    std::printf("  data logs, MiB per 10 minutes at this pace:%s\n", dataLine.empty() ? " none" : dataLine.c_str());
    const cv_script::Reply finished = teacher.finish(lab.service);
    if (!finished.ok()) {
        std::printf("  finishing the service FAILED: %s\n", finished.describe().c_str());
        ++out.errors;
    }
    if (labRun.pinned) pin(console, allCpus());
    if (!loadCpus.empty()) pinAllBut(console, allCpus());
    std::fflush(stdout);
    return out;
}

} // namespace

int main() {
    const double stayMs = 1000.0 * static_cast<double>(setting("CV_BENCH_LAB_STAY_SECONDS", 30));
    const long soakMinutes = setting("CV_BENCH_LAB_SOAK_MINUTES", 0);

    cv_script::ConsoleRig rig;
    std::string why;
    const cv_script::ConsoleRig::Outcome started = rig.start(cv_script::ConsoleRig::Options{}, &why);
    Verdicts verdicts;
    if (started != cv_script::ConsoleRig::Outcome::Ready) {
        std::printf("lab load: the console did not start: %s\n", why.c_str());
        verdicts.holds("the console started", false, why);
        return verdicts.exitCode();
    }
    cv_script::Reply reply;
    const cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &reply);
    if (!teacher.loggedIn()) {
        verdicts.holds("the teacher logged in", false, reply.describe());
        return verdicts.exitCode();
    }

    const std::vector<RunSpec> runs = {
        {"storm-300", 300, false, false, stayMs},      {"storm-300-2cores", 300, false, true, stayMs},
        {"storm-1000", 1000, false, false, stayMs},    {"storm-1000-2cores", 1000, false, true, stayMs},
        {"even-1000-2cores", 1000, true, true, stayMs},
    };
    const char* only = std::getenv("CV_BENCH_LAB_RUNS");
    const std::string chosen = only && *only ? "," + std::string(only) + "," : std::string();
    int index = 0;
    for (const RunSpec& labRun : soakMinutes > 0 ? std::vector<RunSpec>() : runs) {
        if (!chosen.empty() && chosen.find("," + labRun.name + ",") == std::string::npos) {
            ++index;
            continue;
        }
        const RunResult r = playRun(rig, teacher, labRun, index++, false);
        verdicts.holds(labRun.name + ": no errors", r.setUp && r.errors == 0, std::to_string(r.errors) + " errors");
        const LabRoute* routes = r.lab.routes.data();
        if (labRun.name == "storm-1000-2cores") {
            verdicts.below(labRun.name + ": login p99 ms", routes[kLogin].p99(), 500);
            verdicts.below(labRun.name + ": start p99 ms", routes[kStart].p99(), 500);
            verdicts.below(labRun.name + ": heartbeat p99 ms while arriving", routes[kBeatStorm].p99(), 100);
            verdicts.below(labRun.name + ": heartbeat p99 ms after", routes[kBeat].p99(), 20);
            verdicts.below(labRun.name + ": answer p99 ms", routes[kAnswer].p99(), 50);
            verdicts.below(labRun.name + ": /api/health p99 ms while arriving", r.healthDuring, 5);
            verdicts.below(labRun.name + ": /api/health p99 ms after", r.healthAfter, 5);
            verdicts.below(labRun.name + ": system log MiB in the first 10 minutes", r.logMiBFirst10Min, 1.0);
        } else if (labRun.name == "even-1000-2cores") {
            verdicts.below(labRun.name + ": login p99 ms", routes[kLogin].p99(), 300);
            verdicts.below(labRun.name + ": start p99 ms", routes[kStart].p99(), 300);
        }
    }
    if (soakMinutes > 0) {
        const RunSpec soak {"soak-1000-2cores", 1000, false, true, soakMinutes * 60000.0};
        const RunResult r = playRun(rig, teacher, soak, index++, true);
        verdicts.holds(soak.name + ": no errors", r.setUp && r.errors == 0, std::to_string(r.errors) + " errors");
        verdicts.below(soak.name + ": system log MiB per 10 minutes", r.logMiBPer10Min, 1.0);
        // Samples every 10 s: the seventh is a minute in.
        if (r.rssSamples.size() > 7) {
            const double growthMiB = (r.rssSamples.back() - r.rssSamples[6]) / 1024.0;
            std::printf("  RSS a minute in %.1f MiB, at the end %.1f MiB; each minute:", r.rssSamples[6] / 1024.0,
                        r.rssSamples.back() / 1024.0);
            for (size_t i = 0; i < r.rssSamples.size(); i += 6) std::printf(" %.1f", r.rssSamples[i] / 1024.0);
            std::printf("\n");
            verdicts.atMost(soak.name + ": RSS growth after the first minute, MiB", growthMiB, 10);
        } else {
            verdicts.holds(soak.name + ": RSS sampled", false, "too short");
        }
    } else {
        std::printf("lab load: the 10-minute RSS soak is a mode of its own (CV_BENCH_LAB_SOAK_MINUTES=10)\n");
    }
    rig.stopConsole();
    return verdicts.exitCode();
}
