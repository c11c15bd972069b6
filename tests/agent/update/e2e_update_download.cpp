// The start-up download against a real console (cv_mivo) that mirrors a signed agent release from
// the simulator's bucket, through a loopback forwarder that can cut a reply after some bytes, turn
// a range into one past the end, flip a byte or answer 503 itself: the requests in order, resume
// after a cut, the console's 416 and the restart, the 503 back-off on a fake sleep, an oversized
// part, a wrong digest, and the staged metadata beside the executable.
#include "agent/update/update_checker.h"
#include "agent/update/update_installer.h"
#include "agent/update/update_wiring.h"
#include "tests/agent/program_runner.h"
#include "tests/agent/update/update_test_support.h"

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
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#if defined(CV_MIVO_BIN) && defined(CV_CENTRAL_SIM_BIN)

namespace {

using namespace cv_agent;
using std::chrono::milliseconds;

const char kManifest[] = "/api/mivo/agent/release/manifest";
const char kSig[] = "/api/mivo/agent/release/manifest.sig";
const char kDownload[] = "/api/mivo/agent/release/download";

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One request per connection, handled in turn. Requests to the download route take the next
// scripted action; every other request, and a download without one, is passed on unchanged.
class Forwarder {
public:
    enum class Act { Pass, Cut, RangePastEnd, FlipByte, Busy503 };
    struct Action {
        Act act = Act::Pass;
        size_t bytes = 0;   // Cut: body bytes passed before the close; FlipByte: the offset
    };
    struct Seen {
        std::string path, target, range;
        int upstreamStatus = 0;   // 0: answered here
    };

