// The start-up download against a loopback console serving a release signed with a test key:
// the requests in order, resume, the 416 restart, the 503 back-off, discarded parts, digest
// refusals and tampered releases; the default hooks and the real signature check throughout.
#include "agent/update/update_checker.h"
#include "tests/agent/update/update_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace cv_agent;
using updatetest::FakeReleaseConsole;
using updatetest::SeenRequest;
using nlohmann::json;

namespace {

const char kManifest[] = "/api/mivo/agent/release/manifest";
const char kSig[] = "/api/mivo/agent/release/manifest.sig";
const char kDownload[] = "/api/mivo/agent/release/download";

struct Download : updatetest::UpdateFixture {
    FakeReleaseConsole console;
    cv_test::TempDir exeDir{"cvupdexe"};
    std::string exe = exeDir.file("cv_agent_mivo");
    std::string staged = exe + ".new";
    std::string part = staged + ".part";
    std::string payload;
    UpdateChecker checker;
    std::vector<int> sleeps;

    void SetUp() override {
        UpdateFixture::SetUp();
        for (int i = 0; i < 5000; ++i) payload += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(cv_test::writeFile(exe, "old agent"));
        console.publish(updatetest::agentManifest("3.0.1", "20261201000000", payload), payload, release);
        UpdateConfig c;
        c.appId = "cv_agent_mivo";
        c.manifest_path = kManifest;
        checker.setConfig(c);
        const std::string base = console.base();
        checker.setTeacherBaseProvider([base] { return base; });
        checker.setCurrentVersion("3.0.0", "20261123144859");
        checker.setDownloadDir(exeDir.path());
        checker.setStagingPath(staged);
        checker.sleep = [this](int s) { sleeps.push_back(s); };
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const SeenRequest& r : console.requests()) out.push_back(r.path);
        return out;
    }
    void expectNothingStaged() {
        EXPECT_FALSE(cv_test::fileExists(staged));
        EXPECT_FALSE(cv_test::fileExists(part));
        EXPECT_FALSE(cv_test::fileExists(part + ".rtmp"));
        EXPECT_EQ(cv_test::readFile(exe), "old agent");
    }
    void expectStaged(const UpdateCheckResult& r) {
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Downloaded)) << r.message;
        EXPECT_EQ(r.path, staged);
        EXPECT_EQ(r.sha256, updatetest::sha256Hex(payload));
        EXPECT_TRUE(cv_test::readFile(staged) == payload) << cv_test::readFile(staged).size();
        EXPECT_FALSE(cv_test::fileExists(part));
        EXPECT_FALSE(cv_test::fileExists(part + ".sha256"));
        EXPECT_EQ(cv_test::readFile(exe), "old agent");
    }
    // A part left by an earlier run for this payload.
    void leavePart(const std::string& bytes, bool withNote = true) {
        ASSERT_TRUE(cv_test::writeFile(part, bytes));
        if (withNote) ASSERT_TRUE(cv_test::writeFile(part + ".sha256", updatetest::sha256Hex(payload) + "\n"));
    }
};

TEST_F(Download, StagesTheVerifiedPayloadAfterOnePause) {
    const UpdateCheckResult r = checker.checkAndDownload();
    expectStaged(r);
    EXPECT_EQ(r.message, "downloaded");
    EXPECT_EQ(r.policy, "prompt");
    EXPECT_EQ(paths(), (std::vector<std::string>{kManifest, kSig, kDownload}));
    const std::vector<SeenRequest> seen = console.requests();
    const std::string platform = cv_update::currentPlatform();
    EXPECT_EQ(seen[0].target, std::string(kManifest) + "?platform=" + platform);
    EXPECT_EQ(seen[1].target, std::string(kSig) + "?platform=" + platform);
    EXPECT_EQ(seen[2].target, std::string(kDownload) + "?platform=" + platform + "&file=cv_agent_mivo");
    EXPECT_EQ(seen[2].range, "");
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], 0);
    EXPECT_LE(sleeps[0], 60);
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second start finds it in place and fetches nothing more.
    const UpdateCheckResult again = checker.checkAndDownload();
    EXPECT_EQ(again.message, "already downloaded");
    EXPECT_EQ(console.requestsTo(kDownload).size(), 1u);

    // A target that no longer matches is fetched again.
    ASSERT_TRUE(cv_test::writeFile(staged, "tampered"));
    expectStaged(checker.checkAndDownload());
    EXPECT_EQ(console.requestsTo(kDownload).size(), 2u);
    EXPECT_NE(log().find("[update] existing target failed digest check, re-downloading: " + staged),
              std::string::npos);
}

