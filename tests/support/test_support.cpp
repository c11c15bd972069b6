#include "tests/support/test_support.h"

#include "common/build_info.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A test program run by hand discovers teachers on this machine only, as under ctest: the agent's
// local networks are the loopback list unless the caller set one.
const bool g_loopbackNetworks = [] {
    ::setenv("CV_AGENT_TEST_NETWORKS", "127.0.0.1/32", 0);
    return true;
}();

} // namespace

namespace cv_test {

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    std::string templ = base + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name.c_str())) old_ = std::string(v);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

bool agentNetworksLoopbackOnly(std::string* why) {
    const char* value = std::getenv("CV_AGENT_TEST_NETWORKS");
    if (!value) {
        if (why) *why = "CV_AGENT_TEST_NETWORKS is not set";
        return false;
    }
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        const size_t e = item.find_last_not_of(" \t");
        item = item.substr(b, e - b + 1);
        in_addr addr{};
        const size_t slash = item.find('/');
        if (slash == std::string::npos || ::inet_pton(AF_INET, item.substr(0, slash).c_str(), &addr) != 1 ||
            (ntohl(addr.s_addr) >> 24) != 127u) {
            if (why) *why = "CV_AGENT_TEST_NETWORKS holds a non-loopback entry: " + item;
            return false;
        }
    }
    return true;
}

namespace {

// The kernel's range of ephemeral ports (the source ports of outgoing connections).
std::pair<int, int> ephemeralPortRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (in >> low >> high && low > 0 && high >= low && high <= 65535) return {low, high};
    return {32768, 60999};
}

} // namespace

std::vector<int> candidateLoopbackPorts() {
    // Outside the ephemeral range: a port that bind(0) hands out comes from that range,
    // and once released it can become the source port of any process's next outgoing connection,
    // so a peer that binds it again later (a relay started again, a server started after its
    // port was chosen) fails with "address in use" on a busy machine.
    // Above the range first: the programs' built-in ports all lie below it, so a test's peer never
    // takes one that a demo or a real console on this machine may want. Below it only when a
    // changed range leaves nothing above.
    const auto [ephLow, ephHigh] = ephemeralPortRange();
    std::vector<std::pair<int, int>> spans;
    if (ephHigh < 65535) spans.push_back({std::max(ephHigh + 1, 10000), 65535});
    else if (ephLow > 10000) spans.push_back({10000, ephLow - 1});
    int total = 0;
    for (const auto& s : spans) total += s.second - s.first + 1;
    std::vector<int> out;
    if (total <= 0) return out;
    // A start drawn from the process and a counter: two test programs at once, and one program's
    // successive calls, begin at different places.
    static std::atomic<unsigned> calls{0};
    const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u +
                          calls.fetch_add(1) * 40503u +
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    const int tries = std::min(total, 512);
    out.reserve(static_cast<size_t>(tries));
    for (int i = 0; i < tries; ++i) {
        int n = static_cast<int>((seed + static_cast<unsigned>(i) * 7919u) % static_cast<unsigned>(total));
        for (const auto& s : spans) {
            const int len = s.second - s.first + 1;
            if (n < len) {
                out.push_back(s.first + n);
                break;
            }
            n -= len;
        }
    }
    return out;
}

bool claimTestPort(int port) { return claimForTestRun(std::to_string(port)); }

