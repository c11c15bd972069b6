// The agent's choice of teacher: when discovery passes run (once at start, every minute for ten
// minutes while no teacher host is configured, and on the settings dialog's search) and what the
// agent does with their results; and the pin of the teacher once the student page has opened.
#pragma once

#include "agent/core/run_records.h"
#include "agent/tray/discovery.h"
#include "webpage/page_open.h"

#include <functional>
#include <vector>

namespace cv_agent {

class TrayIcon;

// Passes started here try this many connections a second.
constexpr int kDiscoveryRate = 50;
// The retry window: this many checks, each after 60 waits of the step (a second).
constexpr int kDiscoveryRetries = 10;

using TeacherListCallback = std::function<void(const std::vector<TeacherEndpoint>&)>;

// A normal pass with the configured port and host, results to onDiscoveryResult; a pass already
// running is logged ("[Agent] discovery already running") and left alone.
void startTeacherDiscovery(DiscoveryContext& context);

// The retry thread's body: while the agent runs, wait 60 steps, end once a teacher host is
// configured, else start a pass; after ten, "[Discovery] retry window finished; waiting for user
// input". A step below 0 is the process-wide step (a second unless setDiscoveryRetryStep changed it).
void discoveryRetryLoop(DiscoveryContext& context, int stepMs = -1);

// The process-wide retry step in ms (1000). For tests in this process.
void setDiscoveryRetryStep(int stepMs);

// The settings dialog's search: a full search whose results go to `done` (onDiscoverySearchResult).
// `done` is called exactly once: with an empty list at once when a pass runs or none could start.
void onTrayFindTeacher(DiscoveryContext& context, const TeacherListCallback& done);

// The results as TeacherEndpoint records, in order, to `done`.
void onDiscoverySearchResult(const TeacherListCallback& done, const std::vector<DiscoverResult>& results);

// What a normal pass found: nothing (notice once), several (candidates, notice and dialog once),
// or one teacher: kept when pinned or configured; else re-confirmed and, while no teacher host is
// configured and it lies inside a local subnet, saved; otherwise offered to the user.
void onDiscoveryResult(DiscoveryContext& context, const std::vector<DiscoverResult>& results);

// After a page open: for outcomes 0, 1 and 2, a configured teacher host that is not pinned yet is
// pinned ("[Agent] teacher endpoint pinned: <host> (reason=page-open)") and the tray's settings
// item turned off. The INI's own host is saved with the pin; a host given only on the command line
// is pinned for the run. `config` null: ConfigLoader::instance.
void pinTeacherOnPageOpen(TrayIcon* tray, const cv_webpage::OpenResult& result, ConfigLoader* config = nullptr);

} // namespace cv_agent
