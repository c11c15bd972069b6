// cv_release_tool as a publisher runs it: key pairs, signatures, and bucket trees whose manifests
// and descriptors the programs accept.
#include "common/child_process.h"
#include "common/manifest_signature.h"
#include "common/update/manifest.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

using nlohmann::json;
namespace sm2 = cv_common::sm2;

namespace {

class ReleaseTool : public ::testing::Test {
protected:
    struct Run {
        int code = -1;
        std::string out, err;
    };

    Run tool(const std::vector<std::string>& args) {
        Run r;
        cv_common::ChildProcess child;
        const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
        if (!child.spawn(exe, args, out, err, nullptr) || !child.wait(30000, &r.code)) return r;
        r.out = cv_test::readFile(out);
        r.err = cv_test::readFile(err);
        return r;
    }

    // A key pair made by the tool; the printed public key as 65 bytes.
    std::string keygen(const std::string& file) {
        const Run r = tool({"keygen", "--private-key", file});
        EXPECT_EQ(r.code, 0) << r.err;
        std::string point;
        EXPECT_TRUE(sm2::decodePublicKeyHex(r.out.substr(0, r.out.find('\n')), &point)) << r.out;
        return point;
    }

    static bool verifies(const std::string& point, const std::string& path) {
        const std::string doc = cv_test::readFile(path), sig = cv_test::readFile(path + ".sig");
        return sm2::verifyWithKey(reinterpret_cast<const uint8_t*>(point.data()), point.size(),
                                  reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                                  reinterpret_cast<const uint8_t*>(sig.data()), sig.size()) == cv_common::SigError::Ok;
    }

    cv_test::TempDir dir{"cvreltool"};
    const std::string exe = cv_test::binaryDir() + "/bin/cv_release_tool";
    const std::string key = dir.file("release_key.json");
};

} // namespace

TEST_F(ReleaseTool, KeyPairsAndSignatures) {
    const Run gen = tool({"keygen", "--private-key", key, "--public-key", dir.file("release_key.pub")});
    ASSERT_EQ(gen.code, 0) << gen.err;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string hex = gen.out.substr(0, gen.out.find('\n'));
    EXPECT_EQ(hex.size(), 130u);
    EXPECT_EQ(cv_test::readFile(dir.file("release_key.pub")), hex + "\n");
    std::string point;
    ASSERT_TRUE(sm2::decodePublicKeyHex(hex, &point));
    EXPECT_EQ(cv_test::readFile(key).find(hex) != std::string::npos, true);

    // The private key file is never replaced.
    const std::string before = cv_test::readFile(key);
    EXPECT_EQ(tool({"keygen", "--private-key", key}).code, 1);
    EXPECT_EQ(cv_test::readFile(key), before);

    ASSERT_TRUE(cv_test::writeFile(dir.file("doc.json"), "{\"a\": 1}\n"));
    const Run sign = tool({"sign", "--private-key", key, "--in", dir.file("doc.json")});
    ASSERT_EQ(sign.code, 0) << sign.err;
    EXPECT_TRUE(verifies(point, dir.file("doc.json")));
    EXPECT_LE(cv_test::readFile(dir.file("doc.json.sig")).size(), sm2::kMaxSignatureDerLength);

    // A key file others can read, or whose halves do not belong together, is refused.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    Run refused = tool({"sign", "--private-key", key, "--in", dir.file("doc.json")});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("mode 0600"), std::string::npos) << refused.err;
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    json k = json::parse(before);
    std::string pub = k["public_key"];
    pub[10] = pub[10] == 'a' ? 'b' : 'a';
    k["public_key"] = pub;
    const std::string other = dir.file("mixed.json");
    ASSERT_TRUE(cv_test::writeFile(other, k.dump()));
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    refused = tool({"sign", "--private-key", other, "--in", dir.file("doc.json"), "--out", dir.file("x.sig")});
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(cv_test::fileExists(dir.file("x.sig")));
}

