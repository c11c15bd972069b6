// AgentReleaseController: the console's agent-release routes under "/api/mivo/agent/release".
//
//   GET  /manifest?platform=       the current manifest bytes of the platform (agents, open)
//   GET  /manifest.sig?platform=   its signature bytes (agents, open)
//   any  /download?platform=&file= a whitelisted release file, 200 or 206 (agents, open), through
//                                  the prefix handler downloadHandler(), at most
//                                  maxConcurrentDownloads streams at once (else 503, Retry-After 3)
//   POST /status                   the cache status (teacher)
//   POST /refresh                  one refresh on the connection thread (teacher)
//   GET, POST /export              the cached installer copied into the download folder (teacher)
//
// The teacher routes pass agentReleaseAuthHook() with the JSON body (credentials only from the
// body). The HTTP set-up mounts router() at the prefix and adds downloadHandler() as the prefix
// handler of downloadPath() before the server starts.
#pragma once

#include "console/httpsvr/handler_types.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QJsonObject>
#include <QObject>
#include <QSemaphore>
#include <QString>

#include <functional>
#include <memory>

namespace cv_httpsvr {
class Router;
}

namespace cv_agent_release {

// The teacher check of the release routes and of the report list: true lets the request through;
// false means the callable has written the refusal. Initially it refuses everything with
// "agent_release.auth.unauthorized"; the HTTP set-up installs the teacher gate. Never empty:
// assigning an empty callable restores the refusing one.
using AgentReleaseAuthHook = std::function<bool(const QJsonObject& body, cv_httpsvr::HttpResponse* response)>;
AgentReleaseAuthHook& agentReleaseAuthHook();
// Runs the hook (the refusing default when it was emptied).
bool runAgentReleaseAuth(const QJsonObject& body, cv_httpsvr::HttpResponse* response);

// The eight "agent_release.*" message texts, into the console's message catalogue.
void registerAgentReleaseMessages();

// Shows the folder that holds `path` in the desktop's file browser: xdg-open on the folder,
// started detached with an argument list (no shell). False when the file does not exist or
// xdg-open cannot be started.
bool revealInFileBrowser(const QString& path);
// What the export route calls (on the application thread) to show an exported file; its default
// is revealInFileBrowser. Tests replace it.
using RevealHook = std::function<bool(const QString& path)>;
RevealHook& revealInFileBrowserHook();

// The export's destination: the user's download folder, else the home folder; empty when neither
// is known. Tests replace it.
using DownloadDirHook = std::function<QString()>;
DownloadDirHook& exportDestinationHook();

class AgentReleaseController : public QObject {
    Q_OBJECT
public:
    AgentReleaseController(const QString& prefix, int maxConcurrentDownloads, QObject* parent = nullptr);
    ~AgentReleaseController() override;

    cv_httpsvr::Router* router() const { return router_; }
    QString prefix() const { return prefix_; }
    QString downloadPath() const { return prefix_ + QStringLiteral("/download"); }
    int maxConcurrentDownloads() const { return maximum_; }
    int freeDownloadPermits() const { return semaphore_->available(); }

    // The download route as a prefix handler: false (not handled) unless the path is exactly
    // downloadPath().
    bool downloadHandler(const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response);

    void registerRoutes();

public slots:
    void handleManifest(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleManifestSig(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleStatus(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleRefresh(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleExport(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    cv_httpsvr::Router* router_;
    QString prefix_;
    // Shared with the streams still being sent, which give their permit back when they end.
    std::shared_ptr<QSemaphore> semaphore_;
    int maximum_;
};

// Download file names: non-empty, without '/', '\', ':' or "..".
bool isSafeDownloadName(const QString& name);

} // namespace cv_agent_release
