#include "common/file_lock_diag.h"

#include "common/child_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using cv_common::ChildProcess;
using cv_common::FileLockDiag;

namespace {

std::string selfComm() {
    std::ifstream in("/proc/self/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

} // namespace

TEST(FileLockDiagTest, EmptyMissingAndInvalidPaths) {
    cv_test::TempDir tmp;
    const std::string missing = tmp.file("missing.docx");
    const std::string withNul = std::string("a\0b", 3);
    EXPECT_EQ(FileLockDiag::holders(""), "");
    EXPECT_EQ(FileLockDiag::shareProbe(""), "err=empty-path");
    EXPECT_EQ(FileLockDiag::identity(""), "err=empty-path");
    EXPECT_EQ(FileLockDiag::holders(withNul), "unavailable");
    EXPECT_EQ(FileLockDiag::shareProbe(withNul), "err=invalid-path");
    EXPECT_EQ(FileLockDiag::identity(withNul), "err=invalid-path");
    EXPECT_EQ(FileLockDiag::holders(missing), "");
    EXPECT_EQ(FileLockDiag::shareProbe(missing), "r/all=2;r/nodel=2;r/share0=2;w/all=2;attr/all=2");
    EXPECT_EQ(FileLockDiag::identity(missing), "err=2");
}

TEST(FileLockDiagTest, HoldersAreFoundByFileIdentity) {
    cv_test::TempDir tmp;
    const std::string doc = tmp.file("exam paper.docx");
    ASSERT_TRUE(cv_test::writeFile(doc, "content"));
    EXPECT_EQ(FileLockDiag::holders(doc), "");  // nobody holds it

    // Another process holds it open (as fd 3 of a sleeping program).
    ChildProcess holder;
    ASSERT_TRUE(holder.spawn("/bin/sh", {"-c", "exec 3<\"$0\"; exec sleep 30", doc}, "", ""));
    const std::string other = "sleep(" + std::to_string(holder.pid()) + ")";
    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((text = FileLockDiag::holders(doc)) != other && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(text, other);

    // The calling process is marked; reaching the file under another name still matches.
    const std::string alias = tmp.file("alias.docx");
    ASSERT_EQ(link(doc.c_str(), alias.c_str()), 0);
    int fd = open(alias.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string self = "self:" + selfComm() + "(" + std::to_string(getpid()) + ")";
    const std::string both = getpid() < holder.pid() ? self + "," + other : other + "," + self;
    EXPECT_EQ(FileLockDiag::holders(doc), both);
    close(fd);
    holder.terminateTree();
    holder.wait(2000);
    EXPECT_EQ(FileLockDiag::holders(doc), "");
}

TEST(FileLockDiagTest, WithoutAProcessTableHoldersAreUnavailable) {
    cv_test::TempDir tmp;
    std::vector<cv_common::platform::FileHolder> list;
    EXPECT_FALSE(cv_common::platform::listFileHolders(tmp.path(), &list, tmp.file("no-proc")));
}

TEST(FileLockDiagTest, ShareProbeReportsConflictingLocks) {
    cv_test::TempDir tmp;
    const std::string doc = tmp.file("doc.xlsx");
    ASSERT_TRUE(cv_test::writeFile(doc, "x"));
    struct Case {
        const char* label;
        int lock;  // 0: none
        std::string expected;
    } cases[] = {
        {"free", 0, "r/all=ok;r/nodel=ok;r/share0=ok;w/all=ok;attr/all=ok"},
        {"shared lock held", LOCK_SH, "r/all=ok;r/nodel=ok;r/share0=11;w/all=11;attr/all=ok"},
        {"exclusive lock held", LOCK_EX, "r/all=11;r/nodel=11;r/share0=11;w/all=11;attr/all=ok"},
    };
    for (const Case& c : cases) {
        int fd = open(doc.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.lock) ASSERT_EQ(flock(fd, c.lock), 0);
        EXPECT_EQ(FileLockDiag::shareProbe(doc), c.expected) << c.label;
        close(fd);
    }
    // The probes leave no lock behind.
    int fd = open(doc.c_str(), O_RDONLY);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST(FileLockDiagTest, ShareProbeReportsPermissionErrors) {
    cv_test::TempDir tmp;
    const std::string doc = tmp.file("readonly.docx");
    ASSERT_TRUE(cv_test::writeFile(doc, "x"));
    ASSERT_EQ(chmod(doc.c_str(), 0000), 0);
    const std::string expected = "r/all=13;r/nodel=13;r/share0=13;w/all=13;attr/all=ok";
    if (geteuid() != 0) {
        EXPECT_EQ(FileLockDiag::shareProbe(doc), expected);
    } else {
        // Root opens every file: the probe runs in a child that becomes a throw-away user, from
        // inside the file's folder (the folders above it may be closed to that user).
        const uid_t throwAway = 59999;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            if (chdir(tmp.path().c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(throwAway) != 0 ||
                setuid(throwAway) != 0)
                _exit(2);
            const std::string got = FileLockDiag::shareProbe("readonly.docx");
            _exit(write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 3);
        }
        close(out[1]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        EXPECT_EQ(got, expected);
    }
    chmod(doc.c_str(), 0600);
}

TEST(FileLockDiagTest, IdentityDescribesTheFile) {
    cv_test::TempDir tmp;
    const std::string doc = tmp.file("doc.pptx");
    ASSERT_TRUE(cv_test::writeFile(doc, "12345"));
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(doc.c_str(), &st), 0);
    char id[64];
    std::snprintf(id, sizeof id, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    EXPECT_EQ(FileLockDiag::identity(doc),
              std::string("size=5 mtime=1700000000 mtimeMs=1700000000123 fileId=") + id);
}
