#include "agent/core/dev_tree_probe.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using cv_agent::DirEntry;

namespace {

// Creates each entry below `folder`: a name ending in '/' is a folder, anything else a file.
void make(const std::string& folder, std::initializer_list<std::string> entries) {
    fs::create_directories(folder);
    for (const std::string& e : entries) {
        if (!e.empty() && e.back() == '/') fs::create_directories(folder + "/" + e);
        else cv_test::writeFile(folder + "/" + e, "x");
    }
}

} // namespace

TEST(DevTreeProbe, EqualsIgnoreAsciiCase) {
    EXPECT_TRUE(cv_agent::equalsIgnoreAsciiCase("CMakeCache.txt", "cmakecache.TXT"));
    EXPECT_TRUE(cv_agent::equalsIgnoreAsciiCase("", ""));
    EXPECT_FALSE(cv_agent::equalsIgnoreAsciiCase("abc", "abcd"));
    EXPECT_FALSE(cv_agent::equalsIgnoreAsciiCase("\xc3\x84", "\xc3\xa4")) << "only ASCII letters fold";
    EXPECT_FALSE(cv_agent::equalsIgnoreAsciiCase("a[", "A{"));
}

TEST(DevTreeProbe, MarkersNeedBothOfTheRightKind) {
    struct Case {
        std::vector<DirEntry> entries;
        bool want;
    };
    const Case cases[] = {
        {{}, false},
        {{{"CMakeCache.txt", false}, {"CMakeFiles", true}}, true},
        {{{"cmakecache.TXT", false}, {"cmakefiles", true}}, true},
        {{{"CMakeCache.txt", false}}, false},
        {{{"CMakeFiles", true}}, false},
        {{{"CMakeCache.txt", true}, {"CMakeFiles", true}}, false},     // a folder named like the cache
        {{{"CMakeCache.txt", false}, {"CMakeFiles", false}}, false},   // a file named like the folder
    };
    for (const Case& c : cases) EXPECT_EQ(cv_agent::hasCMakeBuildMarkers(c.entries), c.want);
}

TEST(DevTreeProbe, ListingAndFinalPaths) {
    cv_test::TempDir t("cvprobe");
    make(t.path(), {"sub/", "file"});
    std::vector<DirEntry> entries = {{"stale", true}};
    ASSERT_TRUE(cv_agent::listDirEntries(t.path(), entries));
    ASSERT_EQ(entries.size(), 2u);
    for (const DirEntry& e : entries) EXPECT_EQ(e.isDir, e.name == "sub") << e.name;
    EXPECT_FALSE(cv_agent::listDirEntries("", entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(cv_agent::listDirEntries(t.file("missing"), entries));
    make(t.file("empty"), {});
    EXPECT_TRUE(cv_agent::listDirEntries(t.file("empty"), entries));
    EXPECT_TRUE(entries.empty());

    const std::string real = fs::canonical(t.path()).string();
    EXPECT_EQ(cv_agent::resolveFinalPath(t.path() + "/sub/../sub/"), real + "/sub");
    EXPECT_EQ(cv_agent::resolveFinalPath("/"), "/");
    EXPECT_EQ(cv_agent::resolveFinalPath(""), "");
    EXPECT_EQ(cv_agent::resolveFinalPath(t.file("missing")), "");
}

TEST(DevTreeProbe, TwoAncestorsAreExamined) {
    cv_test::TempDir t("cvprobe");
    make(t.file("build"), {"CMakeCache.txt", "CMakeFiles/", "bin/a/b/"});
    struct Case {
        std::string folder;
        bool want;
    };
    const Case cases[] = {
        {t.file("build"), true},
        {t.file("build/bin"), true},
        {t.file("build/bin/a"), true},       // two folders below the markers
        {t.file("build/bin/a/b"), false},    // three folders below
        {t.file("build/missing"), false},
        {"", false},
        {t.path(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_agent::isDevelopmentBuildTree(c.folder), c.want) << c.folder;

    // A folder reached through a link is judged where it really is.
    make(t.file("elsewhere/deep/er/still"), {});
    ASSERT_EQ(::symlink(t.file("build/bin/a").c_str(), t.file("elsewhere/deep/er/still/link").c_str()), 0);
    EXPECT_TRUE(cv_agent::isDevelopmentBuildTree(t.file("elsewhere/deep/er/still/link")));
    ASSERT_EQ(::symlink(t.file("elsewhere/deep/er").c_str(), t.file("build/bin/a/b/up").c_str()), 0);
    EXPECT_FALSE(cv_agent::isDevelopmentBuildTree(t.file("build/bin/a/b/up")));

    // The file system root ends the walk without error.
    EXPECT_FALSE(cv_agent::isDevelopmentBuildTree("/"));
}

TEST(DevTreeProbe, ExecutableFolder) {
    const std::string dir = cv_agent::agentExeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(dir, exe.substr(0, exe.rfind('/')));
    // The agent program sits in <build>/bin, one folder below the build tree's markers.
    EXPECT_TRUE(cv_agent::isDevelopmentBuildTree(cv_test::binaryDir() + "/bin"));
}
