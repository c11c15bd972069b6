// The install record reader: every way a .cv_install file can be damaged, and what callers see.
#include "common/update/install_record.h"

#include "common/build_info.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using cv_update::InstallRecord;
using cv_update::InstallRecordStatus;

struct RecordSpec {
    std::string app = "cv_mivo";
    std::string second = "x86";
    std::string third = "stable";
    uint16_t a[3] = {3, 1, 4};
    uint64_t aBuild = 42;
    uint16_t b[3] = {2, 9, 9};
    uint64_t bBuild = 7;
};

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putText(std::string& out, const std::string& t) {
    putLe(out, t.size(), 2);
    out += t;
}

// The bytes before the digest, with the total-length field set for the final size.
std::string recordBody(const RecordSpec& s) {
    std::string out = "CVIN";
    putLe(out, 2, 2);
    putLe(out, 0, 4);   // length, patched below
    putLe(out, 0, 4);
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(0xa0 + i));
    putText(out, s.app);
    putText(out, s.second);
    putText(out, s.third);
    for (uint16_t v : s.a) putLe(out, v, 2);
    putLe(out, s.aBuild, 8);
    for (uint16_t v : s.b) putLe(out, v, 2);
    putLe(out, s.bBuild, 8);
    putLe(out, 0x1122334455667788ULL, 8);
    putLe(out, 99, 8);
    const uint64_t total = out.size() + 32;
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
    return out;
}

std::string withDigest(const std::string& body) {
    unsigned char d[32];
    cv_common::sha256Digest(body.data(), body.size(), d);
    return body + std::string(reinterpret_cast<const char*>(d), 32);
}

std::string validRecord(const RecordSpec& s = RecordSpec()) { return withDigest(recordBody(s)); }

InstallRecordStatus readBytes(const cv_test::TempDir& dir, const std::string& bytes, InstallRecord* rec = nullptr) {
    const std::string path = dir.file(".cv_install");
    EXPECT_TRUE(cv_test::writeFile(path, bytes));
    InstallRecord local;
    return cv_update::readInstallRecord(path, rec ? rec : &local);
}

