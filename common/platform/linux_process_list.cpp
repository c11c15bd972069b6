// The /proc walk and the process listing (see process_list.h).
#include "common/platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cv_common {
namespace platform {

namespace {


// A process may end between the open and the read of its files, and the read then fails (ESRCH):
// that is an unreadable file, never an exception (a stream iterator would throw from it).
bool readWhole(const std::string& path, std::string* out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::string tidy(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The state letter of /proc/<pid>/stat ("R", "S", "Z", ...), or 0 when it cannot be read, and the
// parent pid that follows it.
char processState(const std::string& dir, int64_t* ppid) {
    std::string stat;
    if (!readWhole(dir + "/stat", &stat)) return 0;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    if (ppid) {
        long long parent = 0;
        std::istringstream rest(stat.substr(close + 3));
        if (rest >> parent) *ppid = parent;
    }
    return stat[close + 2];
}

} // namespace

int64_t readProcessRealUid(const std::string& dir) {
    std::ifstream in(dir + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream fields(line.substr(4));
        long long uid = -1;
        if (fields >> uid) return uid;
        return -1;
    }
    return -1;
}

bool isDecimalName(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

bool listProcessIds(const std::string& procRoot, std::vector<int64_t>* pids) {
    pids->clear();
    DIR* proc = opendir(procRoot.c_str());
    if (!proc) return false;
    while (dirent* e = readdir(proc)) {
        if (isDecimalName(e->d_name)) pids->push_back(std::strtoll(e->d_name, nullptr, 10));
    }
    closedir(proc);
    std::sort(pids->begin(), pids->end());
    return true;
}

std::string readProcessName(const std::string& procDir) {
    std::string name;
    {
        std::ifstream in(procDir + "/comm");
        std::getline(in, name);
    }
    if (!name.empty()) return name;
    char buf[4096];
    const ssize_t n = readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string exe(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

std::string dataRootOf(const std::vector<std::string>& environment) {
    static const char* const kNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    for (const char* name : kNames) {
        const std::string prefix = std::string(name) + "=";
        for (const std::string& entry : environment) {
            if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0)
                return tidy(entry.substr(prefix.size()));
        }
    }
    return std::string();
}

std::string currentDataRoot() {
    std::vector<std::string> env;
    static const char* const kNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    for (const char* name : kNames) {
        const char* v = std::getenv(name);
        if (v && *v) env.push_back(std::string(name) + "=" + v);
    }
    return dataRootOf(env);
}

bool listProcesses(std::vector<ProcessEntry>* out, const std::string& procRoot) {
    out->clear();
    std::vector<int64_t> pids;
    if (!listProcessIds(procRoot, &pids)) return false;
    for (int64_t pid : pids) {
        const std::string dir = procRoot + "/" + std::to_string(pid);
        ProcessEntry entry;
        const char state = processState(dir, &entry.ppid);
        if (state == 0 || state == 'Z' || state == 'X') continue;  // gone, or ended and not collected
        entry.pid = pid;
        entry.uid = readProcessRealUid(dir);
        entry.name = readProcessName(dir);
        std::string environ;
        if (readWhole(dir + "/environ", &environ)) {
            std::vector<std::string> vars;
            size_t start = 0;
            while (start < environ.size()) {
                size_t end = environ.find('\0', start);
                if (end == std::string::npos) end = environ.size();
                if (end > start) vars.push_back(environ.substr(start, end - start));
                start = end + 1;
            }
            entry.dataRoot = dataRootOf(vars);
        }
        out->push_back(std::move(entry));
    }
    return true;
}

} // namespace platform
} // namespace cv_common
