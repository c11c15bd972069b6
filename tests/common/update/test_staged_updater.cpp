// The updater's files in the bin folder: the atomic JSON writer, the sidecar and the staged
// metadata, the installed-updater check, and applyStagedUpdater's swap, discard and keep cases.
#include "common/update/staged_updater.h"

#include "common/build_info.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace cv_update;
using nlohmann::json;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

class StagedFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::system(("mkdir -p '" + paths.binDir() + "'").c_str()), 0); }

    void install(const std::string& bytes, const std::string& version, const std::string& build, bool withIdentity = true) {
        ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), bytes));
        ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", version, build, 100,
                                        withIdentity ? static_cast<int64_t>(bytes.size()) : -1,
                                        withIdentity ? cv_test::sha256Hex(bytes) : std::string()));
    }

    json meta(const std::string& bytes, const std::string& version, const std::string& build) {
        return {{"schema", 1}, {"app", "cv_mivo"}, {"version", version}, {"build", build},
                {"sha256", cv_test::sha256Hex(bytes)}, {"size", bytes.size()}, {"staged_at", 200}};
    }

    void stage(const std::string& bytes, const json& m) {
        ASSERT_TRUE(cv_test::writeFile(paths.stagedExe(), bytes));
        ASSERT_TRUE(cv_test::writeFile(paths.stagedJson(), m.dump(2) + "\n"));
    }

    bool stagedPairGone() const {
        return !cv_test::fileExists(paths.stagedExe()) && !cv_test::fileExists(paths.stagedJson());
    }

    cv_test::TempDir dir{"cvstaged"};
    UpdatePaths paths{dir.file("install"), dir.file("data"), "cv_mivo"};
    const std::string installed = "installed updater v1\n";
    const std::string staged = "staged updater v2 bytes\n";
};

} // namespace

TEST(JsonFileAtomic, WritesWholeFilesOrNothing) {
    cv_test::TempDir dir;
    std::string err;
    ASSERT_TRUE(writeJsonFileAtomic(dir.file("a/b/c.json"), "{}\n", &err)) << err;   // folders created
    EXPECT_EQ(cv_test::readFile(dir.file("a/b/c.json")), "{}\n");
    ASSERT_TRUE(writeJsonFileAtomic(dir.file("a/b/c.json"), "", &err));
    EXPECT_TRUE(cv_test::fileExists(dir.file("a/b/c.json")));
    EXPECT_EQ(cv_test::readFile(dir.file("a/b/c.json")), "");

    // A path without a folder part is written in the current folder; no folder is made.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const bool plain = writeJsonFileAtomic("plain.json", "[1]", &err);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_TRUE(plain) << err;
    EXPECT_EQ(cv_test::readFile(dir.file("plain.json")), "[1]");

    EXPECT_FALSE(writeJsonFileAtomic("", "x", &err));
    EXPECT_EQ(err, "empty destination path");
    ASSERT_TRUE(cv_test::writeFile(dir.file("file"), "x"));
    EXPECT_FALSE(writeJsonFileAtomic(dir.file("file/sub/x.json"), "x", &err));
    EXPECT_EQ(err, "failed to create directory: " + dir.file("file/sub"));

    // A replace that fails leaves the destination as it was and no temporary file.
    ASSERT_EQ(::mkdir(dir.file("busy.json").c_str(), 0755), 0);
    EXPECT_FALSE(writeJsonFileAtomic(dir.file("busy.json"), "{}", &err));
    EXPECT_EQ(err.rfind("failed to replace " + dir.file("busy.json") + ": ", 0), 0u) << err;
    for (const std::string& n : namesIn(dir.path())) EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;

    std::string content;
    EXPECT_FALSE(readWholeFile(dir.file("none"), content, &err));
    EXPECT_EQ(err, "cannot open " + dir.file("none"));
}

