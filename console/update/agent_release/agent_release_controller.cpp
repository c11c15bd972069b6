#include "console/update/agent_release/agent_release_controller.h"

#include "common/child_process.h"
#include "common/qt/bounded_json_qt.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/qt_utils.h"
#include "console/httpsvr/byte_range.h"
#include "console/httpsvr/router.h"
#include "console/update/agent_release/agent_release_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
#include <QStandardPaths>

#include <mutex>

namespace cv_agent_release {

namespace {

const char* const kSlotSignatures[] = {
    "handleManifest(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)",
    "handleManifestSig(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)",
    "handleStatus(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)",
    "handleRefresh(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)",
    "handleExport(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)",
};

bool refuseAll(const QJsonObject&, cv_httpsvr::HttpResponse* response) {
    if (response) response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.auth.unauthorized"));
    return false;
}

QJsonObject bodyObject(const cv_httpsvr::HttpRequest* request) {
    if (!request) return QJsonObject();
    const QJsonDocument doc = request->jsonBody();
    return doc.isObject() ? doc.object() : QJsonObject();
}

// {"code","data":{},"msg"} straight into the library reply, the last thing written.
void writeDownloadError(cv_httpsvr::RawResponse& res, int status, const QString& code, const QString& message) {
    const std::string retryAfter = cv_httpsvr::rawHeader(res, "Retry-After");
    cv_httpsvr::resetRawResponse(res);
    if (!retryAfter.empty()) cv_httpsvr::setRawHeader(res, "Retry-After", retryAfter);
    QJsonObject body{{QStringLiteral("code"), code}, {QStringLiteral("msg"), message},
                     {QStringLiteral("data"), QJsonObject()}};
    res.status = status;
    cv_httpsvr::setRawHeader(res, "Content-Type", "application/json; charset=utf-8");
    cv_httpsvr::setRawBody(res, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
}

// One download permit, given back when the last holder (the handler or the stream it set up)
// lets go of it.
class Permit {
public:
    explicit Permit(std::shared_ptr<QSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
    ~Permit() { semaphore_->release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    std::shared_ptr<QSemaphore> semaphore_;
};

// The "open" member of the export body, or the request parameter when the body has none.
bool exportOpenFlag(const QJsonObject& body, const cv_httpsvr::HttpRequest& request) {
    if (body.contains(QStringLiteral("open"))) {
        const QJsonValue v = body.value(QStringLiteral("open"));
        if (v.isBool()) return v.toBool();
        if (v.isDouble()) return cv_common_qt::truncToInt64(v.toDouble()) != 0;
        if (v.isString()) {
            const QString s = v.toString().trimmed().toLower();
            if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
            return true;
        }
        return true;
    }
    const QString p = request.param(QStringLiteral("open")).trimmed().toLower();
    return !(p == QLatin1String("false") || p == QLatin1String("0"));
}

QString exportErrorKey(ExportError kind) {
    switch (kind) {
    case ExportError::NoCache: return QStringLiteral("agent_release.export.noCache");
    case ExportError::EntryMissing: return QStringLiteral("agent_release.export.entryMissing");
    case ExportError::SourceMissing: return QStringLiteral("agent_release.export.sourceMissing");
    case ExportError::DestUnavailable: return QStringLiteral("agent_release.export.destUnavailable");
    case ExportError::CopyFailed: return QStringLiteral("agent_release.export.copyFailed");
    default: return QStringLiteral("agent_release.export.failed");
    }
}

QString defaultExportDestination() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::homePath();
    return dir;
}

} // namespace

AgentReleaseAuthHook& agentReleaseAuthHook() {
    static AgentReleaseAuthHook hook = &refuseAll;
    return hook;
}

bool runAgentReleaseAuth(const QJsonObject& body, cv_httpsvr::HttpResponse* response) {
    const AgentReleaseAuthHook& hook = agentReleaseAuthHook();
    return hook ? hook(body, response) : refuseAll(body, response);
}

void registerAgentReleaseMessages() {
    struct Text {
        const char* key;
        const char* zh;
        const char* en;
    };
    static const Text kTexts[] = {
        {"agent_release.auth.unauthorized", "未授权：缺少有效的鉴权信息", "unauthorized"},
        {"agent_release.export.noCache", "没有可导出的学生端程序", "no cached agent release available"},
        {"agent_release.export.multipleSlots", "存在多个平台的安装包缓存，请指定 platform（可用：%1）",
         "multiple cached slots; specify platform (available: %1)"},
        {"agent_release.export.destUnavailable", "目标目录不可用，请检查下载目录", "destination directory unavailable"},
        {"agent_release.export.entryMissing", "缓存的安装包条目缺失或未通过白名单",
         "manifest entry missing or not whitelisted"},
        {"agent_release.export.sourceMissing", "缓存的安装包文件缺失或无法读取", "cached entry file missing or unreadable"},
        {"agent_release.export.copyFailed", "写入选定目录失败", "failed to write the exported file"},
        {"agent_release.export.failed", "导出安装包失败，请稍后重试", "export failed"},
    };
    for (const Text& t : kTexts)
        cv_common_qt::MsgCatalog::registerEntry(QString::fromUtf8(t.key), QString::fromUtf8(t.zh),
                                                QString::fromUtf8(t.en));
}

bool revealInFileBrowser(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        CVLOGQT_WARN << "revealInFileBrowser: xdg-open not found";
        return false;
    }
    cv_common::ChildProcess child;
    std::string error;
    if (!child.spawnDetached(opener.toStdString(), {info.absolutePath().toStdString()}, std::string(), std::string(),
                             &error)) {
        CVLOGQT_WARN << "revealInFileBrowser: cannot start xdg-open:" << QString::fromStdString(error);
        return false;
    }
    return true;
}

RevealHook& revealInFileBrowserHook() {
    static RevealHook hook = &revealInFileBrowser;
    return hook;
}

DownloadDirHook& exportDestinationHook() {
    static DownloadDirHook hook = &defaultExportDestination;
    return hook;
}

bool isSafeDownloadName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QLatin1Char(':')) && !name.contains(QLatin1String(".."));
}