TEST_F(ReleaseTool, PublishesReleasesTheProgramsAccept) {
    const std::string point = keygen(key);
    const std::string bucket = dir.file("bucket");
    ASSERT_TRUE(cv_test::writeFile(dir.file("cv_agent_mivo"), "agent program bytes"));
    Run r = tool({"publish-agent", "--private-key", key, "--bucket", bucket, "--app", "cv_agent_mivo", "--channel",
                  "stable", "--os-arch", "uos-amd64", "--version", "3.0.1", "--build", "20261201000000", "--file",
                  dir.file("cv_agent_mivo"), "--policy", "force"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string manifest = bucket + "/corvelware_update/cv_agents/cv_agent_mivo/stable/uos-amd64/manifest.json";
    EXPECT_TRUE(verifies(point, manifest));
    cv_update::ReleaseManifest m;
    std::string err;
    ASSERT_EQ(cv_update::parseManifest(cv_test::readFile(manifest), m, &err), cv_update::ManifestError::Ok) << err;
    EXPECT_EQ(m.kind, cv_update::ReleaseKind::SingleFile);
    EXPECT_EQ(m.entry, "cv_agent_mivo");
    EXPECT_EQ(m.policy, cv_update::UpdatePolicy::Force);
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].size, 19);
    EXPECT_EQ(cv_test::readFile(bucket + "/corvelware_update/cv_agents/cv_agent_mivo/stable/3.0.1/uos-amd64/cv_agent_mivo"),
              "agent program bytes");

    // A console release: files under their paths, the package beside them, installer information.
    ASSERT_TRUE(cv_test::writeFile(dir.file("cv_mivo"), "console"));
    ASSERT_TRUE(cv_test::writeFile(dir.file("lib.so"), "library"));
    ASSERT_TRUE(cv_test::writeFile(dir.file("cv_mivo-3.1.0.zip"), "zip bytes"));
    r = tool({"publish-console", "--private-key", key, "--bucket", bucket, "--app", "cv_mivo", "--channel", "beta",
              "--os-arch", "uos-amd64", "--version", "3.1.0", "--build", "7", "--kind", "in_place", "--file",
              dir.file("cv_mivo") + "=bin/cv_mivo", "--file", dir.file("lib.so") + "=lib/lib.so", "--entry",
              "bin/cv_mivo", "--package", dir.file("cv_mivo-3.1.0.zip"), "--installer-url",
              "https://releases.example.invalid/cv_mivo-3.1.0.exe", "--installer-version", "3.1.0", "--delete",
              "lib/old.so"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string consoleManifest = bucket + "/corvelware_update/cv_apps/cv_mivo/beta/uos-amd64/manifest.json";
    EXPECT_TRUE(verifies(point, consoleManifest));
    ASSERT_EQ(cv_update::parseManifest(cv_test::readFile(consoleManifest), m, &err), cv_update::ManifestError::Ok) << err;
    EXPECT_EQ(m.kind, cv_update::ReleaseKind::InPlace);
    EXPECT_EQ(m.packageName, "cv_mivo-3.1.0.zip");
    EXPECT_EQ(m.deletePaths, std::vector<std::string>{"lib/old.so"});
    const std::string versionDir = bucket + "/corvelware_update/cv_apps/cv_mivo/beta/3.1.0/uos-amd64/";
    EXPECT_EQ(cv_test::readFile(versionDir + "lib/lib.so"), "library");
    EXPECT_EQ(cv_test::readFile(versionDir + "cv_mivo-3.1.0.zip"), "zip bytes");

    // Anything the programs would refuse is not published at all.
    r = tool({"publish-agent", "--private-key", key, "--bucket", dir.file("other"), "--app", "a", "--channel",
              "stable", "--os-arch", "uos-amd64", "--version", "1.0.0", "--build", "1", "--file",
              dir.file("lib.so") + "=../escape.so"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the manifest would be refused: unsafe path: ../escape.so"), std::string::npos) << r.err;
    EXPECT_FALSE(cv_test::fileExists(dir.file("other")));
    EXPECT_FALSE(cv_test::fileExists(dir.file("escape.so")));
}

// Every file carries its mode into the manifest: the source's permission bits, or the one --mode
// gives for its release path.
TEST_F(ReleaseTool, FileModesComeFromTheSourceOrFromMode) {
    keygen(key);
    const std::string bucket = dir.file("bucket");
    const std::pair<const char*, mode_t> sources[] = {{"cv_mivo", 0755}, {"helper", 0700}, {"lib.so", 0644}, {"notes.txt", 0644}};
    for (const auto& f : sources) {
        ASSERT_TRUE(cv_test::writeFile(dir.file(f.first), f.first));
        ASSERT_EQ(::chmod(dir.file(f.first).c_str(), f.second), 0);
    }
    ASSERT_TRUE(cv_test::writeFile(dir.file("p.zip"), "zip bytes"));
    const Run r = tool({"publish-console", "--private-key", key, "--bucket", bucket, "--app", "cv_mivo", "--channel",
                        "stable", "--os-arch", "uos-amd64", "--version", "3.1.0", "--build", "7", "--kind", "in_place",
                        "--file", dir.file("cv_mivo") + "=bin/cv_mivo", "--file", dir.file("helper") + "=bin/helper",
                        "--file", dir.file("lib.so") + "=lib/lib.so", "--file", dir.file("notes.txt"), "--mode",
                        "lib/lib.so=0600", "--mode", "notes.txt=755", "--entry", "bin/cv_mivo", "--package",
                        dir.file("p.zip"), "--installer-url", "https://releases.example.invalid/s.exe",
                        "--installer-version", "3.1.0"});
    ASSERT_EQ(r.code, 0) << r.err;
    cv_update::ReleaseManifest m;
    std::string err;
    ASSERT_EQ(cv_update::parseManifest(
                  cv_test::readFile(bucket + "/corvelware_update/cv_apps/cv_mivo/stable/uos-amd64/manifest.json"), m, &err),
              cv_update::ManifestError::Ok)
        << err;
    std::map<std::string, int64_t> modes;
    for (const auto& f : m.files) modes[f.path] = f.mode;
    EXPECT_EQ(modes, (std::map<std::string, int64_t>{
                         {"bin/cv_mivo", 0755}, {"bin/helper", 0700}, {"lib/lib.so", 0600}, {"notes.txt", 0755}}));
}

TEST_F(ReleaseTool, PublishesAnUpdaterDescriptor) {
    const std::string point = keygen(key);
    const std::string bucket = dir.file("bucket");
    ASSERT_TRUE(cv_test::writeFile(dir.file("cv_updater"), "updater program"));
    const Run r = tool({"publish-updater", "--private-key", key, "--bucket", bucket, "--base-url",
                        "http://bucket.example.invalid/", "--os-arch", "uos-arm64", "--version", "1.2.3", "--build",
                        "45", "--file", dir.file("cv_updater")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string descriptor = bucket + "/corvelware_update/cv_updaters/cv_mivo/uos-arm64/updater.json";
    EXPECT_TRUE(verifies(point, descriptor));
    const json d = json::parse(cv_test::readFile(descriptor));
    EXPECT_EQ(d["schema"], 1);
    EXPECT_EQ(d["version"], "1.2.3");
    EXPECT_EQ(d["build"], "45");
    EXPECT_EQ(d["size"], 15);
    EXPECT_EQ(d["os-arch"], "uos-arm64");
    EXPECT_EQ(d["url"], "http://bucket.example.invalid/corvelware_update/cv_updaters/cv_mivo/uos-arm64/1.2.3_45/cv_updater");
    EXPECT_EQ(cv_test::readFile(bucket + "/corvelware_update/cv_updaters/cv_mivo/uos-arm64/1.2.3_45/cv_updater"),
              "updater program");
}

TEST_F(ReleaseTool, BadArguments) {
    EXPECT_EQ(tool({}).code, 2);
    EXPECT_EQ(tool({"frobnicate"}).code, 2);
    EXPECT_EQ(tool({"keygen", "--colour", "x"}).code, 2);
    EXPECT_EQ(tool({"keygen", "--private-key"}).code, 2);
    EXPECT_EQ(tool({"keygen"}).code, 2);
    EXPECT_EQ(tool({"sign", "--private-key", key}).code, 2);
    EXPECT_EQ(tool({"publish-updater", "--private-key", key}).code, 2);
    EXPECT_EQ(tool({"publish-agent", "--private-key", key, "--bucket", dir.file("b"), "--installer-full", "yes"}).code, 2);
    ASSERT_TRUE(cv_test::writeFile(dir.file("prog"), "program"));
    for (const char* mode : {"prog=9", "prog=0", "prog=1000", "prog=7755", "prog=", "=755", "prog", "other=755"}) {
        SCOPED_TRACE(mode);
        const Run r = tool({"publish-agent", "--private-key", key, "--bucket", dir.file("b"), "--app", "a", "--channel",
                            "stable", "--os-arch", "uos-amd64", "--version", "1.0.0", "--build", "1", "--file",
                            dir.file("prog"), "--mode", mode});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("--mode"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(cv_test::fileExists(dir.file("b")));
    const Run help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("publish-updater"), std::string::npos);
}