TEST_F(StagedFiles, SidecarAndMetadataTexts) {
    ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", "1.0.0", "5", 1700000000, 21, cv_test::sha256Hex("x")));
    EXPECT_EQ(cv_test::readFile(paths.updaterVersionJson()),
              "{\n  \"schema\": 1,\n  \"app\": \"cv_mivo\",\n  \"version\": \"1.0.0\",\n  \"build\": \"5\",\n"
              "  \"checked_at\": 1700000000,\n  \"size\": 21,\n  \"sha256\": \"" + cv_test::sha256Hex("x") + "\"\n}\n");
    ASSERT_TRUE(writeStagedUpdaterMeta(paths.stagedJson(), "cv_mivo", "1.1.0", "6", cv_test::sha256Hex("y"), 9, 1700000001));
    EXPECT_EQ(cv_test::readFile(paths.stagedJson()),
              "{\n  \"schema\": 1,\n  \"app\": \"cv_mivo\",\n  \"version\": \"1.1.0\",\n  \"build\": \"6\",\n"
              "  \"sha256\": \"" + cv_test::sha256Hex("y") + "\",\n  \"size\": 9,\n  \"staged_at\": 1700000001\n}\n");

    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::function<void(const UpdaterSidecar&)> check;
    };
    const std::string sha = cv_test::sha256Hex("z");
    const std::vector<Case> cases = {
        {"full", cv_test::readFile(paths.updaterVersionJson()), true,
         [](const UpdaterSidecar& s) {
             EXPECT_EQ(s.app, "cv_mivo");
             EXPECT_EQ(s.version, "1.0.0");
             EXPECT_EQ(s.build, "5");
             EXPECT_EQ(s.checkedAt, 1700000000);
             EXPECT_EQ(s.size, 21);
         }},
        {"no schema, no app", R"({"version":"1.0.0","build":"5","checked_at":7})", true,
         [](const UpdaterSidecar& s) {
             EXPECT_EQ(s.app, "");
             EXPECT_EQ(s.size, -1);
             EXPECT_EQ(s.sha256, "");
         }},
        {"identity of the wrong types", R"({"version":"1","build":"5","checked_at":7,"size":"9","sha256":"AB"})", true,
         [](const UpdaterSidecar& s) {
             EXPECT_EQ(s.size, -1);
             EXPECT_EQ(s.sha256, "");
         }},
        {"checked_at a text", R"({"version":"1.0.0","build":"5","checked_at":"7"})", false, nullptr},
        {"numeric app", R"({"app":1,"version":"1.0.0","build":"5","checked_at":7})", false, nullptr},
        {"build a number", R"({"version":"1.0.0","build":5,"checked_at":7})", false, nullptr},
        {"no version", R"({"build":"5","checked_at":7})", false, nullptr},
        {"array", "[]", false, nullptr},
        {"not JSON", "{", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cv_test::writeFile(paths.updaterVersionJson(), c.text));
        const UpdaterSidecar s = readUpdaterSidecar(paths.updaterVersionJson());
        EXPECT_EQ(s.valid, c.valid);
        if (!c.valid) EXPECT_EQ(s.version, "");
        if (c.check) c.check(s);
    }
    EXPECT_FALSE(readUpdaterSidecar(dir.file("none.json")).valid);
}

TEST_F(StagedFiles, TheInstalledUpdaterMustBeTheOneItsSidecarNames) {
    std::string err;
    EXPECT_FALSE(verifyInstalledUpdater(paths, nullptr, &err));
    EXPECT_NE(err.find("sidecar missing or invalid"), std::string::npos) << err;
    install(installed, "1.0.0", "5");
    UpdaterSidecar s;
    EXPECT_TRUE(verifyInstalledUpdater(paths, &s, &err)) << err;
    EXPECT_EQ(s.version, "1.0.0");

    ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), "installed updater v!\n"));   // same size, other bytes
    EXPECT_FALSE(verifyInstalledUpdater(paths, nullptr, &err));
    EXPECT_NE(err.find("sha256 mismatch"), std::string::npos) << err;
    ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), installed + "x"));
    EXPECT_FALSE(verifyInstalledUpdater(paths, nullptr, &err));
    EXPECT_NE(err.find("size mismatch"), std::string::npos) << err;
    ::unlink(paths.updaterExe().c_str());
    EXPECT_FALSE(verifyInstalledUpdater(paths, nullptr, &err));
    EXPECT_NE(err.find("updater program missing"), std::string::npos) << err;
    install(installed, "1.0.0", "5", false);
    EXPECT_FALSE(verifyInstalledUpdater(paths, nullptr, &err));
    EXPECT_NE(err.find("no size/sha256"), std::string::npos) << err;
}

