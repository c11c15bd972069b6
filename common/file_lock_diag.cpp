#include "common/file_lock_diag.h"

#include "common/platform/process_ops.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace cv_common {

namespace {

// A path the system cannot take (an embedded NUL cuts it short).
bool invalidPath(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string hex(unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", v);
    return buf;
}

} // namespace

std::string FileLockDiag::holders(const std::string& path) {
    if (path.empty()) return std::string();
    try {
        if (invalidPath(path)) return "unavailable";
        std::vector<platform::FileHolder> list;
        if (!platform::listFileHolders(path, &list)) return "unavailable";
        const int64_t self = platform::currentProcessId();
        std::string text;
        for (const platform::FileHolder& h : list) {
            if (!text.empty()) text.push_back(',');
            if (h.pid == self) text += "self:";
            text += h.name + "(" + std::to_string(h.pid) + ")";
        }
        return text;
    } catch (const std::exception&) {
        return "unavailable";
    }
}

std::string FileLockDiag::openProbe(const std::string& path, platform::ProbeAccess access,
                                    platform::ProbeShare share) {
    int err = platform::probeOpen(path, access, share);
    return err == 0 ? std::string("ok") : std::to_string(err);
}

std::string FileLockDiag::shareProbe(const std::string& path) {
    if (path.empty()) return "err=empty-path";
    if (invalidPath(path)) return "err=invalid-path";
    try {
        using platform::ProbeAccess;
        using platform::ProbeShare;
        return "r/all=" + openProbe(path, ProbeAccess::Read, ProbeShare::All) +
               ";r/nodel=" + openProbe(path, ProbeAccess::Read, ProbeShare::ReadWrite) +
               ";r/share0=" + openProbe(path, ProbeAccess::Read, ProbeShare::None) +
               ";w/all=" + openProbe(path, ProbeAccess::Write, ProbeShare::All) +
               ";attr/all=" + openProbe(path, ProbeAccess::Attributes, ProbeShare::All);
    } catch (const std::exception&) {
        return "err=exception";
    }
}

std::string FileLockDiag::identity(const std::string& path) {
    if (path.empty()) return "err=empty-path";
    if (invalidPath(path)) return "err=invalid-path";
    try {
        platform::FileIdentity id;
        int rc = platform::fileIdentity(path, &id);
        if (rc < 0) return "err=info";
        if (rc > 0) return "err=" + std::to_string(rc);
        const long long ms = static_cast<long long>(id.mtimeMs);
        return "size=" + std::to_string(static_cast<long long>(id.size)) +
               " mtime=" + std::to_string(ms / 1000) + " mtimeMs=" + std::to_string(ms) +
               " fileId=" + hex(id.device) + ":" + hex(id.inode);
    } catch (const std::exception&) {
        return "err=exception";
    }
}

} // namespace cv_common
