// Shared set-up of the agent-release tests: a data root of its own (LOCALAPPDATA, PathCfg), a
// fixture release key installed as the release key, agent releases signed with it, and helpers
// that lay such a release into the console's cache tree or into a bucket tree.
#pragma once

#include "common/build_info.h"
#include "common/manifest_signature.h"
#include "common/path_cfg.h"
#include "common/qt/http.h"
#include "console/update/agent_release/agent_release_service.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"
#include "tools/central-sim/sim_server.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace artest {

constexpr const char* kApp = "cv_agent_mivo";

using cv_test::sha256Hex;

using cv_test::q;
using cv_test::s;

struct ReleaseFile {
    std::string path;
    std::string content;
};

// One agent release. One file gives a "single_file" manifest whose entry is that file; more
// files a "reinstall" one (which admits paths with folders).
struct Release {
    std::string app = kApp;
    std::string channel = "beta";
    std::string version = "3.0.1";
    std::string build = "20261201080000";
    std::string osArch = "win-x86";
    std::vector<ReleaseFile> files{{"cv_agent_mivo.exe", "agent program 3.0.1 for the lab"}};
    std::string entry;

    std::string key() const { return version + "_" + build; }

    nlohmann::json manifestJson() const {
        nlohmann::json list = nlohmann::json::array();
        for (const ReleaseFile& f : files)
            list.push_back({{"path", f.path}, {"size", f.content.size()}, {"sha256", sha256Hex(f.content)}});
        nlohmann::json m = {{"schema_version", 1},
                            {"kind", files.size() == 1 ? "single_file" : "reinstall"},
                            {"app", app},
                            {"channel", channel},
                            {"version", version},
                            {"build", build},
                            {"os-arch", osArch},
                            {"entry", entry.empty() ? files.front().path : entry},
                            {"sig_key_id", "release"},
                            {"release_time", "2026-12-01T08:00:00Z"},
                            {"files", list}};
        if (files.size() != 1) {
            m["installer_url"] = "https://downloads.example.org/agent.exe";
            m["installer_version"] = version;
            m["installer_channel"] = channel;
            m["installer_is_full"] = true;
        }
        return m;
    }
    std::string manifest() const { return manifestJson().dump(2); }
};

// A data root of its own with the fixture's key as the release key; the process-wide service
// reset and configured for channel beta.
class ReleaseEnvTest : public ::testing::Test {
protected:
    ReleaseEnvTest() : env_("LOCALAPPDATA", root_.path()) {}

    void SetUp() override {
        cv_test::ensureQtApp<QApplication>();
        ASSERT_TRUE(fixture.ok()) << fixture.error();
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        std::string error;
        ASSERT_TRUE(fixture.installPublicKey(cv_common::PathCfg::instance().cfgDir(), &error)) << error;
        cv_common::resetReleasePublicKeyCache();
        if (!cv_common_qt::Http::isInitialized()) {
            ASSERT_TRUE(cv_common_qt::Http::initialize(cv_common_qt::HttpConfig()));
        }
        service().reset();
    }

    void TearDown() override {
        service().reset();
        cv_common::resetReleasePublicKeyCache();
    }

    static cv_agent_release::AgentReleaseService& service() { return cv_agent_release::AgentReleaseService::instance(); }

    cv_agent_release::AgentReleaseConfig config(const std::string& platforms = "win-x86",
                                                const QStringList& bases = QStringList()) const {
        cv_agent_release::AgentReleaseConfig c;
        c.releaseEnabled = true;
        c.reportEnabled = true;
        c.autoRefreshOnStart = false;
        c.platforms = q(platforms);
        c.appId = QString::fromLatin1(kApp);
        c.channel = QStringLiteral("beta");
        c.updateBases = bases;
        return c;
    }

    std::string cacheRoot() const { return cv_common::PathCfg::instance().updateDir() + "/" + kApp; }
    std::string slotDir(const std::string& platform, const std::string& channel = "beta") const {
        return cacheRoot() + "/" + channel + "/" + platform;
    }

    // Lays the release into the cache: versions/<key>/ with manifest, signature and files, and
    // `current` naming it. `dir` overrides the slot folder; `manifest` and `signature` the
    // documents (signed as given by default).
    void writeSlot(const Release& r, std::string dir = std::string(), std::string manifest = std::string(),
                   std::string signature = std::string()) const {
        if (dir.empty()) dir = slotDir(r.osArch, r.channel);
        if (manifest.empty()) manifest = r.manifest();
        if (signature.empty()) signature = fixture.sign(manifest);
        const std::string version = dir + "/versions/" + r.key();
        ASSERT_TRUE(cv_test::writeFile(version + "/manifest.json", manifest));
        ASSERT_TRUE(cv_test::writeFile(version + "/manifest.json.sig", signature));
        for (const ReleaseFile& f : r.files) ASSERT_TRUE(cv_test::writeFile(version + "/" + f.path, f.content));
        ASSERT_TRUE(cv_test::writeFile(dir + "/current", r.key()));
    }

    // Publishes the release into a bucket tree under the manifest URL of `platform` (default:
    // its own), with the documents given or signed.
    void publish(const std::string& bucketRoot, const Release& r, std::string platform = std::string(),
                 std::string manifest = std::string(), std::string signature = std::string()) const {
        if (platform.empty()) platform = r.osArch;
        if (manifest.empty()) manifest = r.manifest();
        if (signature.empty()) signature = fixture.sign(manifest);
        const std::string agents = bucketRoot + "/corvelware_update/cv_agents/" + r.app + "/" + r.channel;
        ASSERT_TRUE(cv_test::writeFile(agents + "/" + platform + "/manifest.json", manifest));
        ASSERT_TRUE(cv_test::writeFile(agents + "/" + platform + "/manifest.json.sig", signature));
        for (const ReleaseFile& f : r.files)
            ASSERT_TRUE(cv_test::writeFile(agents + "/" + r.version + "/" + r.osArch + "/" + f.path, f.content));
    }

    cv_test::TempDir root_{"cvagrel"};
    cv_test::ScopedEnv env_;
    cv_test::ReleaseFixture fixture;
};

// The above with the simulator serving `bucket` as a release bucket.
class BucketTest : public ReleaseEnvTest {
protected:
    void SetUp() override {
        ReleaseEnvTest::SetUp();
        if (HasFatalFailure()) return;
        cv_central_sim::SimOptions opt;
        opt.bucketRoot = bucket.path();
        opt.storageDir = storage.path();
        sim = std::make_unique<cv_central_sim::CentralSim>(opt);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        control = std::make_unique<httplib::Client>("127.0.0.1", sim->port());
    }

    void TearDown() override {
        control.reset();
        sim.reset();
        ReleaseEnvTest::TearDown();
    }

    QString base() const { return q(sim->baseUrl()); }

    // The journal's paths of requests below the agents' folder, in order.
    std::vector<std::string> fetched() {
        std::vector<std::string> paths;
        auto r = control->Get("/__sim/journal?limit=1000");
        if (!r) return paths;
        const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
        for (const auto& e : j["data"]["entries"]) {
            const std::string path = e.value("path", "");
            if (path.find("/corvelware_update/") != std::string::npos) paths.push_back(path);
        }
        return paths;
    }
    void clearJournal() { control->Delete("/__sim/journal"); }

    cv_test::TempDir bucket{"cvagbucket"};
    cv_test::TempDir storage{"cvagstore"};
    std::unique_ptr<cv_central_sim::CentralSim> sim;
    std::unique_ptr<httplib::Client> control;
};

} // namespace artest
