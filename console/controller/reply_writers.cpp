#include "console/controller/reply_writers.h"

#include "common/qt/msg_catalog.h"

#include <QJsonDocument>

namespace cv_mivo {

using cv_common_qt::MsgCatalog;

QJsonObject requestObject(const cv_httpsvr::HttpRequest& request) {
    if (request.body.isEmpty()) return QJsonObject();
    const QJsonDocument doc = request.jsonBody();
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonObject teacherRequestData(const cv_httpsvr::HttpRequest& request, const QStringList& keys) {
    QJsonObject data = requestObject(request);
    for (const QString& key : keys) {
        if (!data.value(key).toString().isEmpty()) continue;
        const QString value = request.param(key);
        if (!value.isEmpty()) data.insert(key, value);
    }
    return data;
}

void writeServiceError(cv_httpsvr::HttpResponse* response, const QString& code, const QString& error,
                       const QString& fallbackKey, const QString& scope) {
    if (!response) return;
    if (error.trimmed().isEmpty()) {
        response->writeErrorCode(code, fallbackKey, QStringList(), scope);
        return;
    }
    QString key = error;
    QStringList args;
    const int sep = error.indexOf(QLatin1String(": "));
    if (sep > 0) {
        key = error.left(sep);
        args << error.mid(sep + 2);
    }
    QString text;
    QString resolved;
    if (MsgCatalog::lookupScoped(scope, key, &text, &resolved) && !resolved.isEmpty()) {
        response->writeErrorCode(code, resolved, args, scope);
        return;
    }
    response->writeCodeMsg(code, error);
}

void mergeReplyData(cv_httpsvr::HttpResponse* response, const QJsonObject& extra) {
    if (!response || extra.isEmpty()) return;
    QJsonObject reply = QJsonDocument::fromJson(response->body).object();
    QJsonObject data = reply.value(QStringLiteral("data")).toObject();
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) data.insert(it.key(), it.value());
    reply.insert(QStringLiteral("data"), data);
    response->writeJson(reply);
}

QString msgTextOrKey(const QString& key) {
    QString text;
    if (!MsgCatalog::lookup(key, &text) || text.isEmpty()) return key;
    return text;
}

void refuse(cv_httpsvr::HttpResponse* response, const char* key) {
    if (response) response->writeErrorCode(kOne, QString::fromLatin1(key));
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

QString bodyText(const QJsonObject& body, const char* name) { return body.value(QLatin1String(name)).toString(); }

QJsonObject serviceInfoJson(const RuntimeServiceInfo& info) {
    return QJsonObject{{QStringLiteral("id"), info.id},
                       {QStringLiteral("name"), info.name},
                       {QStringLiteral("description"), info.description},
                       {QStringLiteral("startTime"), static_cast<qint64>(info.startTime)},
                       {QStringLiteral("endTime"), static_cast<qint64>(info.endTime)},
                       {QStringLiteral("state"), info.state}};
}

} // namespace cv_mivo
