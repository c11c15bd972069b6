// ensureUpdater end to end: the simulator serves a bucket published by the release fixture with
// the built cv_updater as payload; downloads, signature checks and smoke tests are the real ones.
#include "common/update/updater_bootstrap.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/manifest_signature.h"
#include "common/path_cfg.h"
#include "common/update/staged_updater.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"
#include "tools/central-sim/sim_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

using namespace cv_update;
using nlohmann::json;

namespace {

class BootstrapE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(release.ok());
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        ASSERT_TRUE(release.installPublicKey(cv_common::PathCfg::instance().cfgDir()));
        cv_common::resetReleasePublicKeyCache();
        ASSERT_TRUE(cv_test::programIdentity(updater, &version, &build)) << updater;

        cv_central_sim::SimOptions opt;
        opt.bucketRoot = bucket.path();
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        control = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
    }
    void TearDown() override { cv_common::resetReleasePublicKeyCache(); }

    cv_release::PublishResult publish(const std::string& payload, const std::string& v, const std::string& b) {
        cv_release::UpdaterInput in;
        in.app = "cv_mivo";
        in.osArch = currentPlatform();
        in.version = v;
        in.build = b;
        in.payload = payload;
        in.baseUrl = sim->baseUrl();
        cv_release::PublishResult out;
        std::string error;
        EXPECT_TRUE(release.publishUpdater(bucket.path(), in, &out, &error)) << error;
        return out;
    }

    UpdaterBootstrapOptions options(const std::vector<std::string>& bases) {
        UpdaterBootstrapOptions o;
        o.now = now;
        o.paths = paths;
        o.app = "cv_mivo";
        o.updateBase = bases.front();
        o.bases = bases;
        o.freshSeconds = 21600;
        return o;
    }

    // A cv_updater installed with its sidecar, checked `age` seconds ago.
    void install(int64_t age) {
        ASSERT_EQ(::system(("mkdir -p '" + paths.binDir() + "' && cp '" + updater + "' '" + paths.updaterExe() + "'").c_str()), 0);
        std::string sha;
        ASSERT_TRUE(cv_common::sha256FileHex(paths.updaterExe(), sha));
        ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", version, build,
                                        now - age,
                                        cv_common::CvFile::fileSize(paths.updaterExe()), sha));
    }

    int journalCount(const std::string& path) {
        auto r = control->Get(("/__sim/journal?path=" + path).c_str());
        return r ? static_cast<int>(json::parse(r->body)["data"]["entries"].size()) : -1;
    }

    cv_test::TempDir root{"cvboote2e"}, bucket{"cvbootbucket"}, storage{"cvbootstore"}, tmp{"cvboottmp"},
        runtime{"cvbootrun"};
    cv_test::ScopedEnv localAppData{"LOCALAPPDATA", root.path()};
    cv_test::ScopedEnv tmpDir{"TMPDIR", tmp.path()};
    cv_test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path()};
    cv_test::ReleaseFixture release;
    const std::string updater = cv_test::binaryDir() + "/bin/cv_updater";
    std::string version, build;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    UpdatePaths paths{root.path() + "/install", root.path() + "/corvelware", "cv_mivo"};
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> control;
};

std::string descriptorPath() {
    return "/corvelware_update/cv_updaters/cv_mivo/" + currentPlatform() + "/updater.json";
}

} // namespace

TEST_F(BootstrapE2e, FreshUpToDateAndStaged) {
    publish(updater, version, build);
    install(21599);
    EXPECT_EQ(ensureUpdater(options({sim->baseUrl()})).status, UpdaterBootstrapStatus::Fresh);
    EXPECT_EQ(journalCount(descriptorPath()), 0);

    install(21600);
    UpdaterEnsureResult r = ensureUpdater(options({sim->baseUrl()}));
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::UpToDate) << r.message;
    EXPECT_EQ(journalCount(descriptorPath()), 1);
    EXPECT_EQ(readUpdaterSidecar(paths.updaterVersionJson()).checkedAt, now);

    // A newer build of the same program: published with the identity it reports, so the smoke
    // test passes only for a descriptor that matches it. The installed one is older.
    ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", version, "1", 1,
                                    cv_common::CvFile::fileSize(paths.updaterExe()),
                                    readUpdaterSidecar(paths.updaterVersionJson()).sha256));
    r = ensureUpdater(options({sim->baseUrl()}));
    ASSERT_EQ(r.status, UpdaterBootstrapStatus::Staged) << r.message;
    EXPECT_EQ(r.message, "updater staged: " + version + " (" + build + ")");
    EXPECT_EQ(cv_test::readFile(paths.stagedExe()), cv_test::readFile(updater));
    std::string err;
    const StagedApplyResult applied = applyStagedUpdater(paths, &err);
    EXPECT_TRUE(applied.applied) << err << applied.message;
    EXPECT_TRUE(verifyInstalledUpdater(paths, nullptr, &err)) << err;
    std::string v, b;
    EXPECT_TRUE(cv_test::programIdentity(paths.updaterExe(), &v, &b));
    EXPECT_EQ(b, build);
}

