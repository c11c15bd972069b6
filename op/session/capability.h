// cv_op::Capability: the operation-question engine. One engine serves one role for its program's
// life: the console builds an author engine for its teacher pages, the agent an answer engine for
// the exam page. Pages reach it through dispatch (capabilities, relay, session open, status and
// close, assess); everything that talks to a driver or moves files runs as a job on the engine's
// single worker thread, in arrival order; tick, about once a second, moves silent sessions on.
//
//   cv_op::CapabilityConfig cfg;  cfg.role = cv_op::kRoleAnswer;  cfg.workRoot = root + "/work/op";
//   auto engine = std::make_shared<cv_op::Capability>(cfg);
//   engine->registerDriver(cv_op::makeWpsDriver(wps));
//   cv_op::OpHttpResponse r = engine->dispatch(request);     // on HTTP threads
//   engine->tick();                                           // once a second, one thread
//
// Nothing here throws to a caller: request failures are envelopes with code "1" and an "apiOp"
// message key; failures inside jobs are recorded on the session. The engine must not be destroyed
// from one of its own jobs.
#pragma once

#include "op/driver/op_driver.h"
#include "op/session/capability_config.h"
#include "op/session/clock.h"
#include "op/session/op_http.h"
#include "op/session/session.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv_op {

class Capability {
public:
    // Starts the worker thread; fails with std::system_error when it cannot be started.
    explicit Capability(const CapabilityConfig& config);
    // Stops the worker (after its current job), drops the jobs still queued, then the state.
    ~Capability();
    Capability(const Capability&) = delete;
    Capability& operator=(const Capability&) = delete;

    // A copy of the settings as they are now.
    CapabilityConfig config() const;

    // Maps every question type the driver describes to it (a later driver takes shared types
    // over); a null driver is ignored.
    void registerDriver(const std::shared_ptr<IOpDriver>& driver);
    std::shared_ptr<IOpDriver> driverFor(int32_t type, bool* hasDrivers = nullptr) const;
    std::vector<int32_t> registeredTypes() const;
    std::shared_ptr<Session> findSession(const std::string& sid) const;
    // Appends a host to the download allow-list unless it is empty or already listed.
    void addDownloadHost(const std::string& host);

    // Queues a job for the worker; never blocks on it, never refuses it.
    void post(std::function<void()> job);
    int64_t nowMs() const;

    // The request entry; any thread, several at once. It may wait: a status long-poll, an
    // assessment, a close, or the closes an open must make first.
    OpHttpResponse dispatch(const OpHttpRequest& request);
    // The watchdog pass; one thread, about once a second.
    void tick();

    // The close sequence and the lifetime check.
    void closeSession(const std::shared_ptr<Session>& session, bool expired, bool keepWorkDir,
                      const std::string& reason, bool assessBeforeClose, bool treatAsOpen, bool skipFinalUpload);
    void finishClose(const std::shared_ptr<Session>& session, bool timedOut, bool keepWorkDir);
    void resumeClose(const std::shared_ptr<Session>& session, bool keepWorkDir);
    void expireIfDue(const std::shared_ptr<Session>& session);

    // The address check with the engine's lists, and a session's upload target.
    bool checkUrl(const std::string& address, bool isUpload, std::string* error, bool skipHostCheck = false,
                  const std::string& sameOriginUrl = std::string()) const;
    std::string resolveUploadUrl(const std::shared_ptr<Session>& session) const;

    // Session events: the one-line log, a noted event, and a failure that ends in state error.
    void logSessionEvent(const std::string& sid, const std::string& msgKey, const std::string& detail,
                         const std::string& event) const;
    void noteEvent(const std::shared_ptr<Session>& session, const std::string& event, const std::string& detail);
    void failSession(const std::shared_ptr<Session>& session, const std::string& msgKey, const std::string& detail,
                     const std::string& event);

    // A driver's report of what happened in a session's document (any thread): queued for the
    // worker, where it changes the session's state, uploads a saved document, rebuilds the
    // standard document, opens the resource folder or closes the session. Unknown sids are ignored.
    void notify(const std::string& sid, const std::string& event, const nlohmann::json& payload);

    // The document of one role ("material", "stddoc", "answer", "resource") found, encrypted and
    // uploaded; the outcome is recorded on the session and its asset record. Never throws.
    void collectAndUpload(const std::shared_ptr<Session>& session, const std::string& role,
                          bool allowPackageFallback);

    // The resource folder: the one to show or pack, its drive-letter form, the file-manager
    // window, and its packing into the session's "upload/resource.zip".
    std::string resolveResourceDir(const std::shared_ptr<Session>& session) const;
    std::string resourceDisplayPath(const std::shared_ptr<Session>& session, const std::string& folder) const;
    bool openFolderWindow(const std::shared_ptr<Session>& session, std::string* shownPath);
    std::string packResourceDir(const std::string& folder, const std::string& sid, const std::string& runId,
                                std::string* error) const;
    std::string uploadResourceDir(const std::shared_ptr<Session>& session, std::string* error) const;

    // Tests only: the time source of all session timers (not owned; null: the system clock).
    void setClockForTest(IClock* clock);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace cv_op
