// The machine-wide relay ownership: owner, attached (a second process), the waiters file, epochs
// across owners, a malformed meta file, a lock file this user may not write, and the per-user
// fallback.
#include "op/driver/op_relay.h"
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

TEST_F(RelayOwnership, PathsFollowTheTestsMachine) {
    EXPECT_EQ(OpRelay::machineMutexPath(), tmp_.path() + "/corvelware.wps.relay");
    EXPECT_EQ(OpRelay::lockFilePath(), runtime_.path() + "/corvelware-wps-relay.lock");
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
    const std::string local = runtime_.path() + "/corvelware.wps.relay";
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
    // TMPDIR lies below a file: the machine-wide lock file cannot exist.
    cv_test::ScopedEnv badTmp("TMPDIR", tmp_.file("not-a-dir/x"));
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("not-a-dir"), "file"));
    OpRelay r;
    std::string err;
    EXPECT_FALSE(r.acquire(tmp_.file("meta.lock"), &err));
    EXPECT_EQ(err, "CreateMutex failed");
    EXPECT_EQ(r.role(), OpRelay::kNone);
}

} // namespace
