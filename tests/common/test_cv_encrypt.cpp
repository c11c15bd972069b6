#include "common/cv_encrypt.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cv_common::CvEncrypt;

namespace {

const std::vector<uint8_t> kKey = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                                   0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0, 0x01};

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

} // namespace

TEST(CvEncrypt, RoundTripsBuffersOfAnyLength) {
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::vector<uint8_t> plain(n);
        for (size_t i = 0; i < n; ++i)
            plain[i] = static_cast<uint8_t>(i * 7);
        const auto blob = CvEncrypt::encryptGcm(plain, kKey);
        ASSERT_EQ(blob.size(), n + 28) << n;
        std::vector<uint8_t> out = {0xAA};
        ASSERT_TRUE(CvEncrypt::decryptGcm(blob, kKey, out)) << n;
        EXPECT_EQ(out, plain) << n;
    }
}

TEST(CvEncrypt, SamePlaintextGivesDifferentBlobs) {
    const auto plain = bytes("same text");
    const auto a = CvEncrypt::encryptGcm(plain, kKey), b = CvEncrypt::encryptGcm(plain, kKey);
    EXPECT_NE(a, b);
    std::vector<uint8_t> out;
    EXPECT_TRUE(CvEncrypt::decryptGcm(a, kKey, out));
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(CvEncrypt::decryptGcm(b, kKey, out));
    EXPECT_EQ(out, plain);
}

TEST(CvEncrypt, RejectsTamperedShortOrWronglyKeyedBlobs) {
    const auto blob = CvEncrypt::encryptGcm(bytes("exam content"), kKey);
    // Every byte matters: IV, ciphertext and tag.
    for (size_t i = 0; i < blob.size(); ++i) {
        auto bad = blob;
        bad[i] ^= 0x01;
        std::vector<uint8_t> out;
        EXPECT_FALSE(CvEncrypt::decryptGcm(bad, kKey, out)) << "byte " << i;
        EXPECT_TRUE(out.empty());
    }
    std::vector<uint8_t> out;
    EXPECT_FALSE(CvEncrypt::decryptGcm(std::vector<uint8_t>(27, 0), kKey, out));
    EXPECT_FALSE(CvEncrypt::decryptGcm(std::vector<uint8_t>(blob.begin(), blob.end() - 1), kKey, out));
    auto otherKey = kKey;
    otherKey.push_back(0);  // any key length is hashed, so a longer key is another key
    EXPECT_FALSE(CvEncrypt::decryptGcm(blob, otherKey, out));
}

TEST(CvEncrypt, RefusesAnEmptyKey) {
    EXPECT_TRUE(CvEncrypt::encryptGcm(bytes("text"), {}).empty());
    const auto blob = CvEncrypt::encryptGcm(bytes("text"), kKey);
    std::vector<uint8_t> out;
    EXPECT_FALSE(CvEncrypt::decryptGcm(blob, {}, out));
    std::string err;
    cv_test::TempDir dir;
    cv_test::writeFile(dir.file("plain"), "text");
    EXPECT_FALSE(CvEncrypt::encryptFile(dir.file("plain"), dir.file("blob"), {}, &err));
    EXPECT_EQ(err, "encrypt gcm failed (plainLen=4)");
    EXPECT_FALSE(cv_test::fileExists(dir.file("blob")));
}

TEST(CvEncrypt, ByteArrayOverloadsCopyAroundTheVectorCalls) {
    const std::string key(reinterpret_cast<const char*>(kKey.data()), kKey.size());
    const std::string blob = CvEncrypt::encryptGcmBytes(std::string("payload"), key);
    ASSERT_EQ(blob.size(), 7u + 28u);
    std::string out = "stale";
    ASSERT_TRUE(CvEncrypt::decryptGcmBytes(blob, key, out));
    EXPECT_EQ(out, "payload");
    EXPECT_FALSE(CvEncrypt::decryptGcmBytes(blob.substr(1), key, out));
    EXPECT_TRUE(out.empty());
}

TEST(CvEncrypt, RoundTripsFiles) {
    cv_test::TempDir dir;
    const std::string content("binary\0content\xff", 15);
    ASSERT_TRUE(cv_test::writeFile(dir.file("plain.json"), content));
    std::string err = "stale";
    ASSERT_TRUE(CvEncrypt::encryptFile(dir.file("plain.json"), dir.file("doc.enz"), kKey, &err));
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(cv_test::readFile(dir.file("doc.enz")).size(), content.size() + 28);
    ASSERT_TRUE(CvEncrypt::decryptFile(dir.file("doc.enz"), dir.file("back.json"), kKey));
    EXPECT_EQ(cv_test::readFile(dir.file("back.json")), content);
}

TEST(CvEncrypt, FileErrors) {
    cv_test::TempDir dir;
    std::string err;
    EXPECT_FALSE(CvEncrypt::encryptFile(dir.file("missing"), dir.file("out"), kKey, &err));
    EXPECT_EQ(err.rfind("read src " + dir.file("missing") + " ", 0), 0u) << err;
    EXPECT_FALSE(cv_test::fileExists(dir.file("out")));

    // A source that does not decrypt removes a stale destination...
    for (const std::string& junk : {std::string(27, 'x'), std::string(40, 'x')}) {
        cv_test::writeFile(dir.file("bad.enz"), junk);
        cv_test::writeFile(dir.file("dst"), "stale plaintext");
        EXPECT_FALSE(CvEncrypt::decryptFile(dir.file("bad.enz"), dir.file("dst"), kKey));
        EXPECT_FALSE(cv_test::fileExists(dir.file("dst"))) << junk.size();
    }
    // ...an unreadable source leaves it alone.
    cv_test::writeFile(dir.file("dst"), "kept");
    EXPECT_FALSE(CvEncrypt::decryptFile(dir.file("missing"), dir.file("dst"), kKey));
    EXPECT_EQ(cv_test::readFile(dir.file("dst")), "kept");
}
