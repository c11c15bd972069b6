#include "console/update/service_floor.h"

#include "common/qt/bounded_json_qt.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "common/version_number.h"
#include "console/update/json_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <climits>

namespace cv_update_qt {

namespace {

using cv_common_qt::Http;

ServiceFloorResult resultOf(ServiceFloorReason reason, const std::string& message) {
    ServiceFloorResult r;
    r.reason = reason;
    r.message = message;
    return r;
}

bool isStrictVersion(const std::string& text) {
    int major = 0, minor = 0, patch = 0;
    return cv_common::parseVersion(text, &major, &minor, &patch);
}

// "0" as a string, or a number equal to zero (0 and 0.0; 0.5 is not zero).
bool isZeroCode(const QJsonValue& code) {
    if (code.isString()) return code.toString() == QLatin1String("0");
    if (code.isDouble()) return code.toDouble() == 0.0;
    return false;
}

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

} // namespace

const char* serviceFloorReasonName(int reason) {
    switch (reason) {
    case 0: return "ok";
    case 1: return "config_missing";
    case 2: return "http_not_initialized";
    case 3: return "connect_failed";
    case 4: return "timeout";
    case 5: return "invalid_response";
    case 6: return "code_nonzero";
    case 7: return "below_floor";
    default: return "unknown";
    }
}

ServiceFloorResult parseServiceFloorReply(int httpStatus, const std::string& body, const std::string& currentVersion) {
    ServiceFloorResult r;
    r.httpStatus = httpStatus;
    auto fail = [&r](ServiceFloorReason reason, const std::string& message) {
        r.reason = reason;
        r.message = message;
        return r;
    };

    if (httpStatus < 200 || httpStatus > 299)
        return fail(ServiceFloorReason::InvalidResponse, "HTTP status " + std::to_string(httpStatus));

    QJsonParseError parseError{};
    const QJsonDocument doc =
        cv_common_qt::parseBoundedJson(QByteArray(body.data(), static_cast<int>(body.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return fail(ServiceFloorReason::InvalidResponse, "invalid JSON");
    const QJsonObject root = doc.object();

    if (!isZeroCode(root.value(QLatin1String("code"))))
        return fail(ServiceFloorReason::CodeNonzero, "code != 0");

    const QJsonValue data = root.value(QLatin1String("data"));
    if (!data.isObject())
        return fail(ServiceFloorReason::InvalidResponse, "data is not an object");

    const QJsonValue val = data.toObject().value(QLatin1String("val"));
    if (!val.isString())
        return fail(ServiceFloorReason::InvalidResponse, "data.val is not a string");
    r.minVersion = val.toString().toStdString();

    if (!isStrictVersion(r.minVersion))
        return fail(ServiceFloorReason::InvalidResponse, "data.val is not a strict version: " + r.minVersion);
    if (!isStrictVersion(currentVersion))
        return fail(ServiceFloorReason::InvalidResponse, "current version is not a strict version: " + currentVersion);

    bool valid = false;
    const int order = cv_common::compareVersionsStrict(currentVersion, r.minVersion, &valid);
    if (!valid)
        return fail(ServiceFloorReason::InvalidResponse, "version comparison failed");
    if (order < 0)
        return fail(ServiceFloorReason::BelowFloor, "current " + currentVersion + " < required " + r.minVersion);

    r.reason = ServiceFloorReason::Ok;
    r.message.clear();
    return r;
}

bool postServiceFloorRequest(const std::string& url, uint32_t timeoutMs, int* httpStatus, std::string* body,
                             bool* timedOut, std::string* errorText) {
    if (timedOut) *timedOut = false;
    if (!Http::isInitialized()) {
        if (errorText) *errorText = "cv_common_qt::Http is not initialized (Http::initialize may not have been called)";
        return false;
    }

    const int timeout = timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const Http::Response response = Http::Call::post(QString::fromStdString(url))
                                        .timeout(timeout)
                                        .noRetry()
                                        .body(QByteArray(), QStringLiteral("application/x-www-form-urlencoded"))
                                        .execute();
    if (response.httpStatus > 0) {
        if (httpStatus) *httpStatus = response.httpStatus;
        if (body) *body = response.body.toStdString();
        return true;
    }
    if (timedOut)
        *timedOut = response.errorType == Http::Timeout || response.errorType == Http::RequestTimeout ||
                    response.errorType == Http::GatewayTimeout;
    if (errorText) *errorText = response.message.toStdString();
    return false;
}

ServiceFloorResult probeServiceFloor(const ServiceFloorRequest& request, const ServiceFloorHooks& hooks) {
    if (request.serverAddr.empty())
        return resultOf(ServiceFloorReason::ConfigMissing, "server_addr is missing or empty");

    const bool ready = hooks.isHttpReady ? hooks.isHttpReady() : (hooks.post ? true : Http::isInitialized());
    if (!ready) {
        ServiceFloorResult r = resultOf(ServiceFloorReason::HttpNotInitialized,
                                        "cv_common_qt::Http is not initialized — Http::initialize() may not have "
                                        "been called before Service Floor");
        CVLOGQT_DEBUG << "[service-floor] http stack not initialized:" << r.message;
        return r;
    }

    std::string url = request.serverAddr;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/sysCommonConfig/getVersion";

    const ServiceFloorHooks::Post post = hooks.post ? hooks.post : ServiceFloorHooks::Post(postServiceFloorRequest);
    int status = 0;
    std::string body;
    bool timedOut = false;
    std::string error;
    if (!post(url, request.timeoutMs, &status, &body, &timedOut, &error))
        return resultOf(timedOut ? ServiceFloorReason::Timeout : ServiceFloorReason::ConnectFailed, error);

    ServiceFloorResult r = parseServiceFloorReply(status, body, request.currentVersion);
    if (!r.message.empty())
        CVLOGQT_DEBUG << "[service-floor] probe detail:" << serviceFloorReasonName(r.reason) << r.message
                      << "httpStatus=" << static_cast<int>(r.httpStatus);
    return r;
}

bool writeServiceFloorFailure(const std::string& path, const std::string& app, const std::string& txid,
                              const ServiceFloorResult& result, std::string* errorText) {
    QJsonObject o;
    o.insert(QStringLiteral("schema"), 1);
    o.insert(QStringLiteral("app"), QString::fromStdString(app));
    o.insert(QStringLiteral("txid"), QString::fromStdString(txid));
    o.insert(QStringLiteral("reason"),
             QStringLiteral("service_floor_%1").arg(QLatin1String(serviceFloorReasonName(result.reason))));
    o.insert(QStringLiteral("message"), QString::fromStdString(result.message));
    o.insert(QStringLiteral("min_version"), QString::fromStdString(result.minVersion));
    o.insert(QStringLiteral("http_status"), static_cast<int>(result.httpStatus));
    o.insert(QStringLiteral("at"), nowSeconds());
    return saveJsonAtomically(path, o, errorText);
}

bool writeServiceHealth(const ServiceHealthInfo& info, std::string* errorText) {
    QJsonObject checks;
    checks.insert(QStringLiteral("http"), true);
    checks.insert(QStringLiteral("db"), true);
    checks.insert(QStringLiteral("controllers"), true);

    QJsonObject o;
    o.insert(QStringLiteral("schema"), 1);
    o.insert(QStringLiteral("app"), QString::fromStdString(info.app));
    o.insert(QStringLiteral("txid"), QString::fromStdString(info.txid));
    o.insert(QStringLiteral("mode"), QStringLiteral("service"));
    o.insert(QStringLiteral("version"), QString::fromStdString(info.version));
    o.insert(QStringLiteral("build"), QString::fromStdString(info.build));
    o.insert(QStringLiteral("checks"), checks);
    o.insert(QStringLiteral("at"), nowSeconds());
    if (!saveJsonAtomically(info.path, o, errorText)) return false;
    CVLOGQT_INFO << "[service-floor] service_health written (txid=" << info.txid << ")";
    return true;
}

} // namespace cv_update_qt