    explicit Forwarder(int upstreamPort) : upstream_(upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Forwarder() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void script(std::vector<Action> actions) {
        std::lock_guard<std::mutex> l(m_);
        actions_.assign(actions.begin(), actions.end());
    }
    std::vector<Seen> takeSeen() {
        std::lock_guard<std::mutex> l(m_);
        std::vector<Seen> out;
        out.swap(seen_);
        return out;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            handle(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    void handle(int fd) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        head.resize(head.find("\r\n\r\n") + 2);
        Seen seen;
        std::vector<std::string> lines;
        for (size_t at = 0; at < head.size();) {
            const size_t end = head.find("\r\n", at);
            lines.push_back(head.substr(at, end - at));
            at = end + 2;
        }
        const std::string& first = lines[0];
        seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        seen.path = seen.target.substr(0, seen.target.find('?'));
        std::string forwarded = first + "\r\n";
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string name = lower(lines[i].substr(0, lines[i].find(':')));
            if (name == "range") seen.range = lines[i].substr(lines[i].find(':') + 2);
            if (name == "connection" || name == "range") continue;
            forwarded += lines[i] + "\r\n";
        }
        Action action;
        {
            std::lock_guard<std::mutex> l(m_);
            if (seen.path == kDownload && !actions_.empty()) {
                action = actions_.front();
                actions_.pop_front();
            }
        }
        if (action.act == Act::Busy503) {
            record(seen);
            const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(fd, busy.data(), busy.size());
            return;
        }
        if (action.act == Act::RangePastEnd) forwarded += "Range: bytes=999999999-\r\n";
        else if (!seen.range.empty()) forwarded += "Range: " + seen.range + "\r\n";
        forwarded += "Connection: close\r\n\r\n";

        const int up = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(up, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(upstream_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            !sendAll(up, forwarded.data(), forwarded.size())) {
            ::close(up);
            record(seen);
            return;
        }
        std::string reply;
        size_t headEnd = std::string::npos;
        long long length = -1;
        size_t bodySent = 0;
        for (;;) {
            const ssize_t n = ::recv(up, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::string chunk(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                reply += chunk;
                headEnd = reply.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                headEnd += 4;
                const std::string h = lower(reply.substr(0, headEnd));
                seen.upstreamStatus = std::atoi(reply.c_str() + reply.find(' ') + 1);
                const size_t cl = h.find("\r\ncontent-length:");
                if (cl != std::string::npos) length = std::atoll(h.c_str() + cl + 17);
                if (!sendAll(fd, reply.data(), headEnd)) break;
                chunk = reply.substr(headEnd);
            }
            if (action.act == Act::FlipByte && action.bytes >= bodySent && action.bytes < bodySent + chunk.size())
                chunk[action.bytes - bodySent] ^= 0x01;
            if (action.act == Act::Cut && bodySent + chunk.size() >= action.bytes) {
                sendAll(fd, chunk.data(), action.bytes - bodySent);
                break;
            }
            if (!sendAll(fd, chunk.data(), chunk.size())) break;
            bodySent += chunk.size();
            if (length >= 0 && bodySent >= static_cast<size_t>(length)) break;
        }
        ::close(up);
        record(seen);
    }

    void record(const Seen& s) {
        std::lock_guard<std::mutex> l(m_);
        seen_.push_back(s);
    }

    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::deque<Action> actions_;
    std::vector<Seen> seen_;
};

// The simulator and the console, started once for the suite: the console's first refresh of the
// release cache is the slow part.
struct Console {
    cv_test::TempDir tmp{"cvupdreal"};
    cv_test::ReleaseFixture release;
    std::string payload;
    int consolePort = cv_test::freeLoopbackPort();
    cv_test::Program sim;
    cv_test::Program console;
    std::unique_ptr<cv_test::Drained> simOut, consoleOut;
    std::string error;

    bool start() {
        if (!release.ok()) return fail(release.error());
        // A payload of its own, large enough for cuts in the middle.
        uint32_t x = 12345;
        for (int i = 0; i < 300000; ++i) {
            x = x * 1103515245u + 12345u;
            payload += static_cast<char>(x >> 24);
        }
        const std::string file = tmp.file("cv_agent_mivo");
        if (!cv_test::writeFile(file, payload)) return fail("cannot write the payload");
        cv_release::ReleaseInput input;
        input.app = "cv_agent_mivo";
        input.channel = "beta";
        input.version = "3.0.1";
        input.build = "20261201000000";
        input.osArch = cv_update::currentPlatform();
        input.files.push_back({file, "cv_agent_mivo", 0755});
        const std::string bucket = tmp.file("bucket");
        if (!release.publishRelease(bucket, input, nullptr, &error)) return false;

        const int simPort = cv_test::freeLoopbackPort();
        if (!sim.start(CV_CENTRAL_SIM_BIN, {"--port", std::to_string(simPort), "--bucket-root", bucket}, {}) ||
            !sim.waitForOutput("[central-sim] listening on", 10000))
            return fail("the simulator did not start");
        simOut = std::make_unique<cv_test::Drained>(sim);
        const std::string simBase = "http://127.0.0.1:" + std::to_string(simPort);
        const std::string root = tmp.file("console");
        const std::string cfg = root + "/corvelware/cv_mivo/cv_cfg";
        if (!release.installPublicKey(cfg, &error)) return false;
        if (!cv_test::writeFile(cfg + "/cv_mivo.ini",
                                "[center]\nserver_addr=" + simBase + "\nweb_teacher_url=\n[httpserver]\nport=" +
                                    std::to_string(consolePort) + "\nbind_address=127.0.0.1\n[update]\nupdate_base=" +
                                    simBase + "\n[agent_release]\nrelease_enabled=true\nauto_refresh_on_start=true\n"
                                    "platforms=" + cv_update::currentPlatform() + "\n"))
            return fail("cannot write the console's configuration");
        std::filesystem::create_directories(root + "/run");
        std::filesystem::create_directories(root + "/tmp");
        ::chmod((root + "/run").c_str(), 0700);
        if (!console.start(CV_MIVO_BIN, {"--no-update"},
                           {{"LOCALAPPDATA", root}, {"XDG_RUNTIME_DIR", root + "/run"}, {"TMPDIR", root + "/tmp"},
                            {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}}))
            return fail("the console did not start");
        consoleOut = std::make_unique<cv_test::Drained>(console);
        httplib::Client c("127.0.0.1", consolePort);
        c.set_connection_timeout(0, 300000);
        const std::string target = std::string(kManifest) + "?platform=" + cv_update::currentPlatform();
        if (!cv_test::waitUntil(
                [&] {
                    auto r = c.Get(target);
                    return r && r->status == 200;
                },
                90000, 250))
            return fail("the console serves no manifest: " +
                        cv_test::readFile(root + "/corvelware/cv_mivo/logs/mivo_system.log"));
        return true;
    }
    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    ~Console() {
        consoleOut.reset();
        simOut.reset();
        console.kill(SIGTERM);
        console.wait(20000);
        sim.kill(SIGTERM);
        sim.wait(10000);
    }
};

Console* shared = nullptr;
bool sharedOk = false;

struct RealConsoleDownload : updatetest::UpdateFixture {
    static void SetUpTestSuite() {
        shared = new Console;
        sharedOk = shared->start();
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    cv_test::TempDir exeDir{"cvupdrealexe"};
    std::string exe = exeDir.file("cv_agent_mivo");
    std::string staged = exe + ".new";
    std::string part = staged + ".part";
    std::unique_ptr<Forwarder> forwarder;
    UpdateChecker checker;
    std::vector<int> sleeps;
    std::string payload;
    std::string digest;

    void SetUp() override {
        UpdateFixture::SetUp();
        ASSERT_TRUE(sharedOk) << shared->error;
        std::string why;
        ASSERT_TRUE(cv_test::agentNetworksLoopbackOnly(&why)) << why;
        // The agent trusts the key the release was signed with.
        ASSERT_TRUE(shared->release.installPublicKey(cv_common::PathCfg::instance().cfgDir()));
        cv_common::resetReleasePublicKeyCache();
        payload = shared->payload;
        digest = updatetest::sha256Hex(payload);
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        forwarder = std::make_unique<Forwarder>(shared->consolePort);
        UpdateConfig c;
        c.appId = "cv_agent_mivo";
        c.manifest_path = kManifest;
        checker.setConfig(c);
        const std::string base = forwarder->base();
        checker.setTeacherBaseProvider([base] { return base; });
        checker.setCurrentVersion("3.0.0", "20261123144859");
        checker.setDownloadDir(exeDir.path());
        checker.setStagingPath(staged);
        checker.sleep = [this](int s) { sleeps.push_back(s); };
    }
    void TearDown() override {
        forwarder.reset();
        UpdateFixture::TearDown();
    }

    std::vector<Forwarder::Seen> downloads() {
        std::vector<Forwarder::Seen> out;
        for (const Forwarder::Seen& s : forwarder->takeSeen())
            if (s.path == kDownload) out.push_back(s);
        return out;
    }
    void expectStaged(const UpdateCheckResult& r) {
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Downloaded)) << r.message;
        EXPECT_EQ(r.path, staged);
        EXPECT_EQ(r.sha256, digest);
        EXPECT_TRUE(cv_test::readFile(staged) == payload) << cv_test::readFile(staged).size();
        EXPECT_FALSE(cv_test::fileExists(part));
        EXPECT_FALSE(cv_test::fileExists(part + ".sha256"));
        EXPECT_EQ(cv_test::readFile(exe), "old agent");
    }
    void expectNothingStaged() {
        EXPECT_FALSE(cv_test::fileExists(staged));
        EXPECT_FALSE(cv_test::fileExists(part));
        EXPECT_FALSE(cv_test::fileExists(part + ".rtmp"));
        EXPECT_EQ(cv_test::readFile(exe), "old agent");
    }
    void leavePart(const std::string& bytes) {
        ASSERT_TRUE(cv_test::writeFile(part, bytes));
        ASSERT_TRUE(cv_test::writeFile(part + ".sha256", digest + "\n"));
    }
};

TEST_F(RealConsoleDownload, ResumesAfterACutAndRecordsTheStagedRelease) {
    // The first start gets 100000 bytes of the payload before the connection closes.
    forwarder->script({{Forwarder::Act::Cut, 100000}});
    UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Failed));
    EXPECT_EQ(r.message.rfind("download failed: http 200", 0), 0u) << r.message;
    EXPECT_TRUE(cv_test::readFile(part) == payload.substr(0, 100000)) << cv_test::readFile(part).size();
    EXPECT_EQ(cv_test::readFile(part + ".sha256"), digest + "\n");
    EXPECT_FALSE(cv_test::fileExists(staged));
    const std::string platform = cv_update::currentPlatform();
    std::vector<Forwarder::Seen> seen = forwarder->takeSeen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, std::string(kManifest) + "?platform=" + platform);
    EXPECT_EQ(seen[1].target, std::string(kSig) + "?platform=" + platform);
    EXPECT_EQ(seen[2].target, std::string(kDownload) + "?platform=" + platform + "&file=cv_agent_mivo");
    EXPECT_EQ(seen[0].upstreamStatus, 200);
    EXPECT_EQ(seen[1].upstreamStatus, 200);
    EXPECT_EQ(seen[2].range, "");
    EXPECT_EQ(seen[2].upstreamStatus, 200);

