// The /proc process listing and the data roots it reads from each process's environment.
#include "common/platform/process_list.h"

#include "common/child_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using cv_common::ChildProcess;
namespace pf = cv_common::platform;

namespace {

const pf::ProcessEntry* find(const std::vector<pf::ProcessEntry>& list, int64_t pid) {
    for (const auto& p : list)
        if (p.pid == pid) return &p;
    return nullptr;
}

} // namespace

TEST(ProcessList, ListsRunningProcessesWithUidNameAndDataRoot) {
    cv_test::TempDir root("cvproclist");
    ChildProcess child;
    {
        cv_test::ScopedEnv local("LOCALAPPDATA", root.path() + "/");
        ASSERT_TRUE(child.spawn("/bin/sleep", {"30"}, "", ""));
    }
    std::vector<pf::ProcessEntry> list;
    ASSERT_TRUE(pf::listProcesses(&list));
    const pf::ProcessEntry* e = find(list, child.pid());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "sleep");
    EXPECT_EQ(e->uid, static_cast<int64_t>(::getuid()));
    EXPECT_EQ(e->ppid, static_cast<int64_t>(::getpid()));
    EXPECT_EQ(e->dataRoot, root.path());
    const pf::ProcessEntry* self = find(list, ::getpid());
    ASSERT_NE(self, nullptr);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].pid, list[i].pid);

    // An ended child that was not collected yet is no longer listed.
    child.terminateTree();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(pf::listProcesses(&list));
        if (!find(list, child.pid())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(find(list, child.pid()), nullptr);
    child.wait(2000);
    EXPECT_FALSE(pf::listProcesses(&list, "/no/such/proc"));
}

TEST(ProcessList, DataRootsFollowLocalAppDataThenXdgThenHome) {
    struct Case {
        std::vector<std::string> env;
        std::string root;
    };
    const Case cases[] = {
        {{"HOME=/h", "XDG_DATA_HOME=/x", "LOCALAPPDATA=/l/"}, "/l"},
        {{"HOME=/h", "XDG_DATA_HOME=C:\\x\\"}, "C:/x"},
        {{"LOCALAPPDATA=", "HOME=/h"}, "/h"},
        {{"HOMEX=/no", "PATH=/bin"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::dataRootOf(c.env), c.root);
    cv_test::ScopedEnv local("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", "/data/x/"), home("HOME", "/home/u");
    EXPECT_EQ(pf::currentDataRoot(), "/data/x");
}

TEST(ProcessList, ProcessNamesComeFromCommElseTheExecutable) {
    cv_test::TempDir fake("cvfakeproc");
    ASSERT_TRUE(cv_test::writeFile(fake.file("10/comm"), "wps.exe\n"));
    ASSERT_TRUE(cv_test::writeFile(fake.file("11/comm"), ""));
    ASSERT_EQ(::symlink("/opt/kingsoft/office6/et.exe", fake.file("11/exe").c_str()), 0);
    ASSERT_TRUE(cv_test::writeFile(fake.file("self/comm"), "x"));
    std::vector<int64_t> pids;
    ASSERT_TRUE(pf::listProcessIds(fake.path(), &pids));
    EXPECT_EQ(pids, (std::vector<int64_t>{10, 11}));
    EXPECT_EQ(pf::readProcessName(fake.file("10")), "wps.exe");
    EXPECT_EQ(pf::readProcessName(fake.file("11")), "et.exe");
    EXPECT_EQ(pf::readProcessName(fake.file("12")), "");
}

TEST(ProcessList, FilesThatFailToReadCountAsUnreadable) {
    // A process that ends between the open and the read of its files makes the read fail; a
    // folder in the file's place fails the read the same way (EISDIR).
    cv_test::TempDir fake("cvfakeproc");
    ASSERT_TRUE(std::filesystem::create_directories(fake.file("20/stat")));
    ASSERT_TRUE(cv_test::writeFile(fake.file("21/stat"), "21 (sleep) S 7 21 21 0 -1"));
    ASSERT_TRUE(cv_test::writeFile(fake.file("21/comm"), "sleep\n"));
    ASSERT_TRUE(std::filesystem::create_directories(fake.file("21/environ")));
    std::vector<pf::ProcessEntry> list;
    ASSERT_TRUE(pf::listProcesses(&list, fake.path()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, 21);
    EXPECT_EQ(list[0].ppid, 7);
    EXPECT_EQ(list[0].name, "sleep");
    EXPECT_EQ(list[0].dataRoot, "");
}
