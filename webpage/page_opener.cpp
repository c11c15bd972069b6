#include "webpage/page_opener.h"

#include "common/cv_log.h"

#include <exception>
#include <vector>

namespace cv_webpage {

PageOpener::PageOpener(OpenFunction open, Gate gate, ConfigHook hook, ThreadStarter startThread)
    : open_(std::move(open)), gate_(std::move(gate)), hook_(std::move(hook)), startThread_(std::move(startThread)) {}

PageOpener::~PageOpener() {
    stopRequested_.store(true);
    {
        std::lock_guard<std::mutex> lock(threadMu_);
        if (worker_.joinable()) worker_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = OpenRequest();
    hasPending_ = false;
}

bool PageOpener::openAsync(const std::string& url, const BrowserConfig& config, Callback callback) {
    OpenRequest request{url, config, std::move(callback)};
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_.load()) {
            if (hasCurrent_ && current_.url == url && current_.config == config) return false;
            pending_ = std::move(request);
            hasPending_ = true;
            return true;
        }
        current_ = std::move(request);
        hasCurrent_ = true;
        running_.store(true);
    }

    std::string failure;
    {
        std::lock_guard<std::mutex> lock(threadMu_);
        if (worker_.joinable()) worker_.join();   // it has already left its loop
        try {
            std::function<void()> body = [this] { workerLoop(); };
            worker_ = startThread_ ? startThread_(std::move(body)) : std::thread(std::move(body));
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "unknown error";
        } catch (...) {
            failure = "unknown error";
        }
    }
    if (failure.empty()) return true;

    // No worker: give back what the slots hold, so that later requests start a worker again.
    std::vector<Callback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (hasCurrent_) callbacks.push_back(std::move(current_.callback));
        if (hasPending_) callbacks.push_back(std::move(pending_.callback));
        current_ = OpenRequest();
        pending_ = OpenRequest();
        hasCurrent_ = false;
        hasPending_ = false;
        running_.store(false);
    }
    CVLOG_ERROR << "PageOpener::openAsync: thread start failed:" << failure;
    OpenResult result;
    result.outcome = Failed;
    result.detail = "thread start failed";
    for (Callback& cb : callbacks) {
        if (!cb) continue;
        try {
            cb(result);
        } catch (...) {
        }
    }
    return false;
}

void PageOpener::workerLoop() {
    for (;;) {
        OpenRequest request;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopRequested_.load()) {
                running_.store(false);
                return;
            }
            request = current_;
        }

        OpenResult result;
        bool proceed = true;
        if (gate_) {
            try {
                if (gate_(request.url, result)) result = OpenResult();
                else proceed = false;
            } catch (...) {
                result = OpenResult();
                result.outcome = Blocked;
                result.reason = "other";
                result.detail = "gate threw exception";
                proceed = false;
            }
        }
        if (proceed) {
            if (hook_) {
                try {
                    hook_(request.url, request.config);
                } catch (...) {
                }
            }
            try {
                result = open_ ? open_(request.url, request.config) : openPage(request.url, request.config);
            } catch (...) {
                result = OpenResult();
                result.outcome = Failed;
                result.detail = "openPage threw exception";
            }
        }
        if (request.callback) {
            try {
                request.callback(result);
            } catch (...) {
            }
        }

        std::lock_guard<std::mutex> lock(mu_);
        if (stopRequested_.load()) {
            running_.store(false);
            return;
        }
        if (hasPending_) {
            current_ = std::move(pending_);
            pending_ = OpenRequest();
            hasPending_ = false;
            continue;
        }
        current_ = OpenRequest();
        hasCurrent_ = false;
        running_.store(false);
        return;
    }
}

} // namespace cv_webpage