    // The next start asks for the rest; the console answers with the range.
    r = checker.checkAndDownload();
    expectStaged(r);
    seen = forwarder->takeSeen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, kManifest);
    EXPECT_EQ(seen[1].path, kSig);
    EXPECT_EQ(seen[2].path, kDownload);
    EXPECT_EQ(seen[2].range, "bytes=100000-");
    EXPECT_EQ(seen[2].upstreamStatus, 206);
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // What the start-up check records beside the executable.
    UpdateInstaller installer;
    installer.setExePath(exe);
    recordStagedUpdate(r, installer);
    EXPECT_EQ(cv_test::readFile(staged + ".meta"), "3.0.1\n20261201000000\n" + digest + "\n");
    EXPECT_EQ(AgentUpdateStatus::instance().snapshot().state, UpdateDownloaded);
}

TEST_F(RealConsoleDownload, PartsThatCannotBeResumedAndWrongBytes) {
    // A part larger than the payload is discarded: the whole file is asked for.
    leavePart(std::string(payload.size() + 10, 'x'));
    expectStaged(checker.checkAndDownload());
    std::vector<Forwarder::Seen> d = downloads();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].range, "");

    // The console answers 416 for a range past the end: one restart from the first byte.
    std::filesystem::remove(staged);
    leavePart(payload.substr(0, 10));
    forwarder->script({{Forwarder::Act::RangePastEnd, 0}});
    expectStaged(checker.checkAndDownload());
    d = downloads();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].range, "bytes=10-");
    EXPECT_EQ(d[0].upstreamStatus, 416);
    EXPECT_EQ(d[1].range, "");
    EXPECT_EQ(d[1].upstreamStatus, 200);

    // One byte changed on the way: the digest fails, nothing is staged.
    std::filesystem::remove(staged);
    forwarder->script({{Forwarder::Act::FlipByte, 4321}});
    const UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Failed));
    EXPECT_EQ(r.message.rfind("sha256 mismatch: expected " + digest + ", got ", 0), 0u) << r.message;
    expectNothingStaged();
    EXPECT_NE(log().find("[update] digest mismatch, discarded " + part), std::string::npos);
}

