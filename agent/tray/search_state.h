// One search of the settings dialog, shared between the dialog and the search's result function
// (which may run on any thread). A search that has not answered 15 s after it started counts as
// one that found nothing.
#pragma once

#include "agent/core/run_records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace cv_agent {

class SearchState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kGiveUpMs = 15000;

    explicit SearchState(Clock::time_point startedAt = Clock::time_point()) : startedAt_(startedAt) {}

    // The result function's part: stores the results and marks the search done, unless cancelled.
    void deliver(const std::vector<TeacherEndpoint>& results);
    // Results are set directly (the dialog's first list): done, not cancelled.
    void preset(const std::vector<TeacherEndpoint>& results);
    // Later deliveries are dropped.
    void cancel();
    bool cancelled() const;

    enum class Poll { Waiting, Done, GaveUp };
    // Done: the results go to *out. GaveUp: the search is cancelled, *out emptied.
    Poll poll(Clock::time_point now, std::vector<TeacherEndpoint>* out);

    // A result function that holds this state.
    static std::function<void(const std::vector<TeacherEndpoint>&)> resultFunction(std::shared_ptr<SearchState> state);

private:
    mutable std::mutex mu_;
    std::vector<TeacherEndpoint> results_;
    bool done_ = false;
    bool cancelled_ = false;
    Clock::time_point startedAt_;
};

} // namespace cv_agent