bool claimForTestRun(const std::string& name) {
    // A lock file per name in one folder every test program shares (whatever TMPDIR a test sets):
    // a port (or display number) that was free is handed out by one program at a time, also across
    // two test runs, until the program ends. Without it two programs that pick at once may take the
    // same port, and the second one's peer fails to listen.
    static const std::string dir = [] {
        // Open to every user, sticky like /tmp; chmod, not the process's umask, which other
        // threads of the test may be using meanwhile.
        const std::string d = "/tmp/cv-test-ports";
        if (::mkdir(d.c_str(), 0777) == 0) ::chmod(d.c_str(), 01777);
        return d;
    }();
    static std::mutex mutex;
    static std::vector<int> held;   // the claims' descriptors, open until the process ends
    std::lock_guard<std::mutex> lock(mutex);
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ::access(dir.c_str(), W_OK) != 0;   // no shared folder at all: nothing to coordinate
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

int freeLoopbackPort() {
    for (const int port : candidateLoopbackPorts())
        if (portFreeOn("127.0.0.1", port) && claimTestPort(port)) return port;
    // No room outside the ephemeral range: any port the kernel gives.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool waitUntil(const std::function<bool()>& done, int ms, int pollMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return done();
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    cv_common::sha256Digest(bytes.data(), bytes.size(), digest);
    std::string hex;
    cv_common::toHex(digest, sizeof digest, hex);
    return hex;
}

long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool writeFile(const std::string& path, const std::string& content) {
    std::filesystem::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string binaryDir() {
    if (const char* v = std::getenv("CV_BINARY_DIR")) return v;
#ifdef CV_BINARY_DIR
    return CV_BINARY_DIR;
#else
    return ".";
#endif
}

std::string sourceDir() {
#ifdef CV_SOURCE_DIR
    return CV_SOURCE_DIR;
#else
    return ".";
#endif
}

ScopedOpenFileLimit::ScopedOpenFileLimit(unsigned long soft) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    soft_ = lim.rlim_cur;
    hard_ = lim.rlim_max;
    if (lim.rlim_max <= soft) return;
    rlimit low = lim;
    low.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
}

ScopedOpenFileLimit::~ScopedOpenFileLimit() { restore(); }

bool ScopedOpenFileLimit::hardUnlimited() const { return hard_ == static_cast<unsigned long long>(RLIM_INFINITY); }

void ScopedOpenFileLimit::restore() {
    if (!lowered_ || restored_) return;
    restored_ = true;
    rlimit lim{};
    lim.rlim_cur = static_cast<rlim_t>(soft_);
    lim.rlim_max = static_cast<rlim_t>(hard_);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

namespace {

// Runs `body` in a forked child after `drop` (which says what went wrong, or "" when done); the
// child's assertion failures are printed as they happen and its exit status fails the test.
void runDropped(const std::function<std::string()>& drop, const std::function<void()>& body, const std::string& who) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string failed = drop();
        if (!failed.empty()) {
            std::fprintf(stderr, "%s: %s\n", who.c_str(), failed.c_str());
            std::fflush(stderr);
            ::_exit(2);
        }
        body();
        const bool bad = ::testing::Test::HasFailure();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(bad ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case run " << who << " failed (its failures are printed above; status " << status << ")";
}

} // namespace

void asUnprivilegedUser(const std::vector<std::string>& dirs, const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    // A uid and gid that no account of the machine has.
    const uid_t throwAway = 59998;
    ASSERT_FALSE(dirs.empty());
    for (const std::string& dir : dirs) {
        std::error_code ec;
        ASSERT_EQ(::lchown(dir.c_str(), throwAway, throwAway), 0) << dir;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            ASSERT_EQ(::lchown(it->path().c_str(), throwAway, throwAway), 0) << it->path();
        ASSERT_FALSE(ec) << dir << ": " << ec.message();
    }
    // The folders above the first may be closed to others: the child starts inside it.
    runDropped(
        [&]() -> std::string {
            if (::chdir(dirs.front().c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(throwAway) != 0 ||
                ::setuid(throwAway) != 0 || ::geteuid() == 0)
                return "could not become uid " + std::to_string(throwAway);
            return std::string();
        },
        body, "as uid " + std::to_string(throwAway));
}

void withoutRootFileRights(const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return;
    }
    runDropped(
        []() -> std::string {
            const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
            for (int cap : caps)
                if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return "PR_CAPBSET_DROP failed";
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            if (::syscall(SYS_capget, &header, data) != 0) return "capget failed";
            for (int cap : caps) {
                const unsigned bit = 1u << (cap % 32);
                data[cap / 32].effective &= ~bit;
                data[cap / 32].permitted &= ~bit;
                data[cap / 32].inheritable &= ~bit;
            }
            if (::syscall(SYS_capset, &header, data) != 0) return "capset failed";
            return std::string();
        },
        body, "without root's file rights");
}

} // namespace cv_test
