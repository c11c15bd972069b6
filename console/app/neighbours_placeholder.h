// TEMPORARY: the pieces of neighbouring subsystems that the console's start-up steps call before
// those subsystems exist. Each block below says which subsystem replaces it; when that subsystem
// lands, delete its block here (header and .cpp), include the real header where the block was
// used, and nothing else changes. Every stand-in does the least its callers rely on.
//
//   updates                the update stage (Options, UpdateStageHooks, runUpdateStage,
//                          updateStageExitCode), updateProgressView and the update
//                          dialogs (UpdateProgressDialog, showDecisionDialog,
//                          showInstallerPrompt)
#pragma once

#include "common/update/handoff_files.h"
#include "common/update/update_sources.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QProgressDialog;

// ---------------------------------------------------------------------------------------------
// TEMPORARY (updates): the update stage and its dialogs (sources, status and decision files are
// the real ones of common/update).
// ---------------------------------------------------------------------------------------------
namespace cv_update_qt {

struct Options {
    bool noUpdate = false;
    std::string installRoot;
    std::string dataRoot;
    std::string app;
    std::string channel;
    std::string updateBase;
    std::vector<std::string> updateBases;
    std::string updaterExe;
    int64_t waitPid = 0;
    int statusIdleTimeoutMs = 120000;
    int decisionTimeoutMs = 30000;
    int pollIntervalMs = 500;
    int bootstrapAttempts = 3;
    int bootstrapRetryDelayMs = 1000;
    int vanishGraceMs = 5000;
    int noUiPolicy = 0;   // 1: without a decision hook, answer "cancel"
};

// The stage's replaceable operations; an empty one gets the stage's default or is not called.
struct UpdateStageHooks {
    std::function<int(const std::string& path)> probeLock;
    std::function<bool(const std::string& path)> isExecutable;
    std::function<bool(const Options& options, std::string* error)> bootstrapUpdater;
    std::function<bool(const std::string& exe, const std::vector<std::string>& args, std::string* error)> spawnUpdater;
    std::function<int(const std::string& path, cv_update::UpdateStatus* out, std::string* error)> readStatus;
    std::function<bool(const std::string& path, const std::string& action, std::string* error)> writeDecision;
    std::function<int64_t()> nowMs;
    std::function<void(int ms)> sleepMs;
    std::function<void()> pumpEvents;
    std::function<void(const std::string& txid, const std::string& version, const std::string& build, int seconds)>
        showDecision;
    std::function<bool(const cv_update::UpdateStatus& status)> showProgress;   // true: cancel
    std::function<void()> notifyCancelled;
    std::function<void(const std::string& version, const std::string& build, const std::string& installerUrl)>
        showReinstall;
    std::function<void()> beginDrain;
    std::function<bool()> drainServices;
    std::function<bool()> drainUploads;
    std::function<bool(const std::string& txid)> writeDrainDone;
    std::function<void(const std::vector<std::string>& bases)> checkUpdateBases;
};

struct UpdateStageOutcome {
    enum Kind : int {
        Continue = 0,        // start-up goes on
        ExitQuietly = 1,     // the updater recovers, or a reinstall is required
        HandOff = 2,         // exit so that the updater can install
        LockBusy = 3,
        NotWritable = 4,
        Failed = 5,
        RepairRequired = 6
    };
    int kind = Continue;
    std::string message;
};

// Until the update subsystem exists there is no updater to hand over to: the stage checks the
// update bases through the hook and lets start-up go on (fail-open). GUI thread.
UpdateStageOutcome runUpdateStage(const Options& options, const UpdateStageHooks& hooks);

// 0, 1 -> 0; 2 -> 75; 3 -> 23; 4 -> 14; 5 -> 24; 6 -> 25; any other -> 1.
int updateStageExitCode(int kind);

struct ProgressView {
    bool indeterminate = true;
    int percent = 0;
    std::string label;
};
ProgressView updateProgressView(const cv_update::UpdateStatus& status);

// A modeless progress window, shown at once, that neither closes nor resets by itself.
class UpdateProgressDialog {
public:
    UpdateProgressDialog(const QString& label, const QString& title, const QString& cancelText);
    ~UpdateProgressDialog();
    UpdateProgressDialog(const UpdateProgressDialog&) = delete;
    UpdateProgressDialog& operator=(const UpdateProgressDialog&) = delete;

    // An empty label keeps the previous one; percent < 0: busy bar; else 0..100 (capped).
    void setProgress(int percent, const QString& label);
    void processEvents();   // at most 20 ms
    bool wasCanceled() const;
    void close();

private:
    QProgressDialog* dialog_ = nullptr;
};

struct DecisionDialogTexts {
    QString title;
    QString headline;
    QString body;
    QString countdownFormat;   // %1 = seconds left
    QString startingText;
    int seconds = 30;
};
// Modal, one button; the button, closing, Esc and the end of the countdown all confirm.
void showDecisionDialog(const DecisionDialogTexts& texts);

struct InstallerPromptTexts {
    QString title;
    QString bodyWithUrl;   // %1 version, %2 build, %3 URL
    QString bodyNoUrl;     // %1 version, %2 build
    QString openButton;
    QString quitButton;
    QString failTitle;
    QString failBody;      // %1 URL
    QString version;
    QString build;
    QString installerUrl;
};
// A warning box on top; the open button (only with a URL) opens the URL in the system's browser.
void showInstallerPrompt(const InstallerPromptTexts& texts);

} // namespace cv_update_qt