TEST_F(BootstrapE2e, AnAbsentDescriptorStopsTheWalkARefusedPortDoesNot) {
    // Nothing published under the first base (the simulator): 404, the second is never asked.
    const std::string refused = "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort());
    UpdaterEnsureResult r = ensureUpdater(options({sim->baseUrl(), refused}));
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    ASSERT_EQ(r.attempts.size(), 1u);
    EXPECT_EQ(r.attempts[0].detail, "http_404");
    EXPECT_EQ(r.outcome, ProbeOutcome::Absent);

    publish(updater, version, build);
    r = ensureUpdater(options({refused, sim->baseUrl()}));
    ASSERT_EQ(r.status, UpdaterBootstrapStatus::Staged) << r.message;
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].detail, "connect_error");
    EXPECT_EQ(r.attempts[0].outcome, ProbeOutcome::Unreachable);
}

TEST_F(BootstrapE2e, TamperedReleasesStageNothingAndLeaveTheInstalledUpdater) {
    install(1000000);
    ASSERT_TRUE(writeUpdaterSidecar(paths.updaterVersionJson(), "cv_mivo", version, "1", 1,
                                    cv_common::CvFile::fileSize(paths.updaterExe()),
                                    readUpdaterSidecar(paths.updaterVersionJson()).sha256));
    const std::string installedBytes = cv_test::readFile(paths.updaterExe());
    const std::string installedSidecar = cv_test::readFile(paths.updaterVersionJson());
    const std::string program = cv_test::readFile(updater);

    struct Case {
        const char* name;
        std::function<void(const cv_release::PublishResult&)> tamper;
        std::string message, detail;
    };
    const std::string payloadFile = bucket.path() + "/corvelware_update/cv_updaters/cv_mivo/" + currentPlatform() +
                                    "/" + version + "_" + build + "/cv_updater";
    const std::vector<Case> cases = {
        {"descriptor changed", [](const cv_release::PublishResult& p) {
             std::string d = p.documentBytes;
             d.insert(d.size() - 2, " ");
             cv_test::writeFile(p.document, d);
         },
         "updater.json signature verification failed", "updater.json_signature_verification_failed"},
        {"signature changed", [](const cv_release::PublishResult& p) {
             std::string s = cv_test::readFile(p.signature);
             s[s.size() - 1] ^= 0x01;
             cv_test::writeFile(p.signature, s);
         },
         "updater.json signature verification failed", "updater.json_signature_verification_failed"},
        {"payload changed", [&](const cv_release::PublishResult&) {
             std::string b = program;
             b[b.size() / 2] ^= 0x01;
             cv_test::writeFile(payloadFile, b);
         },
         "downloaded updater sha256 mismatch", "sha256_mismatch"},
        {"payload longer", [&](const cv_release::PublishResult&) { cv_test::writeFile(payloadFile, program + "x"); },
         "downloaded updater size mismatch", "size_mismatch"},
        {"payload shorter", [&](const cv_release::PublishResult&) {
             cv_test::writeFile(payloadFile, program.substr(0, program.size() - 1));
         },
         "downloaded updater size mismatch", "size_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper(publish(updater, version, build));
        const UpdaterEnsureResult r = ensureUpdater(options({sim->baseUrl()}));
        EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
        EXPECT_EQ(r.message, c.message);
        ASSERT_FALSE(r.attempts.empty());
        EXPECT_EQ(r.attempts.back().detail, c.detail);
        EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
        EXPECT_FALSE(cv_test::fileExists(paths.stagedJson()));
        EXPECT_FALSE(cv_test::fileExists(paths.stagedDownload()));
        EXPECT_EQ(cv_test::readFile(paths.updaterExe()), installedBytes);
        EXPECT_EQ(cv_test::readFile(paths.updaterVersionJson()), installedSidecar);
    }
}

TEST_F(BootstrapE2e, APayloadThatIsNotTheUpdaterFailsItsSmokeTest) {
    // The real program, published under an identity it does not report.
    publish(updater, "9.9.9", build);
    UpdaterEnsureResult r = ensureUpdater(options({sim->baseUrl()}));
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    EXPECT_EQ(r.attempts.back().detail, "smoke_identity_mismatch");
    EXPECT_EQ(r.message.rfind("updater smoke failed: smoke version/build does not match updater.json", 0), 0u)
        << r.message;
    EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));

    // A program that never answers is killed after the smoke test's limit.
    const std::string hang = tmp.file("hang.sh");
    ASSERT_TRUE(cv_test::writeFile(hang, "#!/bin/sh\nexec sleep 60\n"));
    publish(hang, "9.9.8", build);
    const auto t0 = std::chrono::steady_clock::now();
    r = ensureUpdater(options({sim->baseUrl()}));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, UpdaterBootstrapStatus::Failed);
    EXPECT_EQ(r.attempts.back().detail, "smoke_timeout");
    EXPECT_EQ(r.message, "updater smoke failed: smoke timed out");
    EXPECT_GE(took, std::chrono::seconds(15));
    EXPECT_LT(took, std::chrono::seconds(16));
    EXPECT_FALSE(cv_test::fileExists(paths.stagedExe()));
}
