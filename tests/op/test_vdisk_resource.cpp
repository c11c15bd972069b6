// The virtual drive table, the resource folder of a session (choice, drive-letter form, window,
// packing) and the page's resource routes.
#include "common/cv_zip.h"
#include "op/session/asset_files.h"
#include "op/session/vdisk.h"
#include "tests/op/doc_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace optest {
namespace {

namespace vdisk = cv_op::vdisk;

class DriveTable : public EngineTest {
protected:
    std::string folder(const std::string& name) {
        const std::string p = work_.path() + "/" + name;
        cv_op::fs::makeDirs(p);
        return p;
    }
    void TearDown() override {
        for (const char* d : {"W", "X", "Y", "Z"}) vdisk::unmount(d, nullptr);
    }
};

TEST(VdiskText, LettersAndTargets) {
    struct Case {
        const char* text;
        char letter;
        bool valid;
    };
    const Case cases[] = {{"x:", 'X', true}, {"X", 'X', true}, {"w", 'W', true}, {"Z:", 'Z', true},
                          {"X:\\", 0, false}, {"V:", 'V', false}, {"ab", 0, false}, {"", 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(vdisk::driveLetter(c.text), c.letter) << c.text;
        EXPECT_EQ(vdisk::isValidDrive(c.text), c.valid) << c.text;
    }
    EXPECT_EQ(vdisk::normalizeTarget("C:/work/op/vdisk/"), "C:\\work\\op\\vdisk");
    EXPECT_EQ(vdisk::normalizeTarget("D:"), "D:\\");
    EXPECT_EQ(vdisk::normalizeTarget("D:/"), "D:\\");
    EXPECT_EQ(vdisk::rawTarget("C:/work/op/vdisk/"), "\\GLOBAL??\\C:\\work\\op\\vdisk");
    EXPECT_EQ(vdisk::rawTarget("D:"), "\\GLOBAL??\\D:\\");
}

TEST(VdiskText, ComparablePathIgnoresCaseSlashesAndTrailingSlashes) {
    EXPECT_EQ(cv_op::comparablePath("C:\\Work\\Op\\"), "c:/work/op");
    EXPECT_EQ(cv_op::comparablePath("/srv/VDisk/wps//"), "/srv/vdisk/wps");
    EXPECT_EQ(cv_op::comparablePath("/"), "/");
    EXPECT_EQ(cv_op::comparablePath("/a/B/"), cv_op::comparablePath("\\A\\b"));
    EXPECT_NE(cv_op::comparablePath("/a/b"), cv_op::comparablePath("/a/bc"));
}

TEST_F(DriveTable, MountQueryUnmountAndErrorWords) {
    const std::string target = folder("vd");
    std::string err = "stale", got;
    EXPECT_FALSE(vdisk::mount("Q", target, &err));
    EXPECT_EQ(err, "invalid_drive");
    EXPECT_FALSE(vdisk::mount("X:\\", target, &err));
    EXPECT_EQ(err, "invalid_drive");
    EXPECT_FALSE(vdisk::mount("X", target + "/missing", &err));
    EXPECT_EQ(err, "target_missing");
    EXPECT_FALSE(vdisk::queryTarget("X", &got));
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(vdisk::mount("x:", target + "/", &err)) << err;
    EXPECT_TRUE(err.empty());
    ASSERT_TRUE(vdisk::queryTarget("X", &got));
    EXPECT_EQ(got, target);   // trailing "/" cut
    EXPECT_FALSE(vdisk::mount("X", target, &err));
    EXPECT_EQ(err, "drive_occupied");

    std::string dir;
    ASSERT_TRUE(vdisk::tableDir(&dir, nullptr));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir, runtime_.path() + "/cv_drives");

    EXPECT_TRUE(vdisk::unmount("X:", &err)) << err;
    EXPECT_FALSE(vdisk::queryTarget("X", &got));
    EXPECT_TRUE(vdisk::unmount("X", &err));   // not mapped: fine
    EXPECT_FALSE(vdisk::unmount("C", &err));
    EXPECT_EQ(err, "invalid_drive");
    EXPECT_TRUE(vdisk::mount("X", target, &err)) << err;   // free again

    // Something that is no mapping under a letter's name stays, and the letter stays taken.
    ASSERT_TRUE(cv_op::fs::writeFile(dir + "/Y", "x"));
    EXPECT_FALSE(vdisk::mount("Y", target, &err));
    EXPECT_EQ(err, "drive_occupied");
    EXPECT_FALSE(vdisk::unmount("Y", &err));
    EXPECT_EQ(err, "still_mapped");
    ::unlink((dir + "/Y").c_str());
}

TEST_F(DriveTable, RelativeTargetIsMadeAbsoluteAndOtherProcessesSeeTheTable) {
    const std::string target = folder("rel/inner");
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir((work_.path() + "/rel").c_str()), 0);
    std::string err;
    const bool mounted = vdisk::mount("W", "inner", &err);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(mounted) << err;
    std::string got;
    ASSERT_TRUE(vdisk::queryTarget("W", &got));
    EXPECT_EQ(got, target);

