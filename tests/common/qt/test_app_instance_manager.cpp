#include "common/qt/app_instance_manager.h"
#include "common/qt/local_socket_path.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

using cv_common_qt::AppInstanceManager;

namespace {

const QString kSuite = QStringLiteral("corvelware-teacher-suite");
const QString kConsole = QStringLiteral("cv_mivo");

void ensureCoreApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_common_qt";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);   // lives for the whole test run
}

void pumpFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string socketPathFor(const QString& name) {
    QString path;
    QString error;
    EXPECT_TRUE(cv_common_qt::localSocketPath(name, &path, &error)) << error.toStdString();
    return path.toStdString();
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A socket file as a crashed owner leaves it: bound, then closed without unlinking.
void leaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unixAddress(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

// Reads until a line feed, end of stream or the time limit.
std::string readLine(int fd, int timeoutMs) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find('\n') == std::string::npos) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// An owner of the socket name that answers "WHO" with fixed bytes and records every request.
class FakeOwner {
public:
    FakeOwner(const std::string& path, std::string whoReply) : reply_(std::move(whoReply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = unixAddress(path);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
        path_ = path;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeOwner() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            const std::string line = readLine(c, 500);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(line);
            }
            if (line == "WHO\n" && !reply_.empty()) {
                const ssize_t n = ::write(c, reply_.data(), reply_.size());
                (void)n;
            }
            ::close(c);
        }
    }

    std::string reply_;
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// A helper process: "listen" keeps the name until its stdin closes, "acquire" reports and ends.
class Helper {
public:
    Helper(const QString& mode, const QString& app, const QString& suite) {
        proc_.start(QStringLiteral(CV_INSTANCE_HELPER), {mode, app, suite.isEmpty() ? QStringLiteral("-") : suite});
    }
    ~Helper() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.closeWriteChannel();
            if (!proc_.waitForFinished(2000)) proc_.kill();
            proc_.waitForFinished(1000);
        }
    }
    // Waits (pumping this process's events, so an owner here can answer) for a line containing text.
    bool waitForOutput(const QString& text, int timeoutMs = cv_test::kHangGuardMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (out_.contains(text)) return true;
            proc_.waitForReadyRead(10);
            out_ += QString::fromUtf8(proc_.readAllStandardOutput());
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return out_.contains(text);
    }
    // Ends a listener by closing its stdin; returns everything it printed.
    void finish() {
        proc_.closeWriteChannel();
        QElapsedTimer t;
        t.start();
        while (proc_.state() != QProcess::NotRunning && t.elapsed() < 3000) {
            proc_.waitForFinished(10);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        out_ += QString::fromUtf8(proc_.readAllStandardOutput());
        err_ += QString::fromUtf8(proc_.readAllStandardError());
    }
    qint64 pid() const { return proc_.processId(); }
    const QString& out() const { return out_; }
    const QString& err() const { return err_; }

private:
    QProcess proc_;
    QString out_;
    QString err_;
};

// The owner's reply has a window of its own (300 ms). On a loaded machine a newcomer can miss
// it; it then must not take the name (status `missed`, no message, nothing sent to the owner),
// and a later start asks again. Tries until the owner identified itself, a minute at most;
// every miss on the way is checked.
AppInstanceManager::AcquireResult acquireUntilIdentified(AppInstanceManager& manager, int missed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    AppInstanceManager::AcquireResult r = manager.acquire();
    while (r.message.isEmpty() && r.status != AppInstanceManager::Acquired && std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(r.status, missed) << "a newcomer that missed the reply";
        EXPECT_EQ(r.peerPid, 0);
        r = manager.acquire();
    }
    return r;
}

// The same through a helper process's "acquire"; returns its line.
QString helperAcquireUntilIdentified(const QString& app, const QString& suite, const QString& missedLine) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        Helper h(QStringLiteral("acquire"), app, suite);
        EXPECT_TRUE(h.waitForOutput(QStringLiteral("status="), 60000));
        const QString line = h.out().trimmed();
        if (line != missedLine || std::chrono::steady_clock::now() >= until) return line;
    }
}

class AppInstanceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApp();
        QCoreApplication::setApplicationName(kConsole);
    }

    cv_test::TempDir runtime_{"cvinst"};
    cv_test::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path()};
    cv_test::ScopedEnv concurrent_{"CV_ALLOW_CONCURRENT_APPS", std::nullopt};
};

TEST_F(AppInstanceManagerTest, SecondConsoleAsksTheRunningOneToComeForward) {
    Helper first(QStringLiteral("listen"), kConsole, kSuite);
    ASSERT_TRUE(first.waitForOutput(QStringLiteral("acquired 0"), 60000));

    AppInstanceManager manager(kConsole, kSuite);
    const auto r = acquireUntilIdentified(manager, AppInstanceManager::Blocked);
    EXPECT_EQ(r.status, AppInstanceManager::ActivatedRunning);
    EXPECT_EQ(r.message, kConsole);
    EXPECT_EQ(r.peerPid, first.pid());

    ASSERT_TRUE(first.waitForOutput(QStringLiteral("activated"), 60000));
    first.finish();
    EXPECT_EQ(first.out().count(QStringLiteral("activated")), 1);
}

TEST_F(AppInstanceManagerTest, AnotherSuiteProgramBlocksTheStartAndLearnsWhoWasBlocked) {
    Helper other(QStringLiteral("listen"), QStringLiteral("cv_setques"), kSuite);
    ASSERT_TRUE(other.waitForOutput(QStringLiteral("acquired 0"), 60000));

    AppInstanceManager manager(kConsole, kSuite);
    const auto r = acquireUntilIdentified(manager, AppInstanceManager::Blocked);
    EXPECT_EQ(r.status, AppInstanceManager::Blocked);
    EXPECT_EQ(r.message, QStringLiteral("cv_setques"));
    EXPECT_EQ(r.peerPid, other.pid());

    pumpFor(100);
    other.finish();
    EXPECT_TRUE(other.err().contains(QStringLiteral("AppInstanceManager: a peer app was blocked from starting: BLOCKED cv_mivo")))
        << other.err().toStdString();
    EXPECT_FALSE(other.out().contains(QStringLiteral("activated")));
}

TEST_F(AppInstanceManagerTest, ConcurrentAppsVariableLiftsOnlyTheSuiteExclusion) {
    Helper other(QStringLiteral("listen"), QStringLiteral("cv_setques"), kSuite);   // holds the suite key
    ASSERT_TRUE(other.waitForOutput(QStringLiteral("acquired 0"), 60000));

    cv_test::ScopedEnv allow("CV_ALLOW_CONCURRENT_APPS", std::string("1"));
    AppInstanceManager manager(kConsole, kSuite);
    int activations = 0;
    QObject::connect(&manager, &AppInstanceManager::activationRequested, [&] { ++activations; });
    EXPECT_EQ(manager.acquire().status, AppInstanceManager::Acquired);
    EXPECT_EQ(manager.acquire().status, AppInstanceManager::Acquired);   // stays acquired

    // A second console (it inherits the variable) still finds this one on the name "cv_mivo".
    const QString second = helperAcquireUntilIdentified(kConsole, kSuite, QStringLiteral("status=1 message= pid=0"));
    EXPECT_EQ(second, QStringLiteral("status=1 message=cv_mivo pid=%1").arg(QCoreApplication::applicationPid()));
    QElapsedTimer t;
    t.start();
    while (activations < 1 && t.elapsed() < 60000) pumpFor(10);
    pumpFor(100);
    EXPECT_EQ(activations, 1);
}

