// The HTTP set-up: start-up stage 18 (`httpServer`), which builds the console's HTTP server with
// everything it serves and starts it, plus the helpers it is made of.
//
// In order: a new HttpServer; the six controllers' routers mounted ("/api/mivo/teacher",
// "/api/mivo/student", "/api/mivo/family", "/api/mivo/common", "/api/mivo/teacher" (monitor),
// "/api/agent" and "/api/mivo/teacher" (client configuration)); the [agent_release] settings
// copied from the configuration; the agent-release authorisation hook; the release and report
// routes when switched on; the teacher machine's operation engine (the "author" capability) with
// its WPS and web drivers, its loopback-only routes under "/api/mivo/setques" and a 1000 ms
// watchdog; the server settings (port, bind address, <appRoot>/static, the "/web_student"
// single-page fallback, CORS, rate limit, health check, drain gate, health extra fields); then
// the listener. Only a listener that cannot start fails the step (code 1).
//
// Runs on the GUI thread before the server accepts connections.
#pragma once

#include "console/app/config/agent_release_config.h"
#include "console/app/startup_runner.h"
#include "console/httpsvr/handler_types.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

namespace cv_httpsvr {
class HttpServer;
}

namespace cv_op {
class Capability;
}

namespace cv_mivo {

class MivoConfig;
struct ControllerHolders;

inline constexpr const char* kOpRoutePrefix = "/api/mivo/setques";
inline constexpr const char* kAgentReleasePrefix = "/api/mivo/agent/release";
inline constexpr const char* kAgentReportPrefix = "/api/mivo/agent/report";
inline constexpr int kOpWatchdogPeriodMs = 1000;

// Stage 18. Replaces the server held in `server` (the old one is destroyed first) and the
// capability held in `capability`. {1, "", false} when the server does not start.
StartupResult httpServer(std::unique_ptr<cv_httpsvr::HttpServer>& server, ControllerHolders& controllers,
                         cv_agent_release::AgentReleaseConfig& agentRelease, const MivoConfig& config,
                         std::shared_ptr<cv_op::Capability>& capability);

// What each API route's body may hold: the answer routes the largest answer (and the fields
// beside it), each upload route its kind's largest file and its form, the teacher settings that
// carry a settings file that file, the author's operation routes an operation rule; every route
// not listed takes kSmallBodyBytes (heartbeat, login, start, countdown and the teacher's calls
// carry a few hundred bytes).
inline constexpr qint64 kSmallBodyBytes = 8192;
QList<cv_httpsvr::RouteBodyLimit> consoleBodyLimits();

// The lower-case host of a URL: the part after the first "://" (else all of it), cut at the first
// "/", after the last "@", before the last ":".
std::string hostOfUrl(const std::string& url);

// "*." + the last two labels of a host name (the last three when the next-to-last label is a
// generic second-level label — com, edu, gov, net, org, ac, co — under a two-letter country code,
// so that "*.edu.cn" is never produced). Empty for an empty host, one holding ":", fewer than three
// labels, an empty label before the first label with a non-digit, or an all-digit (IPv4) host.
std::string parentDomainWildcard(const std::string& host);

// The operation engine's download hosts: the server address's host and its parent wildcard (when
// not empty), "127.0.0.1", "localhost", then every configured entry as given.
QStringList opDownloadHosts(const QString& serverAddr, const QStringList& configured);

// The authorisation hook of the operation routes: the request body as a JSON object, with
// "userCode" and "token" taken from the request's header or parameter of that name when the body
// lacks them (or holds them empty), handed to the teacher gate (checkTeacherAuth).
std::function<bool(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse*)> makeOpAuthHook();

// Where the health provider finds the teacher's name; each callable may be called from several
// connection threads at once.
struct TeacherNameSources {
    std::function<QString()> currentTeacherName;        // the logged-in teacher's display name
    std::function<QString()> runningServiceTeacher;     // user code of the running service's teacher
    std::function<bool(const QString& userCode, QString* name)> loadUserName;   // from user.json
};

// The name looked up once per running-service teacher.
struct NameCache {
    QMutex mutex;
    QString userCode;
    QString name;
    bool loaded = false;
};

// The health reply's extra fields: "version" (the console's version) and, when known,
// "teacherName": the logged-in teacher's name, else the running service's teacher as read once
// from that teacher's identity file. Never fails.
cv_httpsvr::HealthExtraProvider makeTeacherNameHealthProvider();
cv_httpsvr::HealthExtraProvider makeTeacherNameHealthProvider(TeacherNameSources sources);

} // namespace cv_mivo