    // A mapping another process made is seen, and occupies its letter.
    std::string dir;
    ASSERT_TRUE(vdisk::tableDir(&dir, nullptr));
    const std::string other = folder("other");
    ASSERT_EQ(std::system(("ln -s '" + other + "' '" + dir + "/Z'").c_str()), 0);
    ASSERT_TRUE(vdisk::queryTarget("z", &got));
    EXPECT_EQ(got, other);
    EXPECT_FALSE(vdisk::mount("Z", target, &err));
    EXPECT_EQ(err, "drive_occupied");
}

TEST_F(DriveTable, DefineFailsWithoutAUsableTable) {
    // Something else where the table belongs: nothing can be mapped, nothing resolves.
    std::string dir, err;
    ASSERT_TRUE(vdisk::tableDir(&dir, nullptr));
    ASSERT_TRUE(cv_op::fs::removeAll(dir));
    ASSERT_TRUE(cv_op::fs::writeFile(dir, "not a folder"));
    EXPECT_FALSE(vdisk::tableDir(nullptr, &err));
    EXPECT_NE(err.find("drive table is not a folder"), std::string::npos) << err;
    EXPECT_FALSE(vdisk::mount("X", folder("t"), &err));
    EXPECT_EQ(err, "define_failed");
    EXPECT_FALSE(vdisk::queryTarget("X", nullptr));
    ASSERT_TRUE(cv_op::fs::removeIfExists(dir));
    EXPECT_TRUE(vdisk::mount("X", folder("t"), &err)) << err;
}

TEST_F(DriveTable, DefineFailsWhenTheTableRefusesTheEntry) {
    // Root reads and writes whatever the modes say: the case runs as a throw-away user.
    cv_test::asUnprivilegedUser({work_.path(), runtime_.path(), tmp_.path()}, [&] {
        std::string dir;
        ASSERT_TRUE(vdisk::tableDir(&dir, nullptr));
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
        std::string err;
        EXPECT_FALSE(vdisk::mount("X", folder("t"), &err));
        EXPECT_EQ(err, "define_failed");
        ::chmod(dir.c_str(), 0700);
    });
}