TEST_F(AppInstanceManagerTest, ListenerAnswersTheProtocolLineByLine) {
    AppInstanceManager manager(kConsole, kSuite);
    int activations = 0;
    QObject::connect(&manager, &AppInstanceManager::activationRequested, [&] { ++activations; });
    ASSERT_EQ(manager.acquire().status, AppInstanceManager::Acquired);
    const std::string path = socketPathFor(kSuite);

    struct Exchange {
        std::string send;
        bool halfClose;        // the newcomer hangs up right after sending
        std::string expectReply;
        int expectActivations;
    };
    const std::string identity = "corvelware-exclusion 1 cv_mivo " + std::to_string(QCoreApplication::applicationPid()) + "\n";
    const Exchange cases[] = {
        {"WHO   \n", false, identity, 0},   // trailing spaces are trimmed
        {"who\n", false, "", 0},            // lower case is an unknown request
        {"BLOCKED cv_setques\n", false, "", 0},
        {"ACTIVATE", true, "", 1},          // a last request without its line feed is still served
    };
    for (const Exchange& ex : cases) {
        SCOPED_TRACE(ex.send);
        std::string reply;
        std::atomic<bool> done{false};
        std::thread client([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = unixAddress(path);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                const ssize_t n = ::write(fd, ex.send.data(), ex.send.size());
                (void)n;
                // A reply comes at once; waiting a little shows that none comes.
                if (!ex.halfClose) reply = readLine(fd, ex.expectReply.empty() ? 150 : 1000);
            }
            ::close(fd);
            done = true;
        });
        const int before = activations;
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        client.join();
        t.restart();
        while (activations - before < ex.expectActivations && t.elapsed() < 2000) pumpFor(10);
        pumpFor(20);
        EXPECT_EQ(reply, ex.expectReply);
        EXPECT_EQ(activations - before, ex.expectActivations);
    }
}

struct OwnerCase {
    const char* name;
    bool suiteKey;            // cross-app exclusion on
    std::string whoReply;
    int status;
    QString message;
    qint64 pid;
    std::string followUp;     // what the newcomer sends after the probe ("" = nothing)
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class FakeOwnerTest : public AppInstanceManagerTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(FakeOwnerTest, NewcomerActsOnTheOwnersReply) {
    const OwnerCase& c = GetParam();
    const QString name = c.suiteKey ? kSuite : kConsole;
    FakeOwner owner(socketPathFor(name), c.whoReply);
    ASSERT_TRUE(owner.ok());

    AppInstanceManager manager(kConsole, c.suiteKey ? kSuite : QString());
    const auto r = manager.acquire();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.peerPid, c.pid);

    std::vector<std::string> requests = owner.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0], "WHO\n");
    if (c.followUp.empty()) {
        EXPECT_EQ(requests.size(), 1u);
    } else {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1], c.followUp);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FakeOwnerTest,
    ::testing::Values(
        OwnerCase{"other_program", true, "corvelware-exclusion 1 cv_setques 4242\n", 2, "cv_setques", 4242,
                  "BLOCKED cv_mivo\n"},
        OwnerCase{"same_program_bad_pid", true, "corvelware-exclusion 1 cv_mivo 12ab\n", 1, "cv_mivo", 0,
                  "ACTIVATE\n"},
        OwnerCase{"line_of_another_form_suite", true, "hello from somebody else\n", 2, "", 0, ""},
        OwnerCase{"line_of_another_form_own_name", false, "hello from somebody else\n", 1, "", 0, ""},
        OwnerCase{"identity_without_line_feed", true, "corvelware-exclusion 1 cv_setques 4242", 2, "", 0, ""},
        OwnerCase{"silent_owner", false, "", 1, "", 0, ""}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

class StaleSocketTest : public AppInstanceManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleSocketTest, LeftoverSocketFileDoesNotBlockAndTheNewOwnerAnswers) {
    const bool allowConcurrent = GetParam();
    std::optional<cv_test::ScopedEnv> allow;
    if (allowConcurrent) allow.emplace("CV_ALLOW_CONCURRENT_APPS", std::string("1"));
    leaveStaleSocket(socketPathFor(allowConcurrent ? kConsole : kSuite));

