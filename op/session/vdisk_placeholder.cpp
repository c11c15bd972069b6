// TEMPORARY stand-in for the virtual drive until the operation documents issue builds it: the drive table as symbolic links, one per letter, in the per-user runtime folder.
#include "op/session/vdisk_placeholder.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace cv_op {
namespace vdisk {

namespace {

namespace fsys = std::filesystem;

char letterOf(const std::string& drive) {
    if (drive.size() != 1 && !(drive.size() == 2 && drive[1] == ':')) return 0;
    char c = drive[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c >= 'W' && c <= 'Z' ? c : 0;
}

std::string tableDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && *runtime) {
        base = runtime;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        base = std::string(tmp && *tmp ? tmp : "/tmp") + "/cv_instance-" + std::to_string(::getuid());
    }
    const std::string dir = base + "/cv_drives";
    std::error_code ec;
    fsys::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string entryOf(char letter) { return tableDir() + "/" + std::string(1, letter); }

void setError(std::string* error, const char* word) {
    if (error) *error = word;
}

} // namespace

bool isValidDrive(const std::string& drive) { return letterOf(drive) != 0; }

bool mount(const std::string& drive, const std::string& target, std::string* error) {
    if (error) error->clear();
    const char letter = letterOf(drive);
    if (!letter) {
        setError(error, "invalid_drive");
        return false;
    }
    std::error_code ec;
    if (target.empty() || !fsys::is_directory(target, ec)) {
        setError(error, "target_missing");
        return false;
    }
    const std::string entry = entryOf(letter);
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
        setError(error, "drive_occupied");
        return false;
    }
    std::string folder = fsys::absolute(target, ec).string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (::symlink(folder.c_str(), entry.c_str()) != 0) {
        ::unlink(entry.c_str());
        if (::symlink(folder.c_str(), entry.c_str()) != 0) {
            setError(error, "define_failed");
            return false;
        }
    }
    return true;
}

bool queryTarget(const std::string& drive, std::string* target) {
    if (target) target->clear();
    const char letter = letterOf(drive);
    if (!letter) return false;
    char buffer[4096];
    const ssize_t n = ::readlink(entryOf(letter).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    if (target) target->assign(buffer, static_cast<size_t>(n));
    return true;
}

bool unmount(const std::string& drive, std::string* error) {
    if (error) error->clear();
    const char letter = letterOf(drive);
    if (!letter) {
        setError(error, "invalid_drive");
        return false;
    }
    const std::string entry = entryOf(letter);
    ::unlink(entry.c_str());
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0) {
        setError(error, "still_mapped");
        return false;
    }
    return true;
}

} // namespace vdisk
} // namespace cv_op
