#include "common/build_info.h"
#include "common/path_cfg.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

using cv_common::PathCfg;

TEST(PathCfg, FoldersFromTheDataRoot) {
    struct Case {
        std::string name;
        std::optional<std::string> localAppData, xdg, home;
        std::string appRoot, orgRoot;
    };
    const Case cases[] = {
        {"LOCALAPPDATA wins", std::string("/data/local"), std::string("/xdg"), std::string("/home/u"),
         "/data/local/corvelware/cv_mivo", "/data/local/corvelware"},
        {"XDG_DATA_HOME next", std::nullopt, std::string("/xdg"), std::string("/home/u"),
         "/xdg/corvelware/cv_mivo", "/xdg/corvelware"},
        {"empty LOCALAPPDATA counts as unset", std::string(""), std::string("/xdg"), std::string("/home/u"),
         "/xdg/corvelware/cv_mivo", "/xdg/corvelware"},
        {"HOME last", std::nullopt, std::nullopt, std::string("/home/u"),
         "/home/u/.local/share/corvelware/cv_mivo", "/home/u/.local/share/corvelware"},
        {"backslashes become slashes", std::string("C:\\Users\\u\\AppData\\Local"), std::nullopt, std::nullopt,
         "C:/Users/u/AppData/Local/corvelware/cv_mivo", "C:/Users/u/AppData/Local/corvelware"},
    };
    for (const auto& c : cases) {
        cv_test::ScopedEnv a("LOCALAPPDATA", c.localAppData), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        PathCfg cfg;
        ASSERT_TRUE(cfg.init("corvelware", "cv_mivo")) << c.name;
        EXPECT_EQ(cfg.appRoot(), c.appRoot) << c.name;
        EXPECT_EQ(cfg.orgRoot(), c.orgRoot) << c.name;
        EXPECT_EQ(cfg.cfgDir(), c.appRoot + "/cv_cfg") << c.name;
        EXPECT_EQ(cfg.dataDir(), c.appRoot + "/cv_data") << c.name;
        EXPECT_EQ(cfg.updateDir(), c.appRoot + "/cv_update") << c.name;
    }
}

TEST(PathCfg, EmptyNamesFailAndKeepTheFields) {
    cv_test::TempDir tmp("pathcfg");
    cv_test::ScopedEnv env("LOCALAPPDATA", tmp.path());
    PathCfg cfg;
    EXPECT_FALSE(cfg.init("corvelware", ""));
    EXPECT_EQ(cfg.appRoot(), "");
    ASSERT_TRUE(cfg.init("corvelware", "cv_mivo"));
    EXPECT_FALSE(cfg.init("", "cv_mivo"));
    EXPECT_EQ(cfg.appRoot(), tmp.path() + "/corvelware/cv_mivo");
    // Nothing is created on disk.
    EXPECT_FALSE(cv_test::fileExists(tmp.path() + "/corvelware"));
    // The process-wide instance follows the same rules.
    ASSERT_TRUE(PathCfg::instance().init("corvelware", "cv_agent_mivo"));
    EXPECT_EQ(PathCfg::instance().appRoot(), tmp.path() + "/corvelware/cv_agent_mivo");
}

TEST(PathCfg, ReadEnvVar) {
    cv_test::ScopedEnv set("CV_TEST_VAR", std::string("v\xE4\xB8\xAD"));
    cv_test::ScopedEnv empty("CV_TEST_EMPTY", std::string(""));
    cv_test::ScopedEnv unset("CV_TEST_UNSET", std::nullopt);
    EXPECT_EQ(cv_common::readEnvVar("CV_TEST_VAR"), "v\xE4\xB8\xAD");
    EXPECT_EQ(cv_common::readEnvVar("CV_TEST_EMPTY"), "");
    EXPECT_EQ(cv_common::readEnvVar("CV_TEST_UNSET"), "");
    EXPECT_EQ(cv_common::readEnvVar(""), "");
}

