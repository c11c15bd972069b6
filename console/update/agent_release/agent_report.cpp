#include "console/update/agent_release/agent_report.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "common/qt/bounded_json_qt.h"
#include "common/qt/cv_log_qt.h"
#include "console/httpsvr/router.h"
#include "console/update/agent_release/agent_release_controller.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

namespace cv_agent_release {

namespace {

QString stringMember(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    return v.isString() ? v.toString() : QString();
}

int utf8Bytes(const QString& s) { return s.toUtf8().size(); }

void replyError(cv_httpsvr::HttpResponse* response, int status, const char* message) {
    response->status = status;
    response->writeCodeMsg(QStringLiteral("1"), QString::fromLatin1(message));
}

} // namespace

ReportBodyError readReportBody(const QByteArray& body, ReportFields* out) {
    if (body.size() > kMaxReportBodyBytes) return ReportBodyError::TooLarge;
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(body);
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
    ReportFields f;
    f.agentId = stringMember(o, "agentId").trimmed();
    if (f.agentId.isEmpty()) return ReportBodyError::AgentIdMissing;
    f.studentId = stringMember(o, "studentId");
    f.version = stringMember(o, "version");
    f.build = stringMember(o, "build");
    f.os = stringMember(o, "os");
    if (utf8Bytes(f.agentId) > kMaxReportAgentIdBytes) return ReportBodyError::FieldTooLong;
    for (const QString* s : {&f.studentId, &f.version, &f.build, &f.os}) {
        if (utf8Bytes(*s) > kMaxReportFieldBytes) return ReportBodyError::FieldTooLong;
    }
    if (out) *out = f;
    return ReportBodyError::None;
}

// --- AgentReportController -------------------------------------------------------------------

AgentReportController::AgentReportController(int reportRateLimitPerMin, QObject* parent)
    : QObject(parent), router_(new cv_httpsvr::Router(this)), limit_(reportRateLimitPerMin) {
    registerAgentReleaseMessages();
    registerRoutes();
}

void AgentReportController::registerRoutes() {
    const char* report = "handleReport(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
    const char* list = "handleReportList(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)";
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/"), this, report);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/list"), this, list);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/list"), this, list);
}

void AgentReportController::setAppId(const QString& appId) {
    std::lock_guard<std::mutex> lock(mu_);
    appId_ = appId;
}

QString AgentReportController::appId() const {
    std::lock_guard<std::mutex> lock(mu_);
    return appId_;
}

void AgentReportController::setClock(std::function<int64_t()> nowSecs) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = std::move(nowSecs);
}

int64_t AgentReportController::now() const {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(mu_);
        clock = clock_;
    }
    return clock ? clock() : static_cast<int64_t>(QDateTime::currentSecsSinceEpoch());
}

bool AgentReportController::allowReport(const QString& key) {
    if (limit_ <= 0) return true;
    const QString k = key.isEmpty() ? QStringLiteral("unknown") : key;
    const int64_t secs = now();
    const int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
    std::lock_guard<std::mutex> lock(mu_);
    if (minute != prunedMinute_) {
        // A new minute: what was counted before no longer matters.
        for (auto it = admissions_.begin(); it != admissions_.end();) {
            if (it.value().first != minute) it = admissions_.erase(it);
            else ++it;
        }
        prunedMinute_ = minute;
    }
    auto it = admissions_.find(k);
    if (it == admissions_.end()) it = admissions_.insert(k, qMakePair(int64_t(-1), 0));
    if (it.value().first != minute) it.value() = qMakePair(minute, 0);
    if (it.value().second >= limit_) return false;
    ++it.value().second;
    return true;
}

int AgentReportController::admissionEntries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return admissions_.size();
}

void AgentReportController::handleReport(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    if (!allowReport(request->peerAddress)) {
        const int64_t secs = now();
        const int64_t intoMinute = ((secs % 60) + 60) % 60;
        const int64_t retryAfter = std::max<int64_t>(1, 60 - intoMinute);
        response->setHeader(QStringLiteral("Retry-After"), QString::number(retryAfter));
        replyError(response, 429, "report rate limit exceeded");
        return;
    }

    ReportFields fields;
    switch (readReportBody(request->body, &fields)) {
    case ReportBodyError::TooLarge: replyError(response, 400, "report too large"); return;
    case ReportBodyError::AgentIdMissing: replyError(response, 400, "agentId required"); return;
    case ReportBodyError::FieldTooLong: replyError(response, 400, "report field too long"); return;
    case ReportBodyError::None: break;
    }

    const QString app = appId();
    QJsonObject report;
    report.insert(QStringLiteral("studentId"), fields.studentId);
    report.insert(QStringLiteral("version"), fields.version);
    report.insert(QStringLiteral("build"), fields.build);
    report.insert(QStringLiteral("os"), fields.os);
    if (!app.isEmpty()) report.insert(QStringLiteral("app"), app);
    report.insert(QStringLiteral("last_seen"), static_cast<double>(now()));

    const QString key = app.isEmpty() ? fields.agentId : app + QLatin1Char(':') + fields.agentId;
    // A report whose snapshot could not be saved is still kept in memory and accepted.
    (void)AgentReportService::instance().upsert(key, report);

    QJsonObject data{{QStringLiteral("agentId"), fields.agentId}};
    if (!app.isEmpty()) data.insert(QStringLiteral("app"), app);
    response->success(data);
}

