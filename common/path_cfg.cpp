#include "common/path_cfg.h"

#include "common/cv_log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace cv_common {

namespace {

void slashes(std::string& s) {
    for (char& c : s)
        if (c == '\\') c = '/';
}

std::string homeFolder() {
    std::string home = readEnvVar("HOME");
    if (!home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::string();
}

// $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share.
std::string dataBase() {
    std::string base = readEnvVar("LOCALAPPDATA");
    if (!base.empty()) return base;
    base = readEnvVar("XDG_DATA_HOME");
    if (!base.empty()) return base;
    return homeFolder() + "/.local/share";
}

} // namespace

PathCfg& PathCfg::instance() {
    static PathCfg inst;
    return inst;
}

bool PathCfg::init(const std::string& org, const std::string& app) {
    if (org.empty() || app.empty()) {
        CvLog::instance().error("[PathCfg] init failed \xE2\x80\x94 org/app name empty");
        return false;
    }
    const std::string base = dataBase();
    std::string appRoot = base + "/" + org + "/" + app;
    slashes(appRoot);
    std::string orgRoot = base + "/" + org;
    slashes(orgRoot);
    while (orgRoot.size() > 1 && orgRoot.back() == '/') orgRoot.pop_back();

    std::lock_guard<std::mutex> lock(mu_);
    appRoot_ = appRoot;
    orgRoot_ = orgRoot;
    cfgDir_ = appRoot + "/cv_cfg";
    dataDir_ = appRoot + "/cv_data";
    updateDir_ = appRoot + "/cv_update";
    return true;
}

std::string PathCfg::appRoot() const { std::lock_guard<std::mutex> l(mu_); return appRoot_; }
std::string PathCfg::orgRoot() const { std::lock_guard<std::mutex> l(mu_); return orgRoot_; }
std::string PathCfg::cfgDir() const { std::lock_guard<std::mutex> l(mu_); return cfgDir_; }
std::string PathCfg::dataDir() const { std::lock_guard<std::mutex> l(mu_); return dataDir_; }
std::string PathCfg::updateDir() const { std::lock_guard<std::mutex> l(mu_); return updateDir_; }

std::string readEnvVar(const std::string& name) {
    if (name.empty()) return std::string();
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::string();
    return v;
}

} // namespace cv_common