TEST_F(DriveTable, DriveLetterPathsResolveThroughTheTable) {
    const std::string target = folder("mapped");
    ASSERT_TRUE(vdisk::mount("X", target, nullptr));
    std::string out;
    const std::pair<const char*, std::string> cases[] = {
        {"X:\\", target},        {"x:", target},           {"X:\\resource", target + "/resource"},
        {"X:/a\\b/", target + "/a/b"}, {"/plain/path", "/plain/path"}, {"relative", "relative"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(vdisk::resolvePath(c.first, &out)) << c.first;
        EXPECT_EQ(out, c.second) << c.first;
    }
    EXPECT_FALSE(vdisk::resolvePath("Y:\\resource", &out));
    EXPECT_FALSE(vdisk::resolvePath("C:\\Windows", &out));
}

// --- the resource folder ------------------------------------------------------------------

class ResourceTest : public DocTest {
protected:
    void TearDown() override {
        for (const char* d : {"W", "X", "Y", "Z"}) vdisk::unmount(d, nullptr);
    }
    // The shell the engine opens folders with; records what it was handed.
    void recordShell(cv_op::CapabilityConfig& c) {
        c.shellOpen = [this](const std::string& path, std::string* error) {
            std::lock_guard<std::mutex> g(shellMu);
            shellCalls.push_back(path);
            if (!shellOk && error) *error = "xdg-open exited 4";
            return shellOk;
        };
    }
    std::vector<std::string> shellPaths() {
        std::lock_guard<std::mutex> g(shellMu);
        return shellCalls;
    }

    std::mutex shellMu;
    std::vector<std::string> shellCalls;
    bool shellOk = true;
};

TEST_F(ResourceTest, ChoiceOfFolderAndItsDriveLetterForm) {
    engineFor(cv_op::kRoleAuthor, [this](cv_op::CapabilityConfig& c) { recordShell(c); });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    const std::string own = roleFolder(cfg, s, "resource");
    // No working copy: the session's own folder, shown by its path.
    EXPECT_EQ(engine->resolveResourceDir(s), own);
    EXPECT_EQ(engine->resourceDisplayPath(s, own), own);

    const std::string copy = cfg.vdiskRoot + "/wps/resource";
    ASSERT_TRUE(cv_op::fs::makeDirs(copy));
    EXPECT_EQ(engine->resolveResourceDir(s), copy);
    // The letter maps another folder: no drive-letter form.
    ASSERT_TRUE(vdisk::mount("X", cfg.vdiskRoot, nullptr));
    EXPECT_EQ(engine->resourceDisplayPath(s, copy), copy);
    ASSERT_TRUE(vdisk::unmount("X", nullptr));
    ASSERT_TRUE(vdisk::mount("X", cfg.vdiskRoot + "/wps/", nullptr));
    EXPECT_EQ(engine->resourceDisplayPath(s, copy), "X:\\resource");

    // Opening asks the shell for the folder the drive-letter form stands for.
    std::string shown;
    EXPECT_TRUE(engine->openFolderWindow(s, &shown));
    EXPECT_EQ(shown, "X:\\resource");
    EXPECT_EQ(shellPaths(), (std::vector<std::string>{copy}));
    shellOk = false;
    EXPECT_FALSE(engine->openFolderWindow(s, &shown));
    EXPECT_EQ(shellPaths().size(), 2u);

    // A folder that does not exist never reaches the shell.
    ASSERT_TRUE(vdisk::unmount("X", nullptr));
    ASSERT_TRUE(cv_op::fs::removeAll(copy));
    ASSERT_TRUE(cv_op::fs::removeAll(own));
    EXPECT_FALSE(engine->openFolderWindow(s, &shown));
    EXPECT_EQ(shown, own);
    EXPECT_EQ(shellPaths().size(), 2u);
}

TEST_F(ResourceTest, AnswerAndWebQuestionsUseTheirOwnWorkingCopies) {
    engineFor(cv_op::kRoleAnswer);
    auto office = openAnswer("a1");
    ASSERT_TRUE(office);
    ASSERT_TRUE(cv_op::fs::makeDirs(cfg.vdiskRoot + "/resource"));
    EXPECT_EQ(engine->resolveResourceDir(office), cfg.vdiskRoot + "/resource");
    ASSERT_TRUE(vdisk::mount("X", cfg.vdiskRoot + "/resource", nullptr));
    EXPECT_EQ(engine->resourceDisplayPath(office, "whatever"), "X:\\");
}

TEST_F(ResourceTest, PackingLimitsAndTheOrderOfCandidates) {
    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) { c.maxResourceZipBytes = 0; });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    const std::string upload = roleFolder(cfg, s, "upload");
    const std::string own = roleFolder(cfg, s, "resource");
    std::string err;

    // An empty folder packs nothing and leaves the package downloaded at open time alone.
    ASSERT_TRUE(cv_op::fs::writeFile(upload + "/resource.zip", "downloaded"));
    EXPECT_EQ(engine->packResourceDir(own, "s1", field(s, &cv_op::Session::runId), &err), "");
    EXPECT_TRUE(err.empty());
    std::string kept;
    ASSERT_TRUE(cv_op::fs::readFile(upload + "/resource.zip", &kept));
    EXPECT_EQ(kept, "downloaded");

    // Limit 0: any size passes.
    ASSERT_TRUE(cv_op::fs::writeFile(own + "/pics/a.png", std::string(5000, 'p')));
    const std::string package = engine->uploadResourceDir(s, &err);
    ASSERT_EQ(package, upload + "/resource.zip") << err;
    EXPECT_EQ(cv_common::CvZip::list(package), (std::vector<std::string>{"pics/a.png"}));
    const int64_t size = cv_op::fs::fileSize(package);

    // Exactly the limit passes; one byte over fails and leaves no package.
    engineFor(cv_op::kRoleAuthor, [size](cv_op::CapabilityConfig& c) { c.maxResourceZipBytes = size; });
    EXPECT_EQ(engine->packResourceDir(own, "s1", field(s, &cv_op::Session::runId), &err), package) << err;
    engineFor(cv_op::kRoleAuthor, [size](cv_op::CapabilityConfig& c) { c.maxResourceZipBytes = size - 1; });
    EXPECT_EQ(engine->packResourceDir(own, "s1", field(s, &cv_op::Session::runId), &err), "");
    EXPECT_EQ(err, "resource package too large: " + std::to_string(size) + " > " + std::to_string(size - 1));
    EXPECT_FALSE(cv_op::fs::exists(package));
}

