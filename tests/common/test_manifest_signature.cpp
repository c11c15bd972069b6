// The release signature check: results for good and bad signatures, the strict DER reader, the
// release key as a setting of the key store file, and interoperability with OpenSSL's SM2.
#include "common/manifest_signature.h"

#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "tests/support/release_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using cv_common::SigError;
namespace sm2 = cv_common::sm2;

namespace {

const std::string kMessage = "{\n  \"schema\": 1,\n  \"version\": \"3.0.1\"\n}\n";

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

SigError verifyWith(const std::string& point, const std::string& message, const std::string& signature,
                    const std::string& userId = sm2::kDefaultUserId) {
    return sm2::verifyWithKey(u8(point), point.size(), u8(message), message.size(), u8(signature), signature.size(),
                              userId);
}

SigError verifyReleased(const std::string& message, const std::string& signature) {
    return cv_common::verifyManifestSignature(u8(message), message.size(), u8(signature), signature.size());
}

std::string hexToBytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A per-process data root whose configuration folder the release key is read from.
class ReleaseKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(release.ok()) << release.error();
        cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
        cfgDir = cv_common::PathCfg::instance().cfgDir();
        ASSERT_EQ(cfgDir.rfind(root.path(), 0), 0u) << cfgDir;
        cv_common::resetReleasePublicKeyCache();
    }
    void TearDown() override { cv_common::resetReleasePublicKeyCache(); }

    void writeKeyFile(const std::string& text, mode_t mode) {
        ASSERT_TRUE(cv_common::CvFile::mkdirs(cfgDir));
        ASSERT_TRUE(cv_test::writeFile(cfgDir + "/key_store.json", text));
        ASSERT_EQ(::chmod((cfgDir + "/key_store.json").c_str(), mode), 0);
    }

    cv_test::TempDir root{"cvsigroot"};
    cv_test::ScopedEnv localAppData{"LOCALAPPDATA", root.path()};
    cv_test::ReleaseFixture release;
    std::string cfgDir;
};

// Where a program is found on PATH, or "".
std::string onPath(const std::string& name) {
    std::stringstream path(cv_common::readEnvVar("PATH"));
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return std::string();
}

int run(const std::string& exe, const std::vector<std::string>& args, const std::string& out) {
    cv_common::ChildProcess child;
    int code = -1;
    if (!child.spawn(exe, args, out, out, nullptr) || !child.wait(20000, &code)) return -1;
    return code;
}

} // namespace

TEST(ManifestSignature, ResultsForGoodAndBadSignatures) {
    cv_test::ReleaseFixture release, other;
    ASSERT_TRUE(release.ok() && other.ok());
    const std::string point = release.key().point;
    const std::string sig = release.sign(kMessage);
    ASSERT_FALSE(sig.empty());
    EXPECT_LE(sig.size(), sm2::kMaxSignatureDerLength);

    std::string changed = kMessage;
    changed[3] ^= 0x01;
    struct Case {
        const char* name;
        std::string point, message, signature, userId;
        SigError want;
    };
    const Case cases[] = {
        {"valid", point, kMessage, sig, sm2::kDefaultUserId, SigError::Ok},
        {"signature plus a newline", point, kMessage, sig + "\n", sm2::kDefaultUserId, SigError::Malformed},
        {"empty message", point, "", sig, sm2::kDefaultUserId, SigError::Malformed},
        {"empty signature", point, kMessage, "", sm2::kDefaultUserId, SigError::Malformed},
        {"not DER", point, kMessage, "MEUCIQ==", sm2::kDefaultUserId, SigError::Malformed},
        {"key not on the curve", std::string("\x04") + std::string(64, '\x01'), kMessage, sig, sm2::kDefaultUserId,
         SigError::Malformed},
        {"one byte changed", point, changed, sig, sm2::kDefaultUserId, SigError::BadSignature},
        {"one byte appended", point, kMessage + " ", sig, sm2::kDefaultUserId, SigError::BadSignature},
        {"another key", other.key().point, kMessage, sig, sm2::kDefaultUserId, SigError::BadSignature},
        {"another user ID", point, kMessage, release.sign(kMessage, "1234567812345679"), sm2::kDefaultUserId,
         SigError::BadSignature},
        {"that user ID", point, kMessage, release.sign(kMessage, "alice@example"), "alice@example", SigError::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyWith(c.point, c.message, c.signature, c.userId), c.want);
    }
    EXPECT_EQ(cv_common::verifyManifestSignature(nullptr, 5, u8(sig), sig.size()), SigError::Malformed);
    EXPECT_EQ(cv_common::verifyManifestSignature(u8(kMessage), kMessage.size(), nullptr, 70), SigError::Malformed);
}

