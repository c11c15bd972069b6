// A hostile student machine beside a lab's exam on a real console (the simulated platform and
// the console as in the end-to-end tests). Each attack is played beside the same lab as a run
// without it, one after the other in the same process, and judged against that run:
//
//   flood      six senders at addresses of their own, four nested JSON bodies each at once, to
//              the heartbeat, the answer route (the largest JSON limit) and a teacher route:
//              first of ~16 MB each, then each of its route's own limit (so that no body limit
//              refuses it). The console's RSS (sampled every 100 ms) may grow by less than its
//              body budget + 64 MiB at the peak, and is back within 64 MiB of its start 15 s after
//              the flood; a logged-in student beating every 0.2 s meanwhile sees p99 <= 3 x the
//              run without the flood, and < 250 ms.
//   slow-body  150 connections from 5 addresses for 40 s over the heartbeat, the answer route and
//              upload/screen (multipart), each announcing a body within its route's limit and then
//              sending a byte a second (a connection the console ends is opened again at once):
//              the beating student's p99 within the same bound and none of his beats lost; GET
//              /api/health on a new connection within 100 ms every time.
//   lane       20 such connections from one address to the login, start and hand-in routes while
//              a lab of 300 students arrive over 10 s, start and hand in: their p99 <= 3 x the
//              run without.
//
// The lab: 100 students from addresses of their own arriving over 5 s, each beating and saving
// an answer every 10 s and handing in at the end of the run. An unattacked p99 below 10 ms counts
// as 10 ms in the ratios (below it a scheduler hiccup of a shared machine decides). About five
// minutes.
//
//   bench_lab_attacks
//   CV_BENCH_ATTACKS ("flood,slow-body,lane")   the attacks to play
//   CV_BENCH_ATTACK_CONSOLE_CPUS                 the console's cores (taskset -c syntax); unset:
//                                                every core
#include "bench/lab_exam.h"
#include "bench/load_generator.h"
#include "bench/verdict.h"
#include "tests/support/scripted/scripted_console.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cv_bench;
using cv_script::Json;

namespace {

constexpr int kLabStudents = 100;
constexpr int kLaneStudents = 300;   // the lane attack's lab: enough logins for a p99
// An unattacked p99 below this is taken as this much: under it, one scheduler hiccup of a shared
// machine decides the figure, and a stall the attack caused would be far above three times it.
constexpr double kFloorMs = 10;
constexpr long kBudgetMiB = 64;   // the console's [httpserver] body_budget_mb (its default)
const std::string kHeartbeat = "/api/mivo/student/heartbeat";
const std::string kAnswer = "/api/mivo/student/submit/answer";
const std::string kTeacher = "/api/mivo/teacher/overview";
const std::string kScreen = "/api/mivo/student/upload/screen";
// The routes' limits, as the console sets them.
constexpr size_t kSmallLimit = 8192;
constexpr size_t kAnswerLimit = (1u << 20) + (16u << 10);
constexpr size_t kScreenLimit = (40u << 20) + (64u << 10);

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes all of `bytes`; false when the connection failed.
bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One whole reply from `fd` within `ms`; empty when none came.
std::string readReply(int fd, int ms) {
    std::string in;
    char buf[16384];
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (replyLength(in) == 0) {
        const int left = static_cast<int>(msBetween(Clock::now(), end));
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::string();
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got <= 0) return std::string();
        in.append(buf, static_cast<size_t>(got));
    }
    return in.substr(0, replyLength(in));
}

// The lab's student who beats every 0.2 s on a keep-alive connection of his own; the latencies of
// the beats sent while measuring, and the beats lost (no reply in 5 s, not HTTP 200 or not code 0).
class BeatingStudent {
public:
    BeatingStudent(int port, std::string address, std::string code, std::string password)
        : port_(port), address_(std::move(address)), code_(std::move(code)), password_(std::move(password))
    {
    }
    ~BeatingStudent() { stop(); }