AgentReleaseController::AgentReleaseController(const QString& prefix, int maxConcurrentDownloads, QObject* parent)
    : QObject(parent),
      router_(new cv_httpsvr::Router(this)),
      prefix_(prefix),
      semaphore_(std::make_shared<QSemaphore>(maxConcurrentDownloads > 0 ? maxConcurrentDownloads : 0)),
      maximum_(maxConcurrentDownloads) {
    registerAgentReleaseMessages();
    registerRoutes();
}

AgentReleaseController::~AgentReleaseController() = default;

void AgentReleaseController::registerRoutes() {
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/manifest"), this, kSlotSignatures[0]);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/manifest.sig"), this, kSlotSignatures[1]);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/status"), this, kSlotSignatures[2]);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/refresh"), this, kSlotSignatures[3]);
    router_->addRoute(QStringLiteral("GET"), QStringLiteral("/export"), this, kSlotSignatures[4]);
    router_->addRoute(QStringLiteral("POST"), QStringLiteral("/export"), this, kSlotSignatures[4]);
}

void AgentReleaseController::handleManifest(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    QByteArray bytes;
    if (AgentReleaseService::instance().manifestBytes(request->param(QStringLiteral("platform")), &bytes)) {
        response->setBody(bytes, QStringLiteral("application/octet-stream"));
        return;
    }
    response->status = 409;
    response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.export.noCache"));
}

void AgentReleaseController::handleManifestSig(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    QByteArray bytes;
    if (AgentReleaseService::instance().signatureBytes(request->param(QStringLiteral("platform")), &bytes)) {
        response->setBody(bytes, QStringLiteral("application/octet-stream"));
        return;
    }
    response->status = 409;
    response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.export.noCache"));
}

void AgentReleaseController::handleStatus(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    if (!runAgentReleaseAuth(bodyObject(request), response)) return;
    response->success(AgentReleaseService::instance().statusJson());
}

void AgentReleaseController::handleRefresh(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    if (!runAgentReleaseAuth(bodyObject(request), response)) return;
    const RefreshResult r = AgentReleaseService::instance().refresh();

    int status = 200;
    QString code = QStringLiteral("0");
    QString msg = QStringLiteral("success");
    QString word;
    const auto orDefault = [&r](const char* fallback) {
        return r.message.isEmpty() ? QString::fromLatin1(fallback) : r.message;
    };
    switch (r.kind) {
    case RefreshKind::Updated: word = QStringLiteral("updated"); break;
    case RefreshKind::UpToDate: word = QStringLiteral("upToDate"); break;
    case RefreshKind::Rejected:
        status = 409;
        code = QStringLiteral("1");
        msg = orDefault("downgrade rejected");
        word = QStringLiteral("rejected");
        break;
    case RefreshKind::Busy:
        status = 409;
        code = QStringLiteral("1");
        msg = orDefault("refresh busy");
        word = QStringLiteral("busy");
        break;
    case RefreshKind::Failed:
    default:
        status = 502;
        code = QStringLiteral("1");
        msg = orDefault("refresh failed");
        word = QStringLiteral("failed");
        break;
    }
    const QJsonObject data{{QStringLiteral("status"), word},
                           {QStringLiteral("message"), r.message},
                           {QStringLiteral("version"), r.version},
                           {QStringLiteral("build"), r.build}};
    response->status = status;
    response->writeJson(QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("msg"), msg},
                                    {QStringLiteral("data"), data}});
}

