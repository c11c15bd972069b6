#include "console/update/install_tree.h"

#include "common/cv_file.h"
#include "console/update/update_paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace cv_update {

bool executableDir(std::string* out, std::string* error) {
    if (!out) {
        if (error) *error = "output pointer is null";
        return false;
    }
    std::vector<char> buf(260);
    ssize_t n = 0;
    for (;;) {
        n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            if (error) *error = "readlink /proc/self/exe failed: " + cv_common::CvFile::errorDetail(errno);
            return false;
        }
        if (static_cast<size_t>(n) < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    std::string path(buf.data(), static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) {
        if (error) *error = "executable path has no directory component";
        return false;
    }
    // The executable sits in "/" itself: its folder is "/".
    *out = normalizePath(cut == 0 ? std::string("/") : path.substr(0, cut));
    return true;
}

} // namespace cv_update
