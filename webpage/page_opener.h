// PageOpener: opens pages one after another on a worker thread of its own, so that user-interface
// threads never wait for a browser.
//
//   cv_webpage::PageOpener opener;                                // openPage on this platform
//   opener.openAsync(url, cfg, [](const cv_webpage::OpenResult& r) { ... });   // worker thread
//
// The newest waiting request replaces older waiting ones (their callbacks never run); a request
// equal to the one being opened (URL and every setting) is dropped and openAsync returns false.
// Around each open an optional gate may refuse it (outcome 4, the browser untouched) and an
// optional hook may adjust that request's own copy of the settings. Every callback of a request
// that ran is called exactly once, on the worker thread. Nothing thrown by the gate, the hook,
// the open function or a callback leaves the worker.
//
// When the worker thread cannot be started, openAsync calls the callbacks of the requests it
// holds (this one and one queued meanwhile) on the calling thread with outcome 3,
// "thread start failed", and returns false; the next call tries a new worker.
//
// The destructor lets an open in progress finish (its callback runs), drops a waiting request and
// waits for the worker. Never destroy an opener from its own worker thread (inside a callback).
#pragma once

#include "webpage/browser_config.h"
#include "webpage/page_open.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cv_webpage {

struct OpenRequest {
    std::string url;
    BrowserConfig config;
    std::function<void(const OpenResult& result)> callback;   // may be empty
};

class PageOpener {
public:
    using OpenFunction = std::function<OpenResult(const std::string& url, const BrowserConfig& config)>;
    using Gate = std::function<bool(const std::string& url, OpenResult& result)>;
    using ConfigHook = std::function<void(const std::string& url, BrowserConfig& config)>;
    using Callback = std::function<void(const OpenResult& result)>;
    // Starts the worker; throws (std::system_error) when no thread can be made. Tests inject it.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // An empty open function means openPage with defaultPlatformOps.
    explicit PageOpener(OpenFunction open = OpenFunction(), Gate gate = Gate(), ConfigHook hook = ConfigHook(),
                        ThreadStarter startThread = ThreadStarter());
    ~PageOpener();
    PageOpener(const PageOpener&) = delete;
    PageOpener& operator=(const PageOpener&) = delete;

    // Any thread; never waits for an open. False: dropped as a duplicate of the open in progress,
    // or the worker could not be started (the callback has then run already).
    bool openAsync(const std::string& url, const BrowserConfig& config, Callback callback);

    bool running() const { return running_.load(); }

private:
    void workerLoop();

    OpenFunction open_;
    Gate gate_;
    ConfigHook hook_;
    ThreadStarter startThread_;
    std::mutex mu_;                  // the two slots and their flags
    OpenRequest current_;
    bool hasCurrent_ = false;
    OpenRequest pending_;
    bool hasPending_ = false;
    std::mutex threadMu_;            // the worker handle (joined and replaced by openAsync)
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
};

} // namespace cv_webpage
