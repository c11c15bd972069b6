#include "common/cv_encrypt.h"

#include "common/cv_file.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(CvEncrypt, AFailedWriteLeavesTheOldFileAsItWas) {
    cv_test::TempDir dir;
    const std::string old = "the earlier encrypted copy";
    ASSERT_TRUE(cv_test::writeFile(dir.file("doc.enz"), old));
    ASSERT_TRUE(cv_test::writeFile(dir.file("big"), std::string(200000, 'p')));
    // A child whose files may not grow past 64 KiB: the blob cannot be written.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::string err;
        const bool ok = CvEncrypt::encryptFile(dir.file("big"), dir.file("doc.enz"), kKey, &err);
        ::_exit(!ok && err.rfind("write dst " + dir.file("doc.enz") + " ", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cv_test::readFile(dir.file("doc.enz")), old);
    std::vector<std::string> names;
    ASSERT_TRUE(cv_common::CvFile::listDir(dir.path(), names));
    EXPECT_EQ(names.size(), 2u);   // no temporary file left behind
}

TEST(CvEncrypt, OneFileAsSourceAndDestinationIsRefused) {
    cv_test::TempDir dir;
    ASSERT_TRUE(cv_test::writeFile(dir.file("plain"), "only copy"));
    ASSERT_TRUE(CvEncrypt::encryptFile(dir.file("plain"), dir.file("doc.enz"), kKey));
    const std::string blob = cv_test::readFile(dir.file("doc.enz"));
    ASSERT_EQ(::link(dir.file("doc.enz").c_str(), dir.file("alias.enz").c_str()), 0);
    const std::vector<uint8_t> wrongKey = {1, 2, 3};
    // A wrong key onto the source itself (by any name) used to delete the only copy.
    for (const std::string& dst : {dir.file("doc.enz"), dir.path() + "/./doc.enz", dir.file("alias.enz")}) {
        EXPECT_FALSE(CvEncrypt::decryptFile(dir.file("doc.enz"), dst, wrongKey)) << dst;
        EXPECT_FALSE(CvEncrypt::decryptFile(dir.file("doc.enz"), dst, kKey)) << dst;
        EXPECT_EQ(cv_test::readFile(dir.file("doc.enz")), blob) << dst;
    }
    std::string err;
    EXPECT_FALSE(CvEncrypt::encryptFile(dir.file("plain"), dir.file("plain"), kKey, &err));
    EXPECT_EQ(err, "same file " + dir.file("plain"));
    EXPECT_EQ(cv_test::readFile(dir.file("plain")), "only copy");
}