// Tests shorten the pause through the environment; anything but a whole number up to 60 keeps
// the minute.
TEST_F(Download, ThePauseLimitComesFromTheTestVariable) {
    struct Case {
        std::optional<std::string> value;
        int limit;
    };
    for (const Case& c : {Case{std::nullopt, 60}, Case{"", 60}, Case{"0", 0}, Case{"7", 7}, Case{"60", 60},
                          Case{"61", 60}, Case{"999999999999", 60}, Case{"-1", 60}, Case{" 5", 60}, Case{"5s", 60}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        cv_test::ScopedEnv limit(kUpdatePauseLimitVariable, c.value);
        EXPECT_EQ(updatePauseLimitSeconds(), c.limit);
    }
    cv_test::ScopedEnv none(kUpdatePauseLimitVariable, std::string("0"));
    expectStaged(checker.checkAndDownload());
    EXPECT_EQ(sleeps, std::vector<int>{0});
}

TEST_F(Download, ResumesAPartOfThisPayload) {
    struct Case {
        const char* label;
        bool ignoreRange;   // the console sends the whole file (200) instead of the range (206)
    };
    for (const Case c : {Case{"206 appended", false}, Case{"200 replaces", true}}) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(staged);
        console.set([&](FakeReleaseConsole& f) { f.ignoreRange = c.ignoreRange; });
        const size_t before = console.requestsTo(kDownload).size();
        leavePart(payload.substr(0, 1234));
        expectStaged(checker.checkAndDownload());
        const std::vector<SeenRequest> d = console.requestsTo(kDownload);
        ASSERT_EQ(d.size(), before + 1);
        EXPECT_EQ(d.back().range, "bytes=1234-");
    }
}

TEST_F(Download, ResumesAfterACutConnection) {
    // The first start gets 1000 bytes before the console's connection drops.
    console.set([](FakeReleaseConsole& f) { f.cutAfter = 1000; });
    UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Failed));
    EXPECT_EQ(r.message.rfind("download failed: http 200", 0), 0u) << r.message;
    EXPECT_TRUE(cv_test::readFile(part) == payload.substr(0, 1000)) << cv_test::readFile(part).size();
    EXPECT_EQ(cv_test::readFile(part + ".sha256"), updatetest::sha256Hex(payload) + "\n");
    EXPECT_FALSE(cv_test::fileExists(staged));

    // The next one is cut again, 500 bytes into its range; the one after that completes.
    console.set([](FakeReleaseConsole& f) { f.cutAfter = 500; });
    r = checker.checkAndDownload();
    EXPECT_EQ(r.message.rfind("download failed: http 206", 0), 0u) << r.message;
    EXPECT_TRUE(cv_test::readFile(part) == payload.substr(0, 1500)) << cv_test::readFile(part).size();
    expectStaged(checker.checkAndDownload());
    const std::vector<SeenRequest> d = console.requestsTo(kDownload);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].range, "");
    EXPECT_EQ(d[1].range, "bytes=1000-");
    EXPECT_EQ(d[2].range, "bytes=1500-");
}

