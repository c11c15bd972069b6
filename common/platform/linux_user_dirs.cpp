// The user's folders from the environment (see user_dirs.h).
#include "common/platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace cv_common {
namespace platform {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::string tidyUserDir(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string userDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::string();
}

} // namespace

std::string localDataBaseDir() {
    std::string base = env("LOCALAPPDATA");
    if (base.empty()) base = env("XDG_DATA_HOME");
    if (base.empty()) {
        std::string home = env("HOME");
        if (home.empty()) home = userDatabaseHome();
        home = tidyUserDir(home);
        if (home == "/") home.clear();
        base = home + "/.local/share";
    }
    return tidyUserDir(base);
}

std::string roamingDataDir() {
    std::string base = env("APPDATA");
    if (base.empty()) base = env("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = env("HOME");
        if (home.empty()) return std::string();
        home = tidyUserDir(home);
        if (home == "/") home.clear();
        base = home + "/.config";
    }
    return tidyUserDir(base);
}

} // namespace platform
} // namespace cv_common
