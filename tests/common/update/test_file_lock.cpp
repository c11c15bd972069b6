// FileLock: one holder at a time, in one process and across processes; the file is created and
// never written; a folder the user may not write to gives Denied.
#include "common/update/file_lock.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using cv_update::FileLock;
using cv_update::LockResult;

TEST(FileLock, OneHolderInOneProcess) {
    cv_test::TempDir dir;
    const std::string path = dir.file(".cv_update.lock");
    FileLock first, second;
    ASSERT_EQ(first.tryAcquire(path), LockResult::Acquired);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.path(), path);
    // The missing lock file was created, empty.
    EXPECT_TRUE(cv_test::fileExists(path));
    EXPECT_EQ(cv_test::readFile(path), "");

    EXPECT_EQ(second.tryAcquire(path), LockResult::Busy);
    EXPECT_FALSE(second.held());
    // A held lock refuses a second acquire, for any path, and keeps the first.
    EXPECT_EQ(first.tryAcquire(path), LockResult::Error);
    EXPECT_EQ(first.tryAcquire(dir.file("other.lock")), LockResult::Error);
    EXPECT_EQ(first.path(), path);
    EXPECT_EQ(second.tryAcquire(path), LockResult::Busy);

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_EQ(first.path(), "");
    first.release();   // releasing a free lock does nothing
    EXPECT_EQ(second.tryAcquire(path), LockResult::Acquired);
    {
        FileLock scoped;
        EXPECT_EQ(scoped.tryAcquire(dir.file("scoped.lock")), LockResult::Acquired);
    }
    FileLock again;
    EXPECT_EQ(again.tryAcquire(dir.file("scoped.lock")), LockResult::Acquired);   // the destructor released it

    EXPECT_EQ(FileLock().tryAcquire(""), LockResult::Error);
    EXPECT_EQ(FileLock().tryAcquire(std::string("bad\xff.lock")), LockResult::Error);
    EXPECT_EQ(FileLock().tryAcquire(dir.file("no/such/folder/x.lock")), LockResult::Error);
    EXPECT_TRUE(cv_test::fileExists(path));   // the lock file outlives every holder
}

TEST(FileLock, OneHolderAcrossProcesses) {
    cv_test::TempDir dir;
    const std::string path = dir.file(".cv_update.lock");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileLock lock;
        const char ok = lock.tryAcquire(path) == LockResult::Acquired ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        char c;
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    FileLock mine;
    EXPECT_EQ(mine.tryAcquire(path), LockResult::Busy);
    (void)::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(mine.tryAcquire(path), LockResult::Acquired);   // the holder's end freed it
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(FileLock, AFolderWithoutWriteAccessGivesDenied) {
    cv_test::TempDir dir;
    const std::string folder = dir.file("install");
    ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // As an ordinary user: root may write anywhere, so the probe runs in a child with another uid.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        FileLock lock;
        ::_exit(lock.tryAcquire(folder + "/.cv_update.lock") == LockResult::Denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(cv_test::fileExists(folder + "/.cv_update.lock"));
}
