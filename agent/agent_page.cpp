#include "agent/agent_page.h"

#include "agent/agent_callbacks.h"
#include "agent/core/agent_msg_catalog.h"
#include "agent/core/config_loader.h"
#include "agent/tray/page_probe.h"
#include "agent/tray/teacher_selection.h"
#include "agent/tray/tray_icon.h"
#include "common/cv_log.h"

#include <unistd.h>

#include <utility>

namespace cv_agent {

using nlohmann::json;
using cv_webpage::BrowserConfig;
using cv_webpage::OpenResult;

namespace {

int clampSize(const json& v, int fallback) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > 100000 ? 100000 : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i < 0 ? 0 : (i > 100000 ? 100000 : static_cast<int>(i));
    }
    return fallback;
}

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

BrowserConfig browserConfigFromJson(const json& browser) {
    BrowserConfig c;
    if (!browser.is_object()) return c;
    if (const json* v = member(browser, "enabled"); v && v->is_boolean()) c.enabled = v->get<bool>();
    if (const json* v = member(browser, "browser_path"); v && v->is_string()) c.browserPath = v->get<std::string>();
    if (cv_webpage::asciiLower(c.browserPath) == "auto") c.browserPath.clear();
    if (const json* v = member(browser, "user_data_dir"); v && v->is_string()) c.userDataDir = v->get<std::string>();
    if (const json* v = member(browser, "title_match"); v && v->is_string()) c.titleMatch = v->get<std::string>();
    if (cv_webpage::asciiLower(c.titleMatch) == "none") c.titleMatch.clear();
    if (const json* v = member(browser, "width")) c.width = clampSize(*v, c.width);
    if (const json* v = member(browser, "height")) c.height = clampSize(*v, c.height);
    if (const json* v = member(browser, "reuse_window"); v && v->is_boolean()) c.reuseWindow = v->get<bool>();
    if (const json* v = member(browser, "start_maximized"); v && v->is_boolean()) c.startMaximized = v->get<bool>();
    if (const json* v = member(browser, "cold_start_policy"); v && v->is_string()) {
        const std::string p = cv_webpage::asciiLower(v->get<std::string>());
        if (p == "focus" || p == "relaunch") c.coldStartPolicy = p;
    }
    if (const json* v = member(browser, "open_mode"); v && v->is_string()) {
        const std::string m = cv_webpage::asciiLower(v->get<std::string>());
        c.openMode = m == "default" ? cv_webpage::Default : (m == "kiosk" ? cv_webpage::Kiosk : cv_webpage::App);
    }
    return c;
}

BrowserConfig agentBrowserConfig() {
    const json document = ConfigLoader::instance().document();
    BrowserConfig c = browserConfigFromJson(document.is_object() && document.contains("browser") ? document["browser"]
                                                                                                 : json());
    applyRemoteOpenMode(c);
    return c;
}

std::string studentPageUrl(const TeacherEndpoint& endpoint, int agentPort) {
    return "http://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/web_student/?agentPort=" +
           std::to_string(agentPort);
}

namespace {

std::function<bool()>& rootProbe() {
    static std::function<bool()> probe;
    return probe;
}

bool runningAsRoot() {
    if (rootProbe()) return rootProbe()();
    return ::geteuid() == 0;
}

} // namespace

void setRunningAsRootForTest(std::function<bool()> probe) { rootProbe() = std::move(probe); }

void onOpenStudentPage(cv_webpage::PageOpener& opener, TrayIcon* tray, int teacherPort) {
    TeacherEndpoint endpoint;
    endpoint.host = ConfigLoader::instance().teacherHost();
    endpoint.port = teacherPort;
    if (endpoint.host.empty()) {
        showOpenNotice(tray, "agent.open.noTeacher.title", "agent.open.noTeacher.body");
        return;
    }
    const BrowserConfig browser = agentBrowserConfig();
    if (runningAsRoot() && browser.browserPath.empty() && browser.openMode != cv_webpage::Default) {
        CVLOG_WARN << "[Agent] open page (mivo) skipped: running as root, and a detected Chromium does not start as "
                      "root without --no-sandbox, which the agent does not add to the exam browser; set [browser] "
                      "browser_path to a wrapper that starts it for root (e.g. scripts/root-chromium/chromium), "
                      "or run the agent as the student's user";
        showOpenNotice(tray, "agent.open.root.title", "agent.open.root.body");
        return;
    }
    const std::string url = studentPageUrl(endpoint, ConfigLoader::instance().localPort());
    opener.openAsync(url, browser, [tray](const OpenResult& result) {
        openPageOutcome(tray, result, "mivo");
        pinTeacherOnPageOpen(tray, result);
    });
}

void openPageOutcome(TrayIcon* tray, const OpenResult& result, const std::string& tag) {
    if (result.outcome < 0 || result.outcome > cv_webpage::Blocked) return;
    if (result.outcome == cv_webpage::Blocked) {
        CVLOG_WARN << "[Agent] open page (" + tag + ") blocked: host=" + result.host + ":" + std::to_string(result.port)
                   << "reason=" + result.reason << "detail=" + result.detail;
        showOpenNotice(tray, "agent.open.unreachable.title", "agent.open.unreachable.body");
        return;
    }
    const std::string line = "[Agent] open page (" + tag + "): outcome=" + std::to_string(result.outcome);
    switch (result.outcome) {
    case cv_webpage::Reused:
    case cv_webpage::Launched:
        CVLOG_INFO << line << "browser=" + result.browser << "detail=" + result.detail;
        break;
    case cv_webpage::SystemOpener:
        CVLOG_WARN << line << "browser=" + result.browser << "detail=" + result.detail;
        break;
    default:
        CVLOG_ERROR << line << "browser=" + result.browser << "detail=" + result.detail;
        if (tray) tray->postNotification(msgText("agent.browser.failTitle"), msgText("agent.browser.failBody"));
        break;
    }
}

void showOpenNotice(TrayIcon* tray, const std::string& titleKey, const std::string& bodyKey) {
    const std::string title = msgText(titleKey);
    const std::string body = msgText(bodyKey);
    if (tray) tray->postNotification(title, body);
    else showDesktopNotice(title, body);
}

} // namespace cv_agent
