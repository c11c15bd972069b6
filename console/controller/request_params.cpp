#include "console/controller/request_params.h"

#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_path_cfg.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv_mivo {

namespace {

constexpr int32_t kMaxPageSize = 200;

bool parseInt(const QString& text, int32_t* out) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return false;
    bool ok = false;
    const int value = trimmed.toInt(&ok, 10);
    if (ok) *out = value;
    return ok;
}

bool readInt(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& key, int32_t* out) {
    const QJsonValue value = body.value(key);
    if (value.isDouble()) {
        const double whole = std::trunc(value.toDouble());
        if (std::isfinite(whole) && whole >= std::numeric_limits<int32_t>::min() &&
            whole <= std::numeric_limits<int32_t>::max()) {
            *out = static_cast<int32_t>(whole);
            return true;
        }
    } else if (value.isString() && parseInt(value.toString(), out)) {
        return true;
    }
    return parseInt(request.param(key), out);
}

} // namespace

int32_t readIntParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& key,
                     int32_t fallback) {
    int32_t value = 0;
    return readInt(body, request, key, &value) ? value : fallback;
}

int32_t firstIntParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QStringList& aliases) {
    for (const QString& alias : aliases) {
        int32_t value = 0;
        if (readInt(body, request, alias, &value) && value >= 0) return value;
    }
    return -1;
}

QString readTextParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& key) {
    const QJsonValue value = body.value(key);
    if (value.isString()) return value.toString().trimmed();
    if (value.isDouble()) return QString::number(cv_common_qt::truncToInt64(value.toDouble()));
    return request.param(key).trimmed();
}

QString firstTextParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QStringList& aliases) {
    for (const QString& alias : aliases) {
        const QString value = readTextParam(body, request, alias);
        if (!value.isEmpty()) return value;
    }
    return QString();
}

Paging computePaging(int32_t page, int32_t pageSize, int32_t total) {
    Paging p;
    p.limit = std::min(std::max(pageSize, 1), kMaxPageSize);
    int64_t offset = (static_cast<int64_t>(page) - 1) * p.limit;
    offset = std::min<int64_t>(offset, total);
    p.offset = offset <= 0 ? 0 : static_cast<int32_t>(offset);
    return p;
}

QString bodyFieldText(const QJsonObject& body, const char* name) {
    const QJsonValue v = body.value(QLatin1String(name));
    if (v.isString()) return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15)
            return QString::number(static_cast<qint64>(d));
    }
    return QString();
}

bool acceptServiceId(const QString& serviceId, cv_httpsvr::HttpResponse* response) {
    if (serviceId.isEmpty()) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.teacher.serviceIdRequired"));
        return false;
    }
    if (!MivoPathCfg::isValidId(serviceId)) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.teacher.invalidServiceId"));
        return false;
    }
    return true;
}

} // namespace cv_mivo
