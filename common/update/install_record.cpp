#include "common/update/install_record.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/update/install_tree.h"

#include <cstdio>
#include <cstring>

namespace cv_update {

namespace {

constexpr size_t kMinRecordSize = 112;   // fixed fields, three empty texts, the tail
constexpr size_t kTailSize = 76;         // two versions, two words, the digest
constexpr size_t kDigestSize = 32;
constexpr size_t kTextsOffset = 30;
constexpr uint32_t kMaxVersionPart = 999;

uint64_t readLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string formatInstallId(const unsigned char* id) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out.push_back(hex[id[i] >> 4]);
        out.push_back(hex[id[i] & 0x0f]);
        if (i == 3 || i == 5 || i == 7 || i == 9) out.push_back('-');
    }
    return out;
}

InstallVersion readVersion(const unsigned char* p) {
    InstallVersion v;
    v.major = static_cast<uint32_t>(readLe(p, 2));
    v.minor = static_cast<uint32_t>(readLe(p + 2, 2));
    v.patch = static_cast<uint32_t>(readLe(p + 4, 2));
    v.build = readLe(p + 6, 8);
    return v;
}

bool versionInRange(const InstallVersion& v) {
    return v.major <= kMaxVersionPart && v.minor <= kMaxVersionPart && v.patch <= kMaxVersionPart;
}

// Whole file in chunks; false when it cannot be opened or a read fails.
bool readWhole(const std::string& path, std::string& bytes) {
    FILE* f = cv_common::CvFile::openFile(path, "rb");
    if (!f) return false;
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        bytes.append(chunk, n);
        if (n < sizeof chunk) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok;
}

InstallInfo defaults(const std::string& version, const std::string& build) {
    InstallInfo info;
    info.version = version;
    info.build = build;
    return info;
}

} // namespace

InstallRecordStatus readInstallRecord(const std::string& path, InstallRecord* out) {
    if (!out || path.empty()) return InstallRecordStatus::Invalid;
    if (!cv_common::CvFile::exists(path)) return InstallRecordStatus::NotFound;
    std::string bytes;
    if (!readWhole(path, bytes)) return InstallRecordStatus::IoError;
    const size_t size = bytes.size();
    if (size < kMinRecordSize) return InstallRecordStatus::TooShort;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());

    if (std::memcmp(p, "CVIN", 4) != 0) return InstallRecordStatus::BadMagic;
    if (readLe(p + 4, 2) != 2) return InstallRecordStatus::BadVersion;
    if (readLe(p + 6, 4) != size) return InstallRecordStatus::BadLayout;
    if (readLe(p + 10, 4) != 0) return InstallRecordStatus::Invalid;

    InstallRecord rec;
    rec.installId = formatInstallId(p + 14);

    size_t pos = kTextsOffset;
    std::string* texts[3] = {&rec.app, &rec.secondText, &rec.thirdText};
    for (std::string* text : texts) {
        if (size - pos < 2) return InstallRecordStatus::BadLayout;
        const size_t len = static_cast<size_t>(readLe(p + pos, 2));
        pos += 2;
        if (len == 0 || len > 255) return InstallRecordStatus::Invalid;
        if (size - pos < len) return InstallRecordStatus::BadLayout;
        text->assign(bytes, pos, len);
        if (!isWellFormedUtf8(*text)) return InstallRecordStatus::Invalid;
        pos += len;
    }
    if (size - pos != kTailSize) return InstallRecordStatus::BadLayout;

    rec.versionA = readVersion(p + pos);
    rec.versionB = readVersion(p + pos + 14);
    rec.firstWord = readLe(p + pos + 28, 8);
    rec.secondWord = readLe(p + pos + 36, 8);
    if (!versionInRange(rec.versionA) || !versionInRange(rec.versionB)) return InstallRecordStatus::BadValues;

    unsigned char digest[kDigestSize];
    if (!cv_common::sha256Digest(p, size - kDigestSize, digest) ||
        std::memcmp(digest, p + size - kDigestSize, kDigestSize) != 0)
        return InstallRecordStatus::BadDigest;

    *out = std::move(rec);
    return InstallRecordStatus::Ok;
}

namespace {

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putVersion(std::string& out, const InstallVersion& v) {
    putLe(out, v.major, 2);
    putLe(out, v.minor, 2);
    putLe(out, v.patch, 2);
    putLe(out, v.build, 8);
}

bool parseInstallId(const std::string& text, unsigned char* id) {
    std::memset(id, 0, 16);
    if (text.empty()) return true;
    std::string hex;
    for (char c : text)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
        id[i] = static_cast<unsigned char>(v);
    }
    return true;
}

} // namespace

bool writeInstallRecord(const std::string& path, const InstallRecord& record, std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (path.empty()) return fail("empty path");
    if (!versionInRange(record.versionA) || !versionInRange(record.versionB)) return fail("version part above 999");
    unsigned char id[16];
    if (!parseInstallId(record.installId, id)) return fail("bad install id");
    std::string out = "CVIN";
    putLe(out, 2, 2);
    putLe(out, 0, 4);   // total length, filled below
    putLe(out, 0, 4);
    out.append(reinterpret_cast<const char*>(id), 16);
    for (const std::string* text : {&record.app, &record.secondText, &record.thirdText}) {
        if (text->empty() || text->size() > 255 || !isWellFormedUtf8(*text)) return fail("bad text field");
        putLe(out, text->size(), 2);
        out += *text;
    }
    putVersion(out, record.versionA);
    putVersion(out, record.versionB);
    putLe(out, record.firstWord, 8);
    putLe(out, record.secondWord, 8);
    const uint64_t total = out.size() + kDigestSize;
    for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<char>((total >> (8 * i)) & 0xff);
    unsigned char digest[kDigestSize];
    if (!cv_common::sha256Digest(out.data(), out.size(), digest)) return fail("digest failed");
    out.append(reinterpret_cast<const char*>(digest), kDigestSize);
    return cv_common::CvFile::writeFileAtomic(path, out, error);
}

InstallInfo installRecordOf(const std::string& folder, const std::string& expectedApp,
                            const std::string& defaultVersion, const std::string& defaultBuild) {
    if (folder.empty() || expectedApp.empty()) return defaults(defaultVersion, defaultBuild);
    InstallRecord rec;
    if (readInstallRecord(folder + "/" + kInstallRecordFileName, &rec) != InstallRecordStatus::Ok)
        return defaults(defaultVersion, defaultBuild);
    if (rec.app != expectedApp) return defaults(defaultVersion, defaultBuild);
    InstallInfo info;
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u", rec.versionA.major, rec.versionA.minor, rec.versionA.patch);
    info.version = version;
    info.build = std::to_string(rec.versionA.build);
    info.extra = rec.thirdText;
    info.fromRecord = true;
    return info;
}

InstallInfo currentInstallInfo(const std::string& expectedApp, const std::string& defaultVersion,
                               const std::string& defaultBuild) {
    std::string dir;
    if (!executableDir(&dir, nullptr)) return defaults(defaultVersion, defaultBuild);
    return installRecordOf(dir, expectedApp, defaultVersion, defaultBuild);
}

} // namespace cv_update
