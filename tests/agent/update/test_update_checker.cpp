// The update decision with prepared hooks: version and build order, the rollout policy, every
// refusal of the manifest and its signature, and the pure helpers of the download.
#include "agent/update/update_checker.h"
#include "tests/agent/update/update_test_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace cv_agent;
using nlohmann::json;

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A checker whose fetch answers from a table of URL -> (status, body) and counts the calls.
struct HookedChecker {
    cv_test::TempDir dir{"cvupdhook"};
    UpdateChecker checker;
    std::map<std::string, std::pair<int, std::string>> replies;
    std::vector<std::string> fetched;
    int downloads = 0;
    cv_common::SigError sig = cv_common::SigError::Ok;

    explicit HookedChecker(const json& manifest) {
        UpdateConfig c;
        c.appId = "cv_agent_mivo";
        c.manifest_path = "/api/mivo/agent/release/manifest";
        checker.setConfig(c);
        checker.setTeacherBaseProvider([] { return std::string("http://10.0.0.9:29292"); });
        checker.setCurrentVersion("3.0.0", "20261123144859");
        checker.setDownloadDir(dir.path());
        const std::string platform = cv_update::currentPlatform();
        replies["http://10.0.0.9:29292/api/mivo/agent/release/manifest?platform=" + platform] = {200, manifest.dump()};
        replies["http://10.0.0.9:29292/api/mivo/agent/release/manifest.sig?platform=" + platform] = {200, "sig"};
        checker.fetch = [this](const std::string& url) {
            fetched.push_back(url);
            UpdateChecker::FetchReply r;
            auto it = replies.find(url);
            if (it == replies.end()) {
                r.error = "http 404";
                r.status = 404;
                return r;
            }
            r.status = it->second.first;
            r.ok = r.status == 200;
            r.body = bytesOf(it->second.second);
            if (!r.ok) r.error = "http " + std::to_string(r.status);
            return r;
        };
        checker.verifySignature = [this](const std::vector<uint8_t>&, const std::vector<uint8_t>&) { return sig; };
        checker.download = [this](const std::string&, const std::string&, std::string& e) {
            ++downloads;
            e = "not here";
            return false;
        };
        checker.downloadRange = nullptr;
        checker.sleep = [](int) {};
    }
};

