// The process table as /proc shows it: the walk shared by the file-holder scan
// (file_lock_ops.h) and the by-name process functions of the office add-in SDK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace platform {

struct ProcessEntry {
    int64_t pid = 0;
    int64_t ppid = 0;      // parent process id; 0 when it cannot be read
    int64_t uid = -1;      // real user id; -1 when it cannot be read
    std::string name;      // /proc/<pid>/comm, else the base name of the executable
    std::string dataRoot;  // from the process's environment (see dataRootOf); empty when unreadable
};

// True for a non-empty name of decimal digits only (a process folder, a descriptor link).
bool isDecimalName(const char* name);
// The numeric entries of procRoot in ascending order. False when procRoot cannot be read.
bool listProcessIds(const std::string& procRoot, std::vector<int64_t>* pids);
// The name of the process whose /proc folder is procDir: its comm, else the base name of its
// executable, else empty.
std::string readProcessName(const std::string& procDir);
// The real user id of the process whose /proc folder is procDir, or -1 when it cannot be read.
int64_t readProcessRealUid(const std::string& procDir);

// Running processes in process-id order. Processes that have ended but were not collected yet
// (zombies) are left out; a process that ends during the walk may be missing. Another user's
// process is listed with an empty data root when its environment cannot be read.
// False when procRoot cannot be read.
bool listProcesses(std::vector<ProcessEntry>* out, const std::string& procRoot = "/proc");

// The data root of an environment given as "NAME=value" entries: LOCALAPPDATA, else
// XDG_DATA_HOME, else HOME (the first non-empty one), with "/" separators and no trailing "/".
// Empty when none is set.
std::string dataRootOf(const std::vector<std::string>& environment);
// The same rule over this process's current environment.
std::string currentDataRoot();

} // namespace platform
} // namespace cv_common
