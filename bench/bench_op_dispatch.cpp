// Status requests per second through the operation engine's dispatch, from 1 and 8 threads, next
// to a bare baseline that parses the same body and writes an envelope of the same size, with the
// ratio of the two.
//
// The engine is an answer engine with one opened session (a stand-in driver that opens at once);
// each request is GET "session" with the body {"sid": ...}, as the exam page's status polls are.
//
//   bench_op_dispatch [seconds per run=2]
#include "bench/verdict.h"
#include "op/driver/op_driver.h"
#include "op/session/capability.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class InstantDriver : public cv_op::IOpDriver {
public:
    cv_op::DriverInfo describe() override { return {"bench", {21}, {3}, 1}; }
    bool checkEnvironment(std::string*) override { return true; }
    void open(const cv_op::OpenRequest&, cv_op::OpCompletion c) override {
        cv_op::invokeCompletion(c, cv_op::OpResult::success(json{{"clientId", 1}}));
    }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion c) override {
        cv_op::invokeCompletion(c, cv_op::OpResult::fail("apiOpRoleNotAllowed", "", false));
    }
    void assess(const cv_op::AssessRequest&, cv_op::OpCompletion c) override {
        cv_op::invokeCompletion(c, cv_op::OpResult::success(json::object()));
    }
    void close(const cv_op::CloseRequest&, cv_op::OpCompletion c) override {
        cv_op::invokeCompletion(c, cv_op::OpResult::success(json::object()));
    }
    void onNotification(const cv_op::AddinMessage&) override {}
};

// Runs `one` on `threads` threads for `seconds`; requests per second.
template <class F>
double run(int threads, double seconds, F one) {
    std::atomic<bool> stop{false};
    std::atomic<long long> total{0};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            long long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                one();
                ++n;
            }
            total += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    return double(total.load()) / elapsed;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const char* t = std::getenv("TMPDIR");
    std::string base = std::string(t && *t ? t : "/tmp") + "/cv_bench_op.XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return 1;
    const std::string dir = buf.data();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);   // the relay's files stay in the bench's folder

    cv_op::CapabilityConfig cfg;
    cfg.role = cv_op::kRoleAnswer;
    cfg.workRoot = dir + "/work/op";
    cfg.vdiskRoot = cfg.workRoot + "/vdisk";
    cfg.downloadHosts = {"127.0.0.1"};
    auto engine = std::make_shared<cv_op::Capability>(cfg);
    engine->registerDriver(std::make_shared<InstantDriver>());

    cv_op::OpHttpRequest open;
    open.method = "POST";
    open.path = "session";
    open.body = json{{"sid", "bench-1"},
                     {"mode", "answer"},
                     {"questionType", 21},
                     {"questionId", "q1"},
                     {"material", {{"url", "http://127.0.0.1/m.docx"}}},
                     {"answer", {{"ruleString", "r"}}}}
                    .dump();
    if (json::parse(engine->dispatch(open).body)["code"] != "0") return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the open job has run

    cv_op::OpHttpRequest status;
    status.method = "GET";
    status.path = "session";
    status.body = R"({"sid":"bench-1"})";
    const std::string reply = engine->dispatch(status).body;
    const json data = json::parse(reply)["data"];

    std::printf("status reply: %zu bytes\n", reply.size());
    cv_bench::Verdicts verdicts;
    for (int threads : {1, 8}) {
        const double viaDispatch = run(threads, seconds, [&] { (void)engine->dispatch(status); });
        const double bare = run(threads, seconds, [&] {
            json body;
            cv_op::parseJsonText(status.body, &body);
            (void)cv_op::writeJsonResponse(cv_op::makeOpSuccess(data));
        });
        std::printf("%d thread(s): dispatch %10.0f req/s   bare parse+envelope %10.0f req/s   ratio %.2f\n", threads,
                    viaDispatch, bare, bare > 0 ? viaDispatch / bare : 0.0);
        // A floor under today's 0.17-0.19 (no goal of its own): a regression guard.
        verdicts.atLeast("status dispatch / bare parse+envelope, " + std::to_string(threads) + " thread(s)",
                         bare > 0 ? viaDispatch / bare : 0.0, 0.08);
    }
    engine.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    verdicts.holds("work folder removed", std::system(cmd.c_str()) == 0);
    return verdicts.exitCode();
}
