#include "common/sm_crypto.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace cv_common::sm_crypto;

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

nlohmann::json loadVectors(const std::string& name) {
    const std::string text = cv_test::readFile(std::string(CV_TEST_DATA_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return nlohmann::json::parse(text);
}

} // namespace

TEST(SmCrypto, Sm4GcmMatchesPublishedVectorWithAdditionalData) {
    const auto v = loadVectors("sm4-gcm.json");
    const auto key = fromHex(v["key"]), iv = fromHex(v["iv"]), aad = fromHex(v["aad"]);
    const auto plain = fromHex(v["plaintext"]), cipher = fromHex(v["ciphertext"]), tag = fromHex(v["tag"]);

    std::vector<uint8_t> outCipher(plain.size()), outTag(kGcmTagLen);
    ASSERT_TRUE(sm4GcmEncrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), plain.data(),
                              plain.size(), outCipher.data(), outTag.data()));
    EXPECT_EQ(outCipher, cipher);
    EXPECT_EQ(outTag, tag);

    std::vector<uint8_t> outPlain(cipher.size());
    ASSERT_TRUE(sm4GcmDecrypt(key.data(), key.size(), iv.data(), iv.size(), aad.data(), aad.size(), cipher.data(),
                              cipher.size(), tag.data(), tag.size(), outPlain.data()));
    EXPECT_EQ(outPlain, plain);

    // The additional data is authenticated: dropping or altering it fails the tag check.
    EXPECT_FALSE(sm4GcmDecrypt(key.data(), key.size(), iv.data(), iv.size(), nullptr, 0, cipher.data(),
                               cipher.size(), tag.data(), tag.size(), outPlain.data()));
    auto badAad = aad;
    badAad[0] ^= 1;
    EXPECT_FALSE(sm4GcmDecrypt(key.data(), key.size(), iv.data(), iv.size(), badAad.data(), badAad.size(),
                               cipher.data(), cipher.size(), tag.data(), tag.size(), outPlain.data()));
}

TEST(SmCrypto, Sm3MatchesPublishedVectors) {
    const auto v = loadVectors("sm3.json");
    ASSERT_FALSE(v["cases"].empty());
    for (const auto& c : v["cases"]) {
        const std::string msg = c["message_ascii"];
        uint8_t digest[kSm3Len];
        ASSERT_TRUE(sm3(msg.data(), msg.size(), digest));
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + kSm3Len), fromHex(c["digest"])) << msg;
    }
}

TEST(SmCrypto, HmacMatchesPublishedVectors) {
    struct Suite {
        const char* file;
        std::string (*mac)(const std::string&, const std::string&);
        size_t len;
    };
    const Suite suites[] = {{"hmac-sha1.json", &hmacSha1, kSha1Len}, {"hmac-sha256.json", &hmacSha256, kSha256Len}};
    for (const Suite& suite : suites) {
        const auto v = loadVectors(suite.file);
        ASSERT_EQ(v["cases"].size(), 7u) << suite.file;
        for (const auto& c : v["cases"]) {
            const auto key = fromHex(c["key"]), data = fromHex(c["data"]);
            const std::string mac = suite.mac(std::string(key.begin(), key.end()), std::string(data.begin(), data.end()));
            ASSERT_EQ(mac.size(), suite.len) << suite.file << " case " << c["case"];
            // A published truncated MAC is a prefix of the full one.
            const std::string want = c["mac"];
            EXPECT_EQ(toHex(mac).substr(0, want.size()), want) << suite.file << " case " << c["case"];
        }
    }
    // The raw-buffer forms agree with the text forms; an empty key and empty data work.
    uint8_t out[kSha256Len];
    ASSERT_TRUE(hmacSha256(nullptr, 0, nullptr, 0, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kSha256Len), hmacSha256("", ""));
    EXPECT_EQ(toHex(hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SmCrypto, RandomBytesDiffer) {
    uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    EXPECT_NE(std::vector<uint8_t>(a, a + 16), std::vector<uint8_t>(b, b + 16));
    // A large buffer is filled to its end (the kernel may hand out less than asked per call).
    std::vector<uint8_t> big(1 << 20, 0);
    ASSERT_TRUE(randomBytes(big.data(), big.size()));
    EXPECT_NE(std::vector<uint8_t>(big.end() - 32, big.end()), std::vector<uint8_t>(32, 0));
    EXPECT_TRUE(randomBytes(nullptr, 0));
    EXPECT_FALSE(randomBytes(nullptr, 1));
}

TEST(SmCrypto, Base64DecodeIsStrict) {
    struct Case { const char* text; bool ok; const char* expect; };
    const Case cases[] = {
        {"", true, ""},
        {"YQ==", true, "a"},
        {"YWI=", true, "ab"},
        {"YWJj", true, "abc"},
        {"YWJjZA==", true, "abcd"},
        {"YWJ", false, ""},         // incomplete group: finish fails
        {"YQ=", false, ""},
        {"Y===", false, ""},        // too much padding
        {"YQ==YQ==", false, ""},    // data after padding
        {"YW=j", false, ""},        // data inside padding
        {"YWJj\n", false, ""},      // line break
        {"YW*j", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(base64Decode(c.text, out), c.ok) << c.text;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expect) << c.text;
    }
    // Update succeeds on a partial group; only finish sees that it is incomplete.
    Base64Decoder d;
    std::vector<uint8_t> out;
    EXPECT_TRUE(d.update("YWJjZ", 5, out));
    EXPECT_FALSE(d.finish(out));

    const std::string bytes = "\x00\xff\x10 any bytes";
    std::vector<uint8_t> back;
    ASSERT_TRUE(base64Decode(base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
}