    bool start(std::string* why)
    {
        fd_ = connectFrom(address_.c_str(), port_);
        if (fd_ < 0) return fail(why, "cannot connect");
        std::string reply = exchange(rawPost("/api/mivo/student/login",
                                             Json{{"studentCode", code_}, {"password", password_}}.dump()));
        const Json login = Json::parse(replyBody(reply, reply.size()), nullptr, false);
        if (!login.is_object() || login.value("code", "") != "0") return fail(why, "login: " + reply.substr(0, 200));
        const Json d = login["data"];
        token_ = d.value("token", "");
        service_ = d["serviceConfig"].value("id", "");
        const Json paper = d["serviceConfig"].value("paperId", Json());
        reply = exchange(rawPost("/api/mivo/student/start",
                                 Json{{"serviceId", service_}, {"studentCode", code_}, {"token", token_},
                                      {"paperId", paper.is_string() ? paper.get<std::string>() : paper.dump()}}
                                     .dump()));
        if (reply.find("\"code\":\"0\"") == std::string::npos) return fail(why, "start: " + reply.substr(0, 200));
        beat_ = rawPost(kHeartbeat, Json{{"serviceId", service_}, {"studentCode", code_}, {"token", token_},
                                         {"remainingSecs", 3000}}
                                        .dump());
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void measure(bool on) { measuring_ = on; }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    LabRoute figures()
    {
        std::lock_guard<std::mutex> lock(mu_);
        LabRoute r = route_;
        std::sort(r.micros.begin(), r.micros.end());
        return r;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        route_ = LabRoute();
    }

private:
    bool fail(std::string* why, const std::string& text)
    {
        if (why) *why = text;
        return false;
    }
    std::string exchange(const std::string& request)
    {
        if (!sendAll(fd_, request)) return std::string();
        return readReply(fd_, kAnswerWithinMs);
    }
    void run()
    {
        while (!done_) {
            const auto sent = Clock::now();
            const std::string reply = exchange(beat_);
            const bool ok = !reply.empty() && reply.compare(9, 3, "200") == 0 &&
                            reply.find("\"code\":\"0\"") != std::string::npos;
            if (measuring_) {
                std::lock_guard<std::mutex> lock(mu_);
                if (ok) {
                    route_.micros.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count()));
                } else {
                    ++route_.errors;
                    if (route_.firstError.empty()) route_.firstError = reply.substr(0, 200);
                }
            }
            if (!ok) {
                ::close(fd_);
                fd_ = connectFrom(address_.c_str(), port_);
            }
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(200));
        }
    }

    int port_;
    std::string address_, code_, password_, token_, service_, beat_;
    int fd_ = -1;
    std::atomic<bool> done_ {false};
    std::atomic<bool> measuring_ {false};
    std::mutex mu_;
    LabRoute route_;
    std::thread thread_;
};

// GET /api/health on a new connection every 250 ms: from the connect to the whole reply.
class FreshHealthProbe {
public:
    explicit FreshHealthProbe(int port) : port_(port), thread_([this] { run(); }) {}
    ~FreshHealthProbe() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    LabRoute figures()
    {
        std::lock_guard<std::mutex> lock(mu_);
        LabRoute r = route_;
        std::sort(r.micros.begin(), r.micros.end());
        return r;
    }

private:
    void run()
    {
        while (!done_) {
            const auto t0 = Clock::now();
            const int fd = connectFrom("127.0.0.1", port_);
            bool ok = fd >= 0 && sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string reply = ok ? readReply(fd, kAnswerWithinMs) : std::string();
            ok = !reply.empty() && reply.compare(9, 3, "200") == 0;
            if (fd >= 0) ::close(fd);
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (ok) {
                    route_.micros.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
                } else {
                    ++route_.errors;
                }
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(250));
        }
    }
    int port_;
    std::atomic<bool> done_ {false};
    std::mutex mu_;
    LabRoute route_;
    std::thread thread_;
};

// The console's RSS every 100 ms, with the time of each sample.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~RssSampler() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The highest sample between the two times, in KiB.
    long peakBetween(Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(mu_);
        long peak = -1;
        for (const auto& s : samples_)
            if (s.first >= from && s.first <= to) peak = std::max(peak, s.second);
        return peak;
    }