TEST(InstallRecord, ValidRecordIsParsed) {
    cv_test::TempDir dir;
    InstallRecord rec;
    ASSERT_EQ(readBytes(dir, validRecord(), &rec), InstallRecordStatus::Ok);
    EXPECT_EQ(rec.installId, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(rec.app, "cv_mivo");
    EXPECT_EQ(rec.secondText, "x86");
    EXPECT_EQ(rec.thirdText, "stable");
    EXPECT_EQ(rec.versionA.major, 3u);
    EXPECT_EQ(rec.versionA.minor, 1u);
    EXPECT_EQ(rec.versionA.patch, 4u);
    EXPECT_EQ(rec.versionA.build, 42u);
    EXPECT_EQ(rec.versionB.major, 2u);
    EXPECT_EQ(rec.versionB.build, 7u);
    EXPECT_EQ(rec.firstWord, 0x1122334455667788ULL);
    EXPECT_EQ(rec.secondWord, 99u);
}

TEST(InstallRecord, DamagedFilesGiveTheirStatus) {
    RecordSpec big;
    big.a[0] = 1000;
    RecordSpec bigB;
    bigB.b[2] = 1000;
    RecordSpec overlong;
    overlong.second = std::string("\xC0\x80", 2);
    RecordSpec surrogate;
    surrogate.third = "\xED\xA0\x80";

    auto patched = [](std::string bytes, size_t at, char v) {
        bytes[at] = v;
        return bytes;
    };
    auto lengthPlusOne = [](std::string bytes) {
        bytes[6] = static_cast<char>(bytes[6] + 1);
        return bytes;
    };
    // 112 bytes: fixed fields, three zero-length texts, the 76-byte tail.
    std::string zeroTexts = "CVIN";
    putLe(zeroTexts, 2, 2);
    putLe(zeroTexts, 112, 4);
    zeroTexts.append(4 + 16 + 6 + 76, '\0');

    std::string textPastEnd = validRecord();
    textPastEnd[30] = static_cast<char>(0xff);   // first text claims 255 bytes

    // One extra byte before the digest, with the length field and digest consistent.
    std::string extraBody = recordBody(RecordSpec());
    extraBody.insert(extraBody.size() - 44, 1, '\0');
    extraBody[6] = static_cast<char>(extraBody[6] + 1);

    struct Case {
        const char* name;
        std::string bytes;
        InstallRecordStatus want;
    };
    const Case cases[] = {
        {"111 bytes", std::string(111, 'x'), InstallRecordStatus::TooShort},
        {"three empty texts", zeroTexts, InstallRecordStatus::Invalid},
        {"bad magic", patched(validRecord(), 0, 'X'), InstallRecordStatus::BadMagic},
        {"format version 3", patched(validRecord(), 4, 3), InstallRecordStatus::BadVersion},
        {"length field one too large", lengthPlusOne(validRecord()), InstallRecordStatus::BadLayout},
        {"reserved not zero", patched(validRecord(), 10, 1), InstallRecordStatus::Invalid},
        {"text past the end", textPastEnd, InstallRecordStatus::BadLayout},
        {"extra byte after the texts", withDigest(extraBody), InstallRecordStatus::BadLayout},
        {"overlong zero in a text", validRecord(overlong), InstallRecordStatus::Invalid},
        {"surrogate in a text", validRecord(surrogate), InstallRecordStatus::Invalid},
        {"version A 1000.0.0", validRecord(big), InstallRecordStatus::BadValues},
        {"version B patch 1000", validRecord(bigB), InstallRecordStatus::BadValues},
        {"version A 1000.0.0, wrong digest", patched(validRecord(big), validRecord(big).size() - 1, 0),
         InstallRecordStatus::BadValues},
        {"wrong digest", patched(validRecord(), validRecord().size() - 1, 0), InstallRecordStatus::BadDigest},
        {"changed byte under the digest", patched(validRecord(), 14, 0), InstallRecordStatus::BadDigest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_test::TempDir dir;
        EXPECT_EQ(readBytes(dir, c.bytes), c.want);
    }
}

TEST(InstallRecord, PathAndOutputProblems) {
    cv_test::TempDir dir;
    InstallRecord rec;
    EXPECT_EQ(cv_update::readInstallRecord("", &rec), InstallRecordStatus::Invalid);
    EXPECT_EQ(cv_update::readInstallRecord(dir.file("x"), nullptr), InstallRecordStatus::Invalid);
    EXPECT_EQ(cv_update::readInstallRecord(dir.file("missing"), &rec), InstallRecordStatus::NotFound);
    EXPECT_EQ(cv_update::readInstallRecord(dir.path(), &rec), InstallRecordStatus::IoError);   // a folder
}

TEST(InstallRecord, InstallRecordOfFallsBackToTheDefaults) {
    RecordSpec zeroBuild;
    zeroBuild.aBuild = 0;
    RecordSpec agent;
    agent.app = "cv_agent_mivo";
    struct Case {
        const char* name;
        std::string bytes;   // empty: no file
        std::string expectedApp;
        std::string version, build, extra;
        bool fromRecord;
    };
    const Case cases[] = {
        {"valid", validRecord(), "cv_mivo", "3.1.4", "42", "stable", true},
        {"build 0", validRecord(zeroBuild), "cv_mivo", "3.1.4", "0", "stable", true},
        {"other application", validRecord(agent), "cv_mivo", "9.9.9", "123", "", false},
        {"application id differs in case", validRecord(), "CV_MIVO", "9.9.9", "123", "", false},
        {"damaged", std::string(200, 'x'), "cv_mivo", "9.9.9", "123", "", false},
        {"absent", "", "cv_mivo", "9.9.9", "123", "", false},
        {"empty expected id", validRecord(), "", "9.9.9", "123", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv_test::TempDir dir;
        if (!c.bytes.empty()) ASSERT_TRUE(cv_test::writeFile(dir.file(".cv_install"), c.bytes));
        const cv_update::InstallInfo info = cv_update::installRecordOf(dir.path(), c.expectedApp, "9.9.9", "123");
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.build, c.build);
        EXPECT_EQ(info.extra, c.extra);
        EXPECT_EQ(info.fromRecord, c.fromRecord);
    }
    const cv_update::InstallInfo none = cv_update::installRecordOf("", "cv_mivo", "1.0.0", "5");
    EXPECT_FALSE(none.fromRecord);
    EXPECT_EQ(none.version, "1.0.0");
}

TEST(InstallRecord, CurrentInstallInfoWithoutARecordGivesTheDefaults) {
    // The test executable's folder carries no install record.
    const cv_update::InstallInfo info = cv_update::currentInstallInfo("cv_mivo", "3.0.0", "20261123144802");
    EXPECT_FALSE(info.fromRecord);
    EXPECT_EQ(info.version, "3.0.0");
    EXPECT_EQ(info.build, "20261123144802");
}

TEST(InstallRecord, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},        // two CJK characters
        {"\xF0\x9F\x98\x80", true},                // U+1F600
        {"\xF4\x8F\xBF\xBF", true},                // U+10FFFF
        {std::string("\xC0\x80", 2), false},       // overlong
        {"\xE0\x80\xAF", false},                   // overlong three-byte
        {"\xED\xA0\x80", false},                   // surrogate
        {"\xF4\x90\x80\x80", false},               // above U+10FFFF
        {"\xE4\xB8", false},                       // cut
        {"\x80", false},                           // lone continuation
        {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_update::isWellFormedUtf8(c.bytes), c.ok) << c.bytes;
}

} // namespace
