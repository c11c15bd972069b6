#include "op/session/vdisk.h"

#include "common/cv_file.h"
#include "common/platform/local_socket_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace cv_op {
namespace vdisk {

namespace {

constexpr const char* kTableName = "cv_drives";

void setError(std::string* error, const char* word) {
    if (error) *error = word;
}

// The table entry of a valid letter; empty when the table cannot be used.
std::string entryPath(char letter) {
    std::string dir;
    if (!tableDir(&dir, nullptr)) return std::string();
    return dir + "/" + std::string(1, letter);
}

bool entryExists(const std::string& entry) {
    struct stat st {};
    return ::lstat(entry.c_str(), &st) == 0;
}

std::string absoluteFolder(const std::string& path) {
    std::string out = path;
    if (out.empty() || out[0] != '/') {
        std::vector<char> buf(PATH_MAX);
        if (::getcwd(buf.data(), buf.size())) out = std::string(buf.data()) + "/" + out;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

} // namespace

char driveLetter(const std::string& text) {
    if (text.size() == 1 || (text.size() == 2 && text[1] == ':')) {
        char c = text[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return c;
    }
    return 0;
}

bool isValidDrive(const std::string& text) {
    const char c = driveLetter(text);
    return c >= 'W' && c <= 'Z';
}

std::string normalizeTarget(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    while (out.size() >= 2 && out.back() == '\\') out.pop_back();
    if (out.size() == 2 && out[1] == ':') out += '\\';
    return out;
}

std::string rawTarget(const std::string& path) { return "\\GLOBAL??\\" + normalizeTarget(path); }

bool tableDir(std::string* dir, std::string* error) {
    std::string path;
    if (!cv_common::platform::localSocketPath(kTableName, &path, error)) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create drive table " + path + ": " + cv_common::CvFile::errorDetail(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error) *error = "drive table is not a folder owned by this user: " + path;
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        if (error) *error = "cannot restrict drive table " + path;
        return false;
    }
    if (dir) *dir = path;
    return true;
}

bool mount(const std::string& drive, const std::string& target, std::string* error) {
    if (error) error->clear();
    if (!isValidDrive(drive)) {
        setError(error, "invalid_drive");
        return false;
    }
    if (!cv_common::CvFile::isDir(target)) {
        setError(error, "target_missing");
        return false;
    }
    const std::string entry = entryPath(driveLetter(drive));
    if (entry.empty()) {
        setError(error, "define_failed");
        return false;
    }
    if (entryExists(entry)) {
        setError(error, "drive_occupied");
        return false;
    }
    const std::string folder = absoluteFolder(target);
    if (::symlink(folder.c_str(), entry.c_str()) == 0) return true;
    // A half-made entry is removed once and the mapping made once more.
    ::unlink(entry.c_str());
    if (::symlink(folder.c_str(), entry.c_str()) == 0) return true;
    setError(error, "define_failed");
    return false;
}

bool queryTarget(const std::string& drive, std::string* target) {
    if (target) target->clear();
    if (!isValidDrive(drive)) return false;
    const std::string entry = entryPath(driveLetter(drive));
    if (entry.empty()) return false;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(entry.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return false;
    if (target) target->assign(buf.data(), static_cast<size_t>(n));
    return true;
}

bool unmount(const std::string& drive, std::string* error) {
    if (error) error->clear();
    if (!isValidDrive(drive)) {
        setError(error, "invalid_drive");
        return false;
    }
    const std::string entry = entryPath(driveLetter(drive));
    if (!entry.empty()) {
        struct stat st {};
        // Only a mapping is removed; anything else under the letter's name stays and shows.
        if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(entry.c_str());
    }
    if (queryTarget(drive, nullptr) || (!entry.empty() && entryExists(entry))) {
        setError(error, "still_mapped");
        return false;
    }
    return true;
}

bool resolvePath(const std::string& path, std::string* resolved) {
    const bool driveForm = path.size() >= 2 && path[1] == ':' &&
                           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                           (path.size() == 2 || path[2] == '\\' || path[2] == '/');
    if (!driveForm) {
        if (resolved) *resolved = path;
        return true;
    }
    std::string target;
    if (!queryTarget(path.substr(0, 2), &target)) return false;
    std::string rest = path.substr(2);
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (resolved) *resolved = rest.empty() ? target : target + "/" + rest;
    return true;
}

} // namespace vdisk
} // namespace cv_op
