// The student agent's local API under a browser's share of load, next to a bare cpp-httplib
// server with the same tuning answering the same bytes.
//
// The built agent (bin/cv_agent_mivo beside this bench folder) is started headless with its own
// temporary data root, runtime folder and temporary folder on a free port. Both servers answer
// GET /local/status over 6 keep-alive connections (what a browser keeps open to one host); the run
// prints each side's requests per second, p50 and p99 and the agent/bare ratio (verdict: at least 0.5),
// then the agent's idle resident memory and its start-up time (spawn to first answer).
//
//   bench_agent [seconds=3]
#include "bench/load_generator.h"
#include "bench/verdict.h"

#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace cv_bench;

namespace {

constexpr int kConnections = 6;

std::string selfDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string makeTempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The same tuning as the agent's front: workers max(8, cores - 1), keep-alive, TCP_NODELAY.
class BareServer {
public:
    BareServer(int port, const std::string& body) {
        const int workers = std::max(8, static_cast<int>(std::thread::hardware_concurrency()) - 1);
        server_.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(100000);
        server_.set_keep_alive_timeout(10);
        server_.set_read_timeout(10, 0);
        server_.Get("/local/status", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        server_.bind_to_port("127.0.0.1", port);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BareServer() {
        server_.stop();
        thread_.join();
    }

private:
    httplib::Server server_;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string agent = selfDir() + "/../bin/cv_agent_mivo";
    if (::access(agent.c_str(), X_OK) != 0) {
        std::printf("bench_agent: %s not built\n", agent.c_str());
        return 1;
    }
    const std::string root = makeTempDir("cvbenchagent");
    const std::string data = root + "/data", runtime = root + "/run", temp = root + "/tmp";
    ::mkdir(data.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(temp.c_str(), 0700);
    const int port = freePort();

    const auto spawnedAt = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LOCALAPPDATA", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("TMPDIR", temp.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::setenv("CV_AGENT_TEST_NETWORKS", "127.0.0.1/32", 1);   // discovery stays on this machine
        const std::string portText = std::to_string(port);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(agent.c_str(), agent.c_str(), "--no-tray", "--port", portText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 100000);
    std::string body;
    for (int i = 0; i < 2000 && body.empty(); ++i) {
        auto r = client.Get("/local/status");
        if (r && r->status == 200) body = r->body;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - spawnedAt).count();
    if (body.empty()) {
        std::printf("bench_agent: the agent did not answer\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long idleRss = rssKiB(pid);

    const std::string request = "GET /local/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const Result agentRun = load(port, request, kConnections, seconds, 2);
    const int barePort = freePort();
    Result bareRun;
    {
        BareServer bare(barePort, body);
        bareRun = load(barePort, request, kConnections, seconds, 2);
    }
    bool ok = print("agent /local/status", kConnections, agentRun);
    print("bare httplib /local/status", kConnections, bareRun);
    const double ratio = bareRun.rps > 0 ? agentRun.rps / bareRun.rps : 0.0;
    std::printf("agent/bare throughput ratio %.2f\n", ratio);
    Verdicts verdicts;
    verdicts.atLeast("agent /local/status, agent/bare req/s", ratio, 0.5);
    std::printf("agent idle RSS %ld KiB\n", idleRss);
    std::printf("agent start-up (spawn to first answer) %.1f ms\n", startupMs);

    auto quit = client.Post("/local/quit", "", "application/json");
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 499) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ok = false;
        }
    }
    if (!quit) ok = false;
    std::filesystem::remove_all(root);
    verdicts.holds("agent runs without errors and quits", ok);
    return verdicts.exitCode();
}
