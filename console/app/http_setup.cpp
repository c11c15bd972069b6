#include "console/app/http_setup.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/exit_codes.h"
#include "console/app/startup_steps_late.h"
#include "console/cloud/mivo_doc_transport.h"
#include "console/controller/client_config_controller.h"
#include "console/controller/common_controller.h"
#include "console/controller/answer_fields.h"
#include "console/controller/family_controller.h"
#include "console/controller/monitor_controller.h"
#include "console/controller/media_store.h"
#include "console/controller/request_guards.h"
#include "console/controller/student_controller.h"
#include "console/controller/teacher_controller.h"
#include "console/controller/upload_store.h"
#include "console/controller/urlfile_gate.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"
#include "console/httpsvr/server_filters.h"
#include "console/service/auth_service.h"
#include "console/service/service_runtime.h"
#include "console/service/user_service.h"
#include "console/update/agent_release/agent_release_controller.h"
#include "console/update/agent_release/agent_release_service.h"
#include "console/update/agent_release/agent_report.h"
#include "op/driver/web_driver.h"
#include "op/driver/wps_driver.h"
#include "op/qt/op_route_controller.h"
#include "op/session/capability.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTimer>

#include <cctype>
#include <vector>

namespace cv_mivo {

namespace {

constexpr const char* kOpAppId = "cv_mivo";
constexpr const char* kOpAddinClientType = "ZozEdedazu";
constexpr const char* kOpUploadFieldName = "fileToUpload";
// Connections of one machine that may be sending a body at once: a student's page and agent send
// one or two; a machine that opens more waits its turn.
constexpr int kBodySendersPerPeer = 4;

std::vector<std::string> splitLabels(const std::string& host) {
    std::vector<std::string> labels;
    std::string::size_type start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return labels;
}

bool allDigits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isTwoLetterCountryCode(const std::string& label) {
    return label.size() == 2 && std::isalpha(static_cast<unsigned char>(label[0])) &&
           std::isalpha(static_cast<unsigned char>(label[1]));
}

bool isGenericSecondLevel(const std::string& label) {
    static const char* const kGeneric[] = {"com", "edu", "gov", "net", "org", "ac", "co"};
    std::string lower = label;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* g : kGeneric) {
        if (lower == g) return true;
    }
    return false;
}

// "userCode" / "token" for the operation routes: the body's value when present and not empty,
// else the header, else the request parameter of that name.
void fillFromRequest(QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& name) {
    if (!body.value(name).toString().isEmpty()) return;
    QString value = request.header(name);
    if (value.isEmpty()) value = request.param(name);
    if (!value.isEmpty()) body.insert(name, value);
}

std::vector<std::string> toStdList(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

void buildOpCapability(cv_httpsvr::HttpServer* server, const MivoConfig& config,
                       std::shared_ptr<cv_op::Capability>& capability) {
    const std::string appRoot = cv_common::PathCfg::instance().appRoot();
    const std::string port = std::to_string(config.port());

    cv_op::CapabilityConfig settings;
    settings.role = cv_op::kRoleAuthor;
    settings.appId = kOpAppId;
    settings.workRoot = appRoot + "/work/op";
    settings.vdiskRoot = settings.workRoot + "/vdisk";
    settings.vdiskDrive = config.opVdiskDrive().toStdString();
    settings.pluginName = kOpAddinClientType;
    settings.pluginUrl = "http://127.0.0.1:" + port + "/web_wps";
    settings.downloadHosts = toStdList(opDownloadHosts(config.serverAddr(), config.opDownloadHosts()));
    settings.uploadField = kOpUploadFieldName;
    QString base = config.serverAddr();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (!base.isEmpty()) settings.authorUploadUrl = base.toStdString() + "/question/uploadMaterial";
    settings.requireOpToken = false;
    auto transport = std::make_shared<MivoDocTransport>();
    transport->setMaxDownloadBytes(settings.maxFileBytes);
    settings.transport = transport;

    capability.reset();
    capability = std::make_shared<cv_op::Capability>(settings);
    const std::weak_ptr<cv_op::Capability> weak = capability;

    cv_op::WpsDriverSettings wps;
    wps.vdiskRoot = settings.vdiskRoot;
    wps.drive = settings.vdiskDrive;
    wps.pluginName = settings.pluginName;
    wps.pluginUrl = settings.pluginUrl;
    wps.maxSessions = settings.maxSessionsFor(cv_op::kRoleAuthor);
    wps.authorRole = true;
    auto wpsDriver = std::dynamic_pointer_cast<cv_op::WpsDriver>(cv_op::makeWpsDriver(wps));
    // The add-in's events reach the engine while it lives; the driver never keeps it alive.
    wpsDriver->setEventHandler([weak](const std::string& sid, const std::string& event, const nlohmann::json& payload) {
        if (auto cap = weak.lock()) cap->notify(sid, event, payload);
    });
    capability->registerDriver(wpsDriver);

    cv_op::WebDriverSettings web;
    web.vdiskRoot = settings.vdiskRoot;
    web.drive = settings.vdiskDrive;
    web.maxSessions = wps.maxSessions;
    capability->registerDriver(cv_op::makeWebDriver(web));

    cv_op_qt::OpRouteController::create(server, capability, QString::fromLatin1(kOpRoutePrefix), true, makeOpAuthHook());

    auto* watchdog = new QTimer(QCoreApplication::instance());
    QObject::connect(watchdog, &QTimer::timeout, watchdog, [weak] {
        if (auto cap = weak.lock()) cap->tick();
    });
    watchdog->start(kOpWatchdogPeriodMs);

    CVLOGQT_INFO << "op capability (author) registered:" << "prefix=/api/mivo/setques"
                 << "workRoot=" << QString::fromStdString(settings.workRoot)
                 << "vdiskRoot=" << QString::fromStdString(settings.vdiskRoot);
}

} // namespace

QList<cv_httpsvr::RouteBodyLimit> consoleBodyLimits() {
    const QString student = QStringLiteral("/api/mivo/student");
    const QString teacher = QStringLiteral("/api/mivo/teacher");
    constexpr qint64 kSettingsFileBody = 64LL << 10;   // a settings file of up to 64 KiB and the login
    return {
        {student + QStringLiteral("/submit/answer"), kMaxAnswerBodyBytes, false},
        {student + QStringLiteral("/op/ques/answer"), kMaxAnswerBodyBytes, false},
        {student + QStringLiteral("/upload/screen"), kMaxScreenshotBytes + kMultipartFormBytes, false},
        {student + QStringLiteral("/upload/trace"), kMaxTraceBytes + kMultipartFormBytes, false},
        {student + QStringLiteral("/upload/video"), kMaxVideoBytes + kMultipartFormBytes, false},
        {student + QStringLiteral("/op/ques/upload"), kMaxOperationDocumentBytes + kMultipartFormBytes, false},
        {teacher + QStringLiteral("/monitor/policy"), kSettingsFileBody, false},
        {teacher + QStringLiteral("/client/config"), kSettingsFileBody, false},
        {QString::fromLatin1(kOpRoutePrefix) + QLatin1Char('/'), kMaxAnswerBodyBytes, true},
    };
}

std::string hostOfUrl(const std::string& url) {
    std::string s = url;
    const auto scheme = s.find("://");
    if (scheme != std::string::npos) s = s.substr(scheme + 3);
    const auto slash = s.find('/');
    if (slash != std::string::npos) s = s.substr(0, slash);
    const auto at = s.rfind('@');
    if (at != std::string::npos) s = s.substr(at + 1);
    const auto colon = s.rfind(':');
    if (colon != std::string::npos) s = s.substr(0, colon);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string parentDomainWildcard(const std::string& host) {
    if (host.empty() || host.find(':') != std::string::npos) return std::string();
    const std::vector<std::string> labels = splitLabels(host);
    const std::size_t n = labels.size();
    if (n < 3) return std::string();
    for (const std::string& label : labels) {
        if (label.empty()) return std::string();
        if (allDigits(label)) continue;
        // The first label with a non-digit decides: this is a name, not an address. Under a
        // country's generic second level ("edu.cn", "co.uk") the institution's label is kept, so
        // that the wildcard never admits the whole country.
        if (isTwoLetterCountryCode(labels[n - 1]) && isGenericSecondLevel(labels[n - 2])) {
            if (labels[n - 3].empty()) return std::string();
            return "*." + labels[n - 3] + "." + labels[n - 2] + "." + labels[n - 1];
        }
        return "*." + labels[n - 2] + "." + labels[n - 1];
    }
    return std::string();   // every label is digits: an IPv4 address
}

QStringList opDownloadHosts(const QString& serverAddr, const QStringList& configured) {
    QStringList hosts;
    const std::string host = hostOfUrl(serverAddr.toStdString());
    if (!host.empty()) {
        hosts.append(QString::fromStdString(host));
        const std::string wildcard = parentDomainWildcard(host);
        if (!wildcard.empty()) hosts.append(QString::fromStdString(wildcard));
    }
    hosts.append(QStringLiteral("127.0.0.1"));
    hosts.append(QStringLiteral("localhost"));
    hosts.append(configured);
    return hosts;
}

std::function<bool(cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse*)> makeOpAuthHook() {
    return [](cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        if (!request) return false;
        QJsonObject body;
        const QJsonDocument doc = request->jsonBody();
        if (doc.isObject()) body = doc.object();
        fillFromRequest(body, *request, QStringLiteral("userCode"));
        fillFromRequest(body, *request, QStringLiteral("token"));
        return checkTeacherAuth(body, response, QJsonObject());
    };
}

cv_httpsvr::HealthExtraProvider makeTeacherNameHealthProvider() {
    TeacherNameSources sources;
    sources.currentTeacherName = [] { return AuthService::instance().currentTeacherName(); };
    sources.runningServiceTeacher = [] {
        return ServiceRuntime::instance().userCode();   // copied under the data lock
    };
    sources.loadUserName = [](const QString& userCode, QString* name) {
        UserRecord record;
        if (!UserService::instance().loadUser(MivoPathCfg::instance().userJsonPath(userCode), &record)) return false;
        if (name) *name = record.userName;
        return true;
    };
    return makeTeacherNameHealthProvider(std::move(sources));
}

cv_httpsvr::HealthExtraProvider makeTeacherNameHealthProvider(TeacherNameSources sources) {
    auto cache = std::make_shared<NameCache>();
    const QString version = cv_common_qt::Version::appVersion(QStringLiteral("cv_mivo"));
    return [cache, sources, version]() {
        QJsonObject extra;
        extra.insert(QStringLiteral("version"), version);
        const QString current = sources.currentTeacherName ? sources.currentTeacherName() : QString();
        if (!current.isEmpty()) {
            extra.insert(QStringLiteral("teacherName"), current);
            return extra;
        }
        const QString userCode = sources.runningServiceTeacher ? sources.runningServiceTeacher() : QString();
        if (userCode.isEmpty()) return extra;
        QString name;
        {
            QMutexLocker lock(&cache->mutex);
            if (cache->userCode != userCode) {
                cache->userCode = userCode;
                cache->name.clear();
                cache->loaded = false;
            }
            if (!cache->loaded) {
                QString loadedName;
                if (sources.loadUserName && sources.loadUserName(userCode, &loadedName)) cache->name = loadedName;
                cache->loaded = true;   // a failed read is not repeated for the same teacher
            }
            name = cache->name;
        }
        if (!name.isEmpty()) extra.insert(QStringLiteral("teacherName"), name);
        return extra;
    };
}

StartupResult httpServer(std::unique_ptr<cv_httpsvr::HttpServer>& server, ControllerHolders& controllers,
                         cv_agent_release::AgentReleaseConfig& agentRelease, const MivoConfig& config,
                         std::shared_ptr<cv_op::Capability>& capability) {
    server.reset();
    server = std::make_unique<cv_httpsvr::HttpServer>();
    cv_httpsvr::HttpServer* srv = server.get();

    const QString teacherPrefix = QStringLiteral("/api/mivo/teacher");
    if (controllers.teacher) srv->mount(teacherPrefix, controllers.teacher->router());
    if (controllers.student) srv->mount(QStringLiteral("/api/mivo/student"), controllers.student->router());
    if (controllers.family) srv->mount(QStringLiteral("/api/mivo/family"), controllers.family->router());
    if (controllers.common) srv->mount(QStringLiteral("/api/mivo/common"), controllers.common->router());
    if (controllers.monitor) srv->mount(teacherPrefix, controllers.monitor->router());
    if (controllers.clientConfig) {
        srv->mount(QStringLiteral("/api/agent"), controllers.clientConfig->agentRouter());
        srv->mount(teacherPrefix, controllers.clientConfig->teacherRouter());
    }

    agentRelease = config.agentReleaseConfig();

    cv_agent_release::agentReleaseAuthHook() = [](const QJsonObject& body, cv_httpsvr::HttpResponse* response) {
        return checkTeacherAuth(body, response, QJsonObject());
    };

    if (agentRelease.releaseEnabled) {
        cv_agent_release::AgentReleaseService::instance().configure(agentRelease);
        auto* release = new cv_agent_release::AgentReleaseController(QString::fromLatin1(kAgentReleasePrefix),
                                                                     agentRelease.maxConcurrentDownloads, nullptr);
        srv->mount(QString::fromLatin1(kAgentReleasePrefix), release->router());
        srv->addPrefixHandler(release->downloadPath(),
                              [release](const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) {
                                  return release->downloadHandler(request, response);
                              });
        CVLOGQT_INFO << "agent_release enabled — /api/mivo/agent/release/* endpoints registered";
    } else {
        CVLOGQT_INFO << "agent_release disabled — /api/mivo/agent/release/* endpoints not registered";
    }

    if (agentRelease.reportEnabled) {
        auto* report = new cv_agent_release::AgentReportController(agentRelease.reportRateLimitPerMin, nullptr);
        report->setAppId(agentRelease.appId);
        srv->mount(QString::fromLatin1(kAgentReportPrefix), report->router());
        CVLOGQT_INFO << "agent_report enabled — /api/mivo/agent/report/* endpoints registered";
    } else {
        CVLOGQT_INFO << "agent_report disabled — /api/mivo/agent/report/* endpoints not registered";
    }

    buildOpCapability(srv, config, capability);

    const AppConfig& app = config.appConfig();
    cv_httpsvr::HttpServer::Config& c = srv->config();
    c.port = config.port();
    c.bindAddress = app.bindAddress;
    c.staticDir = QString::fromStdString(cv_common::PathCfg::instance().appRoot()) + QStringLiteral("/static");
    c.spaFallbackPrefixes = QStringList{QStringLiteral("/web_student")};
    // Students' answer documents among the served materials are not public.
    auto gate = std::make_shared<UrlfileGate>(c.staticDir);
    srv->addPrefixHandler(QString::fromLatin1(UrlfileGate::kPrefix),
                          [gate](const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) {
                              return gate->handle(request, response);
                          });
    c.corsAllowedOrigins = app.corsAllowedOrigins;
    c.rateLimitPerMinute = app.rateLimitPerMinute;
    c.healthCheckEnabled = app.healthCheckEnabled;
    c.keepAliveTimeoutMs = app.keepAliveTimeoutSec * 1000;
    // When a whole lab logs in, starts or hands in at once, these routes (token and state writes,
    // a paper built and stored per student, the final paper written and synced to disk) would
    // otherwise take every thread, and heartbeats, answers, the health probe and static files
    // would wait behind them. A few threads each keep the cores (and the disk) busy with them;
    // the rest of the pool stays free for everything else.
    c.lanes = {cv_httpsvr::RouteLane{QStringList{QStringLiteral("/api/mivo/student/login")}, 8},
               cv_httpsvr::RouteLane{QStringList{QStringLiteral("/api/mivo/student/start")}, 4},
               cv_httpsvr::RouteLane{QStringList{QStringLiteral("/api/mivo/student/submit/paper")}, 8}};
    // What one request may cost: its route's body limit, a share of the memory budget for a
    // large body, at most a few bodies arriving at once from one machine, uploads spooled to disk.
    c.bodyLimits = consoleBodyLimits();
    c.defaultBodyLimit = kSmallBodyBytes;
    c.bodyBudgetBytes = app.bodyBudgetBytes;
    c.bodySendersPerPeer = kBodySendersPerPeer;
    c.spoolDir = QString::fromStdString(cv_common::PathCfg::instance().appRoot()) + QStringLiteral("/work/http_spool");
    MediaStoreRules& media = mediaStoreRules();
    media.studentQuotaBytes = config.mediaStore().studentQuotaBytes;
    media.serviceQuotaBytes = config.mediaStore().serviceQuotaBytes;
    media.minFreeBytes = config.mediaStore().minFreeBytes;
    srv->preRouteHook = cv_httpsvr::makeDrainGate(cv_httpsvr::drainFlag());
    // A student's file is checked against his credentials before it is held, and held on disk.
    srv->uploadFolderProvider = uploadFolderFor;
    srv->healthExtraProvider = makeTeacherNameHealthProvider();
    CVLOGQT_INFO << "HttpServer configured:" << "port=" << c.port << "bindAddress=" << c.bindAddress;

    if (!srv->start()) {
        CVLOGQT_ERROR << "Failed to start HTTP server";
        return StartupResult::fail(ExitFailure);
    }
    return StartupResult::ok();
}

} // namespace cv_mivo
