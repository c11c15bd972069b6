// The teacher settings dialog without its window: candidates and their lines, the header, the
// status, the selection, the search, OK and Cancel, the Enter rules and the layout. The X11
// window draws this state and feeds it the user's input.
#pragma once

#include "agent/core/run_records.h"
#include "agent/tray/search_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_agent {

// Device pixels of `value` at `dpi` (96 = 1:1), rounded to the nearest.
int dpx(int value, int dpi);

// Appends each source entry with a host and a port that the target lacks (same host and port);
// an entry already there takes the source's name when it has none. Returns how many were added.
size_t mergeCandidates(std::vector<TeacherEndpoint>& target, const std::vector<TeacherEndpoint>& source);

// "教师姓名：<name or （无名称）>\tIP：<host>".
std::string candidateLine(const TeacherEndpoint& candidate);

// The dialog's controls and their ids.
enum DialogControl { kCtlNone = 0, kCtlOk = 1, kCtlCancel = 2, kCtlSearch = 2003, kCtlList = 2004, kCtlStatus = 2005 };

struct LayoutRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

struct SettingsLayout {
    int width = 0, height = 0;   // client area
    int itemHeight = 0;          // one list line
    LayoutRect nameLabel, addressLabel, search, list, status, ok, cancel;
};

// The layout at `dpi` for a font `fontHeight` px high (0: not measured); `edge` is the frame
// edge of buttons and the list (2 px at 96 dpi).
SettingsLayout settingsLayout(int dpi, int fontHeight, int edge);

class SettingsDialogState {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;
    using FindTeacher = std::function<void(std::function<void(const std::vector<TeacherEndpoint>&)>)>;

    SettingsDialogState(TeacherEndpoint* out, FindTeacher findTeacher, NowFunction now = NowFunction());
    ~SettingsDialogState();

    // The opening state: the hint, the header of `current`, and the first list (the caller's
    // candidates, then the tray's pending ones).
    void open(const TeacherEndpoint& current, const std::vector<TeacherEndpoint>& candidates,
              const std::vector<TeacherEndpoint>& pending);

    void setHeader(const TeacherEndpoint& endpoint);
    void setResults(const std::vector<TeacherEndpoint>& list);
    // Candidates injected into the tray while the dialog is open: the last n of `pending`.
    void appendCandidates(const std::vector<TeacherEndpoint>& pending, size_t n);

    // The search button: false when no search can start (no find-teacher callback).
    bool startSearch();
    // Timer 1 (every 100 ms while a search runs): true when the search ended and the state
    // changed; `pending` is merged after the results.
    bool tick(const std::vector<TeacherEndpoint>& pending);
    void select(int index);
    // OK: true when applied (the dialog is done); false: red status, focus on the list.
    bool ok();
    void cancel();

    enum class EnterAction { Search, Cancel, Ignore, Ok };
    static EnterAction enterAction(int focusedControl);

    // The state to draw.
    const std::vector<TeacherEndpoint>& candidates() const { return candidates_; }
    std::vector<std::string> lines() const;
    std::string nameLabelText() const;
    std::string addressLabelText() const;
    const std::string& statusText() const { return status_; }
    bool error() const { return error_; }
    int selection() const { return selection_; }
    bool searchEnabled() const { return searchEnabled_; }
    bool searching() const { return timerRunning_; }
    bool accepted() const { return accepted_; }
    bool done() const { return done_; }
    int focus() const { return focus_; }
    void setFocus(int control) { focus_ = control; }
    const std::string& selectedHost() const { return selectedHost_; }
    const std::string& selectedName() const { return selectedName_; }
    std::shared_ptr<SearchState> searchState() const { return search_; }

private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

    TeacherEndpoint* out_;
    FindTeacher findTeacher_;
    NowFunction now_;
    std::shared_ptr<SearchState> search_;
    std::vector<TeacherEndpoint> candidates_;
    std::string selectedHost_, selectedName_;
    std::string status_;
    int selection_ = -1;
    int focus_ = kCtlSearch;
    bool error_ = false;
    bool accepted_ = false;
    bool done_ = false;
    bool searchEnabled_ = false;
    bool timerRunning_ = false;
};

} // namespace cv_agent
