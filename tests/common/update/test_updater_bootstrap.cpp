// The updater bootstrap over scripted fetches: freshness, currency, descriptor checks, payload
// candidates, staging, and the walk's stop and go, with descriptors signed by a test key.
#include "common/update/updater_bootstrap.h"

#include "common/build_info.h"
#include "common/manifest_signature.h"
#include "common/path_cfg.h"
#include "common/update/staged_updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <map>

using namespace cv_update;
using nlohmann::json;

namespace {

constexpr int64_t kNow = 1700000000;
const std::string kBase = "http://bucket-a.test";
const std::string kOther = "http://bucket-b.test";

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(release.ok());
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        ASSERT_TRUE(release.installPublicKey(cv_common::PathCfg::instance().cfgDir()));
        cv_common::resetReleasePublicKeyCache();
    }
    void TearDown() override { cv_common::resetReleasePublicKeyCache(); }

    struct Served {
        int status = 200;
        std::string body;
    };

    // A descriptor for `payload` at `url`, signed and served under `base`.
    json descriptor(const std::string& version, const std::string& build, const std::string& url,
                    const std::string& payload) {
        return {{"schema", 1}, {"version", version}, {"build", build}, {"url", url},
                {"sha256", cv_test::sha256Hex(payload)}, {"size", payload.size()}, {"os-arch", "uos-amd64"}};
    }
    void publish(const std::string& base, const json& d, const std::string* signature = nullptr) {
        const std::string url = updaterDescriptorUrl(base, "cv_mivo", "uos-amd64", "updater.json");
        const std::string text = d.dump(2) + "\n";
        served[url] = {200, text};
        served[url + ".sig"] = {200, signature ? *signature : release.sign(text)};
    }

    UpdaterBootstrapOptions options(std::vector<std::string> bases = {kBase}) {
        UpdaterBootstrapOptions o;
        o.paths = paths;
        o.app = "cv_mivo";
        o.updateBase = bases.empty() ? std::string() : bases.front();
        o.bases = bases;
        o.osArch = "uos-amd64";
        o.now = kNow;
        o.freshSeconds = 21600;
        o.downloadHook = [this](const std::string& url, const std::string& dest) {
            fetched.push_back(url);
            FetchResult r;
            auto it = served.find(url);
            if (url.rfind("http://down.test", 0) == 0) {
                r.message = "download failed (0/111): " + url;
                return r;
            }
            if (it == served.end() || it->second.status != 200) {
                r.statusCode = it == served.end() ? 404 : it->second.status;
                r.message = "download failed (" + std::to_string(r.statusCode) + "/0): " + url;
                return r;
            }
            r.ok = cv_test::writeFile(dest, it->second.body);
            r.statusCode = 200;
            return r;
        };
        o.smokeHook = [this](const std::string& exe, const std::string& app, const std::string& osArch,
                             const std::string& version, const std::string& build, std::string* error,
                             std::string* code) {
            smoked.push_back(cv_test::readFile(exe));
            EXPECT_EQ(app, "cv_updater");
            EXPECT_EQ(osArch, "uos-amd64");
            if (smokeFails) {
                *error = "smoke version/build does not match updater.json (exe reports 0.0.1/1)";
                *code = "smoke_identity_mismatch";
                return false;
            }
            return true;
        };
        return o;
    }

    void installUpdater(const std::string& bytes, const std::string& version, const std::string& build,
                        int64_t checkedAt) {
        ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), bytes) ||
                    (::system(("mkdir -p '" + paths.binDir() + "'").c_str()) == 0 &&
                     cv_test::writeFile(paths.updaterExe(), bytes)));
        ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", version, build, checkedAt,
                                        static_cast<int64_t>(bytes.size()), cv_test::sha256Hex(bytes)));
    }

    cv_test::TempDir root{"cvboot"};
    cv_test::ScopedEnv localAppData{"LOCALAPPDATA", root.path()};
    cv_test::ReleaseFixture release;
    UpdatePaths paths{root.path() + "/install", root.path() + "/corvelware", "cv_mivo"};
    std::map<std::string, Served> served;
    std::vector<std::string> fetched;
    std::vector<std::string> smoked;
    bool smokeFails = false;
    const std::string installed = "installed updater\n";
    const std::string newer = "newer updater program\n";
    const std::string payloadUrl = kBase + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater";
};

} // namespace