TEST_F(StagedFiles, ApplySwapsAVerifiedNewerCopy) {
    stage(staged, meta(staged, "1.1.0", "6"));
    std::string err;
    const StagedApplyResult r = applyStagedUpdater(paths, &err);
    EXPECT_TRUE(r.applied);
    EXPECT_FALSE(r.discarded);
    EXPECT_EQ(r.version, "1.1.0");
    EXPECT_EQ(r.message, "applied 1.1.0 (6)");
    EXPECT_EQ(err, "");
    EXPECT_EQ(cv_test::readFile(paths.updaterExe()), staged);
    EXPECT_TRUE(stagedPairGone());
    // The new sidecar names the applied program, so the next check trusts it.
    const UpdaterSidecar s = readUpdaterSidecar(paths.updaterVersionJson());
    EXPECT_EQ(s.version, "1.1.0");
    EXPECT_EQ(s.build, "6");
    EXPECT_EQ(s.app, "cv_mivo");
    EXPECT_EQ(s.size, static_cast<int64_t>(staged.size()));
    EXPECT_EQ(s.sha256, cv_test::sha256Hex(staged));
    EXPECT_TRUE(verifyInstalledUpdater(paths, nullptr, &err)) << err;

    // Over an installed updater of a lower build.
    install(installed, "1.1.0", "5");
    stage(staged, meta(staged, "1.1.0", "6"));
    EXPECT_TRUE(applyStagedUpdater(paths, &err).applied);
    // A sidecar that no longer names the installed program does not block the copy.
    install(installed, "2.0.0", "9");
    ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), "tampered"));
    stage(staged, meta(staged, "1.1.0", "6"));
    EXPECT_TRUE(applyStagedUpdater(paths, &err).applied);
    EXPECT_EQ(cv_test::readFile(paths.updaterExe()), staged);
}

TEST_F(StagedFiles, ApplyDiscardsACorruptOrNotNewerCopy) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"syntax", [&] { stage(staged, json()); cv_test::writeFile(paths.stagedJson(), "{"); }, "staged corrupted: "},
        {"schema", [&] { json m = meta(staged, "1.1.0", "6"); m["schema"] = 2; stage(staged, m); },
         "staged corrupted: unsupported staged schema"},
        {"not an object", [&] { stage(staged, json::array()); }, "staged corrupted: unsupported staged schema"},
        {"missing size", [&] { json m = meta(staged, "1.1.0", "6"); m.erase("size"); stage(staged, m); },
         "staged corrupted: staged metadata is missing fields"},
        {"build a number", [&] { json m = meta(staged, "1.1.0", "6"); m["build"] = 6; stage(staged, m); },
         "staged corrupted: staged metadata is missing fields"},
        {"two-part version", [&] { stage(staged, meta(staged, "1.1", "6")); },
         "staged corrupted: staged version/build is invalid"},
        {"upper-case digest", [&] {
             json m = meta(staged, "1.1.0", "6");
             std::string h = m["sha256"];
             for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m["sha256"] = h;
             stage(staged, m);
         },
         "staged corrupted: staged sha256 is malformed"},
        {"size zero", [&] { json m = meta(staged, "1.1.0", "6"); m["size"] = 0; stage(staged, m); },
         "staged corrupted: staged size is invalid"},
        {"one byte short", [&] { stage(staged.substr(1), meta(staged, "1.1.0", "6")); },
         "staged corrupted: size mismatch"},
        {"other bytes", [&] {
             std::string other = staged;
             other[0] = 'S';
             stage(other, meta(staged, "1.1.0", "6"));
         },
         "staged corrupted: sha256 mismatch"},
        {"unreadable metadata", [&] {
             cv_test::writeFile(paths.stagedExe(), staged);
             ::mkdir(paths.stagedJson().c_str(), 0755);
         },
         "staged corrupted: cannot open " + paths.stagedJson()},
        {"same as installed", [&] { install(installed, "1.1.0", "6"); stage(staged, meta(staged, "1.1.0", "6")); },
         "already at 1.1.0_6"},
        {"older than installed", [&] { install(installed, "1.2.0", "1"); stage(staged, meta(staged, "1.1.0", "6")); },
         "already at 1.2.0_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + paths.binDir() + "' && mkdir -p '" + paths.binDir() + "'").c_str());
        c.prepare();
        const std::string before = cv_test::readFile(paths.updaterExe());
        std::string err = "untouched";
        const StagedApplyResult r = applyStagedUpdater(paths, &err);
        EXPECT_FALSE(r.applied);
        EXPECT_TRUE(r.discarded);
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        EXPECT_EQ(err, "untouched");
        EXPECT_EQ(cv_test::readFile(paths.updaterExe()), before);
        EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
    }
}

