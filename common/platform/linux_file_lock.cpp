// Linux file-lock diagnostics: /proc descriptor scan, open(2) and flock probes, stat identity.
#include "common/platform/file_lock_ops.h"

#include "common/platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cv_common {
namespace platform {

namespace {


} // namespace

bool listFileHolders(const std::string& path, std::vector<FileHolder>* out,
                     const std::string& procRoot) {
    out->clear();
    std::vector<int64_t> pids;
    if (!listProcessIds(procRoot, &pids)) return false;
    struct stat target {};
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &target) != 0) return true;

    for (int64_t pid : pids) {
        const std::string dir = procRoot + "/" + std::to_string(pid);
        const std::string fdDir = dir + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (dirent* e = readdir(fds)) {
            if (!isDecimalName(e->d_name)) continue;
            struct stat st {};
            // stat follows the descriptor link to the open file itself.
            if (stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
                st.st_ino == target.st_ino) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds) out->push_back({pid, readProcessName(dir)});
    }
    return true;
}

int probeOpen(const std::string& path, ProbeAccess access, ProbeShare share) {
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (access) {
    case ProbeAccess::Read: flags |= O_RDONLY; break;
    case ProbeAccess::Write: flags |= O_WRONLY; break;
    case ProbeAccess::Attributes: flags |= O_PATH; break;
    }
    errno = 0;
    int fd = open(path.c_str(), flags);
    if (fd < 0) return errno ? errno : EIO;
    int result = 0;
    if (access != ProbeAccess::Attributes) {
        int op = (share == ProbeShare::None || access == ProbeAccess::Write) ? LOCK_EX : LOCK_SH;
        if (flock(fd, op | LOCK_NB) != 0) result = errno ? errno : EIO;
        // Closing the descriptor drops the probe's lock.
    }
    close(fd);
    return result;
}

int fileIdentity(const std::string& path, FileIdentity* out) {
    errno = 0;
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    struct stat st {};
    int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) return -1;
    out->size = static_cast<int64_t>(st.st_size);
    out->mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

} // namespace platform
} // namespace cv_common
