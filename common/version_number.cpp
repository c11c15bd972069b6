#include "common/version_number.h"

namespace cv_common {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}

bool parseVersionLenient(const std::string& text, int* major, int* minor, int* patch) {
    if (!major || !minor || !patch) return false;
    *major = *minor = *patch = 0;
    if (text.empty()) return false;
    int* parts[3] = {major, minor, patch};
    int vals[3] = {0, 0, 0};
    size_t i = 0;
    const size_t n = text.size();
    for (int p = 0;; ++p) {
        if (p >= 3) return false;  // a fourth part
        if (i >= n || !isDigit(text[i])) return false;
        long v = 0;
        while (i < n && isDigit(text[i])) {
            v = v * 10 + (text[i] - '0');
            if (v > 1000000) return false;
            ++i;
        }
        vals[p] = static_cast<int>(v);
        if (i == n) break;
        if (text[i] != '.') return false;
        ++i;
        if (i == n) return false;  // trailing "."
    }
    for (int p = 0; p < 3; ++p) *parts[p] = vals[p];
    return true;
}

bool parseVersion(const std::string& text, int* major, int* minor, int* patch) {
    if (!major || !minor || !patch) return false;
    if (text.empty()) return false;
    int vals[3] = {0, 0, 0};
    size_t i = 0;
    const size_t n = text.size();
    for (int p = 0; p < 3; ++p) {
        if (p > 0) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        int v = 0;
        while (i < n && isDigit(text[i])) {
            if (i - start >= 3) return false;  // four or more digits
            v = v * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start) return false;
        vals[p] = v;
    }
    if (i != n) return false;
    *major = vals[0];
    *minor = vals[1];
    *patch = vals[2];
    return true;
}

int compareVersions(const std::string& a, const std::string& b) {
    int av[3], bv[3];
    if (!parseVersionLenient(a, &av[0], &av[1], &av[2])) av[0] = av[1] = av[2] = 0;
    if (!parseVersionLenient(b, &bv[0], &bv[1], &bv[2])) bv[0] = bv[1] = bv[2] = 0;
    for (int i = 0; i < 3; ++i) {
        if (av[i] < bv[i]) return -1;
        if (av[i] > bv[i]) return 1;
    }
    return 0;
}

int compareVersionsStrict(const std::string& a, const std::string& b, bool* valid) {
    int av[3], bv[3];
    if (!parseVersion(a, &av[0], &av[1], &av[2]) || !parseVersion(b, &bv[0], &bv[1], &bv[2])) {
        if (valid) *valid = false;
        return 0;
    }
    if (valid) *valid = true;
    const int64_t ka = int64_t(av[0]) * 1000000 + int64_t(av[1]) * 1000 + av[2];
    const int64_t kb = int64_t(bv[0]) * 1000000 + int64_t(bv[1]) * 1000 + bv[2];
    return ka > kb ? 1 : (ka < kb ? -1 : 0);
}

uint64_t buildNumberOf(const std::string& text) {
    uint64_t n = 0;
    for (char c : text)
        if (c >= '0' && c <= '9') n = n * 10u + static_cast<uint64_t>(c - '0');
    return n;
}

bool isNewerRelease(const std::string& newVersion, const std::string& newBuild, const std::string& currentVersion,
                    const std::string& currentBuild) {
    const int c = compareVersions(newVersion, currentVersion);
    if (c != 0) return c > 0;
    return buildNumberOf(newBuild) > buildNumberOf(currentBuild);
}

bool parseNonNegativeInt(const std::string& text, uint64_t* out) {
    if (!out || text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool parseNonNegativeInt64(const std::string& text, int64_t* out) {
    uint64_t v = 0;
    if (!out || !parseNonNegativeInt(text, &v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

} // namespace cv_common
