#include "webpage/platform_ops.h"

namespace cv_webpage {

const PlatformOps& defaultPlatformOps() {
    static const PlatformOps ops = [] {
        PlatformOps o;
        o.detect = [](const BrowserConfig& c, BrowserCandidate* out, std::string* err) { return detectBrowser(c, out, err); };
        o.launch = launchBrowser;
        o.activate = activateWindow;
        o.shellOpen = shellOpenUrl;
        o.workArea = readWorkArea;
        o.maximize = maximizeWindow;
        o.closeWindows = closeBrowserWindows;
        o.findByTitle = findBrowserByTitle;
        return o;
    }();
    return ops;
}

std::string quoteWindowsArg(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

} // namespace cv_webpage
