#include "console/httpsvr/http_response.h"

#include "common/qt/compact_json.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace cv_httpsvr {

using cv_common_qt::MsgCatalog;

QByteArray compactJson(const QJsonObject& object) { return cv_common_qt::compactJson(object); }

void HttpResponse::setHeader(const QString& name, const QString& value) {
    headers.insert(name, value);
}

void HttpResponse::setBody(const QByteArray& bytes, const QString& contentType) {
    status = 200;
    setHeader(QStringLiteral("Content-Type"), contentType);
    body = bytes;
}

void HttpResponse::writeJson(const QJsonObject& object) {
    setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    body = compactJson(object);
}

void HttpResponse::success(const QJsonObject& data) {
    // The reply object {"code","data","msg"} written compact, without building it around `data`.
    static const QByteArray kHead = QByteArrayLiteral("{\"code\":\"0\",\"data\":");
    static const QByteArray kTail = QByteArrayLiteral(",\"msg\":\"success\"}");
    setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    body = kHead;
    cv_common_qt::appendCompactJson(data, body);
    body.append(kTail);
}

void HttpResponse::writeCodeMsg(const QString& code, const QString& msg) {
    QJsonObject reply;
    reply.insert(QStringLiteral("code"), code);
    reply.insert(QStringLiteral("data"), QJsonObject());
    reply.insert(QStringLiteral("msg"), msg);
    writeJson(reply);
}

void HttpResponse::writeErrorCode(const QString& code, const QString& msgKey) {
    writeErrorCode(code, msgKey, QStringList(), QString());
}

void HttpResponse::writeErrorCode(const QString& code, const QString& msgKey,
                                  const QStringList& args) {
    writeErrorCode(code, msgKey, args, QString());
}

void HttpResponse::writeErrorCode(const QString& code, const QString& msgKey,
                                  const QStringList& args, const QString& scope) {
    QString text;
    QString resolvedKey = msgKey;
    QString detail;
    const bool found = scope.isEmpty()
                           ? MsgCatalog::lookup(msgKey, &text, &resolvedKey, &detail)
                           : MsgCatalog::lookupScoped(scope, msgKey, &text, &resolvedKey, &detail);
    if (found) {
        if (args.isEmpty()) {
            static const QRegularExpression placeholder(QStringLiteral("%\\d"));
            text.remove(placeholder);
        } else {
            for (const QString& arg : args) text = text.arg(arg);
        }
        cv_common_qt::CvLogQtStream line(cv_common::CvLog::instance(), cv_common::CvLog::Error);
        line << "writeErrorCode" << msgKey << text;
        if (!detail.isEmpty()) line << detail;
    } else {
        CVLOGQT_WARN << "writeErrorCode: unregistered msgKey" << msgKey;
        text = msgKey;
        resolvedKey = msgKey;
    }

    QJsonObject reply;
    reply.insert(QStringLiteral("code"), code);
    reply.insert(QStringLiteral("data"), QJsonObject());
    reply.insert(QStringLiteral("msg"), text);
    reply.insert(QStringLiteral("msgKey"), resolvedKey);
    writeJson(reply);
}

void HttpResponse::flushTo(RawResponse& res) const {
    res.status = status;
    res.reason.clear();
    bool closeConnection = false;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        setRawHeader(res, name.toStdString(), value.toStdString());
        if (it.key().compare(QLatin1String("Connection"), Qt::CaseInsensitive) == 0 &&
            it.value().compare(QLatin1String("close"), Qt::CaseInsensitive) == 0) {
            closeConnection = true;
        }
    }
    std::string bytes(body.constData(), static_cast<size_t>(body.size()));
    if (closeConnection) {
        setRawBody(res, std::move(bytes));
    } else {
        setRawChunkedBody(res, std::move(bytes));
    }
}

void registerHttpMessageTexts() {
    struct Row {
        const char* key;
        const char* zh;
        const char* en;
    };
    static const Row rows[] = {
        {"common.http.notFound", "接口不存在", "not found"},
        {"common.http.methodNotAllowed", "请求方法不被支持", "method not allowed"},
        {"common.http.rateLimited", "请求过于频繁，请稍后重试", "rate limit exceeded"},
        {"common.http.serviceDraining", "服务正在更新中，请稍后重试", "service is draining"},
        {"common.http.staticNotConfigured", "静态资源未配置",
         "static file controller not configured"},
        {"common.http.internalError", "服务器内部错误，请稍后重试", "internal server error"},
        // The listener's own refusals of a request body (413, 503).
        {"mivo.common.bodyTooLarge", "提交的内容过大", "request body too large"},
        {"mivo.common.serverBusy", "服务器繁忙，请稍后重试", "server busy"},
    };
    for (const Row& row : rows) {
        MsgCatalog::registerEntry(QString::fromUtf8(row.key), QString::fromUtf8(row.zh),
                                  QString::fromUtf8(row.en), QString());
    }
}

} // namespace cv_httpsvr
