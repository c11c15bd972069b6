// The student page in the agent: the browser settings built from the configuration, the page
// address on the teacher console, the tray's open action, and what is done with each result (a
// log line, a notice to the student, pinning the teacher).
//
//   cv_webpage::PageOpener opener(nullptr, classifyProbeOutcome, applyClientCfgBeforeOpen);
//   onOpenStudentPage(opener, tray, profile.teacherPort);     // tray thread, returns at once
//
// Every open and every close builds its settings afresh (agentBrowserConfig), so INI, snapshot and
// remote changes apply to the next action.
#pragma once

#include "agent/core/run_records.h"
#include "webpage/browser_config.h"
#include "webpage/page_open.h"
#include "webpage/page_opener.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace cv_agent {

class TrayIcon;

// The `browser` object of the configuration as launcher settings: each key read only when present
// with the right JSON type (width and height integers only, clamped to 0..100000); "auto" paths and
// a "none" title match (any case) become empty; cold_start_policy "focus" or "relaunch" only;
// open_mode "default" 0, "app" 1, "kiosk" 2, any other text 1. A non-object gives the defaults.
cv_webpage::BrowserConfig browserConfigFromJson(const nlohmann::json& browser);

// The configuration's browser settings with the remote open mode on top.
cv_webpage::BrowserConfig agentBrowserConfig();

// "http://<host>:<port>/web_student/?agentPort=<agentPort>": the page finds this agent on its own
// port (without the parameter it looks on the default one).
std::string studentPageUrl(const TeacherEndpoint& endpoint, int agentPort);

// Whether the agent runs as root; tests replace it (nullptr puts the real one back).
void setRunningAsRootForTest(std::function<bool()> probe);

// The tray's open action: the no-teacher notice without a teacher host; as root without a
// browser_path setting (Chromium does not start as root without --no-sandbox, which the agent
// never adds to the exam browser itself) a notice and a log line that name the setting and the
// root wrapper, and no open; else a queued open of the student page whose result goes to
// openPageOutcome and pinTeacherOnPageOpen.
void onOpenStudentPage(cv_webpage::PageOpener& opener, TrayIcon* tray, int teacherPort);

// The log line (and the notice for outcomes 3 and 4) of one open; outcomes above 4 are ignored.
void openPageOutcome(TrayIcon* tray, const cv_webpage::OpenResult& result, const std::string& tag);

// One notice with the catalogue texts: queued on the tray, or a desktop notice without one.
void showOpenNotice(TrayIcon* tray, const std::string& titleKey, const std::string& bodyKey);

} // namespace cv_agent
