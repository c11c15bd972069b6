// Build identity (BuildInfo, the "[build] ..." banner) and small shared helpers: lower-case hex and
// SHA-256 over bytes or a whole file.
#pragma once

#include <cstddef>
#include <string>

namespace cv_common {

// Two lower-case hex digits per byte; `out` is cleared first.
void toHex(const unsigned char* bytes, size_t count, std::string& out);
std::string toHex(const std::string& bytes);

// 32-byte SHA-256 of the range into `out`. False when out is null, or data is null with length > 0.
bool sha256Digest(const void* data, size_t length, unsigned char* out);
// SHA-256 of a whole file as 64 lower-case hex characters.
bool sha256FileHex(const std::string& path, std::string& hexOut);

struct BuildInfo {
    std::string app;        // as given ("" when none)
    std::string version;    // as given, "5.0.0" when empty
    std::string commit;     // 8 lower-case hex digits stamped by the build
    std::string buildTime;  // YYYY-MM-DDThh:mm:ssZ stamped by the build

    static BuildInfo current(const std::string& app = std::string(), const std::string& version = std::string());
};

// "[build] app=<app> version=<version> commit=<commit> build=<UTC+8 time>+08:00"
std::string buildInfoLine(const std::string& app = std::string(), const std::string& version = std::string());

} // namespace cv_common