TEST_F(Bootstrap, AFreshSidecarSparesTheNetwork) {
    installUpdater(installed, "1.0.0", "5", kNow - 21599);
    UpdaterEnsureResult r = ensureUpdater(options());
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Fresh);
    EXPECT_EQ(r.message, "sidecar is fresh; updater.json GET skipped");
    EXPECT_EQ(r.installedVersion, "1.0.0");
    EXPECT_TRUE(fetched.empty());
    // Fresh needs no base at all.
    EXPECT_EQ(ensureUpdater(options({})).status, UpdaterBootstrapStatus::Fresh);

    installUpdater(installed, "1.0.0", "5", kNow - 21600);
    r = ensureUpdater(options({}));
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    EXPECT_EQ(r.message, "update_base is empty; cannot bootstrap");
    r = ensureUpdater(options());
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    EXPECT_EQ(fetched.size(), 1u);   // asked, and the bucket had nothing

    // A checked_at in the future, or a sidecar over another program, is never fresh.
    installUpdater(installed, "1.0.0", "5", kNow + 10);
    fetched.clear();
    ensureUpdater(options());
    EXPECT_EQ(fetched.size(), 1u);
    installUpdater(installed, "1.0.0", "5", kNow - 10);
    ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(), "replaced by someone\n"));
    fetched.clear();
    r = ensureUpdater(options());
    EXPECT_EQ(fetched.size(), 1u);
    EXPECT_EQ(r.installedVersion, "0.0.0");
    EXPECT_EQ(r.installedBuild, "0");
    ::unlink(paths.updaterExe().c_str());
    fetched.clear();
    ensureUpdater(options());
    EXPECT_EQ(fetched.size(), 1u);

    EXPECT_EQ(ensureUpdater(UpdaterBootstrapOptions()).message, "invalid update paths");
}

TEST_F(Bootstrap, TheInstalledIdentity) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string fallbackVersion, fallbackBuild;
        std::string version, build;
    };
    const std::vector<Case> cases = {
        {"from the sidecar", [&] { installUpdater(installed, "1.0.0", "5", 1); }, "", "", "1.0.0", "5"},
        {"two-part version", [&] { installUpdater(installed, "1.2", "5", 1); }, "", "", "0.0.0", "0"},
        {"no sidecar, fallback", [] {}, "2.0.0", "3", "2.0.0", "3"},
        {"no sidecar, bad fallback", [] {}, "2.0", "3", "0.0.0", "0"},
        {"sidecar without identity of the program", [&] {
             installUpdater(installed, "1.0.0", "5", 1);
             writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", "1.0.0", "5", 1, -1, "");
         },
         "2.0.0", "3", "2.0.0", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + paths.binDir() + "'").c_str());
        c.prepare();
        UpdaterBootstrapOptions o = options();
        o.fallbackVersion = c.fallbackVersion;
        o.fallbackBuild = c.fallbackBuild;
        const UpdaterEnsureResult r = ensureUpdater(o);
        EXPECT_EQ(r.installedVersion, c.version);
        EXPECT_EQ(r.installedBuild, c.build);
    }
}

