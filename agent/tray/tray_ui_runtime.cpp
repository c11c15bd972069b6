#include "agent/tray/tray_ui_runtime.h"

namespace cv_agent {

TrayUiRuntime::TrayUiRuntime(NowFunction now) : now_(std::move(now)) {}

TrayUiRuntime::~TrayUiRuntime() { stop(); }

TrayUiRuntime::Clock::time_point TrayUiRuntime::now() const { return now_ ? now_() : Clock::now(); }

void TrayUiRuntime::post(Task task) {
    if (!task) return;
    Task wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        tasks_.push_back(std::move(task));
        wake = wake_;
    }
    if (wake) wake();
}

void TrayUiRuntime::postDelayed(int delayMs, Task task) {
    if (!task) return;
    if (delayMs <= 0) {
        post(std::move(task));
        return;
    }
    const Clock::time_point due = now() + std::chrono::milliseconds(delayMs);
    Task wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        timers_.push_back({due, std::move(task)});
        wake = wake_;
    }
    if (wake) wake();
}

void TrayUiRuntime::drain() {
    Task hook;
    bool tooDeep = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hook_;
        tooDeep = depth_ >= kMaxDepth;
        if (!tooDeep) ++depth_;
    }
    if (tooDeep) {
        if (hook) hook();
        return;
    }
    struct DepthGuard {
        TrayUiRuntime* rt;
        ~DepthGuard() {
            std::lock_guard<std::mutex> lock(rt->mu_);
            --rt->depth_;
        }
    } guard{this};
    if (hook) hook();

    std::vector<Task> batch;
    {
        const Clock::time_point at = now();
        std::lock_guard<std::mutex> lock(mu_);
        while (!stopped_ && batch.size() < static_cast<size_t>(kBatch)) {
            if (!tasks_.empty()) {
                batch.push_back(std::move(tasks_.front()));
                tasks_.pop_front();
                continue;
            }
            size_t best = timers_.size();
            for (size_t i = 0; i < timers_.size(); ++i) {
                if (timers_[i].due > at) continue;
                if (best == timers_.size() || timers_[i].due < timers_[best].due) best = i;
            }
            if (best == timers_.size()) break;
            batch.push_back(std::move(timers_[best].task));
            timers_.erase(timers_.begin() + static_cast<long>(best));
        }
    }
    for (Task& t : batch) t();
}

void TrayUiRuntime::stop() {
    std::deque<Task> tasks;
    std::vector<Timer> timers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        tasks.swap(tasks_);
        timers.swap(timers_);
    }
    // The tasks are destroyed outside the lock: their captures may post again.
}

bool TrayUiRuntime::isStopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
}

void TrayUiRuntime::setWakeHandler(Task wake) {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(wake);
}

void TrayUiRuntime::setDrainHook(Task hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

std::optional<TrayUiRuntime::Clock::time_point> TrayUiRuntime::nextDue() const {
    const Clock::time_point at = now();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return std::nullopt;
    if (!tasks_.empty()) return at;
    std::optional<Clock::time_point> next;
    for (const Timer& t : timers_)
        if (!next || t.due < *next) next = t.due;
    return next;
}

TrayUiArbiter::TrayUiArbiter(TrayUiRuntime* runtime, SurfaceFunction surface)
    : runtime_(runtime), surface_(std::move(surface)) {}

AdmitResult TrayUiArbiter::admit(AdmitResult& out, int kind, unsigned arg) {
    AdmitResult r;
    unsigned topToken = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const int topKind = stack_.empty() ? 0 : stack_.back().first;
        if (kind == 0) {
            // neither
        } else if (topKind == 0) {
            r.proceed = true;
        } else if (topKind == kTrayMenu || topKind == kTraySettingsDialog || topKind == kTrayConfirmDialog) {
            if (kind == topKind) {
                r.surface = true;
            } else {
                r.proceed = true;
                r.surface = topKind != kTrayMenu;
            }
        } else if (topKind == kTrayMessageDialog) {
            r.proceed = true;
            r.surface = true;
        } else {
            r.surface = true;
        }
        lastRefusedFull_ = false;
        if (r.proceed && stack_.size() >= kMaxWindows) {
            r.proceed = false;
            r.surface = true;
            lastRefusedFull_ = true;
        }
        if (r.surface && !stack_.empty()) topToken = stack_.back().second;
    }
    if (r.surface && topToken != 0 && surface_) surface_(topToken, arg);
    out = r;
    return r;
}

bool TrayUiArbiter::push(int kind, unsigned token) {
    if (kind == 0 || token == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (stack_.size() >= kMaxWindows) return false;
    stack_.emplace_back(kind, token);
    return true;
}

bool TrayUiArbiter::remove(unsigned token) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = stack_.begin(); it != stack_.end(); ++it) {
        if (it->second == token) {
            stack_.erase(it);
            return true;
        }
    }
    return false;
}

unsigned TrayUiArbiter::top() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stack_.empty() ? 0u : stack_.back().second;
}

bool TrayUiArbiter::contains(int kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : stack_)
        if (e.first == kind) return true;
    return false;
}

bool TrayUiArbiter::lastRefusedFull() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastRefusedFull_;
}

std::vector<std::pair<int, unsigned>> TrayUiArbiter::entriesTopFirst() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::pair<int, unsigned>>(stack_.rbegin(), stack_.rend());
}

} // namespace cv_agent
