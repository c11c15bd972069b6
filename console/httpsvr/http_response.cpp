#include "console/httpsvr/http_response.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace cv_httpsvr {

using cv_common_qt::MsgCatalog;

namespace {

char jsonHexDigit(unsigned v) {
    return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10);
}

// A string as Qt's JSON writer puts it (without the quotes): '"', '\\' and the control
// characters escaped (\b \f \n \r \t, else \u00xx), the rest in UTF-8, a lone surrogate as \uxxxx.
void appendJsonString(const QString& text, QByteArray& out) {
    const int start = out.size();
    out.resize(start + 6 * text.size());   // the longest a UTF-16 unit becomes
    char* w = out.data() + start;
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    while (p != end) {
        const ushort u = (p++)->unicode();
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *w++ = static_cast<char>(u);
                continue;
            }
            *w++ = '\\';
            switch (u) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case 0x8: *w++ = 'b'; break;
            case 0xc: *w++ = 'f'; break;
            case 0xa: *w++ = 'n'; break;
            case 0xd: *w++ = 'r'; break;
            case 0x9: *w++ = 't'; break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = jsonHexDigit(u >> 4);
                *w++ = jsonHexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *w++ = static_cast<char>(0xc0 | (u >> 6));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *w++ = static_cast<char>(0xe0 | (u >> 12));
            *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && p != end && p->isLowSurrogate()) {
            const uint c = QChar::surrogateToUcs4(u, (p++)->unicode());
            *w++ = static_cast<char>(0xf0 | (c >> 18));
            *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            *w++ = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            *w++ = '\\';
            *w++ = 'u';
            *w++ = jsonHexDigit(u >> 12);
            *w++ = jsonHexDigit((u >> 8) & 0xf);
            *w++ = jsonHexDigit((u >> 4) & 0xf);
            *w++ = jsonHexDigit(u & 0xf);
        }
    }
    out.resize(static_cast<int>(w - out.constData()));
}

void appendJsonValue(const QJsonValue& value, QByteArray& out);

void appendJsonObject(const QJsonObject& object, QByteArray& out) {
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first) out.append(',');
        first = false;
        out.append('"');
        appendJsonString(it.key(), out);
        out.append("\":", 2);
        appendJsonValue(it.value(), out);
    }
    out.append('}');
}

void appendJsonValue(const QJsonValue& value, QByteArray& out) {
    switch (value.type()) {
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double: {
        // As Qt writes numbers: integers below 2^64 in fixed notation, the rest in the shortest
        // form that reads back the same; infinities and NaN as null.
        const double d = value.toDouble();
        if (qIsFinite(d)) {
            const double magnitude = std::abs(d);
            const bool integral = magnitude < 18446744073709551616.0 && std::floor(magnitude) == magnitude;
            out.append(QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest));
        } else {
            out.append("null");
        }
        break;
    }
    case QJsonValue::String:
        out.append('"');
        appendJsonString(value.toString(), out);
        out.append('"');
        break;
    case QJsonValue::Array: {
        out.append('[');
        bool first = true;
        for (const QJsonValue& item : value.toArray()) {
            if (!first) out.append(',');
            first = false;
            appendJsonValue(item, out);
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object:
        appendJsonObject(value.toObject(), out);
        break;
    default:
        out.append("null");
    }
}

} // namespace

QByteArray compactJson(const QJsonObject& object) {
    QByteArray out;
    out.reserve(256);
    appendJsonObject(object, out);
    return out;
}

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
    appendJsonObject(data, body);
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