// =============================================================================================
// TEMPORARY blocks used by the late start-up steps (controllers to event loop) and the HTTP
// set-up. Each block names the subsystem that replaces it:
//
//   operation documents    cv_op_qt::OpRouteController
//   central server, cloud  UploadWorker, MediaUploadWorker
//   agent releases         AgentReleaseService, AgentReleaseController, AgentReportController,
//                          agentReleaseAuthHook
// =============================================================================================

#include "console/app/config/agent_release_config.h"
#include "console/httpsvr/handler_types.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <deque>
#include <map>
#include <tuple>

class QTimer;

namespace cv_httpsvr {
class HttpServer;
class Router;
}

// ---------------------------------------------------------------------------------------------
// TEMPORARY (operation documents): the route controller of the operation engine.
// ---------------------------------------------------------------------------------------------
namespace cv_op {
class Capability;
}

namespace cv_op_qt {

// Registers POST /ques/open, GET /ques/status, POST /ques/resource/open,
// POST /ques/resource/upload, GET /capabilities and GET /relay to handle() and mounts them on the
// server under the prefix. With loopbackOnly a peer that is not a loopback address gets code
// "1", "loopback only", "apiOpInvalidRequest". The auth hook runs for every request but OPTIONS;
// false ends the request. A request that passes both gets "apiOpInternal" (HTTP 501) until the
// route binding hands requests to the engine.
class OpRouteController : public QObject {
    Q_OBJECT
public:
    using AuthHook = std::function<bool(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse*)>;

    OpRouteController(cv_httpsvr::HttpServer* server, std::shared_ptr<cv_op::Capability> capability,
                      const QString& prefix, bool loopbackOnly, AuthHook authHook, QObject* parent = nullptr);
    cv_httpsvr::Router* router() const { return router_; }

public slots:
    void handle(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    cv_httpsvr::Router* router_;
    std::weak_ptr<cv_op::Capability> capability_;
    bool loopbackOnly_;
    AuthHook authHook_;
};

} // namespace cv_op_qt

// ---------------------------------------------------------------------------------------------
// TEMPORARY (central server and cloud): the upload workers.
// ---------------------------------------------------------------------------------------------
namespace cv_mivo {

// A background uploader: a 60000 ms poll timer on the worker's own thread. Until the exam
// services' uploaders exist a poll finds nothing to send.
class PollingUploadWorker : public QObject {
    Q_OBJECT
public:
    explicit PollingUploadWorker(const char* name, QObject* parent = nullptr);
    // Asks the worker to stop and aborts its in-flight requests; any thread.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }
    int pollCount() const { return polls_.load(); }

public slots:
    void start();

private:
    void poll();

    const char* name_;
    QTimer* timer_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> polls_{0};
};

class UploadWorker : public PollingUploadWorker {
    Q_OBJECT
public:
    explicit UploadWorker(QObject* parent = nullptr) : PollingUploadWorker("UploadWorker", parent) {}
};

class MediaUploadWorker : public PollingUploadWorker {
    Q_OBJECT
public:
    explicit MediaUploadWorker(QObject* parent = nullptr) : PollingUploadWorker("MediaUploadWorker", parent) {}
};

} // namespace cv_mivo

// ---------------------------------------------------------------------------------------------
// TEMPORARY (agent releases): the service keeps its settings; the controllers register no route
// yet (their paths answer the router's 404) and the download handler lets every request go on.
// ---------------------------------------------------------------------------------------------
namespace cv_agent_release {

struct RefreshResult {
    bool success = false;
    int updated = 0;
    int upToDate = 0;
    int rejected = 0;
    bool busy = false;
    int failed = 0;
};

class AgentReleaseService {
public:
    static AgentReleaseService& instance();
    void configure(const AgentReleaseConfig& settings);
    AgentReleaseConfig settings() const;
    RefreshResult refresh();

private:
    mutable std::mutex mu_;
    AgentReleaseConfig settings_;
};

// The authorisation of the teacher-side release routes; the HTTP set-up assigns it.
using AgentReleaseAuthHook = std::function<bool(const QJsonObject& body, cv_httpsvr::HttpResponse* response)>;
AgentReleaseAuthHook& agentReleaseAuthHook();

class AgentReleaseController : public QObject {
    Q_OBJECT
public:
    AgentReleaseController(const QString& prefix, int maxConcurrentDownloads, QObject* parent = nullptr);
    cv_httpsvr::Router* router() const { return router_; }
    QString downloadPath() const { return prefix_ + QStringLiteral("/download"); }
    // Serves nothing yet: returns false so that the request goes on.
    bool handleDownload(const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response);

private:
    QString prefix_;
    int maxConcurrentDownloads_;
    cv_httpsvr::Router* router_;
};

class AgentReportController : public QObject {
    Q_OBJECT
public:
    AgentReportController(int reportRateLimitPerMin, QObject* parent = nullptr);
    cv_httpsvr::Router* router() const { return router_; }
    QString appId;

private:
    int reportRateLimitPerMin_;
    cv_httpsvr::Router* router_;
};

} // namespace cv_agent_release
