// File locks and their holders: the operating-system side of FileLockDiag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace platform {

struct FileHolder {
    int64_t pid = 0;
    std::string name;
};

// Processes that have `path` open, in process-id order, each once. They are found by scanning
// <procRoot>/<pid>/fd and matching each entry's device and inode against the file's (never by
// path text); names come from <procRoot>/<pid>/comm. Processes whose descriptors cannot be read
// (another user's, without privilege) are not seen. False when the process table itself cannot
// be read. A path that does not exist has no holders.
bool listFileHolders(const std::string& path, std::vector<FileHolder>* out,
                     const std::string& procRoot = "/proc");

enum class ProbeAccess { Read, Write, Attributes };
enum class ProbeShare { All, ReadWrite, None };

// Opens the existing file as asked and closes it at once: 0 when that worked, else the errno.
// Read and Write opens take a non-blocking flock while open: exclusive when the probe shares
// nothing or asks for write, shared otherwise, so a conflicting lock reports EWOULDBLOCK.
// An Attributes probe opens with O_PATH and takes no lock.
int probeOpen(const std::string& path, ProbeAccess access, ProbeShare share);

struct FileIdentity {
    int64_t size = 0;
    int64_t mtimeMs = 0;  // milliseconds since 1970-01-01 UTC
    uint64_t device = 0;
    uint64_t inode = 0;
};

// 0 and the identity of the existing file; the errno when it cannot be opened; -1 when its
// information cannot be read.
int fileIdentity(const std::string& path, FileIdentity* out);

} // namespace platform
} // namespace cv_common