TEST_F(Download, PartsThatAreNotResumed) {
    struct Case {
        const char* label;
        std::string bytes;
        bool note;
    };
    const Case cases[] = {
        {"no note: left by an older release", payload.substr(0, 100), false},
        {"as large as the payload", std::string(payload.size(), 'x'), true},
        {"larger than the payload", std::string(payload.size() + 10, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(staged);
        std::filesystem::remove(part + ".sha256");
        leavePart(c.bytes, c.note);
        expectStaged(checker.checkAndDownload());
        EXPECT_EQ(console.requestsTo(kDownload).back().range, "");
    }
    // A note that names another digest: the part is dropped too.
    std::filesystem::remove(staged);
    ASSERT_TRUE(cv_test::writeFile(part, payload.substr(0, 100)));
    ASSERT_TRUE(cv_test::writeFile(part + ".sha256", std::string(64, 'f') + "\n"));
    expectStaged(checker.checkAndDownload());
    EXPECT_EQ(console.requestsTo(kDownload).back().range, "");
}

TEST_F(Download, TheNoteIsWrittenBeforeTheFirstByte) {
    std::string noteSeen;
    checker.downloadRange = [&](const std::string& url, const std::string& path, uint64_t offset, std::string& e) {
        noteSeen = cv_test::readFile(part + ".sha256");
        e = "http 0 cut";
        return false;
    };
    const UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(r.message, "download failed: http 0 cut");
    EXPECT_EQ(noteSeen, updatetest::sha256Hex(payload) + "\n");
}

TEST_F(Download, OneRestartAfter416) {
    leavePart(payload.substr(0, 10));
    console.set([](FakeReleaseConsole& f) { f.range416 = 1; });
    expectStaged(checker.checkAndDownload());
    const std::vector<SeenRequest> d = console.requestsTo(kDownload);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].range, "bytes=10-");
    EXPECT_EQ(d[1].range, "");

    std::filesystem::remove(staged);
    console.set([](FakeReleaseConsole& f) { f.range416 = 2; });
    const UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(UpdateCheckKind::Failed));
    EXPECT_EQ(r.message.rfind("download failed: http 416", 0), 0u) << r.message;
    expectNothingStaged();
}

TEST_F(Download, BacksOffOn503) {
    console.set([](FakeReleaseConsole& f) { f.busy503 = 5; });
    expectStaged(checker.checkAndDownload());
    ASSERT_EQ(sleeps.size(), 6u);
    EXPECT_EQ(std::vector<int>(sleeps.begin() + 1, sleeps.end()), (std::vector<int>{3, 6, 12, 24, 48}));

    std::filesystem::remove(staged);
    sleeps.clear();
    console.set([](FakeReleaseConsole& f) { f.busy503 = 6; });
    const UpdateCheckResult r = checker.checkAndDownload();
    EXPECT_EQ(r.message.rfind("download failed: http 503", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(" (after 503 backoff)"), std::string::npos);
    EXPECT_EQ(std::vector<int>(sleeps.begin() + 1, sleeps.end()), (std::vector<int>{3, 6, 12, 24, 48}));
    expectNothingStaged();
}

TEST_F(Download, TamperedReleasesAreRefused) {
    const json good = updatetest::agentManifest("3.0.1", "20261201000000", payload);
    cv_test::ReleaseFixture otherKey;
    ASSERT_TRUE(otherKey.ok());
    struct Case {
        const char* label;
        std::function<void(FakeReleaseConsole&)> tamper;
        UpdateCheckKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"a manifest byte changed", [](FakeReleaseConsole& f) { f.manifest[f.manifest.find("3.0.1")] = '4'; },
         UpdateCheckKind::Rejected, "manifest signature rejected"},
        {"a byte added to the signature", [](FakeReleaseConsole& f) { f.signature += '\0'; },
         UpdateCheckKind::Rejected, "manifest signature rejected"},
        {"signed with another key", [&](FakeReleaseConsole& f) { f.signature = otherKey.sign(f.manifest); },
         UpdateCheckKind::Rejected, "manifest signature rejected"},
        {"payload with another digest", [](FakeReleaseConsole& f) { f.payload[7] ^= 1; }, UpdateCheckKind::Failed,
         "sha256 mismatch: expected " + updatetest::sha256Hex(payload) + ", got "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        console.publish(good, payload, release);
        console.set(c.tamper);
        const UpdateCheckResult r = checker.checkAndDownload();
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
        EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
        expectNothingStaged();
    }
    EXPECT_NE(log().find("[update] digest mismatch, discarded " + part), std::string::npos);
    EXPECT_EQ(console.requestsTo(kDownload).size(), 1u) << "only the payload case downloads";
}

TEST_F(Download, VersionedCopyWithoutStagingPath) {
    UpdateChecker plain = checker;
    plain.setStagingPath("");
    const UpdateCheckResult r = plain.checkAndDownload();
    EXPECT_EQ(r.path, exeDir.file("cv_agent_mivo_3.0.1_20261201000000"));
    EXPECT_TRUE(cv_test::readFile(r.path) == payload);
}

} // namespace