TEST(ManifestSignature, StrictDerReader) {
    uint8_t r[32], s[32];
    for (int i = 0; i < 32; ++i) {
        r[i] = static_cast<uint8_t>(0x80 + i);   // high bit set: needs a leading zero
        s[i] = static_cast<uint8_t>(i);          // leading zero byte: one byte shorter
    }
    const std::string good = sm2::encodeSignatureDer(r, s);
    ASSERT_EQ(good.size(), 2u + 35 + 33);
    uint8_t r2[32], s2[32];
    ASSERT_TRUE(sm2::parseSignatureDer(u8(good), good.size(), r2, s2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r2), 32), std::string(reinterpret_cast<char*>(r), 32));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s2), 32), std::string(reinterpret_cast<char*>(s), 32));

    struct Case {
        const char* name;
        std::string der;
        bool ok;
    };
    const Case cases[] = {
        {"small values", hexToBytes("3006020101020102"), true},
        {"padded high bit", hexToBytes("300702020080020101"), true},
        {"trailing byte", good + std::string(1, '\0'), false},
        {"cut short", good.substr(0, good.size() - 1), false},
        {"long-form length", hexToBytes("308106020101020101"), false},
        {"long-form integer length", hexToBytes("300702810101020101"), false},
        {"not minimal", hexToBytes("300702020001020101"), false},
        {"not minimal zero", hexToBytes("300702020000020101"), false},
        {"negative", hexToBytes("3006020181020101"), false},
        {"empty integer", hexToBytes("30050200020101"), false},
        {"wrong outer tag", hexToBytes("3106020101020101"), false},
        {"wrong inner tag", hexToBytes("3006030101020101"), false},
        {"three integers", hexToBytes("3009020101020101020101"), false},
        {"one integer", hexToBytes("3003020101"), false},
        {"sequence length too long", hexToBytes("3007020101020101"), false},
        {"33 significant bytes", hexToBytes("3026022101" + std::string(64, 'a') + "020101"), false},
        {"empty", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sm2::parseSignatureDer(u8(c.der), c.der.size(), r2, s2), c.ok);
    }
}

TEST(ManifestSignature, TheBuiltInReleaseKeyIsAPointOnTheCurve) {
    std::string point;
    EXPECT_TRUE(sm2::decodePublicKeyHex(cv_common::builtInReleasePublicKeyHex(), &point));
    EXPECT_EQ(point.size(), sm2::kPointLength);
    // Upper-case digits and a wrong length are not the setting's form.
    std::string upper = cv_common::builtInReleasePublicKeyHex();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(sm2::decodePublicKeyHex(upper, nullptr));
    EXPECT_FALSE(sm2::decodePublicKeyHex(std::string(cv_common::builtInReleasePublicKeyHex()).substr(2), nullptr));
}

TEST_F(ReleaseKeyTest, TheKeyStoreFileNamesTheReleaseKey) {
    const std::string sig = release.sign(kMessage);
    // Without a key file the built-in project key is used: the test key does not verify.
    EXPECT_EQ(verifyReleased(kMessage, sig), SigError::BadSignature);
    cv_common::resetReleasePublicKeyCache();
    ASSERT_TRUE(release.installPublicKey(cfgDir));
    EXPECT_EQ(verifyReleased(kMessage, sig), SigError::Ok);
    EXPECT_EQ(verifyReleased(kMessage + "x", sig), SigError::BadSignature);
    // Resolved once: a later change of the file is not seen by this process.
    ASSERT_EQ(::chmod((cfgDir + "/key_store.json").c_str(), 0644), 0);
    EXPECT_EQ(verifyReleased(kMessage, sig), SigError::Ok);
}