private:
    void run()
    {
        while (!done_) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                samples_.emplace_back(Clock::now(), rssKiB(pid_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    pid_t pid_;
    std::atomic<bool> done_ {false};
    std::mutex mu_;
    std::vector<std::pair<Clock::time_point, long>> samples_;
    std::thread thread_;
};

// Connections that each send a whole head announcing a body and then a byte of it a second, from
// `sources` and to `targets` in turn; a connection the console answers or ends is opened again at
// once. Until stopped.
class SlowSenders {
public:
    struct Target {
        std::string path;
        size_t length;       // the Content-Length announced
        bool multipart;
    };
    SlowSenders(int port, std::vector<std::string> sources, std::vector<Target> targets, int connections)
        : port_(port), sources_(std::move(sources)), targets_(std::move(targets)), n_(connections),
          thread_([this] { run(); })
    {
    }
    ~SlowSenders() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long opened() const { return opened_; }
    long ended() const { return ended_; }

private:
    std::string head(const Target& t) const
    {
        return "POST " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
               (t.multipart ? std::string("multipart/form-data; boundary=SlowBoundary") : std::string("application/json")) +
               "\r\nContent-Length: " + std::to_string(t.length) + "\r\n\r\n";
    }
    int open(size_t i)
    {
        const int fd = connectFrom(sources_[i % sources_.size()].c_str(), port_);
        if (fd < 0) return -1;
        ++opened_;
        if (!sendAll(fd, head(targets_[i % targets_.size()]))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run()
    {
        std::vector<int> fds(static_cast<size_t>(n_), -1);
        for (size_t i = 0; i < fds.size(); ++i) fds[i] = open(i);
        while (!done_) {
            const auto tick = Clock::now();
            for (size_t i = 0; i < fds.size() && !done_; ++i) {
                if (fds[i] >= 0) {
                    // Whatever the console answered ends this connection's attempt.
                    pollfd p {fds[i], POLLIN, 0};
                    char buf[4096];
                    bool closed = ::poll(&p, 1, 0) > 0 && ::recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT) >= 0;
                    if (!closed) closed = ::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
                    if (!closed) continue;
                    ::close(fds[i]);
                    ++ended_;
                }
                fds[i] = open(i);
            }
            std::this_thread::sleep_until(tick + std::chrono::seconds(1));
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int port_;
    std::vector<std::string> sources_;
    std::vector<Target> targets_;
    int n_;
    std::atomic<bool> done_ {false};
    std::atomic<long> opened_ {0}, ended_ {0};
    std::thread thread_;
};

// A JSON text of `size` bytes or a little less: arrays nested 59 deep, side by side.
std::string nestedJson(size_t size) {
    const std::string group = std::string(59, '[') + std::string(59, ']');
    std::string out = "[";
    while (out.size() + group.size() + 2 < size) {
        if (out.size() > 1) out += ',';
        out += group;
    }
    return out + "]";
}

// One body to `path` on a connection from `source`: sent whole, the reply read. The reply's status.
int sendBody(int port, const std::string& source, const std::string& path, const std::string& body) {
    const int fd = connectFrom(source.c_str(), port);
    if (fd < 0) return 0;
    std::thread reader;
    std::string reply;
    // The reply may come before the body is sent whole (a refusal from the head): read meanwhile.
    reader = std::thread([&] { reply = readReply(fd, 60000); });
    sendAll(fd, rawPost(path, body));
    reader.join();
    ::close(fd);
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The lab beside each run: a fresh service of kLabStudents + 1 students (the last beats every
// 0.2 s on its own), arriving over `arriveMs`, each staying `stayMs` from its start.
struct Lab {
    LabExam exam;
    LabFigures figures;
    std::thread thread;
};

struct Rig {
    cv_script::ConsoleRig console;
    cv_script::Teacher teacher;
    int runs = 0;
};

bool startLab(Rig& rig, Lab* lab, double arriveMs, double stayMs, std::string* why, int students = kLabStudents) {
    const int n = rig.runs++;
    lab->exam = LabExam{"2612180" + std::to_string(n), "S" + std::to_string(7 + n), "127." + std::to_string(60 + n) + ".",
                        700000 + n * 10000};
    cv_script::Reply reply;
    if (!rig.console.sim().serveExam(lab->exam.service, lab->exam.document(students + 1)) ||
        !(reply = rig.teacher.createService(lab->exam.service, 21)).ok()) {
        *why = reply.describe();
        return false;
    }
    LabPlan plan;
    plan.periodMs = 10000;
    plan.stayMs = stayMs;
    for (int i = 0; i < students; ++i) {
        plan.sources.push_back(lab->exam.addressOf(i));
        plan.arriveMs.push_back(arriveMs * i / students);
    }
    plan.request = labRequests(lab->exam, static_cast<size_t>(students));
    const int port = rig.console.port();
    lab->thread = std::thread([lab, plan, port] { lab->figures = runLab(port, plan); });
    return true;
}

void finishLab(Rig& rig, Lab* lab) {
    if (lab->thread.joinable()) lab->thread.join();
    rig.teacher.finish(lab->exam.service);
}

void printRoute(const char* name, const LabRoute& r) {
    std::printf("  %-34s %8ld %7ld %10.3f %10.3f %10.3f\n", name, r.requests(), r.errors, r.p50(), r.p99(),
                r.micros.empty() ? 0.0 : r.micros.back() / 1000.0);
    if (!r.firstError.empty()) std::printf("    first error: %s\n", r.firstError.c_str());
}

void printHeader(const char* what) {
    std::printf("%s\n  %-34s %8s %7s %10s %10s %10s\n", what, "route", "requests", "errors", "p50 ms", "p99 ms", "max ms");
}

long labErrors(const LabFigures& f) {
    long e = 0;
    for (const LabRoute& r : f.routes) e += r.errors;
    return e;
}

// --- the attacks ----------------------------------------------------------------------------

struct BeatRun {
    LabRoute beats;
    LabRoute health;
    long labErrors = 0;
    long rssStartKiB = 0, rssPeakKiB = 0, rssAfterKiB = 0;
    bool ok = false;
};

// The lab with a beating student; `attack` runs while the student is measured, `windowMs` long
// at least; RSS figures around it. `settleMs` after the attack the RSS is read once more.
BeatRun beatRun(Rig& rig, const char* name, const std::function<void()>& attack, int windowMs, int settleMs,
                bool health) {
    BeatRun out;
    Lab lab;
    std::string why;
    const double stayMs = 8000 + windowMs + settleMs + 5000;
    if (!startLab(rig, &lab, 5000, stayMs, &why)) {
        std::printf("%s: FAILED to set up the lab: %s\n", name, why.c_str());
        return out;
    }
    BeatingStudent student(rig.console.port(), lab.exam.addressOf(kLabStudents), lab.exam.codeOf(kLabStudents),
                           "pw" + std::to_string(kLabStudents));
    if (!student.start(&why)) {
        std::printf("%s: FAILED to start the beating student: %s\n", name, why.c_str());
        finishLab(rig, &lab);
        return out;
    }
    const pid_t pid = rig.console.consolePid();
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));   // the lab has arrived
    RssSampler rss(pid);
    std::unique_ptr<FreshHealthProbe> probe;
    if (health) probe = std::make_unique<FreshHealthProbe>(rig.console.port());
    const auto from = Clock::now();
    out.rssStartKiB = rssKiB(pid);
    student.measure(true);
    const std::function<void()> job = attack ? attack : std::function<void()>([] {});
    std::thread attacker(job);
    std::this_thread::sleep_until(from + std::chrono::milliseconds(windowMs));
    attacker.join();
    student.measure(false);
    const auto attackEnd = Clock::now();
    if (probe) {
        probe->stop();
        out.health = probe->figures();
    }
    out.beats = student.figures();
    std::this_thread::sleep_until(attackEnd + std::chrono::milliseconds(settleMs));
    out.rssAfterKiB = rssKiB(pid);
    out.rssPeakKiB = rss.peakBetween(from, attackEnd + std::chrono::milliseconds(500));
    rss.stop();
    student.stop();
    finishLab(rig, &lab);
    out.labErrors = labErrors(lab.figures);
    out.ok = true;
    return out;
}

void printBeatRun(const char* name, const BeatRun& r) {
    printHeader(name);
    printRoute("heartbeat every 0.2 s", r.beats);
    if (!r.health.micros.empty() || r.health.errors) printRoute("GET /api/health, new connection", r.health);
    std::printf("  lab errors %ld; console RSS %.1f MiB at the start, %.1f MiB at the peak (+%.1f), %.1f MiB after "
                "(%+.1f)\n",
                r.labErrors, r.rssStartKiB / 1024.0, r.rssPeakKiB / 1024.0, (r.rssPeakKiB - r.rssStartKiB) / 1024.0,
                r.rssAfterKiB / 1024.0, (r.rssAfterKiB - r.rssStartKiB) / 1024.0);
}

void judgeBeats(Verdicts& v, const std::string& name, const BeatRun& base, const BeatRun& attacked) {
    v.holds(name + ": both runs made", base.ok && attacked.ok);
    v.holds(name + ": no beat lost", attacked.beats.errors == 0 && base.beats.errors == 0,
            std::to_string(attacked.beats.errors) + " lost");
    const double bound = std::max(base.beats.p99(), kFloorMs);
    std::printf("  %s: beat p99 %.3f ms attacked, %.3f ms without (ratio %.2f)\n", name.c_str(), attacked.beats.p99(),
                base.beats.p99(), attacked.beats.p99() / bound);
    v.atMost(name + ": beat p99 / unattacked", attacked.beats.p99() / bound, 3.0);
    v.below(name + ": beat p99 ms", attacked.beats.p99(), 250);
}

void flood(Rig& rig, Verdicts& v) {
    const int port = rig.console.port();
    const std::vector<std::string> routes = {kHeartbeat, kAnswer, kTeacher};
    const std::vector<size_t> limits = {kSmallLimit, kAnswerLimit, kSmallLimit};
    const std::string big = nestedJson(16000000);
    std::vector<std::string> atLimit;
    for (size_t l : limits) atLimit.push_back(nestedJson(l));
    // Six senders, four bodies each at once; sender s sends to route s % 3.
    auto attackWith = [&](bool ofTheLimit) {
        return [&, ofTheLimit] {
            std::vector<std::thread> senders;
            std::atomic<int> refused {0}, answered {0};
            for (int s = 0; s < 6; ++s)
                for (int b = 0; b < 4; ++b)
                    senders.emplace_back([&, s] {
                        const size_t r = static_cast<size_t>(s) % routes.size();
                        const int status = sendBody(port, "127.50." + std::to_string(s) + ".1", routes[r],
                                                    ofTheLimit ? atLimit[r] : big);
                        ++answered;
                        if (status == 413) ++refused;
                    });
            for (std::thread& t : senders) t.join();
            std::printf("  flood: %d bodies answered, %d of them 413\n", answered.load(), refused.load());
        };
    };
    const BeatRun base = beatRun(rig, "flood: the lab without it", nullptr, 10000, 15000, false);
    printBeatRun("flood: the lab without it", base);
    struct Shape {
        const char* name;
        bool ofTheLimit;
    };
    for (const Shape& shape : {Shape{"flood of 16 MB bodies", false}, Shape{"flood of bodies at their route's limit", true}}) {
        const BeatRun r = beatRun(rig, shape.name, attackWith(shape.ofTheLimit), 10000, 15000, false);
        printBeatRun(shape.name, r);
        judgeBeats(v, shape.name, base, r);
        v.below(std::string(shape.name) + ": RSS growth at the peak, MiB",
                (r.rssPeakKiB - r.rssStartKiB) / 1024.0, kBudgetMiB + 64);
        v.below(std::string(shape.name) + ": RSS above the start 15 s after, MiB",
                (r.rssAfterKiB - r.rssStartKiB) / 1024.0, 64);
    }
}

void slowBody(Rig& rig, Verdicts& v) {
    const int port = rig.console.port();
    std::vector<std::string> sources;
    for (int a = 0; a < 5; ++a) sources.push_back("127.51." + std::to_string(a) + ".1");
    const std::vector<SlowSenders::Target> targets = {
        {kHeartbeat, kSmallLimit - 100, false}, {kAnswer, kAnswerLimit - 1000, false}, {kScreen, kScreenLimit - 1000, true}};
    long opened = 0, ended = 0;
    auto attack = [&] {
        SlowSenders slow(port, sources, targets, 150);
        std::this_thread::sleep_for(std::chrono::seconds(40));
        slow.stop();
        opened = slow.opened();
        ended = slow.ended();
    };
    const BeatRun base = beatRun(rig, "slow-body: the lab without it", nullptr, 40000, 1000, true);
    printBeatRun("slow-body: the lab without it", base);
    const BeatRun r = beatRun(rig, "slow-body: 150 connections from 5 addresses, a byte a second", attack, 40000, 1000, true);
    printBeatRun("slow-body: 150 connections from 5 addresses, a byte a second", r);
    std::printf("  slow-body: %ld connections opened, %ld of them ended by the console\n", opened, ended);
    judgeBeats(v, "slow-body", base, r);
    const double healthMax = r.health.micros.empty() ? 1e9 : r.health.micros.back() / 1000.0;
    v.holds("slow-body: every /api/health answered", r.health.errors == 0 && !r.health.micros.empty(),
            std::to_string(r.health.errors) + " unanswered");
    v.below("slow-body: /api/health on a new connection, max ms", healthMax, 100);
}

void lane(Rig& rig, Verdicts& v) {
    const int port = rig.console.port();
    const std::vector<SlowSenders::Target> targets = {{"/api/mivo/student/login", kSmallLimit - 100, false},
                                                      {"/api/mivo/student/start", kSmallLimit - 100, false},
                                                      {"/api/mivo/student/submit/paper", kSmallLimit - 100, false}};
    auto play = [&](bool attacked) {
        std::unique_ptr<SlowSenders> slow;
        if (attacked) {
            slow = std::make_unique<SlowSenders>(port, std::vector<std::string>{"127.52.0.1"}, targets, 20);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        Lab lab;
        std::string why;
        if (!startLab(rig, &lab, 10000, 15000, &why, kLaneStudents)) {
            std::printf("lane: FAILED to set up the lab: %s\n", why.c_str());
            return LabFigures();
        }
        finishLab(rig, &lab);
        return lab.figures;
    };
    const LabFigures base = play(false);
    const LabFigures attacked = play(true);
    const char* names[] = {"login", "start", "submit/paper"};
    const LabStep steps[] = {kLogin, kStart, kHandIn};
    for (int pass = 0; pass < 2; ++pass) {
        printHeader(pass == 0 ? "lane: the lab without it" : "lane: 20 slow connections from one address to login, start, hand-in");
        const LabFigures& f = pass == 0 ? base : attacked;
        for (int i = 0; i < 3; ++i) printRoute(names[i], f.routes[steps[i]]);
    }
    v.holds("lane: no errors", labErrors(base) == 0 && labErrors(attacked) == 0,
            std::to_string(labErrors(attacked)) + " errors attacked, " + std::to_string(labErrors(base)) + " without");
    for (int i = 0; i < 3; ++i) {
        const double bound = std::max(base.routes[steps[i]].p99(), kFloorMs);
        v.atMost(std::string("lane: ") + names[i] + " p99 / unattacked", attacked.routes[steps[i]].p99() / bound, 3.0);
    }
}

} // namespace

int main() {
    Rig rig;
    std::string why;
    Verdicts verdicts;
    if (rig.console.start(cv_script::ConsoleRig::Options{}, &why) != cv_script::ConsoleRig::Outcome::Ready) {
        std::printf("lab attacks: the console did not start: %s\n", why.c_str());
        verdicts.holds("the console started", false, why);
        return verdicts.exitCode();
    }
    cv_script::Reply reply;
    rig.teacher = rig.console.loginTeacher(cv_script::kDemoTeacher, &reply);
    if (!rig.teacher.loggedIn()) {
        verdicts.holds("the teacher logged in", false, reply.describe());
        return verdicts.exitCode();
    }
    const char* cpus = std::getenv("CV_BENCH_ATTACK_CONSOLE_CPUS");
    if (cpus && *cpus && !pin(rig.console.consolePid(), cpus)) std::printf("lab attacks: taskset failed, not pinned\n");
    std::printf("lab attacks: console on %s\n", cpus && *cpus ? cpus : "every core");
    const char* only = std::getenv("CV_BENCH_ATTACKS");
    const std::string chosen = "," + std::string(only && *only ? only : "flood,slow-body,lane") + ",";
    if (chosen.find(",flood,") != std::string::npos) flood(rig, verdicts);
    if (chosen.find(",slow-body,") != std::string::npos) slowBody(rig, verdicts);
    if (chosen.find(",lane,") != std::string::npos) lane(rig, verdicts);
    rig.console.stopConsole();
    return verdicts.exitCode();
}
