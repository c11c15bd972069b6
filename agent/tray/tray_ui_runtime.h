// The tray thread's posted-task runtime and its window arbiter.
//
// TrayUiRuntime: any thread posts tasks (now or after a delay); the tray thread runs them when it
// drains. The runtime arms no timer of its own: the tray's loop waits at most until nextDue().
//
//   auto rt = std::make_shared<TrayUiRuntime>();
//   rt->setWakeHandler([fd] { wakeLoop(fd); });
//   rt->postDelayed(250, [] { ... });      // any thread
//   rt->drain();                           // tray thread
//
// TrayUiArbiter: the stack of open tray windows (menu, settings dialog, message box,
// confirmation), at most three; admit() says whether a window may open and whether the one on
// top is brought back instead.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace cv_agent {

class TrayUiRuntime {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    using NowFunction = std::function<Clock::time_point()>;

    static constexpr int kBatch = 32;      // tasks run by one drain
    static constexpr int kMaxDepth = 8;    // nested drains that still run tasks

    // `now` replaces the steady clock (tests); empty: the steady clock.
    explicit TrayUiRuntime(NowFunction now = NowFunction());
    ~TrayUiRuntime();
    TrayUiRuntime(const TrayUiRuntime&) = delete;
    TrayUiRuntime& operator=(const TrayUiRuntime&) = delete;

    // Any thread. Empty tasks are ignored; after stop() everything is dropped.
    void post(Task task);
    void postDelayed(int delayMs, Task task);
    // Tray thread: the queued tasks first, else the due delayed ones (earliest first, ties in
    // the order added), at most 32; nested deeper than 8 only the hook runs.
    void drain();
    // Any thread: drops every queued and delayed task; nothing is queued or run afterwards.
    void stop();
    bool isStopped() const;

    void setWakeHandler(Task wake);
    void setDrainHook(Task hook);

    // When the next drain has work: now while plain tasks wait, else the earliest due time of
    // the delayed ones; none when nothing waits or the runtime is stopped.
    std::optional<Clock::time_point> nextDue() const;
    Clock::time_point now() const;

private:
    struct Timer {
        Clock::time_point due;
        Task task;
    };
    NowFunction now_;
    mutable std::mutex mu_;
    std::deque<Task> tasks_;
    std::vector<Timer> timers_;
    bool stopped_ = false;
    int depth_ = 0;
    Task wake_;
    Task hook_;
};

enum TrayWindowKind { kTrayMenu = 1, kTraySettingsDialog = 2, kTrayMessageDialog = 3, kTrayConfirmDialog = 4 };

constexpr unsigned kMenuToken = 0xFFFF0001u;
constexpr unsigned kMessageToken = 0xFFFF0002u;
constexpr unsigned kConfirmToken = 0xFFFF0003u;

struct AdmitResult {
    bool surface = false;   // the window on top is brought to the front
    bool proceed = false;   // the requested window may open
};

class TrayUiArbiter {
public:
    using SurfaceFunction = std::function<bool(unsigned token, unsigned arg)>;
    static constexpr size_t kMaxWindows = 3;

    TrayUiArbiter(TrayUiRuntime* runtime, SurfaceFunction surface);

    AdmitResult admit(AdmitResult& out, int kind, unsigned arg = 0);
    bool push(int kind, unsigned token);
    bool remove(unsigned token);
    unsigned top() const;
    bool contains(int kind) const;
    bool lastRefusedFull() const;
    // The entries {kind, token}, top first.
    std::vector<std::pair<int, unsigned>> entriesTopFirst() const;
    TrayUiRuntime* runtime() const { return runtime_; }
    const SurfaceFunction& surfaceFunction() const { return surface_; }

private:
    TrayUiRuntime* runtime_;
    SurfaceFunction surface_;
    mutable std::mutex mu_;
    std::vector<std::pair<int, unsigned>> stack_;
    bool lastRefusedFull_ = false;
};

} // namespace cv_agent