TEST(BuildInfo, HexAndSha256) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    std::string hex = "stale";
    cv_common::toHex(bytes, 3, hex);
    EXPECT_EQ(hex, "00abff");
    cv_common::toHex(bytes, 0, hex);
    EXPECT_EQ(hex, "");

    const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    unsigned char d[32];
    ASSERT_TRUE(cv_common::sha256Digest(nullptr, 0, d));
    cv_common::toHex(d, 32, hex);
    EXPECT_EQ(hex, emptyDigest);
    ASSERT_TRUE(cv_common::sha256Digest("abc", 3, d));
    cv_common::toHex(d, 32, hex);
    EXPECT_EQ(hex, abcDigest);
    EXPECT_FALSE(cv_common::sha256Digest(nullptr, 1, d));
    EXPECT_FALSE(cv_common::sha256Digest("abc", 3, nullptr));

    cv_test::TempDir tmp("sha");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("empty"), ""));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("abc"), "abc"));
    std::string big(200000, 'q');
    ASSERT_TRUE(cv_test::writeFile(tmp.file("big"), big));
    std::string fileHex;
    ASSERT_TRUE(cv_common::sha256FileHex(tmp.file("empty"), fileHex));
    EXPECT_EQ(fileHex, emptyDigest);
    ASSERT_TRUE(cv_common::sha256FileHex(tmp.file("abc"), fileHex));
    EXPECT_EQ(fileHex, abcDigest);
    ASSERT_TRUE(cv_common::sha256FileHex(tmp.file("big"), fileHex));
    ASSERT_TRUE(cv_common::sha256Digest(big.data(), big.size(), d));
    cv_common::toHex(d, 32, hex);
    EXPECT_EQ(fileHex, hex);  // chunked reads give the digest of the whole content
    EXPECT_FALSE(cv_common::sha256FileHex(tmp.file("missing"), fileHex));
    EXPECT_FALSE(cv_common::sha256FileHex("", fileHex));
}

namespace {

// The short commit of the source checkout; empty when it is none (or git is missing).
std::string checkoutCommit() {
    const std::string cmd = std::string("git -C '") + CV_SOURCE_DIR + "' rev-parse --short=8 HEAD 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::string();
    char buf[64] = {0};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    const int rc = ::pclose(p);
    std::string s = got && rc == 0 ? buf : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Whether `commit` is the checkout's HEAD or one of its ancestors: a commit made after the build
// was configured leaves the stamp behind HEAD until the next build, which is no fault.
bool inCheckoutHistory(const std::string& commit) {
    const std::string cmd = std::string("git -C '") + CV_SOURCE_DIR + "' merge-base --is-ancestor '" + commit +
                            "' HEAD 2>/dev/null";
    return ::system(cmd.c_str()) == 0;
}

} // namespace

TEST(BuildInfo, RecordAndBanner) {
    const auto b = cv_common::BuildInfo::current("cv_mivo");
    EXPECT_EQ(b.app, "cv_mivo");
    EXPECT_EQ(b.version, "5.0.0");
    // The checkout's commit, the constant outside a git checkout.
    EXPECT_EQ(b.commit, CV_BUILD_COMMIT_STAMPED);
    EXPECT_EQ(b.commit.size(), 8u);
    EXPECT_EQ(b.commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (checkoutCommit().empty())
        EXPECT_EQ(b.commit, "8226f013");
    else
        EXPECT_TRUE(inCheckoutHistory(b.commit)) << b.commit << " is not in the history of " << checkoutCommit();
    EXPECT_EQ(b.buildTime, "2026-11-23T06:48:02Z");
    EXPECT_EQ(cv_common::BuildInfo::current("x", "6.1.2").version, "6.1.2");
    EXPECT_EQ(cv_common::BuildInfo::current().app, "");
    EXPECT_EQ(cv_common::buildInfoLine("cv_mivo"),
              "[build] app=cv_mivo version=5.0.0 commit=" + b.commit + " build=2026-11-23 14:48:02+08:00");
    EXPECT_EQ(cv_common::buildInfoLine("cv_agent_mivo", "5.2.0"),
              "[build] app=cv_agent_mivo version=5.2.0 commit=" + b.commit + " build=2026-11-23 14:48:02+08:00");
}
