#include "common/platform/local_socket_dir.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace cv_common::platform;

TEST(LocalSocketDir, RuntimeFolderFirstThenAPrivateTemporaryFolder) {
    cv_test::TempDir t("cvsock");
    {
        cv_test::ScopedEnv runtime("XDG_RUNTIME_DIR", t.path() + "/");
        std::string path, error;
        ASSERT_TRUE(localSocketPath("corvelware.x", &path, &error)) << error;
        EXPECT_EQ(path, t.path() + "/corvelware.x");
    }
    cv_test::ScopedEnv runtime("XDG_RUNTIME_DIR", t.path() + "/missing");
    cv_test::ScopedEnv tmp("TMPDIR", t.path());
    const std::string folder = t.path() + "/cv_instance-" + std::to_string(::getuid());
    std::string path, error;
    ASSERT_TRUE(localSocketPath("n", &path, &error)) << error;
    EXPECT_EQ(path, folder + "/n");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A loosened folder is tightened again; a link in its place is refused.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_TRUE(localSocketPath("n", &path, &error));
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_EQ(::mkdir((t.path() + "/other").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((t.path() + "/other").c_str(), folder.c_str()), 0);
    EXPECT_FALSE(localSocketPath("n", &path, &error));
    EXPECT_NE(error.find("not a folder owned by this user"), std::string::npos) << error;
}

TEST(LocalSocketDir, NameLockIsExclusive) {
    cv_test::TempDir t("cvsock");
    const std::string sock = t.file("s");
    auto first = std::make_unique<SocketNameLock>(sock);
    ASSERT_TRUE(first->isLocked());
    struct stat st {};
    ASSERT_EQ(::stat((sock + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int fd = ::open((sock + ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "held by the first lock";
    {
        bool second = false;
        std::thread waiter([&] {
            SocketNameLock next(sock);   // blocks until the first is gone
            second = next.isLocked();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first.reset();
        waiter.join();
        EXPECT_TRUE(second);
    }
    ::close(fd);

    ASSERT_EQ(::symlink(t.file("target").c_str(), t.file("linked.lock").c_str()), 0);
    SocketNameLock viaLink(t.file("linked"));
    EXPECT_FALSE(viaLink.isLocked()) << "never through a symbolic link";
}
