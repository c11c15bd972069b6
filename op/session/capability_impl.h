// The engine's state object and the code that works on it. Private to the engine's sources.
//
// Jobs capture the state object by plain pointer: they run only on the worker, which the engine
// joins before the state goes. Driver completions may run later on a driver's thread, so they
// hold the state weakly and do nothing once it is gone. Neither ever holds the engine itself, so
// the engine is never destroyed on its worker.
#pragma once

#include "op/driver/op_relay.h"
#include "op/session/asset_files.h"
#include "op/session/capability.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace cv_op {

using SessionPtr = std::shared_ptr<Session>;
using nlohmann::json;

struct Capability::Impl : std::enable_shared_from_this<Capability::Impl> {
    CapabilityConfig config;
    std::atomic<IClock*> clock{nullptr};
    std::vector<std::shared_ptr<IOpDriver>> drivers;
    std::map<int32_t, std::shared_ptr<IOpDriver>> driversByType;
    std::map<std::string, SessionPtr> sessions;
    mutable std::mutex lock;
    OpRelay relay;
    std::thread worker;
    std::deque<std::function<void()>> jobs;
    std::mutex jobsLock;
    std::condition_variable jobsCv;
    bool stopping = false;
    int32_t orphanMessages = 0;
    std::mutex sweepLock;
    int64_t lastSweepMs = 0;
    std::atomic<int64_t> lastRelayBeatMs{0};
    std::atomic<bool> relayBeatQueued{false};

    // --- core (capability.cpp)
    int64_t nowMs() const;
    void post(std::function<void()> job);
    static void workerLoop(Impl* self);
    std::shared_ptr<IOpDriver> driverFor(int32_t type, bool* hasDrivers = nullptr) const;
    std::vector<int32_t> registeredTypes() const;
    SessionPtr findSession(const std::string& sid) const;
    std::vector<std::string> downloadHostsSnapshot() const;
    bool checkUrl(const std::string& address, bool isUpload, std::string* error, bool skipHostCheck,
                  const std::string& sameOriginUrl) const;
    std::string resolveUploadUrl(const SessionPtr& session) const;
    void logSessionEvent(const std::string& sid, const std::string& msgKey, const std::string& detail,
                         const std::string& event) const;
    void noteEvent(const SessionPtr& session, const std::string& event, const std::string& detail);
    void failSession(const SessionPtr& session, const std::string& msgKey, const std::string& detail,
                     const std::string& event);

    // --- dispatch (capability_dispatch.cpp)
    OpHttpResponse dispatch(const OpHttpRequest& request);
    json capabilitiesJson() const;
    json relayJson() const;
    bool tokenMatches(const SessionPtr& session, const OpHttpRequest& request, const json& body) const;
    static std::string requestToken(const OpHttpRequest& request, const json& body);
    json sessionStatus(const OpHttpRequest& request, const json& body, const std::string& sid);
    json sessionClose(const SessionPtr& session, const json& body);
    json assess(const SessionPtr& session);
    json resourceOperation(const std::string& op);

    // --- session.open (capability_open_request.cpp)
    json openSession(const json& body);
    int countActiveSessions(int32_t role) const;   // the caller holds `lock`
    bool closeAndWait(const SessionPtr& session, int timeoutSec, bool evict);

    // --- the open job (capability_open.cpp)
    void prepareOpen(const SessionPtr& session);
    void onDriverOpened(const SessionPtr& session, const OpResult& result);
    bool fetchRule(const SessionPtr& session, std::string* rule, std::string* detail);

    // --- closing and assessing (capability_close.cpp)
    void closeSession(const SessionPtr& session, bool expired, bool keepWorkDir, const std::string& reason,
                      bool assessBeforeClose, bool treatAsOpen, bool skipFinalUpload);
    void finishClose(const SessionPtr& session, bool timedOut, bool keepWorkDir);
    void resumeClose(const SessionPtr& session, bool keepWorkDir);
    void expireIfDue(const SessionPtr& session);
    // The caller holds the session's lock: marks a session past its lifetime closing ("expired")
    // and tells whether it did; the caller then posts its close with postExpiryClose.
    bool markExpiredIfDue(Session& session, bool* wasReady) const;
    void onDriverClosed(const SessionPtr& session, const OpResult& result, bool keepWorkDir);
    void onAssessResult(const SessionPtr& session, const OpResult& result);
    void postExpiryClose(const SessionPtr& session, bool treatAsOpen);

    // --- resource folder (capability_resource.cpp)
    std::string resolveResourceDir(const SessionPtr& session) const;
    std::string resourceDisplayPath(const SessionPtr& session, const std::string& folder) const;
    bool openFolderWindow(const SessionPtr& session, std::string* shownPath);
    void openResourceDir(const SessionPtr& session);
    std::string packResourceDir(const std::string& folder, const std::string& sid, const std::string& runId,
                                std::string* error) const;
    // packResourceDir into the upload folder's `packageName`.
    std::string packFolder(const std::string& folder, const std::string& sid, const std::string& runId,
                           const std::string& packageName, std::string* error) const;
    std::string uploadResourceDir(const SessionPtr& session, std::string* error) const;
    // uploadResourceDir into the upload folder's `packageName`.
    std::string packSessionFolder(const SessionPtr& session, const std::string& packageName, std::string* error) const;
    json resourceOpen(const SessionPtr& session);
    json resourceUpload(const SessionPtr& session);
    // The upload of one role now (collectAndUpload), answered with its asset record; `attempted`
    // tells whether this run wrote it.
    json uploadRoleNow(const SessionPtr& session, const std::string& role, bool* attempted);
    // A web question's answer saved: the session's folder packed and uploaded with the answer role.
    json answerSave(const SessionPtr& session);

    // --- collecting and uploading (capability_upload.cpp)
    void collectAndUpload(const SessionPtr& session, const std::string& role, bool allowPackageFallback);
    void doCollectAndUpload(const SessionPtr& session, const std::string& role, bool allowPackageFallback);
    std::string downloadedResourcePackage(const SessionPtr& session) const;

    // --- add-in notifications (capability_notify.cpp)
    void notify(const std::string& sid, const std::string& event, const json& payload);
    void handleNotify(const SessionPtr& session, const std::string& event, const json& payload);
    void applyNotification(const SessionPtr& session, const std::string& event, const json& payload);
    void handleAnswerResult(const SessionPtr& session, const std::string& name, const json& payload);
    void uploadAfterAuthorSave(const SessionPtr& session, bool isStddoc);
    void uploadAfterAnswerSave(const SessionPtr& session);
    void saveResource(const SessionPtr& session);
    void resetDocument(const SessionPtr& session, bool ruleItems);
    void showAddinMessage(const SessionPtr& session, const std::string& key);
    void showAddinFailure(const SessionPtr& session, const std::string& msgKey, const std::string& detail);
    void sendShowMsg(const SessionPtr& session, const std::string& text);

    // --- watchdog (capability_watchdog.cpp)
    void tick();
    void checkCloseWait(const SessionPtr& session);
    void sweepWorkDirs();
    // The relay heartbeat: an engine left attached to an owner that has gone takes over; the
    // owner's drivers keep the relay they started running.
    void relayHeartbeat();
};

// The result a driver's data carries: its "result" member (a JSON text in it parsed when it
// parses); null when there is none.
json resultFromDriverData(const json& data);

} // namespace cv_op