TEST_F(StagedFiles, ApplyKeepsThePairWhenItCannotSwap) {
    std::string err;
    StagedApplyResult r = applyStagedUpdater(UpdatePaths("", dir.path(), "cv_mivo"), &err);
    EXPECT_EQ(err, "invalid update paths");
    EXPECT_FALSE(r.applied || r.discarded);

    r = applyStagedUpdater(paths, &err);
    EXPECT_EQ(r.message, "nothing staged");
    ASSERT_TRUE(cv_test::writeFile(paths.stagedJson(), meta(staged, "1.1.0", "6").dump()));
    r = applyStagedUpdater(paths, &err);
    EXPECT_EQ(r.message, "nothing staged");
    EXPECT_TRUE(cv_test::fileExists(paths.stagedJson()));   // a lone metadata file stays
    ::unlink(paths.stagedJson().c_str());
    ASSERT_TRUE(cv_test::writeFile(paths.stagedExe(), staged));
    EXPECT_EQ(applyStagedUpdater(paths, &err).message, "nothing staged");
    EXPECT_TRUE(cv_test::fileExists(paths.stagedExe()));     // a lone program stays

    // The installed program's place cannot be replaced: nothing applied, nothing discarded.
    stage(staged, meta(staged, "1.1.0", "6"));
    ASSERT_EQ(::mkdir(paths.updaterExe().c_str(), 0755), 0);
    err.clear();
    r = applyStagedUpdater(paths, &err);
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(r.discarded);
    EXPECT_EQ(err.rfind("staged replace failed: ", 0), 0u) << err;
    EXPECT_TRUE(cv_test::fileExists(paths.stagedExe()));
    EXPECT_TRUE(cv_test::fileExists(paths.stagedJson()));
    ::rmdir(paths.updaterExe().c_str());

    // Swapped, but the sidecar cannot be written: applied, with the error, metadata kept.
    ASSERT_EQ(::mkdir(paths.updaterVersionJson().c_str(), 0755), 0);
    err.clear();
    r = applyStagedUpdater(paths, &err);
    EXPECT_TRUE(r.applied);
    EXPECT_EQ(r.message, "applied 1.1.0 (6) but sidecar write failed");
    EXPECT_EQ(err.rfind("sidecar write failed: ", 0), 0u) << err;
    EXPECT_EQ(cv_test::readFile(paths.updaterExe()), staged);
    EXPECT_TRUE(cv_test::fileExists(paths.stagedJson()));
    EXPECT_EQ(applyStagedUpdater(paths, &err).message, "nothing staged");
}
