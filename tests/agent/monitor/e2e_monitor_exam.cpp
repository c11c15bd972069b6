// The agent under test with a real console: Agent::run in this process (headless, its own data
// root, Xvfb of its own, monitoring and screenshots on, interval 10 s, stale 15 s), its teacher port
// a loopback forwarder in front of a real cv_mivo with the simulated platform and a running service.
//
// The student relay is not in the agent yet: the test makes the student's calls to the console
// itself and hands each reply to the monitor's relay hooks, as the relay does with every relayed
// reply (login and start arm it; before a hand-in the pre-submit begin and chain hooks run, then the
// reply to the hand-in).
#include "agent/agent_run.h"
#include "agent/core/agent_profile.h"
#include "agent/monitor/monitor.h"
#include "tests/support/scripted/scripted_console.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using cv_script::ConsoleRig;
using cv_script::Json;
using cv_script::Reply;

// A TCP forwarder on a free loopback port; paused, it refuses every new connection.
class Forwarder {
public:
    explicit Forwarder(int target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Forwarder() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    int port() const { return port_; }
    void pause(bool on) { paused_ = on; }
    int refused() const { return refused_; }

private:
    void loop() {
        std::vector<std::thread> pumps;
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            if (paused_) {
                ++refused_;
                ::close(c);
                continue;
            }
            pumps.emplace_back([this, c] { pump(c); });
        }
        for (std::thread& t : pumps) t.join();
    }
    void pump(int client) {
        const int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
            char buf[65536];
            bool open = true;
            while (open && !stop_) {
                if (::poll(fds, 2, 200) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
                }
            }
        }
        ::close(up);
        ::close(client);
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

bool waitFor(int ms, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

size_t filesUnder(const std::string& root, const std::string& folderName) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().parent_path().filename() == folderName) ++n;
    }
    return n;
}