TEST_F(Bootstrap, TheSameUpdaterIsUpToDateAndConfirmed) {
    installUpdater(installed, "1.1.0", "7", 100);
    publish(kBase, descriptor("1.1.0", "7", payloadUrl, newer));
    const UpdaterEnsureResult r = ensureUpdater(options());
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::UpToDate);
    EXPECT_EQ(r.message, "updater is up to date");
    EXPECT_EQ(r.outcome, ProbeOutcome::Definitive);
    ASSERT_EQ(r.attempts.size(), 1u);
    EXPECT_EQ(r.attempts[0].detail, "no_update");
    EXPECT_EQ(fetched.size(), 2u);   // descriptor and signature, no payload
    const UpdaterSidecar s = readUpdaterSidecar(paths.updaterVersionJson());
    EXPECT_EQ(s.checkedAt, kNow);
    EXPECT_EQ(s.sha256, cv_test::sha256Hex(installed));
    EXPECT_EQ(cv_test::readFile(paths.updaterExe()), installed);
    // The confirmation made the sidecar fresh.
    EXPECT_EQ(ensureUpdater(options()).status, UpdaterBootstrapStatus::Fresh);
    // An older published updater is not taken either.
    publish(kBase, descriptor("1.0.9", "99", payloadUrl, newer));
    UpdaterBootstrapOptions o = options();
    o.freshSeconds = 0;
    EXPECT_EQ(ensureUpdater(o).status, UpdaterBootstrapStatus::UpToDate);
}

