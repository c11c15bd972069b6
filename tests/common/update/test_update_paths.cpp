#include "common/update/install_tree.h"
#include "common/update/update_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace cv_update;

TEST(UpdatePathHelpers, NormalizePath) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", ""},
        {"C:\\Users\\x\\", "C:/Users/x"},
        {"C:\\", "C:/"},
        {"C:", "C:"},
        {"\\\\server\\share", "/server/share"},
        {"/", "/"},
        {"///", "/"},
        {"/a//b\\\\c/", "/a/b/c"},
        {"rel/dir", "rel/dir"},
        {"a\\b\\", "a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in), c.want) << c.in;
}

TEST(UpdatePathHelpers, JoinPath) {
    struct Case { std::string base, rel, want; };
    const Case cases[] = {
        {"C:/", "/x", "C:/x"},
        {"", "a\\b\\", "a/b"},
        {"a", "", "a"},
        {"/", "x", "/x"},
        {"/opt/app/", "//sub\\f.txt", "/opt/app/sub/f.txt"},
        {"/opt/app", "sub", "/opt/app/sub"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

TEST(UpdatePathHelpers, PlatformToken) {
#if defined(__aarch64__)
    EXPECT_EQ(currentPlatform(), "uos-arm64");
#else
    EXPECT_EQ(currentPlatform(), "uos-amd64");
#endif
}

TEST(UpdatePaths, Layout) {
    const UpdatePaths p("C:\\Apps\\Console\\", "C:\\Users\\u\\AppData\\Local\\corvelware", "cv_mivo");
    ASSERT_TRUE(p.isValid());
    const std::string u = "C:/Users/u/AppData/Local/corvelware";
    struct Case { std::string got, want; };
    const Case cases[] = {
        {p.installRoot(), "C:/Apps/Console"},
        {p.dataRoot(), u},
        {p.updateDir(), u + "/update/cv_mivo"},
        {p.statusJson(), u + "/update/cv_mivo/status.json"},
        {p.decisionJson(), u + "/update/cv_mivo/decision.json"},
        {p.drainDone(), u + "/update/cv_mivo/drain.done"},
        {p.lastFailureJson(), u + "/update/cv_mivo/last_failure.json"},
        {p.lastFailureFloorJson(), u + "/update/cv_mivo/last_failure.floor.json"},
        {p.serviceHealthOk(), u + "/update/cv_mivo/service_health.ok"},
        {p.healthMarker("tx42"), u + "/update/cv_mivo/health.tx42.ok"},
        {p.journalDir(), u + "/.update/cv_mivo"},
        {p.journalJson(), u + "/.update/cv_mivo/journal.json"},
        {p.journalBak(), u + "/.update/cv_mivo/journal.json.bak"},
        {p.binDir(), u + "/bin/cv_mivo"},
        {p.updaterExe(), u + "/bin/cv_mivo/cv_updater"},
        {p.updaterVersionJson(), u + "/bin/cv_mivo/cv_updater.version.json"},
        {p.stagedExe(), u + "/bin/cv_mivo/cv_updater.staged"},
        {p.stagedJson(), u + "/bin/cv_mivo/cv_updater.staged.json"},
        {p.stagedDownload(), u + "/bin/cv_mivo/cv_updater.staged.download"},
        {p.txMarker(), "C:/Apps/Console/.cv_tx"},
        {p.updateLock(), "C:/Apps/Console/.cv_update.lock"},
        {p.maintLock(), "C:/Apps/Console/.cv_maint.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const UpdatePaths linuxPaths("/opt/cv_mivo/", "/home/u/.local/share/corvelware", "cv_mivo");
    EXPECT_EQ(linuxPaths.statusJson(), "/home/u/.local/share/corvelware/update/cv_mivo/status.json");
    EXPECT_EQ(linuxPaths.updateLock(), "/opt/cv_mivo/.cv_update.lock");
}

TEST(UpdatePaths, AnyEmptyFieldIsInvalid) {
    EXPECT_FALSE(UpdatePaths("", "/d", "a").isValid());
    EXPECT_FALSE(UpdatePaths("/i", "", "a").isValid());
    EXPECT_FALSE(UpdatePaths("/i", "/d", "").isValid());
    EXPECT_FALSE(UpdatePaths().isValid());
    EXPECT_EQ(UpdatePaths("", "/d", "a").updateLock(), ".cv_update.lock");  // still joined, never used
}

TEST(UpdateUrls, Builders) {
    struct Case { std::string got, want; };
    const Case cases[] = {
        {trimTrailingSlashes("http://h/x//"), "http://h/x"},
        {trimTrailingSlashes("http://h"), "http://h"},
        {joinUrl("http://h/", {"a", "", "b c"}), "http://h/a//b c"},
        {agentManifestUrl("http://h:9/base/", "a", "stable", "win-x86"),
         "http://h:9/base/corvelware_update/cv_agents/a/stable/win-x86/manifest.json"},
        {agentFileUrl("http://h", "cv_agent_mivo", "beta", "5.1.0", "uos-amd64", "bin/agent"),
         "http://h/corvelware_update/cv_agents/cv_agent_mivo/beta/5.1.0/uos-amd64/bin/agent"},
        {updaterDescriptorUrl("http://h/", "cv_mivo", "uos-amd64", "updater.json"),
         "http://h/corvelware_update/cv_updaters/cv_mivo/uos-amd64/updater.json"},
        {bucketUrl("b", "f", "1", "2", "3", "x"), "b/corvelware_update/f/1/2/3/x"},
        {bucketUrl("b", "f", "1", "2", "3", "4", "x"), "b/corvelware_update/f/1/2/3/4/x"},
        {rebaseBucketUrl("http://mirror/", "https://cdn.example/y/corvelware_update/cv_updaters/a/win-x86/f.exe?sig=1#x"),
         "http://mirror/corvelware_update/cv_updaters/a/win-x86/f.exe?sig=1#x"},
        {rebaseBucketUrl("http://mirror", "https://cdn/y/corvelware_updates/a"), ""},
        {rebaseBucketUrl("http://mirror", "https://cdn/corvelware_update"), ""},
        {rebaseBucketUrl("", "https://cdn/corvelware_update/a"), ""},
        {rebaseBucketUrl("http://mirror", ""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ExecutableDir, FolderOfTheRunningProgram) {
    std::string dir, err = "";
    ASSERT_TRUE(executableDir(&dir, &err)) << err;
    EXPECT_EQ(err, "");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir, normalizePath(dir));
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    const std::string exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(dir + exe.substr(exe.find_last_of('/')), exe);
    struct stat st{};
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_FALSE(executableDir(nullptr, &err));
    EXPECT_EQ(err, "output pointer is null");
    EXPECT_FALSE(executableDir(nullptr));
}