TEST_F(ReleaseKeyTest, ARefusedFileOrAMalformedKeyRefusesEverySignatureWithOneErrorLine) {
    const std::string sig = release.sign(kMessage);
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string reason;
    };
    const Case cases[] = {
        {"readable by others", "{\"release_public_key\": \"" + release.publicKeyHex() + "\"}", 0644,
         "readable by others"},
        {"short key", "{\"release_public_key\": \"04abcdef\"}", 0600, "release_public_key"},
        {"not on the curve", "{\"release_public_key\": \"04" + std::string(128, '1') + "\"}", 0600,
         "release_public_key"},
        {"not a text", "{\"release_public_key\": 4}", 0600, "release_public_key: not a text"},
        {"not JSON", "release_public_key=04", 0600, "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeKeyFile(c.text, c.mode);
        cv_common::resetReleasePublicKeyCache();
        testing::internal::CaptureStderr();
        EXPECT_EQ(verifyReleased(kMessage, sig), SigError::Malformed);
        EXPECT_EQ(verifyReleased(kMessage, sig), SigError::Malformed);
        const std::string err = testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t p = err.find("[release-key]"); p != std::string::npos; p = err.find("[release-key]", p + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(err.find("[ERROR] [release-key]"), std::string::npos) << err;
    }
}

TEST(ManifestSignature, InteroperatesWithOpenSsl) {
    const std::string openssl = onPath("openssl");
    if (openssl.empty()) CV_SKIP_OR_FAIL("openssl is not installed");
    cv_test::TempDir dir("cvossl");
    const std::string msg = dir.file("manifest.json"), out = dir.file("out.txt");
    ASSERT_TRUE(cv_test::writeFile(msg, kMessage));

    // OpenSSL signs, we verify.
    ASSERT_EQ(run(openssl, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", dir.file("k.pem")},
                  out),
              0)
        << cv_test::readFile(out);
    ASSERT_EQ(run(openssl, {"pkey", "-in", dir.file("k.pem"), "-pubout", "-outform", "DER", "-out", dir.file("pub.der")},
                  out),
              0)
        << cv_test::readFile(out);
    ASSERT_EQ(run(openssl, {"dgst", "-sm3", "-sign", dir.file("k.pem"), "-sigopt", "distid:1234567812345678", "-out",
                            dir.file("ossl.sig"), msg},
                  out),
              0)
        << cv_test::readFile(out);
    const std::string spki = cv_test::readFile(dir.file("pub.der"));
    ASSERT_GE(spki.size(), sm2::kPointLength);
    const std::string opensslPoint = spki.substr(spki.size() - sm2::kPointLength);
    const std::string opensslSig = cv_test::readFile(dir.file("ossl.sig"));
    EXPECT_EQ(verifyWith(opensslPoint, kMessage, opensslSig), SigError::Ok);
    EXPECT_EQ(verifyWith(opensslPoint, kMessage + "\n", opensslSig), SigError::BadSignature);

    // We sign, OpenSSL verifies.
    cv_test::ReleaseFixture release;
    ASSERT_TRUE(release.ok());
    ASSERT_TRUE(cv_test::writeFile(dir.file("our.sig"), release.sign(kMessage)));
    ASSERT_TRUE(cv_test::writeFile(dir.file("our.pem"), cv_test::ReleaseFixture::publicKeyPem(release.key().point)));
    EXPECT_EQ(run(openssl, {"dgst", "-sm3", "-verify", dir.file("our.pem"), "-sigopt", "distid:1234567812345678",
                            "-signature", dir.file("our.sig"), msg},
                  out),
              0)
        << cv_test::readFile(out);
    EXPECT_NE(cv_test::readFile(out).find("Verified OK"), std::string::npos);
    ASSERT_TRUE(cv_test::writeFile(dir.file("changed.json"), kMessage + " "));
    EXPECT_NE(run(openssl, {"dgst", "-sm3", "-verify", dir.file("our.pem"), "-sigopt", "distid:1234567812345678",
                            "-signature", dir.file("our.sig"), dir.file("changed.json")},
                  out),
              0);
}
