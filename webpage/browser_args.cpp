// The browser's command line, its profile folder and the app window's size.
#include "webpage/page_open.h"

#include "common/path_cfg.h"

#include <algorithm>

namespace cv_webpage {

namespace {

const char* const kDisableFeatures =
    "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets,LocalNetworkAccessChecksWebRTC,"
    "LocalNetworkAccessChecksWebTransport";

} // namespace

std::vector<std::string> buildBrowserArgs(const BrowserCandidate& candidate, int openMode, const std::string& url,
                                          const std::string& profileDir, int width, int height, std::string* note) {
    std::vector<std::string> args;
    if (openMode == Default || candidate.kind == Unsupported || candidate.exePath.empty()) return args;
    args.push_back(candidate.exePath);
    std::string n;
    if (candidate.kind == ChromiumFamily) {
        const bool app = openMode == App;
        args.push_back(app ? "--app=" + url : std::string("--kiosk"));
        if (!profileDir.empty()) args.push_back("--user-data-dir=" + profileDir);
        args.push_back("--no-first-run");
        args.push_back("--no-default-browser-check");
        args.push_back(kDisableFeatures);
        if (app) {
            if (width > 0 && height > 0) args.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
            args.push_back("--window-position=0,0");
            n = "app mode";
        } else {
            args.push_back(url);
            n = "kiosk mode";
        }
    } else {   // Firefox
        if (openMode == Kiosk) args.push_back("--kiosk");
        args.push_back("--new-instance");
        if (!profileDir.empty()) {
            args.push_back("--profile");
            args.push_back(profileDir);
        }
        args.push_back(url);
        n = openMode == Kiosk ? "kiosk mode" : "app-mode unsupported";
    }
    if (note) *note = n;
    return args;
}

std::string resolveProfileDir(const BrowserConfig& config, bool kiosk) {
    const std::string data = cv_common::PathCfg::instance().dataDir();
    if (kiosk) return data.empty() ? std::string() : data + "/browser_profile_kiosk";
    if (!config.userDataDir.empty()) return config.userDataDir;
    return data.empty() ? std::string() : data + "/browser_profile";
}

bool chooseWindowSize(const BrowserConfig& config, bool haveWorkArea, int areaWidth, int areaHeight, int* width,
                      int* height, std::string* note) {
    int w = 0, h = 0;
    std::string n;
    const bool area = haveWorkArea && areaWidth > 0 && areaHeight > 0;
    if (config.startMaximized) {
        if (area) {
            w = areaWidth;
            h = areaHeight;
        } else {
            n = "workarea unavailable for maximize";
        }
    } else if (config.width > 0 && config.height > 0) {
        w = config.width;
        h = config.height;
    } else if (area) {
        w = std::max(std::min(static_cast<int>(static_cast<long long>(areaWidth) * 9 / 10), 1600), 1024);
        h = std::max(std::min(static_cast<int>(static_cast<long long>(areaHeight) * 9 / 10), 1000), 700);
    } else {
        n = "workarea unavailable";
    }
    if (width) *width = w;
    if (height) *height = h;
    if (note) *note = n;
    return w > 0 && h > 0;
}

} // namespace cv_webpage
