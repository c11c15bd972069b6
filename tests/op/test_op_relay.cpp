// The machine-wide relay ownership: names by port and uid, owner, attached (a second process, also
// one with other runtime and temporary folders), the waiters file, epochs across owners, taking
// over from a departed owner, a malformed meta file, a lock file this user may not write, and the
// per-user fallback.
#include "op/driver/op_relay.h"
#include "common/office_relay_port.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using cv_op::OpRelay;

class RelayOwnership : public optest::EngineTest {
protected:
    std::string meta() const { return cv_test::readFile(OpRelay::lockFilePath()); }
    std::string waiters() const { return cv_test::readFile(OpRelay::lockFilePath() + ".waiters"); }

    // Runs `body` in a child process and returns its exit code.
    static int inChild(const std::function<int()>& body) {
        fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    // A child that acquires `times` times (a new relay object each time) and exits with its role.
    static int attachInChild(int times) {
        return inChild([times] {
            int role = 0;
            for (int i = 0; i < times; ++i) {
                OpRelay r;
                std::string err;
                if (!r.acquire("", &err)) return 50;
                role = r.role();
            }
            return role;
        });
    }
};

// The user's runtime folder as the uid decides it.
std::string uidFolder() {
    const std::string uid = std::to_string(::getuid());
    struct stat st{};
    if (::lstat(("/run/user/" + uid).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
        return "/run/user/" + uid;
    return "/tmp/cv_instance-" + uid;
}

TEST_F(RelayOwnership, NamesCarryThePortAndLieWhereTheUidSays) {
    const std::string port = std::to_string(cv_common::officeRelayPort());
    for (bool otherFolders : {false, true}) {
        SCOPED_TRACE(otherFolders ? "other XDG_RUNTIME_DIR and TMPDIR" : "the test's own");
        cv_test::TempDir elsewhere("opelse");
        std::optional<cv_test::ScopedEnv> runtime, tmp;
        if (otherFolders) {
            runtime.emplace("XDG_RUNTIME_DIR", elsewhere.path());
            tmp.emplace("TMPDIR", elsewhere.path());
        }
        EXPECT_EQ(OpRelay::machineMutexPath(), "/tmp/corvelware.wps.relay." + port);
        EXPECT_EQ(OpRelay::lockFilePath(), uidFolder() + "/corvelware-wps-relay-" + port + ".lock");
        EXPECT_EQ(OpRelay::localMutexPath(), uidFolder() + "/corvelware.wps.relay." + port);
    }
    struct stat st{};
    ASSERT_EQ(::lstat(uidFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Another relay port, other names.
    cv_test::ScopedEnv otherPort(cv_common::kOfficeRelayPortVariable, std::string("41999"));
    EXPECT_EQ(OpRelay::machineMutexPath(), "/tmp/corvelware.wps.relay.41999");
    EXPECT_EQ(OpRelay::lockFilePath(), uidFolder() + "/corvelware-wps-relay-41999.lock");
}

// An engine started with other runtime and temporary folders (another program, another session
// of the same user) is attached to the same owner, which finds its waiter line.
TEST_F(RelayOwnership, AnEngineWithOtherFoldersIsAttachedAndTheOwnerReadsItsWaiterLine) {
    OpRelay owner;
    std::string err;
    ASSERT_TRUE(owner.acquire("", &err)) << err;
    ASSERT_EQ(owner.role(), OpRelay::kOwner);
    cv_test::TempDir otherRuntime("oprun2"), otherTmp("optmp2");
    fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_RUNTIME_DIR", otherRuntime.path().c_str(), 1);
        ::setenv("TMPDIR", otherTmp.path().c_str(), 1);
        OpRelay r;
        std::string e;
        if (!r.acquire("", &e)) ::_exit(50);
        ::_exit(r.role());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), OpRelay::kAttached);
    EXPECT_EQ(waiters(), "pid=" + std::to_string(child) + "\n");
}

// Only the owner restarts the relay, so an engine left attached takes over once the owner has
// gone (its process ended and the lock with it), continuing the epoch; while the owner lives it
// stays attached.
TEST_F(RelayOwnership, AnAttachedEngineTakesOverFromADepartedOwner) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        OpRelay r;
        std::string e;
        const char ok = r.acquire("", &e) && r.role() == OpRelay::kOwner ? 'o' : 'x';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);   // the lock goes with the process, however it ends
    }
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ASSERT_EQ(got, 'o');
    OpRelay attached;
    std::string err;
    ASSERT_TRUE(attached.acquire("", &err));
    EXPECT_EQ(attached.role(), OpRelay::kAttached);
    EXPECT_FALSE(attached.retryOwnership());
    EXPECT_EQ(attached.role(), OpRelay::kAttached);
    const int64_t epoch = attached.epoch();
    EXPECT_GE(epoch, 1);

