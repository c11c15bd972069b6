// The browser launcher's settings (BrowserConfig), the browser found on the machine
// (BrowserCandidate), the checks that report doubtful settings and the detection itself.
//
//   cv_webpage::BrowserConfig cfg;                   // app mode, automatic detection
//   std::string warnings;
//   cv_webpage::diagnoseBrowserConfig(cfg, &warnings);
//   cv_webpage::BrowserCandidate found;
//   std::string err;
//   if (cv_webpage::detectBrowser(cfg, &found, &err)) ... found.exePath, found.kind, found.source
//
// Detection tries, in order: the configured path ("config"), the App Paths registration of a
// registry view ("app_paths"; the platform's view is empty on Linux), the usual install paths
// ("install_path"; Debian's /usr/bin/chromium), the executable search path ("path_probe") and the
// user's default web browser ("user_choice": the registry's URL association, then
// `xdg-settings get default-web-browser` and that .desktop file's Exec program).
//
// The launcher's "wide" text is UTF-8 on Linux: toWideLenient keeps valid UTF-8 and gives an
// empty text for anything else. Nothing here throws; nothing keeps state.
#pragma once

#include <string>
#include <vector>

namespace cv_webpage {

enum OpenMode : int { Default = 0, App = 1, Kiosk = 2 };
enum BrowserKind : int { ChromiumFamily = 0, Firefox = 1, Unsupported = 2 };

// A plain value; every open works on its own copy.
struct BrowserConfig {
    bool enabled = true;               // false: every open goes to the system opener
    int openMode = App;                // OpenMode
    std::string browserPath;           // empty: automatic detection
    std::string userDataDir;           // app-mode profile; empty: the built-in one
    std::string titleMatch;            // text the page's window title contains; empty: no title matching
    int width = 0;                     // app-mode window size; <= 0: not set
    int height = 0;
    bool reuseWindow = true;           // focus an open window of the same page
    bool startMaximized = false;       // app mode: size to the work area and maximise
    std::string coldStartPolicy = "focus";   // "focus" or "relaunch" (behaves as "focus")
};

bool operator==(const BrowserConfig& a, const BrowserConfig& b);
inline bool operator!=(const BrowserConfig& a, const BrowserConfig& b) { return !(a == b); }

struct BrowserCandidate {
    std::string exePath;
    int kind = Unsupported;            // BrowserKind
    std::string source;                // "config", "app_paths", "install_path", "path_probe", "user_choice"
};

// Every warning that applies, joined (each ends with "; "); empty when none. Always true.
bool diagnoseBrowserConfig(const BrowserConfig& config, std::string* warnings = nullptr);

// ---- registry views ---------------------------------------------------------------------------

enum class RegRoot : int { LocalMachine = 0, CurrentUser = 1, ClassesRoot = 2 };

// Read-only string values of a registry-like store. An empty value name is the key's default value.
class RegistryView {
public:
    virtual ~RegistryView() = default;
    // False when the key or value is missing or the value is not a string.
    virtual bool readString(RegRoot root, const std::string& subkey, const std::string& valueName,
                            std::string* value) const = 0;
};

// The platform's registry: Linux has none, so every read fails.
const RegistryView& platformRegistry();

// The value up to its first NUL; success only when that text is not empty.
bool readRegString(const RegistryView& view, RegRoot root, const std::string& subkey, const std::string& valueName,
                   std::string* value);

// ---- detection ----------------------------------------------------------------------------------

// Where detection looks besides the environment (PATH, XDG_DATA_HOME, XDG_DATA_DIRS, HOME).
struct DetectSources {
    const RegistryView* registry = nullptr;   // null: platformRegistry()
    std::vector<std::string> installPaths;    // the "install_path" candidates, in order
};

// The machine's sources: the platform registry and Debian's /usr/bin/chromium.
DetectSources defaultDetectSources();

// True with `out` filled, or false with "no browser found". A configured path that is not an
// existing file leaves "configured browser_path not found" in `error` while detection goes on.
bool detectBrowser(const BrowserConfig& config, BrowserCandidate* out, std::string* error = nullptr);
bool detectBrowser(const BrowserConfig& config, const DetectSources& sources, BrowserCandidate* out,
                   std::string* error = nullptr);

// ---- helpers shared with the platform operations ---------------------------------------------

int browserKindOf(const std::string& exePath);
// `name` lower-cased by the caller: a browser's executable name, or a running process's image path.
bool isBrowserExeName(const std::string& name);
std::string toWideLenient(const std::string& utf8);
std::string fileNameOf(const std::string& path);
// The executable of a command line: the quoted first word, else the text up to the first blank.
std::string commandExecutable(const std::string& commandLine);
// The Exec value of a .desktop file's [Desktop Entry] group; empty when it has none.
std::string desktopEntryExec(const std::string& desktopFile);
// ASCII letters lower-cased, every other byte kept.
std::string asciiLower(const std::string& text);
// The first executable regular file named `name` in the absolute folders of $PATH; empty if none.
std::string findOnPath(const std::string& name);

} // namespace cv_webpage
