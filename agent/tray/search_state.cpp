#include "agent/tray/search_state.h"

namespace cv_agent {

void SearchState::deliver(const std::vector<TeacherEndpoint>& results) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    results_ = results;
    done_ = true;
}

void SearchState::preset(const std::vector<TeacherEndpoint>& results) {
    std::lock_guard<std::mutex> lock(mu_);
    results_ = results;
    done_ = true;
    cancelled_ = false;
}

void SearchState::cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
}

bool SearchState::cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
}

SearchState::Poll SearchState::poll(Clock::time_point now, std::vector<TeacherEndpoint>* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) {
        if (out) *out = results_;
        return Poll::Done;
    }
    if (now - startedAt_ >= std::chrono::milliseconds(kGiveUpMs)) {
        cancelled_ = true;
        if (out) out->clear();
        return Poll::GaveUp;
    }
    return Poll::Waiting;
}

std::function<void(const std::vector<TeacherEndpoint>&)> SearchState::resultFunction(std::shared_ptr<SearchState> state) {
    return [state](const std::vector<TeacherEndpoint>& results) { state->deliver(results); };
}

} // namespace cv_agent