    const char c = 'g';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    optest::CaptureLog log;
    EXPECT_TRUE(attached.retryOwnership());
    EXPECT_EQ(attached.role(), OpRelay::kOwner);
    EXPECT_EQ(attached.epoch(), epoch + 1);
    EXPECT_EQ(attached.pid(), ::getpid());
    EXPECT_FALSE(cv_test::fileExists(OpRelay::lockFilePath() + ".waiters"));
    EXPECT_NE(log.take().find("[OpRelay] the owner has gone; this engine owns the relay now"), std::string::npos);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    // Not attached: nothing to retry.
    OpRelay none;
    EXPECT_FALSE(none.retryOwnership());
    EXPECT_EQ(none.role(), OpRelay::kNone);
}

TEST_F(RelayOwnership, OwnerThenAttachedProcessesAndTheWaitersFile) {
    {
        OpRelay owner;
        owner.setClock([] { return int64_t(5000); });
        EXPECT_EQ(owner.role(), OpRelay::kNone);
        std::string err;
        ASSERT_TRUE(owner.acquire("", &err));
        EXPECT_EQ(owner.role(), OpRelay::kOwner);
        EXPECT_EQ(meta(), "epoch=1\npid=" + std::to_string(::getpid()) + "\nheartbeat=5000\nsince=5000\n");
        EXPECT_FALSE(cv_test::fileExists(OpRelay::lockFilePath() + ".waiters"));
        struct stat st{};
        ASSERT_EQ(::stat(OpRelay::machineMutexPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // a second acquire is a no-op
        ASSERT_TRUE(owner.acquire("", &err));
        EXPECT_EQ(owner.epoch(), 1);

        // Another process is attached and registers once, however often it acquires.
        EXPECT_EQ(attachInChild(2), OpRelay::kAttached);
        const std::string first = waiters();
        ASSERT_EQ(first.rfind("pid=", 0), 0u);
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
        EXPECT_EQ(attachInChild(1), OpRelay::kAttached);
        const std::string both = waiters();
        EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);   // a new process, a new line

        // A second engine of this very process is attached too, and reads the owner's meta.
        OpRelay second;
        ASSERT_TRUE(second.acquire("", &err));
        EXPECT_EQ(second.role(), OpRelay::kAttached);
        EXPECT_EQ(second.epoch(), 1);
        EXPECT_EQ(second.pid(), ::getpid());
    }
    // The owner left: pid 0, same epoch and since, a later heartbeat (its clock said 5000 again).
    EXPECT_EQ(meta(), "epoch=1\npid=0\nheartbeat=5000\nsince=5000\n");
    // The next owner continues the epoch and removes the waiters file.
    OpRelay next;
    next.setClock([] { return int64_t(9000); });
    std::string err;
    ASSERT_TRUE(next.acquire("", &err));
    EXPECT_EQ(next.role(), OpRelay::kOwner);
    EXPECT_EQ(next.epoch(), 2);
    EXPECT_EQ(meta(), "epoch=2\npid=" + std::to_string(::getpid()) + "\nheartbeat=9000\nsince=9000\n");
    EXPECT_FALSE(cv_test::fileExists(OpRelay::lockFilePath() + ".waiters"));
}

TEST_F(RelayOwnership, MalformedMetaStartsAtEpochOne) {
    for (const char* text : {"garbage", "", "epoch=x\npid=1\n", "pid=3\nepoch=9\n"}) {
        ASSERT_TRUE(cv_test::writeFile(OpRelay::lockFilePath(), text));
        OpRelay r;
        std::string err;
        ASSERT_TRUE(r.acquire("", &err));
        EXPECT_EQ(r.epoch(), 1) << text;
    }
    // A partly readable file keeps what it could read: epoch 7 stays, the rest is zero.
    ASSERT_TRUE(cv_test::writeFile(OpRelay::lockFilePath(), "epoch=7\npid=oops\n"));
    OpRelay r;
    r.readMeta();
    EXPECT_EQ(r.epoch(), 0);   // no lock path yet: nothing read
    std::string err;
    ASSERT_TRUE(r.acquire("", &err));
    EXPECT_EQ(r.epoch(), 8);
}

TEST_F(RelayOwnership, ALockFileThisUserCannotWriteStillLocks) {
    // Another user's file: readable, not writable. Opened read-only, it locks all the same.
    ASSERT_TRUE(cv_test::writeFile(OpRelay::machineMutexPath(), ""));
    ASSERT_EQ(::chmod(OpRelay::machineMutexPath().c_str(), 0444), 0);
    {
        OpRelay owner;
        std::string err;
        ASSERT_TRUE(owner.acquire("", &err));
        EXPECT_EQ(owner.role(), OpRelay::kOwner);
        EXPECT_EQ(attachInChild(1), OpRelay::kAttached);
    }
    ::chmod(OpRelay::machineMutexPath().c_str(), 0644);
}

TEST_F(RelayOwnership, AnUnreadableLockFileOrALinkFallsBackToTheUsersFolder) {
    const std::string machine = OpRelay::machineMutexPath();
    const std::string local = OpRelay::localMutexPath();
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"unreadable", [&] {
             ASSERT_TRUE(cv_test::writeFile(machine, ""));
             ASSERT_EQ(::chmod(machine.c_str(), 0), 0);
         }},
        {"link", [&] {
             ASSERT_TRUE(cv_test::writeFile(tmp_.file("elsewhere"), ""));
             ASSERT_EQ(::symlink(tmp_.file("elsewhere").c_str(), machine.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "unreadable" && ::geteuid() == 0) continue;   // root opens any file
        ::chmod(machine.c_str(), 0644);
        ::unlink(machine.c_str());
        ::unlink(local.c_str());
        c.prepare();
        optest::CaptureLog log;
        OpRelay r;
        std::string err;
        ASSERT_TRUE(r.acquire("", &err));
        EXPECT_EQ(r.role(), OpRelay::kOwner);
        EXPECT_TRUE(cv_test::fileExists(local));
        EXPECT_NE(log.take().find("[OpRelay] Global\\ mutex denied, fell back to Local\\"), std::string::npos);
    }
    ::chmod(machine.c_str(), 0644);
}

TEST_F(RelayOwnership, NoLockFileAnywhereFails) {
    // Neither the machine-wide nor the local lock can be a file: both names are taken by folders.
    const std::string machine = OpRelay::machineMutexPath(), local = OpRelay::localMutexPath();
    ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(local.c_str(), 0700), 0);
    OpRelay r;
    std::string err;
    EXPECT_FALSE(r.acquire(tmp_.file("meta.lock"), &err));
    EXPECT_EQ(err, "CreateMutex failed");
    EXPECT_EQ(r.role(), OpRelay::kNone);
    ::rmdir(machine.c_str());
    ::rmdir(local.c_str());
}

} // namespace
