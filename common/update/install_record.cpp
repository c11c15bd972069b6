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