TEST(MonitorExamE2E, ArmedByTheRelayedStartUploadsThroughAnAbsenceFlushesAndDisarms) {
    std::string why;
    if (!cv_test::agentNetworksLoopbackOnly(&why)) CV_SKIP_OR_FAIL(why);
    ConsoleRig rig;
    CV_SCRIPT_START_OR_SKIP(rig, ConsoleRig::Options{});
    cv_script::Teacher teacher = rig.loginTeacher();
    ASSERT_TRUE(teacher.loggedIn());
    const std::string serviceId = "26121577";
    ASSERT_TRUE(rig.sim().serveExam(serviceId, cv_script::examDocument(serviceId, -3600, 604800, 60)));
    Reply r = teacher.createService(serviceId, 21);
    ASSERT_TRUE(r.ok()) << r.describe();
    // The service's policy, which every login hands the agent whole (without one: monitoring off).
    r = teacher.call("monitor/policy",
                     {{"serviceId", serviceId},
                      {"policy", {{"enabled", true}, {"screenshot", {{"enabled", true}, {"intervalSecs", 10}, {"format", "jpeg"}}}}}});
    ASSERT_TRUE(r.ok()) << r.describe();

    cv_test::XDesktop desktop;
    cv_test::XDesktop::Options screen;
    screen.width = 1920;
    screen.height = 1080;
    if (!desktop.start(screen, &why)) CV_SKIP_OR_FAIL(why);

    cv_test::TempDir tmp{"cvmonitore2e"};
    const std::string data = tmp.file("data"), runtime = tmp.file("run"), temp = tmp.file("tmp");
    cv_test::ScopedEnv local{"LOCALAPPDATA", data};
    cv_test::ScopedEnv xdgRuntime{"XDG_RUNTIME_DIR", runtime};
    cv_test::ScopedEnv tmpdir{"TMPDIR", temp};
    cv_test::ScopedEnv display{"DISPLAY", desktop.display()};
    cv_test::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    const std::string appRoot = data + "/corvelware/cv_agent_mivo";
    std::filesystem::create_directories(appRoot + "/cv_cfg");
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(temp);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_TRUE(cv_test::writeFile(appRoot + "/cv_cfg/cv_agent_mivo.ini",
                                   "[agent]\nteacher_host=127.0.0.1\n[service.processBlacklist]\nenabled=false\n"
                                   "[service.monitor]\nenabled=true\nscreenshot_enabled=true\n"
                                   "screenshot_interval_secs=10\nheartbeat_stale_secs=15\nscreenshot_format=jpeg\n"));

    Forwarder forwarder(rig.port());
    cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
    profile.teacherPort = forwarder.port();
    const int port = cv_test::freeLoopbackPort();
    std::vector<std::string> args{"cv_agent_mivo", "--no-tray", "--port", std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc = -1;
    std::thread agent([&] { rc = cv_agent::Agent::run(profile, static_cast<int>(args.size()), argv.data()); });
    httplib::Client local_("127.0.0.1", port);
    local_.set_read_timeout(15, 0);
    ASSERT_TRUE(waitFor(10000, [&] { return static_cast<bool>(local_.Get("/local/status")); }));
    std::vector<std::string> replies;
    const auto status = [&] {
        auto res = local_.Get("/local/monitor/status");
        if (!res) return Json();
        replies.push_back(res->body);
        return Json::parse(res->body, nullptr, false)["data"];
    };
    cv_agent::Monitor& monitor = cv_agent::Monitor::instance();
    const std::string screens = rig.dataRoot();

    Json s = status();
    EXPECT_TRUE(s["enabled"].get<bool>()) << s.dump();
    EXPECT_TRUE(s["running"].get<bool>());
    EXPECT_FALSE(s["armed"].get<bool>());
    EXPECT_EQ(s["capture"]["width"], 1920);

    // Login and start, relayed: armed, credentials cached.
    cv_script::Student student = rig.student(0, "127.0.0.1");
    r = student.login();
    ASSERT_TRUE(r.ok()) << r.describe();
    monitor.onRelayResponse("login", Json{{"studentCode", student.code()}}.dump(), r.raw);
    r = student.start();
    ASSERT_TRUE(r.ok()) << r.describe();
    monitor.onRelayResponse("start", "{}", r.raw);
    s = status();
    EXPECT_TRUE(s["armed"].get<bool>());
    EXPECT_TRUE(s["credentials"]["hasToken"].get<bool>());
    EXPECT_EQ(s["credentials"]["studentCode"], student.code());

    // The capture at arming and one on request land in the service's student_screen folder.
    auto shot = local_.Post("/local/monitor/screenshot", R"({"reason":"teacher"})", "application/json");
    ASSERT_TRUE(shot);
    replies.push_back(shot->body);
    const Json shotReply = Json::parse(shot->body, nullptr, false);
    EXPECT_EQ(shotReply["code"], "0") << shot->body;
    EXPECT_TRUE(shotReply["data"]["saved"].get<bool>()) << shot->body;
    EXPECT_TRUE(waitFor(15000, [&] { return filesUnder(screens, "student_screen") >= 2 && status()["outbox"]["pending"] == 0; }))
        << status().dump();

    // The console away a few seconds: the file waits, then goes up.
    forwarder.pause(true);
    const size_t before = filesUnder(screens, "student_screen");
    shot = local_.Post("/local/monitor/screenshot", R"({"reason":"away"})", "application/json");
    ASSERT_TRUE(shot);
    EXPECT_TRUE(waitFor(cv_test::kHangGuardMs, [&] { return status()["upload"]["consecutiveFailures"].get<int>() >= 1; }));
    EXPECT_EQ(status()["outbox"]["pending"], 1);
    EXPECT_GT(forwarder.refused(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    forwarder.pause(false);
    EXPECT_TRUE(waitFor(20000, [&] { return status()["outbox"]["pending"] == 0; })) << status().dump();
    EXPECT_EQ(filesUnder(screens, "student_screen"), before + 1);
    EXPECT_EQ(status()["upload"]["retired"], 0);

    // The hand-in: a capture and a flush before it is forwarded, then the accepted reply disarms.
    const size_t beforeSubmit = filesUnder(screens, "student_screen");
    monitor.onPreSubmitBegin("submit/paper", "{}");
    monitor.onPreSubmitChain("submit/paper", "{}");
    EXPECT_EQ(status()["outbox"]["pending"], 0);
    EXPECT_EQ(filesUnder(screens, "student_screen"), beforeSubmit + 1) << "uploaded before the hand-in";
    r = student.call("submit/paper");
    ASSERT_TRUE(r.ok()) << r.describe();
    monitor.onRelayResponse("submit/paper", "{}", r.raw);
    s = status();
    EXPECT_FALSE(s["armed"].get<bool>());
    EXPECT_EQ(s["policySource"], "preSubmit");

    // A second student's exam: silent heartbeats disarm it.
    cv_script::Student second = rig.student(1, "127.0.0.1");
    r = second.login();
    ASSERT_TRUE(r.ok()) << r.describe();
    monitor.onRelayResponse("login", "{}", r.raw);
    r = second.start();
    ASSERT_TRUE(r.ok()) << r.describe();
    monitor.onRelayResponse("start", "{}", r.raw);
    r = second.heartbeat(3000);
    monitor.onRelayResponse("heartbeat", "{}", r.raw);
    EXPECT_TRUE(status()["armed"].get<bool>());
    EXPECT_TRUE(waitFor(25000, [&] { return !status()["armed"].get<bool>(); }));
    EXPECT_TRUE(status()["heartbeat"]["reported"].get<bool>());

    auto quit = local_.Post("/local/quit", "", "application/json");
    EXPECT_TRUE(quit);
    agent.join();
    EXPECT_EQ(rc, 0);
    const std::string log = cv_test::readFile(appRoot + "/logs/agent_mivo.log");
    EXPECT_NE(log.find("[Monitor] armed source=login reason=start"), std::string::npos) << "the source of the login before";
    EXPECT_NE(log.find("heartbeat stale"), std::string::npos);
    EXPECT_NE(log.find("token=***"), std::string::npos);
    for (const std::string& token : {student.token(), second.token()}) {
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(log.find(token), std::string::npos);
        for (const std::string& reply : replies) EXPECT_EQ(reply.find(token), std::string::npos);
    }
}

} // namespace