void AgentReleaseController::handleExport(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    if (!request || !response) return;
    const QJsonObject body = bodyObject(request);
    if (!runAgentReleaseAuth(body, response)) return;

    QString platform = body.value(QStringLiteral("platform")).toString().trimmed();
    if (platform.isEmpty()) platform = request->param(QStringLiteral("platform")).trimmed();
    const bool open = exportOpenFlag(body, *request);

    AgentReleaseService& service = AgentReleaseService::instance();
    if (platform.isEmpty()) {
        const std::vector<SlotSummary> slotList = service.cachedSlots();
        if (slotList.empty()) {
            response->status = 409;
            response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.export.noCache"));
            return;
        }
        if (slotList.size() > 1) {
            QStringList names;
            for (const SlotSummary& s : slotList) names.append(s.osArch);
            response->status = 409;
            response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.export.multipleSlots"),
                                     QStringList{names.join(QStringLiteral(", "))});
            return;
        }
        platform = slotList.front().osArch;
    }

    const DownloadDirHook& destinationHook = exportDestinationHook();
    const QString destination = destinationHook ? destinationHook() : defaultExportDestination();
    if (destination.isEmpty()) {
        response->status = 500;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("agent_release.export.destUnavailable"));
        return;
    }

    const ExportResult r = service.exportSlot(destination, platform);
    if (!r.ok) {
        CVLOGQT_WARN << "AgentReleaseController::export failed:" << r.message;
        response->status = r.error == ExportError::NoCache ? 409 : 500;
        response->writeErrorCode(QStringLiteral("1"), exportErrorKey(r.error));
        return;
    }

    if (open) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            const QString target = r.targetPath;
            // Shown from the application thread; the reply does not wait for it.
            QMetaObject::invokeMethod(
                app,
                [target] {
                    const RevealHook& hook = revealInFileBrowserHook();
                    const bool shown = hook ? hook(target) : revealInFileBrowser(target);
                    if (!shown) CVLOGQT_WARN << "AgentReleaseController::export reveal failed:" << target;
                },
                Qt::QueuedConnection);
        } else {
            CVLOGQT_WARN << "AgentReleaseController::export cannot open folder (no QCoreApplication instance)";
        }
    }

    response->success(QJsonObject{{QStringLiteral("fileName"), r.fileName},
                                  {QStringLiteral("version"), r.version},
                                  {QStringLiteral("build"), r.build},
                                  {QStringLiteral("size"), static_cast<double>(r.size)},
                                  {QStringLiteral("targetDir"), destination},
                                  {QStringLiteral("targetPath"), r.targetPath},
                                  {QStringLiteral("opened"), open},
                                  {QStringLiteral("os-arch"), r.osArch}});
}

bool AgentReleaseController::downloadHandler(const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) {
    if (request.path != downloadPath()) return false;
    const QString platform = request.param(QStringLiteral("platform"));
    const QString file = request.param(QStringLiteral("file"));
    AgentReleaseService& service = AgentReleaseService::instance();
    if (!isSafeDownloadName(file) || !service.isWhitelisted(platform, file)) {
        writeDownloadError(response, 404, QStringLiteral("1"), QStringLiteral("file not in whitelist"));
        return true;
    }
    if (!semaphore_->tryAcquire(1)) {
        cv_httpsvr::setRawHeader(response, "Retry-After", "3");
        writeDownloadError(response, 503, QStringLiteral("1"), QStringLiteral("download concurrency limit exceeded"));
        return true;
    }
    // From here the permit is held; it goes back when the handler returns and the stream it set
    // up (if any) has ended, on every way out.
    auto permit = std::make_shared<Permit>(semaphore_);

    const QString path = service.filePath(platform, file);
    if (path.isEmpty()) {
        writeDownloadError(response, 404, QStringLiteral("1"), QStringLiteral("file path unavailable"));
        return true;
    }

    const QString range = request.header(QStringLiteral("Range")).trimmed();
    qint64 start = 0;
    qint64 length = -1;
    if (!range.isEmpty()) {
        const qint64 size = QFileInfo(path).size();
        if (cv_httpsvr::parseByteRange(range, size, &start, &length) != cv_httpsvr::ByteRangeResult::Satisfiable) {
            cv_httpsvr::writeRangeNotSatisfiable(response, size);
            return true;
        }
    }

    QString error;
    if (!cv_httpsvr::serveFileWithRange(path, response, &error, start, length)) {
        CVLOGQT_WARN << "AgentReleaseController::download stream failed:" << file << error;
        writeDownloadError(response, 500, QStringLiteral("1"), QStringLiteral("stream failed"));
        return true;
    }
    if (response.content_provider_) {
        auto provider = std::move(response.content_provider_);
        response.content_provider_ = [provider, permit](size_t offset, size_t length, httplib::DataSink& sink) {
            return provider(offset, length, sink);
        };
    }
    return true;
}

} // namespace cv_agent_release