TEST_F(Bootstrap, TheBinFolderIsCreatedForTheOwnerOnly) {
    publish(kBase, descriptor("1.1.0", "7", payloadUrl, newer));
    served[payloadUrl] = {200, newer};
    ASSERT_EQ(ensureUpdater(options()).status, UpdaterBootstrapStatus::Staged);
    struct stat st {};
    ASSERT_EQ(::stat(paths.binDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Bootstrap, ANewerUpdaterIsDownloadedCheckedAndStaged) {
    installUpdater(installed, "1.1.0", "6", 100);
    json d = descriptor("1.1.0", "7", payloadUrl, newer);
    d.erase("os-arch");   // accepted on any platform
    publish(kBase, d);
    served[payloadUrl] = {200, newer};
    const UpdaterEnsureResult r = ensureUpdater(options());
    ASSERT_EQ(r.status, UpdaterBootstrapStatus::Staged) << r.message;
    EXPECT_EQ(r.message, "updater staged: 1.1.0 (7)");
    EXPECT_EQ(smoked, std::vector<std::string>{newer});
    EXPECT_EQ(cv_test::readFile(paths.stagedExe()), newer);
    struct stat st {};
    ASSERT_EQ(::stat(paths.stagedExe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const json meta = json::parse(cv_test::readFile(paths.stagedJson()));
    EXPECT_EQ(meta["version"], "1.1.0");
    EXPECT_EQ(meta["build"], "7");
    EXPECT_EQ(meta["sha256"], cv_test::sha256Hex(newer));
    EXPECT_EQ(meta["size"], newer.size());
    EXPECT_EQ(meta["staged_at"], kNow);
    EXPECT_EQ(cv_test::readFile(paths.updaterExe()), installed);   // never touched here
    EXPECT_FALSE(cv_test::fileExists(paths.stagedDownload()));
    EXPECT_FALSE(cv_test::fileExists(paths.binDir() + "/.bootstrap." + std::to_string(::getpid())));
}

TEST_F(Bootstrap, DescriptorsThatAreRefusedStopTheWalk) {
    struct Case {
        const char* name;
        std::function<void()> publishIt;
        std::string message, detail;
    };
    const std::string empty;
    const std::vector<Case> cases = {
        {"schema 2", [&] { json d = descriptor("1.1.0", "7", payloadUrl, newer); d["schema"] = 2; publish(kBase, d); },
         "updater.json invalid: unsupported updater.json schema", "manifest_invalid"},
        {"build a number", [&] { json d = descriptor("1.1.0", "7", payloadUrl, newer); d["build"] = 7; publish(kBase, d); },
         "updater.json invalid: updater.json is missing required fields", "manifest_invalid"},
        {"size 0", [&] { json d = descriptor("1.1.0", "7", payloadUrl, newer); d["size"] = 0; publish(kBase, d); },
         "updater.json invalid: updater.json url/size is invalid", "manifest_invalid"},
        {"other platform", [&] { json d = descriptor("1.1.0", "7", payloadUrl, newer); d["os-arch"] = "win-x86"; publish(kBase, d); },
         "updater.json invalid: updater.json os mismatch", "manifest_invalid"},
        {"bad version", [&] { publish(kBase, descriptor("1.1", "7", payloadUrl, newer)); },
         "updater.json invalid: updater.json version/build is invalid", "manifest_invalid"},
        {"upper-case digest", [&] {
             json d = descriptor("1.1.0", "7", payloadUrl, newer);
             d["sha256"] = std::string(64, 'A');
             publish(kBase, d);
         },
         "updater.json invalid: updater.json sha256 is malformed", "manifest_invalid"},
        {"not JSON", [&] {
             const std::string url = updaterDescriptorUrl(kBase, "cv_mivo", "uos-amd64", "updater.json");
             served[url] = {200, "{"};
             served[url + ".sig"] = {200, release.sign("{")};
         },
         "updater.json invalid: ", "manifest_invalid"},
        {"empty signature", [&] { publish(kBase, descriptor("1.1.0", "7", payloadUrl, newer), &empty); },
         "empty updater.json or signature", "empty_updater.json_or_signature"},
        {"signed by another key", [&] {
             cv_test::ReleaseFixture other;
             const json d = descriptor("1.1.0", "7", payloadUrl, newer);
             const std::string sig = other.sign(d.dump(2) + "\n");
             publish(kBase, d, &sig);
         },
         "updater.json signature verification failed", "updater.json_signature_verification_failed"},
        {"descriptor absent", [] {}, "download failed (404/0): " + updaterDescriptorUrl(kBase, "cv_mivo", "uos-amd64", "updater.json"),
         "http_404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        fetched.clear();
        c.publishIt();
        publish(kOther, descriptor("1.1.0", "7", payloadUrl, newer));   // never asked
        const UpdaterEnsureResult r = ensureUpdater(options({kBase, kOther}));
        EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        ASSERT_EQ(r.attempts.size(), 1u);
        EXPECT_EQ(r.attempts[0].detail, c.detail);
        EXPECT_EQ(r.outcome, c.detail == "http_404" ? ProbeOutcome::Absent : ProbeOutcome::Rejected);
        for (const std::string& u : fetched) EXPECT_EQ(u.rfind(kBase, 0), 0u) << u;
        EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
    }
}

TEST_F(Bootstrap, AnUnreachableSourceGivesWayToTheNext) {
    publish(kOther, descriptor("1.1.0", "7", payloadUrl, newer));
    served[kOther + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater"] = {200, newer};
    const UpdaterEnsureResult r = ensureUpdater(options({"http://down.test", kOther}));
    ASSERT_EQ(r.status, UpdaterBootstrapStatus::Staged) << r.message;
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].outcome, ProbeOutcome::Unreachable);
    EXPECT_EQ(r.attempts[0].detail, "connect_error");
    EXPECT_EQ(r.attempts[1].detail, "staged");
    // The payload came from the source that served the descriptor, not the address it names.
    EXPECT_EQ(fetched.back(), kOther + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater");
}

TEST_F(Bootstrap, PayloadCandidates) {
    const std::string elsewhere = "https://cdn.example.invalid/mirror/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater";
    const std::string rebased = kBase + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater";
    struct Case {
        const char* name;
        std::string url;
        std::map<std::string, Bootstrap::Served> payloads;
        std::vector<std::string> tried;
        UpdaterBootstrapStatus status;
        std::string detail;
    };
    std::string wrong = newer;
    wrong[0] = 'N';
    const std::vector<Case> cases = {
        {"under the source: one candidate", rebased, {{rebased, {200, newer}}}, {rebased}, UpdaterBootstrapStatus::Staged,
         "staged"},
        {"elsewhere: rebased first", elsewhere, {{rebased, {200, newer}}}, {rebased}, UpdaterBootstrapStatus::Staged,
         "staged"},
        {"wrong digest at the first, the second is tried", elsewhere,
         {{rebased, {200, wrong}}, {elsewhere, {200, newer}}}, {rebased, elsewhere}, UpdaterBootstrapStatus::Staged,
         "staged"},
        {"wrong digest everywhere", elsewhere, {{rebased, {200, wrong}}, {elsewhere, {200, wrong}}},
         {rebased, elsewhere}, UpdaterBootstrapStatus::Failed, "sha256_mismatch"},
        {"wrong size", elsewhere, {{rebased, {200, newer + "x"}}, {elsewhere, {200, newer.substr(1)}}},
         {rebased, elsewhere}, UpdaterBootstrapStatus::Failed, "size_mismatch"},
        {"absent everywhere", elsewhere, {}, {rebased, elsewhere}, UpdaterBootstrapStatus::Failed, "http_404"},
        {"no bucket segment: only itself", "https://cdn.example.invalid/u", {{"https://cdn.example.invalid/u", {200, newer}}},
         {"https://cdn.example.invalid/u"}, UpdaterBootstrapStatus::Staged, "staged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        fetched.clear();
        ::system(("rm -rf '" + paths.binDir() + "'").c_str());
        publish(kBase, descriptor("1.1.0", "7", c.url, newer));
        for (const auto& p : c.payloads) served[p.first] = p.second;
        const UpdaterEnsureResult r = ensureUpdater(options());
        EXPECT_EQ(r.status, c.status) << r.message;
        ASSERT_FALSE(r.attempts.empty());
        EXPECT_EQ(r.attempts.back().detail, c.detail);
        const std::vector<std::string> payloadFetches(fetched.begin() + 2, fetched.end());
        EXPECT_EQ(payloadFetches, c.tried);
        EXPECT_FALSE(cv_test::fileExists(paths.stagedDownload()));
    }
}

TEST_F(Bootstrap, ASmokeFailureOrAMetadataFailureStagesNothing) {
    publish(kBase, descriptor("1.1.0", "7", payloadUrl, newer));
    served[payloadUrl] = {200, newer};
    smokeFails = true;
    UpdaterEnsureResult r = ensureUpdater(options());
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    EXPECT_EQ(r.message, "updater smoke failed: smoke version/build does not match updater.json (exe reports 0.0.1/1)");
    EXPECT_EQ(r.attempts.back().detail, "smoke_identity_mismatch");
    EXPECT_EQ(r.outcome, ProbeOutcome::Rejected);
    EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));

    // The metadata cannot be written: the program is taken back and the next source is tried.
    smokeFails = false;
    publish(kOther, descriptor("1.1.0", "7", payloadUrl, newer));
    served[kOther + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater"] = {200, newer};
    ::system(("mkdir -p '" + paths.stagedJson() + "'").c_str());
    r = ensureUpdater(options({kBase, kOther}));
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].detail, "staged_meta_write_failed");
    EXPECT_EQ(r.attempts[1].detail, "staged_meta_write_failed");
    EXPECT_EQ(r.message.rfind("no updater on any of 2 base(s); last error: staged metadata write failed: ", 0), 0u)
        << r.message;
    EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
}

TEST(BootstrapFetch, DownloadToFileReportsStatusErrorAndUrl) {
    cv_test::TempDir dir;
    const std::string dest = dir.file("d");
    ASSERT_TRUE(cv_test::writeFile(dest + ".part", "stale"));
    const int port = cv_test::freeLoopbackPort();
    const FetchResult r = downloadToFile("http://127.0.0.1:" + std::to_string(port) + "/x", dest, 1000, 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.message.rfind("download failed (0/", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("): http://127.0.0.1:" + std::to_string(port) + "/x"), std::string::npos) << r.message;
    EXPECT_FALSE(cv_test::fileExists(dest + ".part"));   // resume is off: the stale side file went first

    UpdaterBootstrapOptions o;
    o.fetchHook = [](const std::string&, const std::string&, std::string* err) {
        *err = "hooked";
        return false;
    };
    const FetchResult hooked = fetchToFile(o, "http://x", dest, 1, 1);
    EXPECT_FALSE(hooked.ok);
    EXPECT_EQ(hooked.message, "hooked");
    EXPECT_EQ(hooked.statusCode, 0);

    std::string err;
    EXPECT_FALSE(verifyUpdaterDescriptor("", "x", &err));
    EXPECT_EQ(err, "empty updater.json or signature");
    EXPECT_FALSE(verifyUpdaterDescriptor("{}", "\x30\x00", &err));
    EXPECT_EQ(err, "updater.json signature verification failed");
}

TEST_F(Bootstrap, WithoutASidecarTheProgramOrTheBuildsOwnUpdaterNamesTheInstalledVersion) {
    // An installed updater that answers "--version --json" as the real one does.
    auto answering = [&](const std::string& version, const std::string& build) {
        ::system(("mkdir -p '" + paths.binDir() + "'").c_str());
        ASSERT_TRUE(cv_test::writeFile(paths.updaterExe(),
                                       "#!/bin/sh\necho '{\"schema\":1,\"app\":\"cv_updater\",\"version\":\"" + version +
                                           "\",\"build\":\"" + build + "\",\"os-arch\":\"uos-amd64\"}'\n"));
        ::chmod(paths.updaterExe().c_str(), 0700);
    };
    const std::string older = kBase + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/1.1.0_7/cv_updater";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string version, build;     // the installed identity
        std::string published, publishedBuild;
        UpdaterBootstrapStatus status;
    };
    const std::vector<Case> cases = {
        {"the program names a newer one", [&] { answering("1.2.0", "9"); }, "1.2.0", "9", "1.1.0", "7",
         UpdaterBootstrapStatus::UpToDate},
        {"the program names an older one", [&] { answering("1.0.0", "1"); }, "1.0.0", "1", "1.1.0", "7",
         UpdaterBootstrapStatus::Staged},
        {"no program: the build's own updater, older refused", [] {}, "2.0.0", "3", "1.1.0", "7",
         UpdaterBootstrapStatus::UpToDate},
        {"no program: the build's own updater is fetched", [] {}, "2.0.0", "3", "2.0.0", "3",
         UpdaterBootstrapStatus::Staged},
        {"a program that names no version", [&] { installUpdater(installed, "1.0.0", "5", 1); ::unlink(paths.updaterVersionJson().c_str()); },
         "2.0.0", "3", "1.1.0", "7", UpdaterBootstrapStatus::UpToDate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf '" + paths.binDir() + "'").c_str());
        c.prepare();
        served.clear();
        publish(kBase, descriptor(c.published, c.publishedBuild, older, newer));
        served[older] = {200, newer};
        UpdaterBootstrapOptions o = options();
        o.fallbackVersion = "2.0.0";
        o.fallbackBuild = "3";
        cv_test::LogCapture log;
        const UpdaterEnsureResult r = ensureUpdater(o);
        const std::string lines = log.take();
        EXPECT_EQ(r.installedVersion, c.version);
        EXPECT_EQ(r.installedBuild, c.build);
        EXPECT_EQ(r.status, c.status) << r.message;
        if (c.status == UpdaterBootstrapStatus::UpToDate) {
            EXPECT_NE(lines.find("updater.json " + c.published + " (" + c.publishedBuild +
                                 ") is older than the installed updater " + c.version + " (" + c.build + ")"),
                      std::string::npos)
                << lines;
            EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
        }
    }
}

