// The install record ".cv_install": a small binary file that the installer puts into the install
// root. It names the application and the installed version and build, and ends with a SHA-256
// digest of everything before it. The console only reads it; the updater writes it into a new
// tree.
//
// Layout (integers little-endian, unsigned):
//   0   4  "CVIN"                     4   2  format version, 2
//   6   4  total file length          10  4  reserved, 0
//   14 16  install id                 30     three texts, each u16 length (1..255) + UTF-8 bytes
//   T = 36 + L1 + L2 + L3:
//   T    version A  (u16 major, u16 minor, u16 patch, u64 build)
//   T+14 version B  (same form)
//   T+28 u64 first word, T+36 u64 second word
//   T+44 32 bytes SHA-256 of bytes 0 .. T+43
// The first text is the application id; version A is the installed version. The rest is carried
// without interpretation.
#pragma once

#include "common/platform/file_system.h"   // isWellFormedUtf8

#include <cstdint>
#include <string>

namespace cv_update {

constexpr const char* kInstallRecordFileName = ".cv_install";

struct InstallVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    uint64_t build = 0;
};

struct InstallRecord {
    std::string installId;   // 8-4-4-4-12 lower-case hex digits, in stored byte order
    std::string app;         // first text
    std::string secondText;
    std::string thirdText;
    InstallVersion versionA;
    InstallVersion versionB;
    uint64_t firstWord = 0;
    uint64_t secondWord = 0;
};

enum class InstallRecordStatus : int {
    Ok = 0,
    NotFound = 1,     // no such file
    IoError = 2,      // cannot be opened, or a read failed
    TooShort = 3,     // fewer than 112 bytes
    BadMagic = 4,
    BadVersion = 5,   // format version is not 2
    BadLayout = 6,    // length field != file size, a text past the end, or not exactly 76 bytes after the texts
    Invalid = 7,      // no out record / empty path, reserved != 0, a text of length 0 or > 255 or not UTF-8
    BadDigest = 8,
    BadValues = 9     // a major, minor or patch above 999
};

// What callers use: from a valid record of the expected application, or the defaults.
struct InstallInfo {
    std::string version;    // "%u.%u.%u" of version A
    std::string build;      // version A's build in decimal
    std::string extra;      // the third text
    bool fromRecord = false;
};

// Parses and checks the file at `path` (UTF-8). *out is filled only on Ok. Logs nothing.
InstallRecordStatus readInstallRecord(const std::string& path, InstallRecord* out);

// Writes `record` to `path` in the layout above (atomically; texts of 1..255 bytes of UTF-8, the
// install id as readInstallRecord prints it or empty for zeros, version parts up to 999).
bool writeInstallRecord(const std::string& path, const InstallRecord& record, std::string* error = nullptr);

// The record "<folder>/.cv_install". The defaults (fromRecord false) when the folder or the
// expected id is empty, the record is not Ok, or it names another application (exact compare).
InstallInfo installRecordOf(const std::string& folder, const std::string& expectedApp,
                            const std::string& defaultVersion, const std::string& defaultBuild);

// installRecordOf for the folder of the running executable; the defaults when it cannot be found.
InstallInfo currentInstallInfo(const std::string& expectedApp, const std::string& defaultVersion,
                               const std::string& defaultBuild);

} // namespace cv_update
