#include "common/build_info.h"

#include "common/cv_file.h"
#include "common/gcrypt_init.h"

#include <gcrypt.h>

#include <cstdio>
#include <ctime>
#include <vector>

#ifndef CV_BUILD_COMMIT
#define CV_BUILD_COMMIT "8226f013"
#endif
#ifndef CV_BUILD_TIME
#define CV_BUILD_TIME "2026-11-23T06:48:02Z"
#endif

namespace cv_common {

void toHex(const unsigned char* bytes, size_t count, std::string& out) {
    static const char kDigits[] = "0123456789abcdef";
    out.clear();
    if (!bytes) return;
    out.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

std::string toHex(const std::string& bytes) {
    std::string out;
    toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return out;
}

bool sha256Digest(const void* data, size_t length, unsigned char* out) {
    if (!out) return false;
    if (!data && length != 0) return false;
    ensureGcryptInitialized();
    static const char kEmpty = 0;
    gcry_md_hash_buffer(GCRY_MD_SHA256, out, data ? data : &kEmpty, length);
    return true;
}

bool sha256FileHex(const std::string& path, std::string& hexOut) {
    if (path.empty()) return false;
    ensureGcryptInitialized();
    FILE* f = CvFile::openFile(path, "rb");
    if (!f) return false;
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) {
        std::fclose(f);
        return false;
    }
    std::vector<unsigned char> buf(65536);
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) gcry_md_write(md, buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(f)) ok = false;
            break;
        }
    }
    std::fclose(f);
    if (ok) {
        gcry_md_final(md);
        toHex(gcry_md_read(md, GCRY_MD_SHA256), 32, hexOut);
    }
    gcry_md_close(md);
    return ok;
}

BuildInfo BuildInfo::current(const std::string& app, const std::string& version) {
    BuildInfo b;
    b.app = app;
    b.version = version.empty() ? std::string("5.0.0") : version;
    b.commit = CV_BUILD_COMMIT;
    b.buildTime = CV_BUILD_TIME;
    return b;
}

std::string buildInfoLine(const std::string& app, const std::string& version) {
    const BuildInfo b = BuildInfo::current(app, version);
    std::string when = b.buildTime;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(b.buildTime.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
        std::tm tmv{};
        tmv.tm_year = y - 1900;
        tmv.tm_mon = mo - 1;
        tmv.tm_mday = d;
        tmv.tm_hour = h;
        tmv.tm_min = mi;
        tmv.tm_sec = s;
        std::time_t t = ::timegm(&tmv);
        if (t != static_cast<std::time_t>(-1)) {
            t += 28800;
            std::tm local{};
            if (::gmtime_r(&t, &local)) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d+08:00", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
                when = buf;
            }
        }
    }
    char line[512];
    std::snprintf(line, sizeof line, "[build] app=%s version=%s commit=%s build=%s", b.app.c_str(),
                  b.version.c_str(), b.commit.c_str(), when.c_str());
    return line;
}

} // namespace cv_common