TEST_F(RealConsoleDownload, BacksOffWhileBusy) {
    const Forwarder::Action busy{Forwarder::Act::Busy503, 0};
    forwarder->script(std::vector<Forwarder::Action>(5, busy));
    expectStaged(checker.checkAndDownload());
    ASSERT_EQ(sleeps.size(), 6u);
    EXPECT_GE(sleeps[0], 0);
    EXPECT_LE(sleeps[0], 60);
    EXPECT_EQ(std::vector<int>(sleeps.begin() + 1, sleeps.end()), (std::vector<int>{3, 6, 12, 24, 48}));
    std::vector<Forwarder::Seen> d = downloads();
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[5].upstreamStatus, 200);

    // A sixth 503 ends the attempt.
    std::filesystem::remove(staged);
    sleeps.clear();
    forwarder->script(std::vector<Forwarder::Action>(6, busy));
    const UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Failed));
    EXPECT_EQ(r.message.rfind("download failed: http 503", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(" (after 503 backoff)"), std::string::npos);
    EXPECT_EQ(std::vector<int>(sleeps.begin() + 1, sleeps.end()), (std::vector<int>{3, 6, 12, 24, 48}));
    EXPECT_EQ(downloads().size(), 6u);
    expectNothingStaged();
}

} // namespace

#endif