TEST_F(ResourceTest, AFailingWorkingCopyEndsTheSearch) {
    engineFor(cv_op::kRoleAuthor, [](cv_op::CapabilityConfig& c) { c.maxResourceZipBytes = 300; });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    const std::string own = roleFolder(cfg, s, "resource");
    ASSERT_TRUE(cv_op::fs::writeFile(own + "/small.txt", "s"));
    std::string err;
    // An empty working copy moves on to the session's own folder.
    ASSERT_TRUE(cv_op::fs::makeDirs(cfg.vdiskRoot + "/wps/resource"));
    EXPECT_FALSE(engine->uploadResourceDir(s, &err).empty()) << err;
    // A working copy too large to pack ends the search, though the own folder would pack.
    std::string noise;
    for (int i = 0; i < 4000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    ASSERT_TRUE(cv_op::fs::writeFile(cfg.vdiskRoot + "/wps/resource/big.bin", noise));
    EXPECT_EQ(engine->uploadResourceDir(s, &err), "");
    EXPECT_EQ(err.rfind("resource package too large: ", 0), 0u) << err;
}

TEST_F(ResourceTest, PageRoutesOpenAndUploadTheFolder) {
    engineFor(cv_op::kRoleAuthor, [this](cv_op::CapabilityConfig& c) { recordShell(c); });
    auto s = openAuthor("s1");
    ASSERT_TRUE(s);
    const std::string own = roleFolder(cfg, s, "resource");

    // Nothing in the folder (a downloaded package does not count for the page's upload).
    ASSERT_TRUE(cv_op::fs::writeFile(roleFolder(cfg, s, "upload") + "/resource.zip", "pkg"));
    const uint64_t seq = field(s, &cv_op::Session::uploadSeq);
    json r = call(*engine, "POST", "ques/resource/upload", json{{"sid", "s1"}});
    EXPECT_EQ(r["msgKey"], "apiOpInvalidRequest");
    EXPECT_EQ(r["msg"], "resource dir is empty, nothing uploaded");
    EXPECT_EQ(r["data"], (json{{"reason", "empty"}}));
    EXPECT_EQ(field(s, &cv_op::Session::uploadSeq), seq);
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_saved_skipped");
    EXPECT_EQ(transport->uploadCount(), 0u);

    ASSERT_TRUE(cv_op::fs::writeFile(own + "/data.csv", "1,2"));
    r = call(*engine, "POST", "ques/resource/upload", json{{"sid", "s1"}});
    ASSERT_EQ(r["code"], "0") << r.dump();
    EXPECT_EQ(r["data"]["uploaded"], true);
    EXPECT_EQ(r["data"]["uploadState"], "ok");
    EXPECT_EQ(r["data"]["url"], "http://store/f");
    EXPECT_EQ(transport->lastUpload().fields.at("fileType"), "2");

    transport->script({{false, "", "connection refused"}});
    r = call(*engine, "POST", "ques/resource/upload", json{{"sid", "s1"}});
    EXPECT_EQ(r["msgKey"], "apiOpUploadFailed");
    EXPECT_EQ(r["msg"], "transport: connection refused");
    EXPECT_EQ(r["data"]["uploadState"], "failed");
    EXPECT_EQ(r["data"]["url"], "http://store/f");

    r = call(*engine, "POST", "ques/resource/open", json{{"sid", "s1"}});
    EXPECT_EQ(r["code"], "0") << r.dump();
    EXPECT_EQ(r["data"], (json{{"opened", true}}));
    EXPECT_EQ(shellPaths(), (std::vector<std::string>{own}));
    shellOk = false;
    r = call(*engine, "POST", "ques/resource/open", json{{"sid", "s1"}});
    EXPECT_EQ(r["msgKey"], "apiOpInternal");
    EXPECT_EQ(r["msg"], "failed to open resource dir");
    EXPECT_EQ(field(s, &cv_op::Session::lastErrorDetail), "resource dir=" + own);
    ASSERT_TRUE(cv_op::fs::removeAll(own));
    r = call(*engine, "POST", "ques/resource/open", json{{"sid", "s1"}});
    EXPECT_EQ(r["msgKey"], "apiOpNotInWorkdir");
    EXPECT_EQ(field(s, &cv_op::Session::lastEvent), "resource_open_failed");
}

TEST_F(ResourceTest, AnswerEngineRefusesTheResourceRoutes) {
    engineFor(cv_op::kRoleAnswer);
    ASSERT_TRUE(openAnswer("a1"));
    EXPECT_EQ(call(*engine, "POST", "ques/resource/open", json{{"sid", "a1"}})["msg"],
              "resource/open is only available for author role");
    EXPECT_EQ(call(*engine, "POST", "ques/resource/upload", json{{"sid", "a1"}})["msg"],
              "resource/upload is only available for author role");
}

} // namespace
} // namespace optest
