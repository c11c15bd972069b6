// Browser detection: the five sources in order, the first hit wins.
#include "webpage/browser_config.h"

#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/path_cfg.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace cv_webpage {

namespace {

using cv_common::CvFile;

// The Windows App Paths names, also probed on the search path of a Windows build.
const char* const kAppPathNames[] = {"chrome.exe",     "msedge.exe",     "brave.exe",      "360se.exe",
                                     "360chrome.exe",  "360browser.exe", "Qaxbrowser.exe", "qaxbrowser.exe",
                                     "uosbrowser.exe", "browser.exe"};
// The executable names of the Linux browsers, probed on PATH in this order.
const char* const kPathProbeNames[] = {"chromium",      "chromium-browser", "google-chrome-stable", "google-chrome",
                                       "brave-browser", "firefox-esr",      "firefox"};
const char* const kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
const char* const kUserChoiceKey = "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
constexpr int kXdgSettingsTimeoutMs = 2000;

bool take(const std::string& path, const char* source, BrowserCandidate* out) {
    if (path.empty() || !CvFile::isFile(path)) return false;
    out->exePath = path;
    out->kind = browserKindOf(path);
    out->source = source;
    return true;
}

bool isStoreLauncher(const std::string& exe) { return asciiLower(fileNameOf(exe)).find("launchwinapp") != std::string::npos; }

// The registry's default browser: the http URL association's ProgId, its open command, the
// command's executable.
std::string registryDefaultBrowser(const RegistryView& reg) {
    std::string progId, command;
    if (!readRegString(reg, RegRoot::CurrentUser, kUserChoiceKey, "ProgId", &progId)) return std::string();
    if (!readRegString(reg, RegRoot::ClassesRoot, progId + "\\shell\\open\\command", "", &command)) return std::string();
    return commandExecutable(command);
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The first line that `xdg-settings get default-web-browser` prints within its time limit.
std::string xdgDefaultBrowserId() {
    const std::string tool = findOnPath("xdg-settings");
    if (tool.empty()) return std::string();
    std::string tmp = cv_common::readEnvVar("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    std::string templ = tmp + "/cv_xdg_settings.XXXXXX";
    const int fd = ::mkstemp(&templ[0]);
    if (fd < 0) return std::string();
    ::close(fd);

    std::string line;
    {
        cv_common::ChildProcess child;
        if (child.spawn(tool, {"get", "default-web-browser"}, templ, "/dev/null")) {
            int code = -1;
            if (child.wait(kXdgSettingsTimeoutMs, &code)) {
                std::string out;
                if (code == 0 && CvFile::readFile(templ, out)) {
                    std::istringstream in(out);
                    std::getline(in, line);
                }
            } else {
                child.terminateTree();
                child.wait(1000);
            }
        }
    }
    CvFile::remove(templ);
    return trimmed(line);
}

// The folders that hold "applications/<id>": $XDG_DATA_HOME (else ~/.local/share), then
// $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
std::vector<std::string> xdgDataDirs() {
    std::vector<std::string> dirs;
    std::string home = cv_common::readEnvVar("XDG_DATA_HOME");
    if (home.empty()) {
        const std::string h = cv_common::readEnvVar("HOME");
        if (!h.empty()) home = h + "/.local/share";
    }
    if (!home.empty()) dirs.push_back(home);
    std::string rest = cv_common::readEnvVar("XDG_DATA_DIRS");
    if (rest.empty()) rest = "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        const std::string d = rest.substr(start, end - start);
        if (!d.empty()) dirs.push_back(d);
        start = end + 1;
    }
    return dirs;
}

// The default browser of the desktop: the .desktop id that xdg-settings names, found in the XDG
// data folders, and the program of its Exec line (looked up on PATH when it has no folder).
std::string xdgDefaultBrowser() {
    const std::string id = xdgDefaultBrowserId();
    // The id names a file of an applications folder: a plain file name, nothing else.
    if (id.size() <= 8 || id.compare(id.size() - 8, 8, ".desktop") != 0 || id.find('/') != std::string::npos ||
        id[0] == '.')
        return std::string();
    for (const std::string& dir : xdgDataDirs()) {
        const std::string file = dir + "/applications/" + id;
        if (!CvFile::isFile(file)) continue;
        std::string text;
        if (!CvFile::readFile(file, text)) return std::string();
        const std::string exe = commandExecutable(desktopEntryExec(text));
        if (exe.empty()) return std::string();
        if (exe.find('/') == std::string::npos) return findOnPath(exe);
        return exe;
    }
    return std::string();
}

} // namespace

std::string desktopEntryExec(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (inEntry && line.compare(0, 5, "Exec=") == 0) return trimmed(line.substr(5));
    }
    return std::string();
}

DetectSources defaultDetectSources() {
    DetectSources s;
    s.registry = &platformRegistry();
    s.installPaths = {"/usr/bin/chromium"};
    return s;
}

bool detectBrowser(const BrowserConfig& config, BrowserCandidate* out, std::string* error) {
    return detectBrowser(config, defaultDetectSources(), out, error);
}

bool detectBrowser(const BrowserConfig& config, const DetectSources& sources, BrowserCandidate* out,
                   std::string* error) {
    BrowserCandidate found;
    const RegistryView& reg = sources.registry ? *sources.registry : platformRegistry();

    // 1. The configured path.
    if (!config.browserPath.empty()) {
        if (take(toWideLenient(config.browserPath), "config", &found)) {
            if (out) *out = found;
            return true;
        }
        if (error) *error = "configured browser_path not found";
    }

    // 2. App Paths registration: every name under the machine's key before the user's.
    for (RegRoot root : {RegRoot::LocalMachine, RegRoot::CurrentUser}) {
        for (const char* name : kAppPathNames) {
            std::string value;
            if (readRegString(reg, root, std::string(kAppPathsKey) + name, "", &value) && take(value, "app_paths", &found)) {
                if (out) *out = found;
                return true;
            }
        }
    }

    // 3. Install paths.
    for (const std::string& p : sources.installPaths) {
        if (take(p, "install_path", &found)) {
            if (out) *out = found;
            return true;
        }
    }

    // 4. The executable search path.
    for (const char* name : kPathProbeNames) {
        if (take(findOnPath(name), "path_probe", &found)) {
            if (out) *out = found;
            return true;
        }
    }

    // 5. The user's default web browser: the registry's association when it names one, else the
    //    desktop's. A store-app launcher yields nothing.
    std::string exe = registryDefaultBrowser(reg);
    if (exe.empty()) exe = xdgDefaultBrowser();
    if (!exe.empty() && !isStoreLauncher(exe) && take(exe, "user_choice", &found)) {
        if (out) *out = found;
        return true;
    }

    if (error) *error = "no browser found";
    return false;
}

} // namespace cv_webpage