void AgentReportController::handleReportList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    const QJsonDocument doc = request->jsonBody();
    QJsonObject credentials = doc.isObject() ? doc.object() : QJsonObject();
    if (credentials.isEmpty()) {
        for (const QString& name : {QStringLiteral("userCode"), QStringLiteral("token")}) {
            const QString value = request->param(name);
            if (!value.isEmpty()) credentials.insert(name, value);
        }
    }
    if (!runAgentReleaseAuth(credentials, response)) return;
    response->success(AgentReportService::instance().list());
}

// --- AgentReportService ----------------------------------------------------------------------

AgentReportService& AgentReportService::instance() {
    static AgentReportService service;
    return service;
}

void AgentReportService::setStoragePathOverride(const QString& path) {
    std::lock_guard<std::mutex> lock(mu_);
    storagePathOverride_ = path;
}

void AgentReportService::unload() {
    std::lock_guard<std::mutex> lock(mu_);
    store_ = QJsonObject();
    loaded_ = false;
}

QString AgentReportService::snapshotPath() const {
    if (!storagePathOverride_.isEmpty()) return storagePathOverride_;
    const QString dir = QString::fromStdString(cv_common::PathCfg::instance().dataDir());
    if (dir.isEmpty()) return QString();
    return QDir(dir).filePath(QStringLiteral("agent_report.json"));
}

void AgentReportService::ensureLoaded() {
    std::lock_guard<std::mutex> lock(mu_);
    ensureLoadedLocked();
}

void AgentReportService::ensureLoadedLocked() {
    if (loaded_) return;
    loaded_ = true;
    const QString path = snapshotPath();
    if (path.isEmpty()) return;
    std::string bytes;
    if (!cv_common::CvFile::readFile(path.toStdString(), bytes)) return;   // a first start has none
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(QByteArray::fromStdString(bytes));
    if (!doc.isObject()) {
        CVLOGQT_WARN << "AgentReportService: corrupt snapshot ignored:" << path;
        return;
    }
    store_ = doc.object();
}

bool AgentReportService::upsert(const QString& key, const QJsonObject& report) {
    if (key.isEmpty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    ensureLoadedLocked();
    if (!store_.contains(key)) {
        // Full: the agent seen longest ago makes room.
        while (store_.size() >= kMaxStoredReports) {
            QString oldestKey;
            double oldest = 0;
            bool first = true;
            for (auto it = store_.constBegin(); it != store_.constEnd(); ++it) {
                const double seen = it.value().toObject().value(QStringLiteral("last_seen")).toDouble();
                if (first || seen < oldest) {
                    first = false;
                    oldest = seen;
                    oldestKey = it.key();
                }
            }
            store_.remove(oldestKey);
        }
    }
    store_.insert(key, report);
    return saveLocked();
}

QJsonObject AgentReportService::list() {
    std::lock_guard<std::mutex> lock(mu_);
    ensureLoadedLocked();
    return store_;
}

bool AgentReportService::save() {
    std::lock_guard<std::mutex> lock(mu_);
    return saveLocked();
}

bool AgentReportService::saveLocked() {
    const QString path = snapshotPath();
    if (path.isEmpty()) {
        CVLOGQT_WARN << "AgentReportService: no storage path (PathCfg uninitialized?)";
        return false;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        CVLOGQT_WARN << "AgentReportService: cannot create dir:" << dir;
        return false;
    }
    std::string error;
    const std::string text = QJsonDocument(store_).toJson(QJsonDocument::Compact).toStdString();
    if (!cv_common::CvFile::writeFileAtomic(path.toStdString(), text, &error)) {
        CVLOGQT_WARN << "AgentReportService: cannot write snapshot:" << path << QString::fromStdString(error);
        return false;
    }
    return true;
}

} // namespace cv_agent_release
