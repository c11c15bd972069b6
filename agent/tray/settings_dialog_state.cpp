#include "agent/tray/settings_dialog_state.h"

#include "agent/core/agent_msg_catalog.h"
#include "common/platform/net_util.h"

#include <algorithm>

namespace cv_agent {

int dpx(int value, int dpi) {
    const long long p = static_cast<long long>(value) * dpi;
    return static_cast<int>(p >= 0 ? (p + 48) / 96 : -((-p + 48) / 96));
}

size_t mergeCandidates(std::vector<TeacherEndpoint>& target, const std::vector<TeacherEndpoint>& source) {
    size_t added = 0;
    for (const TeacherEndpoint& s : source) {
        if (s.host.empty() || s.port == 0) continue;
        auto it = std::find_if(target.begin(), target.end(),
                               [&s](const TeacherEndpoint& t) { return t.port == s.port && t.host == s.host; });
        if (it == target.end()) {
            target.push_back(s);
            ++added;
        } else if (it->name.empty() && !s.name.empty()) {
            it->name = s.name;
        }
    }
    return added;
}

std::string candidateLine(const TeacherEndpoint& c) {
    return msgText("agent.settings.teacherNameLabel") + (c.name.empty() ? msgText("agent.settings.candidateNoName") : c.name) +
           "\t" + msgText("agent.settings.ipLabel") + c.host;
}

SettingsLayout settingsLayout(int dpi, int f, int edge) {
    SettingsLayout l;
    const int W = dpx(320, dpi), m = dpx(11, dpi), g = dpx(11, dpi);
    int hb = dpx(23, dpi);
    if (f > 0) hb = std::max(hb, f + dpx(2, dpi) + 2 * edge);
    const int hs = std::max(dpx(18, dpi), f);
    const int bw = dpx(75, dpi);
    const int iw = W - 2 * m;
    const int hr = std::max(f > 0 ? f : dpx(16, dpi), dpx(18, dpi));
    const int cw = std::min(dpx(130, dpi), iw - dpx(90, dpi));
    l.width = W;
    l.nameLabel = {m, m, cw, hr};
    const int ax = m + cw + dpx(8, dpi);
    l.addressLabel = {ax, m, W - m - ax, hr};
    l.search = {m, m + hr + g, iw, hb};
    l.itemHeight = (f > 0 ? f : dpx(16, dpi)) + dpx(6, dpi);
    l.list = {m, l.search.y + hb + g, iw, l.itemHeight * 4 + 2 * edge};
    l.status = {m, l.list.y + l.list.h + dpx(8, dpi), iw, hs};
    const int by = l.status.y + hs + g;
    l.ok = {W - m - 2 * bw - dpx(7, dpi), by, bw, hb};
    l.cancel = {W - m - bw, by, bw, hb};
    l.height = by + hb + m;
    return l;
}

SettingsDialogState::SettingsDialogState(TeacherEndpoint* out, FindTeacher findTeacher, NowFunction now)
    : out_(out), findTeacher_(std::move(findTeacher)), now_(std::move(now)),
      search_(std::make_shared<SearchState>(this->now())) {}

SettingsDialogState::~SettingsDialogState() { search_->cancel(); }

void SettingsDialogState::open(const TeacherEndpoint& current, const std::vector<TeacherEndpoint>& candidates,
                               const std::vector<TeacherEndpoint>& pending) {
    status_ = msgText("agent.settings.searchHint");
    searchEnabled_ = static_cast<bool>(findTeacher_);
    focus_ = searchEnabled_ ? kCtlSearch : kCtlNone;
    setHeader(current);
    std::vector<TeacherEndpoint> first;
    mergeCandidates(first, candidates);
    mergeCandidates(first, pending);
    if (!first.empty()) {
        search_->preset(first);
        setResults(first);
        if (first.size() == 1) setHeader(first.front());
    }
}

void SettingsDialogState::setHeader(const TeacherEndpoint& e) {
    selectedHost_ = e.host;
    selectedName_ = e.name;
}

std::string SettingsDialogState::nameLabelText() const {
    return msgText("agent.settings.teacherNameLabel") + selectedName_;
}

std::string SettingsDialogState::addressLabelText() const { return msgText("agent.settings.ipLabel") + selectedHost_; }

std::vector<std::string> SettingsDialogState::lines() const {
    std::vector<std::string> out;
    for (const TeacherEndpoint& c : candidates_) out.push_back(candidateLine(c));
    return out;
}

void SettingsDialogState::setResults(const std::vector<TeacherEndpoint>& list) {
    candidates_ = list;
    error_ = false;
    selection_ = -1;
    if (list.empty()) {
        status_ = msgText("agent.settings.notFound");
    } else if (list.size() == 1) {
        status_ = msgText("agent.settings.singleFound");
        selection_ = 0;
    } else {
        status_ = msgText("agent.settings.foundPrefix") + std::to_string(list.size()) + msgText("agent.settings.foundSuffix");
    }
}

void SettingsDialogState::appendCandidates(const std::vector<TeacherEndpoint>& pending, size_t n) {
    n = std::min(n, pending.size());
    const std::vector<TeacherEndpoint> last(pending.end() - static_cast<long>(n), pending.end());
    if (mergeCandidates(candidates_, last) == 0) return;
    error_ = false;
    if (candidates_.size() < 2)
        status_ = msgText("agent.settings.singleFound");
    else
        status_ = msgText("agent.settings.foundPrefix") + std::to_string(candidates_.size()) +
                  msgText("agent.settings.foundSuffix");
}

bool SettingsDialogState::startSearch() {
    if (!findTeacher_ || !searchEnabled_ || done_) return false;
    candidates_.clear();
    selection_ = -1;
    status_ = msgText("agent.settings.searching");
    error_ = false;
    searchEnabled_ = false;
    // A fresh state per search: a late answer of an abandoned one never reaches this one.
    search_->cancel();
    search_ = std::make_shared<SearchState>(now());
    timerRunning_ = true;
    findTeacher_(SearchState::resultFunction(search_));
    return true;
}

bool SettingsDialogState::tick(const std::vector<TeacherEndpoint>& pending) {
    if (!timerRunning_) return false;
    std::vector<TeacherEndpoint> results;
    if (search_->poll(now(), &results) == SearchState::Poll::Waiting) return false;
    timerRunning_ = false;
    searchEnabled_ = true;
    mergeCandidates(results, pending);
    setResults(results);
    if (results.size() == 1) setHeader(results.front());
    return true;
}

void SettingsDialogState::select(int index) {
    if (index < 0 || index >= static_cast<int>(candidates_.size())) return;
    selection_ = index;
    setHeader(candidates_[static_cast<size_t>(index)]);
}

bool SettingsDialogState::ok() {
    if (done_) return accepted_;
    if (!selectedHost_.empty() && !cv_common::net_util::isValidHost(selectedHost_)) {
        status_ = msgText("agent.settings.hostInvalid");
        error_ = true;
        focus_ = kCtlList;
        return false;
    }
    error_ = false;
    if (out_) {
        out_->host = selectedHost_;
        out_->name = selectedName_;
    }
    search_->cancel();
    accepted_ = true;
    done_ = true;
    return true;
}

void SettingsDialogState::cancel() {
    search_->cancel();
    timerRunning_ = false;
    done_ = true;
}

SettingsDialogState::EnterAction SettingsDialogState::enterAction(int focused) {
    switch (focused) {
    case kCtlSearch: return EnterAction::Search;
    case kCtlCancel: return EnterAction::Cancel;
    case kCtlList: return EnterAction::Ignore;
    default: return EnterAction::Ok;
    }
}

} // namespace cv_agent