    AppInstanceManager manager(kConsole, kSuite);
    ASSERT_EQ(manager.acquire().status, AppInstanceManager::Acquired);

    const QString second = helperAcquireUntilIdentified(
        kConsole, kSuite,
        allowConcurrent ? QStringLiteral("status=1 message= pid=0") : QStringLiteral("status=2 message= pid=0"));
    EXPECT_TRUE(second.startsWith(QStringLiteral("status=1 message=cv_mivo"))) << second.toStdString();
}

// Whether /proc/locks shows process `pid` waiting for an flock on the file with inode `inode`.
bool waitsForFlock(qint64 pid, ino_t inode) {
    const std::string locks = cv_test::readFile("/proc/locks");
    const std::string pidField = " " + std::to_string(pid) + " ";
    const std::string inodeField = ":" + std::to_string(inode) + " ";
    size_t start = 0;
    while (start < locks.size()) {
        size_t stop = locks.find('\n', start);
        if (stop == std::string::npos) stop = locks.size();
        const std::string line = locks.substr(start, stop - start);
        start = stop + 1;
        if (line.find("-> FLOCK") != std::string::npos && line.find(pidField) != std::string::npos &&
            line.find(inodeField) != std::string::npos)
            return true;
    }
    return false;
}

// Binding the name and listening on it are two steps. A newcomer that probed in between was
// refused and, after its re-probes, removes the file as a stale one under the name lock; the
// owner therefore binds and listens under the same lock. Here the test holds the lock: a starting
// owner waits for it before it binds, and takes the name once the lock is free.
TEST_F(AppInstanceManagerTest, AnOwnerBindsAndListensUnderTheNameLock) {
    const std::string path = socketPathFor(kSuite);
    auto held = std::make_unique<cv_common_qt::LocalSocketNameLock>(QString::fromStdString(path));
    ASSERT_TRUE(held->isLocked());
    struct stat lockFile {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &lockFile), 0);

    Helper owner(QStringLiteral("listen"), kConsole, kSuite);
    QElapsedTimer t;
    t.start();
    bool waiting = false;
    while (!waiting && !owner.waitForOutput(QStringLiteral("acquired"), 10) && t.elapsed() < 60000)
        waiting = waitsForFlock(owner.pid(), lockFile.st_ino);
    ASSERT_TRUE(waiting) << "the owner did not wait for the name lock: " << owner.out().toStdString();
    EXPECT_FALSE(cv_test::fileExists(path)) << "bound before it held the lock";

    held.reset();
    ASSERT_TRUE(owner.waitForOutput(QStringLiteral("acquired 0"), 60000)) << owner.out().toStdString();
    AppInstanceManager newcomer(kConsole, kSuite);
    const auto r = acquireUntilIdentified(newcomer, AppInstanceManager::Blocked);
    EXPECT_EQ(r.status, AppInstanceManager::ActivatedRunning);
    EXPECT_EQ(r.peerPid, owner.pid());
}

INSTANTIATE_TEST_SUITE_P(Names, StaleSocketTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "own_name" : "suite_key");
                         });

TEST_F(AppInstanceManagerTest, WithoutRuntimeDirTheSocketLivesInAPrivateTempFolder) {
    cv_test::TempDir tmp("cvinsttmp");
    cv_test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    cv_test::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string folder = tmp.path() + "/cv_instance-" + std::to_string(::getuid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);   // too open: tightened before use

    {
        AppInstanceManager manager(kConsole, kSuite);
        ASSERT_EQ(manager.acquire().status, AppInstanceManager::Acquired);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((folder + "/corvelware-teacher-suite").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    // Closing the manager frees the name for the next start.
    EXPECT_FALSE(cv_test::fileExists(folder + "/corvelware-teacher-suite"));
    AppInstanceManager next(kConsole, kSuite);
    EXPECT_EQ(next.acquire().status, AppInstanceManager::Acquired);
}

} // namespace
