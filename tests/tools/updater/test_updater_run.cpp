// cv_updater --auto and --recover end to end: the simulator serves a bucket with a release signed
// by the fixture's own key; the install tree holds a fixture entry (a shell script that answers
// the smoke test and the self-check as told, and notes each relaunch).
#include "common/build_info.h"
#include "common/child_process.h"
#include "common/cv_zip.h"
#include "common/platform/platform_id.h"
#include "common/update/file_lock.h"
#include "common/update/install_record.h"
#include "common/update/update_paths.h"
#include "common/update/updater_files.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"
#include "tools/central-sim/sim_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kOldBuild = "20261101000000";
const char* const kNewBuild = "20261201000000";

// The fixture entry. health: "ok" writes a healthy file, "none" writes nothing, "hang" never
// ends, "bad" writes a failed check. smoke: "ok" or "fail".
std::string entryScript(const std::string& version, const std::string& health, const std::string& smoke,
                        const std::string& build = kOldBuild) {
    return "#!/bin/sh\n"
           "V='" + version + "'\n"
           "case \"$1\" in\n"
           "--version)\n"
           "  [ '" + smoke + "' = fail ] && exit 3\n"
           "  printf '{\"schema\":1,\"app\":\"cv_mivo\",\"version\":\"%s\",\"build\":\"" + build +
           "\",\"os-arch\":\"" + cv_update::currentPlatform() + "\"}\\n' \"$V\"; exit 0;;\n"
           "--self-check)\n"
           "  T=\"$3\"; EV=\"$5\"; EB=\"$7\"; N=\"$9\"\n"
           "  H=\"" + health + "\"\n"
           "  [ \"$H\" = hang ] && exec sleep 600\n"
           "  [ \"$H\" = none ] && exit 0\n"
           "  OK=true; [ \"$H\" = bad ] && OK=false\n"
           "  D=\"$LOCALAPPDATA/corvelware/update/cv_mivo\"; mkdir -p \"$D\"\n"
           "  printf '{\"schema\":1,\"app\":\"cv_mivo\",\"txid\":\"%s\",\"nonce\":\"%s\",\"mode\":\"binary\","
           "\"version\":\"%s\",\"build\":\"x\",\"install_version\":\"%s\",\"install_build\":%s,"
           "\"checks\":{\"config\":true,\"db\":%s},\"pid\":1,\"at\":%s}' "
           "\"$T\" \"$N\" \"$V\" \"$EV\" \"$EB\" \"$OK\" \"$(date +%s)\" > \"$D/health.$T.ok\"\n"
           "  exit 0;;\n"
           "--no-update)\n"
           "  echo \"$V\" >> \"$CV_TEST_LAUNCH_LOG\"; exit 0;;\n"
           "esac\n"
           "exit 0\n";
}

bool writeExec(const std::string& path, const std::string& text, mode_t mode = 0755) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    return cv_test::writeFile(path, text) && ::chmod(path.c_str(), mode) == 0;
}

struct UpdRun {
    int code = -1;
    bool ended = false;
};

class UpdaterRunTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(release.ok()) << release.error();
        env.emplace_back(std::make_unique<cv_test::ScopedEnv>("LOCALAPPDATA", root.file("data")));
        env.emplace_back(std::make_unique<cv_test::ScopedEnv>("XDG_RUNTIME_DIR", root.file("run")));
        env.emplace_back(std::make_unique<cv_test::ScopedEnv>("CV_TEST_LAUNCH_LOG", root.file("launched.log")));
        env.emplace_back(std::make_unique<cv_test::ScopedEnv>("CV_UPDATER_TEST_HEALTH_TIMEOUT_MS", "3000"));
        ::mkdir(root.file("run").c_str(), 0700);
        ASSERT_TRUE(release.installPublicKey(root.file("data/corvelware/cv_mivo/cv_cfg")));

        installRoot = root.file("lab/install");
        paths = cv_update::UpdatePaths(installRoot, root.file("data/corvelware"), "cv_mivo");
        ASSERT_TRUE(writeExec(installRoot + "/cv_mivo", entryScript("3.0.0", "ok", "ok")));
        ASSERT_TRUE(cv_test::writeFile(installRoot + "/data/readme.txt", "old readme"));
        writeRecord(installRoot, "3.0.0", 20261101000000ull);

        cv_central_sim::SimOptions opt;
        opt.bucketRoot = bucket.path();
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        control = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
    }

    void TearDown() override {
        if (console > 0) ::kill(console, SIGKILL);
        console = 0;
    }

    // A fresh world for the next case of a table: folders emptied, simulator restarted.
    void reset() {
        TearDown();
        sim.reset();
        control.reset();
        env.clear();
        for (const cv_test::TempDir* d : {&root, &bucket, &storage, &stage})
            for (const auto& e : fs::directory_iterator(d->path())) fs::remove_all(e.path());
        SetUp();
    }

    static void writeRecord(const std::string& tree, const std::string& version, uint64_t build) {
        cv_update::InstallRecord rec;
        rec.app = "cv_mivo";
        rec.secondText = "stable";
        rec.thirdText = "installer";
        int a = 0, b = 0, c = 0;
        std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c);
        rec.versionA = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c), build};
        std::string err;
        ASSERT_TRUE(cv_update::writeInstallRecord(tree + "/.cv_install", rec, &err)) << err;
    }

    // Publishes 3.0.1: the entry, a readme and, when given, a big compressible file.
    void publish(const std::string& health = "ok", const std::string& smoke = "ok", size_t bigFile = 0,
                 size_t noise = 0) {
        const std::string src = stage.file("tree");
        ASSERT_TRUE(writeExec(src + "/cv_mivo", entryScript("3.0.1", health, smoke, publishBuild)));
        ASSERT_TRUE(cv_test::writeFile(src + "/data/readme.txt", "new readme"));
        std::vector<cv_release::ReleaseFileInput> files = {{src + "/cv_mivo", "cv_mivo", 0755},
                                                           {src + "/data/readme.txt", "data/readme.txt", 0}};
        if (bigFile) {
            ASSERT_TRUE(cv_test::writeFile(src + "/data/big.bin", std::string(bigFile, 'a')));
            files.push_back({src + "/data/big.bin", "data/big.bin", 0});
        }
        if (noise) {
            std::string bytes(noise, '\0');
            uint32_t x = 12345;
            for (char& ch : bytes) {
                x = x * 1103515245u + 12345u;
                ch = static_cast<char>(x >> 24);
            }
            ASSERT_TRUE(cv_test::writeFile(src + "/data/noise.bin", bytes));
            files.push_back({src + "/data/noise.bin", "data/noise.bin", 0});
        }
        const std::string zip = stage.file("package.zip");
        ::unlink(zip.c_str());
        ASSERT_TRUE(cv_common::CvZip::compressDir(src, zip));
        cv_release::ReleaseInput in;
        in.folder = "cv_apps";
        in.kind = publishKind;
        in.app = "cv_mivo";
        in.channel = "stable";
        in.version = "3.0.1";
        in.build = publishBuild;
        in.osArch = cv_update::currentPlatform();
        in.entry = "cv_mivo";
        in.files = files;
        in.packageSource = zip;
        in.installerUrl = "https://dl.test/cv_mivo-setup.exe";
        in.installerVersion = "3.0.1";
        if (publishKind == "reinstall") {
            in.installerChannel = "stable";
            in.hasInstallerIsFull = true;
            in.installerIsFull = true;
        }
        std::string error;
        ASSERT_TRUE(release.publishRelease(bucket.path(), in, &published, &error)) << error;
        manifestDir = fs::path(published.document).parent_path().string();
    }

    std::string packagePath() const {
        return bucket.path() + "/corvelware_update/cv_apps/cv_mivo/stable/3.0.1/" + cv_update::currentPlatform() +
               "/package.zip";
    }

    // Starts a stand-in console process (its pid is the updater's --wait-pid).
    void startConsole() {
        cv_common::ChildProcess c;
        int64_t pid = 0;
        ASSERT_TRUE(c.spawnDetached("/bin/sleep", {"120"}, "", "", nullptr, &pid));
        console = static_cast<pid_t>(pid);
    }

    std::vector<std::string> autoArgs() const {
        return {"--auto",   "--app",      "cv_mivo",       "--channel",      "stable",
                "--install-root", installRoot, "--wait-pid", std::to_string(console > 0 ? console : 0),
                "--relaunch", "--update-base", "http://127.0.0.1:1," + sim->baseUrl(), "--kill-timeout", "2"};
    }

    std::unique_ptr<cv_common::ChildProcess> spawnUpdater(const std::vector<std::string>& args,
                                                          const std::string& prefix = std::string()) {
        auto child = std::make_unique<cv_common::ChildProcess>();
        const std::string exe = cv_test::binaryDir() + "/bin/cv_updater";
        std::string err;
        bool ok;
        if (prefix.empty()) {
            ok = child->spawn(exe, args, root.file("updater.out"), root.file("updater.out"), &err);
        } else {
            std::vector<std::string> full = {prefix, exe};
            full.insert(full.end(), args.begin(), args.end());
            ok = child->spawn("/usr/bin/prlimit", full, root.file("updater.out"), root.file("updater.out"), &err);
        }
        EXPECT_TRUE(ok) << err;
        return child;
    }

    cv_update::UpdateStatus status() const {
        cv_update::UpdateStatus st;
        cv_update::readStatus(paths.statusJson(), &st, nullptr);
        return st;
    }

    // Plays the console: answers the decision, writes drain.done and ends (unless told to hang).
    UpdRun follow(cv_common::ChildProcess& updater, const std::string& action, bool consoleExits = true,
               int timeoutMs = 60000) {
        UpdRun r;
        bool answered = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (updater.wait(100, &r.code)) {
                r.ended = true;
                return r;
            }
            const cv_update::UpdateStatus st = status();
            if (!answered && st.phase == "awaiting_decision") {
                cv_update::Decision d;
                d.app = "cv_mivo";
                d.txid = st.txid;
                d.action = action;
                d.at = std::time(nullptr);
                EXPECT_TRUE(cv_update::writeDecision(paths.decisionJson(), d, nullptr));
                if (action == "apply") {
                    EXPECT_TRUE(cv_test::writeFile(paths.drainDone(),
                                                   "{\"txid\":\"" + st.txid + "\",\"at\":1}"));
                    if (consoleExits && console > 0) {
                        ::kill(console, SIGKILL);
                        console = 0;
                    }
                }
                answered = true;
            }
        }
        updater.terminateTree();
        updater.wait(5000, &r.code);
        return r;
    }

    std::string readme() const { return cv_test::readFile(installRoot + "/data/readme.txt"); }
    std::string installed() const {
        const cv_update::InstallInfo i = cv_update::installRecordOf(installRoot, "cv_mivo", "?", "?");
        return i.version + " " + i.build;
    }
    std::string launched() const { return cv_test::readFile(root.file("launched.log")); }
    std::string updaterLog() const { return cv_test::readFile(paths.updateDir() + "/cv_updater.log"); }
    bool journalPresent() const {
        return cv_test::fileExists(paths.journalJson()) || cv_test::fileExists(paths.journalBak());
    }
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root.file("lab")))
            if (e.path().filename() != "install") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The files of a tree, relative, sorted; the lock files (which exist to be locked) left out.
    static std::vector<std::string> treeFiles(const std::string& tree) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const std::string rel = it->path().string().substr(tree.size() + 1);
            if (rel != ".cv_update.lock" && rel != ".cv_maint.lock") out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // R holds exactly the old or the new release, file for file.
    void expectOld() {
        EXPECT_EQ(treeFiles(installRoot), (std::vector<std::string>{".cv_install", "cv_mivo", "data/readme.txt"}));
        EXPECT_EQ(readme(), "old readme");
        EXPECT_EQ(installed(), std::string("3.0.0 ") + kOldBuild);
        EXPECT_FALSE(cv_test::fileExists(installRoot + "/.cv_tx"));
        EXPECT_FALSE(cv_test::fileExists(installRoot + "/data/big.bin"));
    }
    void expectNew() {
        EXPECT_EQ(treeFiles(installRoot), (std::vector<std::string>{".cv_install", "cv_mivo", "data/readme.txt"}));
        EXPECT_EQ(readme(), "new readme");
        EXPECT_EQ(installed(), std::string("3.0.1 ") + kNewBuild);
        EXPECT_FALSE(cv_test::fileExists(installRoot + "/.cv_tx"));
        EXPECT_FALSE(journalPresent());
        struct stat st{};
        ASSERT_EQ(::stat((installRoot + "/cv_mivo").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        ASSERT_EQ(::stat((installRoot + "/data/readme.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }

    cv_test::TempDir root{"updrun"}, bucket{"updbucket"}, storage{"updstore"}, stage{"updstage"};
    std::vector<std::unique_ptr<cv_test::ScopedEnv>> env;
    cv_test::ReleaseFixture release;
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> control;
    std::string installRoot, manifestDir;
    cv_update::UpdatePaths paths;
    cv_release::PublishResult published;
    std::string publishKind = "in_place";
    std::string publishBuild = kNewBuild;
    pid_t console = 0;
};

TEST_F(UpdaterRunTest, UpdatesSwapsCommitsAndRelaunches) {
    publish();
    startConsole();
    auto updater = spawnUpdater(autoArgs());
    const UpdRun r = follow(*updater, "apply");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << updaterLog();
    EXPECT_EQ(status().phase, "done");
    expectNew();
    const std::vector<std::string> sib = siblings();
    ASSERT_EQ(sib.size(), 1u);
    EXPECT_EQ(sib[0].rfind(".install.cv_old.", 0), 0u) << sib[0];
    EXPECT_EQ(cv_test::readFile(root.file("lab/" + sib[0] + "/data/readme.txt")), "old readme");
    for (int i = 0; i < 600 && launched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a guard
    EXPECT_EQ(launched(), "3.0.1\n");
    EXPECT_EQ(status().updateTierUsed, 2);   // the first base does not answer

    // Nothing newer: no_update, nothing moves.
    auto again = spawnUpdater(autoArgs());
    int code = -1;
    ASSERT_TRUE(again->wait(30000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status().phase, "no_update");
    expectNew();
}

// A copy installed without a record (a folder the program was copied into) is at the version its
// entry names; an entry that names none is not updated at all.
TEST_F(UpdaterRunTest, WithoutARecordTheInstalledEntryNamesItsVersion) {
    std::string otherApp = entryScript("3.0.0", "ok", "ok");
    const std::string own = "\"app\":\"cv_mivo\"";
    otherApp.replace(otherApp.find(own), own.size(), "\"app\":\"cv_agent_mivo\"");
    struct Case {
        const char* name;
        std::string entry, phase, word;
    } cases[] = {
        {"a newer entry refuses the older release", entryScript("3.0.2", "ok", "ok", kNewBuild), "no_update", ""},
        {"the same version and build", entryScript("3.0.1", "ok", "ok", kNewBuild), "no_update", ""},
        {"the same version and a lower build", entryScript("3.0.1", "ok", "ok", kOldBuild), "done", ""},
        {"an older entry", entryScript("3.0.0", "ok", "ok", "20991231000000"), "done", ""},
        {"an entry that does not answer", entryScript("3.0.0", "ok", "fail"), "failed", "version_unknown"},
        {"an entry of another program", otherApp, "failed", "version_unknown"},
        {"a version that is not one", entryScript("3.0", "ok", "ok"), "failed", "version_unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(::unlink((installRoot + "/.cv_install").c_str()), 0);
        ASSERT_TRUE(writeExec(installRoot + "/cv_mivo", c.entry));
        publish();
        startConsole();
        auto updater = spawnUpdater(autoArgs());
        const UpdRun r = follow(*updater, "apply");
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(status().phase, c.phase) << updaterLog();
        EXPECT_EQ(status().error, c.word);
        if (c.phase == "done") {
            EXPECT_EQ(r.code, 0);
            expectNew();
            continue;
        }
        EXPECT_EQ(r.code, c.word.empty() ? 0 : 1);
        EXPECT_EQ(treeFiles(installRoot), (std::vector<std::string>{"cv_mivo", "data/readme.txt"}));
        EXPECT_EQ(readme(), "old readme");
        EXPECT_TRUE(siblings().empty());
    }
}

// A release published with cv_release_tool from a tree of two programs (the entry runs the other
// one for its smoke test) installs with both programs runnable: the manifest names each file's mode.
TEST_F(UpdaterRunTest, AReleaseToolReleaseKeepsTheRunBitOfEveryProgram) {
    const std::string keyFile = root.file("release_key.json");
    ASSERT_TRUE(cv_release::savePrivateKey(keyFile, release.key()));
    const std::string src = stage.file("tree");
    std::string entry = entryScript("3.0.1", "ok", "ok", kNewBuild);
    const std::string smoke = "--version)\n";
    entry.replace(entry.find(smoke), smoke.size(), smoke + "  \"$(dirname \"$0\")/bin/helper\" || exit $?\n");
    ASSERT_TRUE(writeExec(src + "/cv_mivo", entry));
    ASSERT_TRUE(writeExec(src + "/bin/helper", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(cv_test::writeFile(src + "/data/readme.txt", "new readme"));
    const std::string zip = stage.file("package.zip");
    ASSERT_TRUE(cv_common::CvZip::compressDir(src, zip));
    cv_common::ChildProcess tool;
    ASSERT_TRUE(tool.spawn(cv_test::binaryDir() + "/bin/cv_release_tool",
                           {"publish-console", "--private-key", keyFile, "--bucket", bucket.path(), "--app", "cv_mivo",
                            "--channel", "stable", "--os-arch", cv_update::currentPlatform(), "--version", "3.0.1",
                            "--build", kNewBuild, "--kind", "in_place", "--file", src + "/cv_mivo=cv_mivo", "--file",
                            src + "/bin/helper=bin/helper", "--file", src + "/data/readme.txt=data/readme.txt",
                            "--entry", "cv_mivo", "--package", zip, "--installer-url", "https://dl.test/s.exe",
                            "--installer-version", "3.0.1"},
                           root.file("tool.out"), root.file("tool.out"), nullptr));
    int code = -1;
    ASSERT_TRUE(tool.wait(30000, &code));
    ASSERT_EQ(code, 0) << cv_test::readFile(root.file("tool.out"));
    const json m = json::parse(cv_test::readFile(bucket.path() + "/corvelware_update/cv_apps/cv_mivo/stable/" +
                                                 cv_update::currentPlatform() + "/manifest.json"));
    std::map<std::string, int> modes;
    for (const json& f : m["files"]) modes[f["path"].get<std::string>()] = f["mode"].get<int>();
    EXPECT_EQ(modes, (std::map<std::string, int>{{"cv_mivo", 493}, {"bin/helper", 493}, {"data/readme.txt", 420}}));

    startConsole();
    auto updater = spawnUpdater(autoArgs());
    const UpdRun r = follow(*updater, "apply");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << updaterLog();
    EXPECT_EQ(status().phase, "done") << updaterLog();
    EXPECT_EQ(installed(), std::string("3.0.1 ") + kNewBuild);
    struct stat st{};
    ASSERT_EQ(::stat((installRoot + "/bin/helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterRunTest, TwoRenameSwapAndConsoleTerminatedAfterTheKillTimeout) {
    publish();
    startConsole();
    cv_test::ScopedEnv swap("CV_UPDATER_TEST_SWAP", "two_renames");
    auto updater = spawnUpdater(autoArgs());
    const UpdRun r = follow(*updater, "apply", /*consoleExits=*/false);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << updaterLog();
    expectNew();
    EXPECT_NE(updaterLog().find("SIGTERM"), std::string::npos);
    EXPECT_NE(updaterLog().find("(two renames)"), std::string::npos);
}

TEST_F(UpdaterRunTest, RefusalsBeforeTheDecisionLeaveTheInstallTree) {
    struct Case {
        const char* name;
        std::function<void(UpdaterRunTest&)> damage;
        std::string prefix;   // prlimit option
        std::string word;
    };
    const Case cases[] = {
        {"download cut",
         [](UpdaterRunTest& t) {
             json f = {{"path", "/corvelware_update/cv_apps/cv_mivo/stable/3.0.1/*"}, {"dropAfterBytes", 1000}};
             auto res = t.control->Post("/__sim/faults", f.dump(), "application/json");
             ASSERT_TRUE(res && res->status == 200);
         },
         "", "download_failed"},
        {"wrong package digest",
         [](UpdaterRunTest& t) {
             std::string bytes = cv_test::readFile(t.packagePath());
             bytes[bytes.size() / 2] ^= 0x55;
             ASSERT_TRUE(cv_test::writeFile(t.packagePath(), bytes));
         },
         "", "sha256_mismatch"},
        {"bad signature",
         [](UpdaterRunTest& t) { ASSERT_TRUE(cv_test::writeFile(t.published.signature, t.release.sign("other"))); },
         "", "signature_invalid"},
        {"tampered manifest byte",
         [](UpdaterRunTest& t) {
             std::string doc = cv_test::readFile(t.published.document);
             const size_t at = doc.find("3.0.1");
             ASSERT_NE(at, std::string::npos);
             doc[at + 4] = '2';
             ASSERT_TRUE(cv_test::writeFile(t.published.document, doc));
         },
         "", "signature_invalid"},
        {"disk full while downloading", [](UpdaterRunTest&) {}, "--fsize=60000", "disk_full"},
        {"disk full while extracting", [](UpdaterRunTest&) {}, "--fsize=150000", "disk_full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const bool extracting = std::string(c.name) == "disk full while extracting";
        const bool downloading = std::string(c.name) == "disk full while downloading";
        publish("ok", "ok", extracting ? 400000 : 0, downloading ? 120000 : extracting ? 0 : 20000);
        c.damage(*this);
        auto updater = spawnUpdater(autoArgs(), c.prefix);
        const UpdRun r = follow(*updater, "apply");
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 1) << updaterLog();
        EXPECT_EQ(status().phase, "failed");
        EXPECT_EQ(status().error, c.word) << updaterLog();
        EXPECT_NE(updaterLog().find("failed: " + c.word), std::string::npos) << updaterLog();
        expectOld();
        EXPECT_TRUE(siblings().empty());
        EXPECT_TRUE(launched().empty());
    }
}

TEST_F(UpdaterRunTest, FailedChecksRollBackAndTheTargetIsRejected) {
    struct Case {
        const char* name;
        std::string health, smoke, word;
    } cases[] = {
        {"smoke test fails", "ok", "fail", "smoke_failed"},
        {"no health file", "none", "ok", "health_failed"},
        {"a failed check", "bad", "ok", "health_failed"},
        {"self-check hangs", "hang", "ok", "health_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        publish(c.health, c.smoke);
        startConsole();
        auto updater = spawnUpdater(autoArgs());
        const UpdRun r = follow(*updater, "apply");
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 3) << updaterLog();
        EXPECT_EQ(status().phase, "rolled_back");
        EXPECT_EQ(status().error, c.word);
        expectOld();
        EXPECT_FALSE(journalPresent());
        EXPECT_TRUE(siblings().empty());
        for (int i = 0; i < 600 && launched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a guard
        EXPECT_EQ(launched(), "3.0.0\n");
        // The rolled-back target is not offered again.
        auto again = spawnUpdater(autoArgs());
        int code = -1;
        ASSERT_TRUE(again->wait(30000, &code));
        EXPECT_EQ(status().phase, "no_update");
    }
}

TEST_F(UpdaterRunTest, CancelLeavesEverythingAsItWas) {
    publish();
    startConsole();
    auto updater = spawnUpdater(autoArgs());
    const UpdRun r = follow(*updater, "cancel");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(status().phase, "cancelled");
    expectOld();
    EXPECT_TRUE(siblings().empty());
    EXPECT_TRUE(launched().empty());
}

TEST_F(UpdaterRunTest, KilledInEachStepThenRecovered) {
    struct Case {
        const char* pause;
        bool swapByRenames;
        bool endsNew;
        const char* health;
    } cases[] = {
        {"awaiting_decision", false, false, "ok"}, {"switching", false, false, "ok"},
        {"switched", false, false, "ok"},          {"healthy", false, true, "ok"},
        {"between_renames", true, false, "ok"},    {"rolling_back", false, false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pause);
        reset();
        publish(c.health);
        startConsole();
        std::unique_ptr<cv_common::ChildProcess> updater;
        {
            cv_test::ScopedEnv pause("CV_UPDATER_TEST_PAUSE", c.pause);
            std::unique_ptr<cv_test::ScopedEnv> swap;
            if (c.swapByRenames) swap = std::make_unique<cv_test::ScopedEnv>("CV_UPDATER_TEST_SWAP", "two_renames");
            updater = spawnUpdater(autoArgs());
        }
        // Answer, then wait until the run stands at its step, then kill it.
        bool atStep = false;
        bool answered = false;
        for (int i = 0; i < 400 && !atStep; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const cv_update::UpdateStatus st = status();
            if (!answered && st.phase == "awaiting_decision" && std::string(c.pause) != "awaiting_decision") {
                cv_update::Decision d{1, "cv_mivo", st.txid, "apply", 1};
                ASSERT_TRUE(cv_update::writeDecision(paths.decisionJson(), d, nullptr));
                cv_test::writeFile(paths.drainDone(), "{\"txid\":\"" + st.txid + "\",\"at\":1}");
                ::kill(console, SIGKILL);
                console = 0;
                answered = true;
            }
            const std::string logText = updaterLog();
            const std::string p = c.pause;
            if (p == "awaiting_decision") atStep = st.phase == "awaiting_decision";
            else if (p == "switching") atStep = cv_test::readFile(paths.journalJson()).find("\"switching\"") != std::string::npos;
            else if (p == "switched") atStep = logText.find("switched") != std::string::npos;
            else if (p == "healthy") atStep = st.phase == "healthy";
            else if (p == "between_renames") atStep = !cv_test::fileExists(installRoot);
            else if (p == "rolling_back") atStep = cv_test::readFile(paths.journalJson()).find("\"rolling_back\"") != std::string::npos;
        }
        ASSERT_TRUE(atStep) << updaterLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // R stays locked by the run at every step, also after its lock file went with the old tree.
        if (std::string(c.pause) != "between_renames") {
            cv_update::FileLock probe;
            EXPECT_EQ(probe.tryAcquire(paths.updateLock()), cv_update::LockResult::Busy);
        }
        updater->terminateTree();
        updater->wait(5000);

        auto recover = spawnUpdater({"--recover", "--app", "cv_mivo", "--install-root", installRoot, "--wait-pid", "0",
                                     "--relaunch"});
        int code = -1;
        ASSERT_TRUE(recover->wait(60000, &code));
        EXPECT_EQ(code, 0) << updaterLog();
        if (c.endsNew) expectNew();
        else expectOld();
        EXPECT_FALSE(journalPresent());
        for (int i = 0; i < 600 && launched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a guard
        EXPECT_EQ(launched(), c.endsNew ? "3.0.1\n" : "3.0.0\n");
    }
}

// A swap by two renames cut between them leaves R missing; the journal names the parked tree,
// which goes back to R under its own lock before anything else happens.
TEST_F(UpdaterRunTest, MissingInstallRootIsPutBackFromTheJournal) {
    const std::string tx = "0123456789abcdef";
    struct Case {
        const char* name;
        const char* phase;   // nullptr: no journal
        bool autoRun;        // --auto instead of --recover
        bool parkedLocked;   // an updater still works on the transaction
        bool parkedGone;
        int code;
        std::string word;    // status error, empty when recovered
    } cases[] = {
        {"forward swap cut", "switching", false, false, false, 0, ""},
        {"cut after the switch was journaled", "switched", false, false, false, 0, ""},
        {"roll-back swap cut", "rolling_back", false, false, false, 0, ""},
        {"--auto meets the cut", "switching", true, false, false, 0, ""},
        {"the parked tree is still locked", "switching", false, true, false, 23, "lock_busy"},
        {"no journal names R", nullptr, false, false, false, 1, "repair_required"},
        {"the parked tree is gone", "switching", false, false, true, 1, "repair_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        publish();
        const std::string parked = root.file("lab/.install.cv_old." + tx);
        const std::string fresh = root.file("lab/.install.cv_new." + tx);
        const std::string older = root.file("lab/.install.cv_old.fedcba9876543210");
        // The new tree as the updater builds it, then R parked beside it.
        ASSERT_TRUE(writeExec(fresh + "/cv_mivo", entryScript("3.0.1", "ok", "ok")));
        ASSERT_TRUE(cv_test::writeFile(fresh + "/data/readme.txt", "new readme"));
        writeRecord(fresh, "3.0.1", 20261201000000ull);
        fs::create_directories(fresh + "/.cv_tx/" + tx);
        fs::rename(installRoot, parked);
        if (c.parkedGone) fs::rename(parked, older);
        if (c.phase) {
            cv_update::Journal j;
            j.txid = tx;
            j.phase = c.phase;
            j.root = installRoot;
            j.newTree = fresh;
            j.oldTree = parked;
            j.current = {"3.0.0", kOldBuild};
            j.target = {"3.0.1", kNewBuild};
            ASSERT_TRUE(cv_update::writeJournal(paths, j));
        } else {
            fs::rename(parked, older);   // only the kept tree of an earlier commit lies beside R
        }
        cv_update::FileLock held;
        if (c.parkedLocked) ASSERT_EQ(held.tryAcquire(parked + "/.cv_update.lock"), cv_update::LockResult::Acquired);

        auto updater = spawnUpdater(c.autoRun ? autoArgs()
                                              : std::vector<std::string>{"--recover", "--app", "cv_mivo", "--install-root",
                                                                         installRoot, "--wait-pid", "0", "--relaunch"});
        int code = -1;
        ASSERT_TRUE(updater->wait(30000, &code));
        EXPECT_EQ(code, c.code) << updaterLog();
        EXPECT_EQ(status().error, c.word) << updaterLog();
        if (c.code == 0) {
            expectOld();
            EXPECT_FALSE(journalPresent());
            EXPECT_TRUE(siblings().empty()) << siblings().size();
            EXPECT_NE(updaterLog().find("previous tree put back"), std::string::npos) << updaterLog();
            for (int i = 0; i < 600 && launched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a guard
            EXPECT_EQ(launched(), "3.0.0\n");
        } else {
            // Nothing moved: R still missing, the trees where they were, the journal kept.
            EXPECT_FALSE(cv_test::fileExists(installRoot));
            EXPECT_TRUE(cv_test::fileExists(fresh + "/.cv_tx/" + tx));
            EXPECT_TRUE(cv_test::fileExists(c.parkedLocked ? parked : older));
            EXPECT_EQ(journalPresent(), c.phase != nullptr);
            EXPECT_NE(updaterLog().find("refused: " + c.word), std::string::npos) << updaterLog();
            EXPECT_TRUE(launched().empty());
        }
    }
}

// A release that needs a full reinstall is announced with its installer, nothing is installed,
// and the console is not relaunched (its prompt would come back at every start).
TEST_F(UpdaterRunTest, ReinstallReleaseIsAnnouncedNotInstalledNorRelaunched) {
    publishKind = "reinstall";
    publish();
    startConsole();
    auto updater = spawnUpdater(autoArgs());
    int code = -1;
    ASSERT_TRUE(updater->wait(30000, &code));
    EXPECT_EQ(code, 0) << updaterLog();
    const cv_update::UpdateStatus st = status();
    EXPECT_EQ(st.phase, "reinstall_required");
    EXPECT_EQ(st.kind, "reinstall");
    EXPECT_EQ(st.installerUrl, "https://dl.test/cv_mivo-setup.exe");
    expectOld();
    EXPECT_TRUE(siblings().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(launched().empty());
}

// A rolled-back target stays refused until a newer build of it is published.
TEST_F(UpdaterRunTest, RejectedTargetIsNotOfferedUntilANewerBuild) {
    ASSERT_TRUE(cv_update::writeRejectedTarget(paths.updateDir() + "/rejected_target.json", {"3.0.1", kNewBuild}));
    publish();
    auto first = spawnUpdater(autoArgs());
    int code = -1;
    ASSERT_TRUE(first->wait(30000, &code));
    EXPECT_EQ(status().phase, "no_update") << updaterLog();

    publishBuild = "20261202000000";
    publish();
    startConsole();
    auto second = spawnUpdater(autoArgs());
    const UpdRun r = follow(*second, "cancel");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(status().phase, "cancelled") << updaterLog();
    EXPECT_EQ(status().target.build, "20261202000000");
    expectOld();
}

TEST_F(UpdaterRunTest, LockHeldByAnotherRun) {
    publish();
    cv_update::FileLock lock;
    ASSERT_EQ(lock.tryAcquire(paths.updateLock()), cv_update::LockResult::Acquired);
    auto updater = spawnUpdater(autoArgs());
    int code = -1;
    ASSERT_TRUE(updater->wait(30000, &code));
    EXPECT_EQ(code, 23);
    EXPECT_EQ(status().error, "lock_busy");
    expectOld();
}

} // namespace