TEST(UpdateOrder, NewerReleaseAndBuildNumbers) {
    struct Case {
        const char* nv;
        const char* nb;
        const char* cv;
        const char* cb;
        bool newer;
    };
    const Case cases[] = {
        {"3.0.0", "20261123144860", "3.0.0", "20261123144859", true},
        {"3.0.1", "1", "3.0.0", "20261123144859", true},
        {"2.9.9", "99999999999999", "3.0.0", "20261123144859", false},
        {"3.0.0", "20261123144859", "3.0.0", "20261123144859", false},
        {"0.0.1", "0", "not a version", "5", true},
        {"3.0", "2", "3.0.0", "1", true},
        {"3.0.0", "b-2", "3.0.0", "a1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nv) + "/" + c.nb + " vs " + c.cv + "/" + c.cb);
        EXPECT_EQ(isNewerRelease(c.nv, c.nb, c.cv, c.cb), c.newer);
    }
    const std::pair<const char*, uint64_t> builds[] = {
        {"", 0}, {"abc", 0}, {"20261123144859", 20261123144859ull}, {"2026-11-23 14:48", 202611231448ull},
        {"007", 7}, {"18446744073709551616", 0} /* 2^64 wraps to 0 */};
    for (const auto& b : builds) EXPECT_EQ(buildNumberOf(b.first), b.second) << b.first;
}

TEST(UpdateOrder, PolicyResolution) {
    struct Case {
        const char* minAgent;
        const char* override_;
        cv_update::UpdatePolicy policy;
        const char* expected;
        bool floor;
    };
    using P = cv_update::UpdatePolicy;
    const Case cases[] = {
        {"3.1.0", "silent", P::Prompt, "force", true},
        {"3.0.0", "none", P::Silent, "silent", false},   // equal to the floor: no floor
        {"", "", P::Prompt, "prompt", false},
        {"", "none", P::Force, "force", false},
        {"", "none", P::Silent, "silent", false},
        {"", "Silent", P::Force, "Silent", false},       // kept as written, case too
        {"", "whatever", P::Prompt, "whatever", false},
        {"x.y", "none", P::Silent, "silent", false},     // a floor that does not parse is none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.minAgent) + "|" + c.override_);
        UpdateConfig cfg;
        cfg.policy_override = c.override_;
        cv_update::ReleaseManifest m;
        m.minAgentVersion = c.minAgent;
        m.policy = c.policy;
        bool floor = !c.floor;
        EXPECT_EQ(resolveUpdatePolicy(cfg, m, "3.0.0", floor), c.expected);
        EXPECT_EQ(floor, c.floor);
    }
}

TEST(UpdateCheck, DecisionsAndRefusals) {
    const std::string payload = "new agent";
    const json good = updatetest::agentManifest("3.0.1", "20261201000000", payload);
    struct Case {
        const char* label;
        std::function<void(HookedChecker&)> setup;
        UpdateCheckKind kind;
        std::string message;   // prefix
        size_t fetches;
    };
    auto withManifest = [](json m) {
        return [m](HookedChecker& h) {
            h.replies["http://10.0.0.9:29292/api/mivo/agent/release/manifest?platform=" + cv_update::currentPlatform()]
                .second = m.dump();
        };
    };
    json otherApp = good;
    otherApp["app"] = "cv_other";
    json otherArch = good;
    otherArch["os-arch"] = "win-x86";
    json inPlace = good;
    inPlace["kind"] = "in_place";
    inPlace["package"] = {{"name", "p.zip"}, {"size", 1}, {"sha256", std::string(64, 'a')}};
    inPlace["installer_url"] = "https://releases.example.invalid/setup.exe";
    inPlace["installer_version"] = "3.0.1";
    json otherEntry = good;
    otherEntry["entry"] = "other_name";
    json revoked = good;
    revoked["revoked_builds"] = json::array({20261201000000ll});
    json older = updatetest::agentManifest("2.9.9", "99999999999999", payload);
    json floorManifest = good;
    floorManifest["min_agent_version"] = "3.0.1";

    const Case cases[] = {
        {"newer", [](HookedChecker&) {}, UpdateCheckKind::Available, "update available", 2},
        {"floor", withManifest(floorManifest), UpdateCheckKind::Available, "update available (min_agent_version floor)", 2},
        {"older", withManifest(older), UpdateCheckKind::UpToDate, "already up to date", 2},
        {"disabled",
         [](HookedChecker& h) {
             UpdateConfig c = h.checker.config();
             c.enabled = false;
             h.checker.setConfig(c);
         },
         UpdateCheckKind::Skipped, "update disabled", 0},
        {"no base", [](HookedChecker& h) { h.checker.setTeacherBaseProvider(nullptr); }, UpdateCheckKind::Skipped,
         "teacher host not configured", 0},
        {"manifest 503",
         [](HookedChecker& h) {
             h.replies["http://10.0.0.9:29292/api/mivo/agent/release/manifest?platform=" + cv_update::currentPlatform()]
                 .first = 503;
         },
         UpdateCheckKind::Failed, "manifest fetch failed: http 503", 1},
        {"signature 404",
         [](HookedChecker& h) {
             h.replies.erase("http://10.0.0.9:29292/api/mivo/agent/release/manifest.sig?platform=" +
                             cv_update::currentPlatform());
         },
         UpdateCheckKind::Failed, "signature fetch failed: http 404", 2},
        {"bad signature", [](HookedChecker& h) { h.sig = cv_common::SigError::BadSignature; },
         UpdateCheckKind::Rejected, "manifest signature rejected", 2},
        {"malformed signature", [](HookedChecker& h) { h.sig = cv_common::SigError::Malformed; },
         UpdateCheckKind::Rejected, "manifest signature rejected", 2},
        {"not json",
         [](HookedChecker& h) {
             h.replies["http://10.0.0.9:29292/api/mivo/agent/release/manifest?platform=" + cv_update::currentPlatform()]
                 .second = "{";
         },
         UpdateCheckKind::Rejected, "manifest parse failed: ", 2},
        {"other app", withManifest(otherApp), UpdateCheckKind::Rejected,
         "manifest app mismatch: expected cv_agent_mivo, got cv_other", 2},
        {"other platform", withManifest(otherArch), UpdateCheckKind::Rejected,
         "manifest not for this agent: os-arch win-x86 is not " + cv_update::currentPlatform(), 2},
        {"in place", withManifest(inPlace), UpdateCheckKind::Rejected,
         "manifest not for this agent: kind is not single_file", 2},
        {"file not the entry", withManifest(otherEntry), UpdateCheckKind::Rejected,
         "manifest not for this agent: file cv_agent_mivo is not the entry other_name", 2},
        {"revoked", withManifest(revoked), UpdateCheckKind::Rejected,
         "manifest not for this agent: build 20261201000000 is revoked", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool download : {false, true}) {
            HookedChecker h(good);
            c.setup(h);
            const UpdateCheckResult r = download ? h.checker.checkAndDownload() : h.checker.check();
            EXPECT_EQ(r.currentVersion, "3.0.0");
            EXPECT_EQ(r.currentBuild, "20261123144859");
            EXPECT_EQ(h.fetched.size(), c.fetches);
            if (download && c.kind == UpdateCheckKind::Available) {
                // checkAndDownload never answers Available: here the (refused) download follows.
                EXPECT_EQ(r.kind, UpdateCheckKind::Failed);
                EXPECT_EQ(h.downloads, 1);
                continue;
            }
            EXPECT_EQ(h.downloads, 0);
            EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
            EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
            if (c.kind == UpdateCheckKind::Available) {
                EXPECT_EQ(r.newVersion, "3.0.1");
                EXPECT_EQ(r.newBuild, "20261201000000");
                EXPECT_EQ(r.policy, std::string(c.label) == "floor" ? "force" : "prompt");
                EXPECT_TRUE(r.path.empty());
            }
        }
    }

    // An empty configured application accepts any application id.
    HookedChecker any(otherApp);
    UpdateConfig c = any.checker.config();
    c.appId.clear();
    any.checker.setConfig(c);
    EXPECT_EQ(static_cast<int>(any.checker.check().kind), static_cast<int>(UpdateCheckKind::Available));
}

TEST(UpdateCheck, DefaultFetchFailsAsAValue) {
    cv_common::HttpConfig http;
    ASSERT_TRUE(cv_common::Http::initialize(http));
    const int port = cv_test::freeLoopbackPort();
    const UpdateChecker::FetchReply r = UpdateChecker::defaultFetch("http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST(UpdateDownloadHelpers, DigestsUrlsStatusesAndPaths) {
    const std::string d = std::string(64, 'a');
    EXPECT_TRUE(digestsEqual(d, "  SHA256:" + std::string(64, 'A') + "\t"));
    EXPECT_TRUE(digestsEqual("sha256:" + d, d));
    EXPECT_FALSE(digestsEqual("", ""));
    EXPECT_FALSE(digestsEqual("sha256:", "sha256:"));
    EXPECT_FALSE(digestsEqual(d, std::string(64, 'b')));

    const std::string p = cv_update::currentPlatform();
    EXPECT_EQ(buildUpdateDownloadUrl("http://h:1", "/api/mivo/agent/release/manifest", "cv_agent_mivo"),
              "http://h:1/api/mivo/agent/release/download?platform=" + p + "&file=cv_agent_mivo");
    EXPECT_EQ(buildUpdateDownloadUrl("http://h:1", "manifest", "a b&c#d+e%f"),
              "http://h:1/download?platform=" + p + "&file=a%20b%26c%23d%2Be%25f");

    const std::pair<const char*, int> statuses[] = {{"http 503 Service Unavailable", 503}, {"HTTP 416", 416},
                                                    {"no digits", 0}, {"error 12 then http x 404", 404},
                                                    {"code 7", 7}, {"", 0}};
    for (const auto& s : statuses) EXPECT_EQ(httpStatusOf(s.first), s.second) << s.first;

    EXPECT_EQ(fileNameOf("C:/agent/cv_agent_mivo.exe.new"), "cv_agent_mivo.exe.new");
    EXPECT_EQ(fileNameOf("a\\b"), "b");
    EXPECT_EQ(fileNameOf("plain"), "plain");
    EXPECT_TRUE(isAbsolutePath("/x"));
    EXPECT_TRUE(isAbsolutePath("C:x"));
    EXPECT_FALSE(isAbsolutePath("x/y"));
    EXPECT_FALSE(isAbsolutePath(""));
    EXPECT_EQ(joinDirFile("", "n"), "n");
    EXPECT_EQ(joinDirFile("/d/", "n"), "/d/n");
    EXPECT_EQ(joinDirFile("/d", "n"), "/d/n");
    EXPECT_EQ(parentOf("C:/agent/cv_agent_mivo.exe.new"), "C:/agent");
    EXPECT_EQ(parentOf("C:/x"), "C:/");
    EXPECT_EQ(parentOf("/x"), "/");
    EXPECT_EQ(parentOf("x"), ".");
    EXPECT_EQ(makeAbsolute(""), currentDirectory());
    EXPECT_EQ(makeAbsolute("rel"), currentDirectory() + "/rel");
}

} // namespace
