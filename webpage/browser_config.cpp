#include "webpage/browser_config.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "common/platform/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace cv_webpage {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

class EmptyRegistry : public RegistryView {
public:
    bool readString(RegRoot, const std::string&, const std::string&, std::string*) const override { return false; }
};

} // namespace

bool operator==(const BrowserConfig& a, const BrowserConfig& b) {
    return a.enabled == b.enabled && a.openMode == b.openMode && a.browserPath == b.browserPath &&
           a.userDataDir == b.userDataDir && a.titleMatch == b.titleMatch && a.width == b.width &&
           a.height == b.height && a.reuseWindow == b.reuseWindow && a.startMaximized == b.startMaximized &&
           a.coldStartPolicy == b.coldStartPolicy;
}

bool diagnoseBrowserConfig(const BrowserConfig& c, std::string* warnings) {
    std::string w;
    if (c.width < 0 || c.height < 0) w += "negative window size; ";
    if (c.openMode == Kiosk && !c.reuseWindow) w += "kiosk with reuse_window=false stacks fullscreen windows; ";
    if (c.openMode != Default && c.browserPath.empty()) w += "browser_path empty (auto detect); ";
    if (!c.browserPath.empty() && !cv_common::CvFile::exists(c.browserPath)) w += "browser_path not found; ";
    if (c.reuseWindow && c.titleMatch.empty()) w += "reuse_window=true but title_match empty: window reuse disabled; ";
    if (c.startMaximized && (c.width > 0 || c.height > 0)) w += "start_maximized ignores width/height; ";
    if (c.coldStartPolicy == "relaunch") w += "cold_start_policy=relaunch is not implemented yet; treated as focus; ";
    if (warnings) *warnings = w;
    return true;
}

const RegistryView& platformRegistry() {
    static const EmptyRegistry empty;
    return empty;
}

bool readRegString(const RegistryView& view, RegRoot root, const std::string& subkey, const std::string& valueName,
                   std::string* value) {
    std::string raw;
    if (!view.readString(root, subkey, valueName, &raw)) return false;
    const size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    if (raw.empty()) return false;
    if (value) *value = raw;
    return true;
}

int browserKindOf(const std::string& exePath) {
    const std::string name = asciiLower(toWideLenient(fileNameOf(exePath)));
    if (name.size() > 6 && contains(name, "firefox")) return Firefox;
    return isBrowserExeName(name) ? ChromiumFamily : Unsupported;
}

bool isBrowserExeName(const std::string& name) {
    std::string n = name;
    if (n.size() >= 5 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
    for (const char* exact : {"chrome", "chromium", "chromium-browser", "msedge", "brave", "firefox"})
        if (n == exact) return true;
    for (const char* part : {"chrome", "chromium", "firefox", "msedge", "brave", "360", "qax", "browser"})
        if (contains(n, part)) return true;
    return false;
}

std::string toWideLenient(const std::string& utf8) { return cv_update::isWellFormedUtf8(utf8) ? utf8 : std::string(); }

std::string fileNameOf(const std::string& path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string commandExecutable(const std::string& commandLine) {
    size_t i = commandLine.find_first_not_of(" \t");
    if (i == std::string::npos) return std::string();
    if (commandLine[i] == '"') {
        const size_t close = commandLine.find('"', i + 1);
        if (close == std::string::npos) return std::string();
        return commandLine.substr(i + 1, close - i - 1);
    }
    const size_t end = commandLine.find_first_of(" \t", i);
    return commandLine.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

std::string asciiLower(const std::string& text) {
    std::string out = text;
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string findOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::string();
    const std::string path = cv_common::readEnvVar("PATH");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;   // the current folder is never searched
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace cv_webpage
