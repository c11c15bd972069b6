#include "console/cloud/server_api_client.h"

#include "common/mask_url_secrets.h"
#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "common/qt/mask_secret_qt.h"
#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/app/config/server_config.h"
#include "console/cloud/platform_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

#include <climits>
#include <cmath>

namespace cv_mivo {

using cv_common_qt::Http;
using cv_common_qt::maskSecret;
using cv_common_qt::maskUrlSecrets;

namespace {

const char kLogType[] = "server_api";
#define API_LOG CVLOGQT_DATA(kLogType)

const char kSessionMissing[] = "sessionId missing (login first)";
const char kNotConfigured[] = "server not configured";
constexpr int kInlineBodyLimit = 10000;

// Substrings of a lower-cased member name whose value the trace masks.
const char* const kSensitiveKeyParts[] = {"serverkey", "apikey", "appkey", "secret", "password",
                                          "token", "sessionid", "jsessionid"};

bool isSensitiveMember(const QString& key) {
    const QString lower = key.toLower();
    for (const char* part : kSensitiveKeyParts) {
        if (lower.contains(QLatin1String(part))) return true;
    }
    return false;
}

QJsonArray redactArray(const QJsonArray& array);

QJsonValue redactValue(const QJsonValue& v) {
    if (v.isObject()) return ServerApiClient::redactJson(v.toObject());
    if (v.isArray()) return redactArray(v.toArray());
    return v;
}

QJsonArray redactArray(const QJsonArray& array) {
    QJsonArray out;
    for (const QJsonValue& v : array) out.append(redactValue(v));
    return out;
}

// The form text of one JSON value.
QString formValueText(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (std::floor(d) == d && d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX))
            return QString::number(static_cast<int>(d));
        return QStringLiteral("0");
    }
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Object: return compactJsonText(v.toObject());
    default: return QString();
    }
}

ServerApiResult failure(const QString& error, int errorKind, int httpStatus = 0) {
    ServerApiResult r;
    r.ok = false;
    r.error = error;
    r.errorKind = errorKind;
    r.httpStatus = httpStatus;
    return r;
}

// Precondition 1: the base URL. Empty: the transport's line and the not-configured result.
bool needBaseUrl(const char* transport, const QString& path, QString* base, ServerApiResult* out) {
    *base = ServerConfig::instance().baseUrl();
    if (!base->isEmpty()) return true;
    API_LOG << QStringLiteral("ServerApiClient::%1: server not configured, path=").arg(QLatin1String(transport))
            << maskUrlSecrets(path);
    *out = failure(QLatin1String(kNotConfigured), kApiErrorNone);
    return false;
}

bool needSession(const char* transport, const QString& path, const QString& session, int kind,
                 ServerApiResult* out) {
    if (!session.isEmpty()) return true;
    API_LOG << QStringLiteral("ServerApiClient::%1: sessionId missing, path=").arg(QLatin1String(transport))
            << maskUrlSecrets(path);
    *out = failure(QLatin1String(kSessionMissing), kind);
    return false;
}

// Form and JSON transports: a facade failure with its status class.
ServerApiResult postFailure(const char* transport, const QString& path, const Http::Response& r) {
    API_LOG << QStringLiteral("ServerApiClient::%1 failed, path=").arg(QLatin1String(transport))
            << maskUrlSecrets(path) << "error=" << maskUrlSecrets(r.message) << "httpStatus=" << r.httpStatus;
    return failure(r.message.isEmpty() ? Http::errorText(r.errorType, QString()) : r.message,
                   r.httpStatus >= 400 ? kApiErrorHttpStatus : kApiErrorTransport, r.httpStatus);
}

QString facadeMessage(const Http::Response& r) {
    return r.message.isEmpty() ? Http::errorText(r.errorType, QString()) : r.message;
}

} // namespace

ServerApiClient& ServerApiClient::instance() {
    static ServerApiClient s;
    return s;
}

void ServerApiClient::setSessionId(const QString& id) {
    {
        std::lock_guard<std::mutex> g(mu_);
        sessionId_ = id;
    }
    API_LOG << "ServerApiClient::setSessionId: sessionId set" << (id.isEmpty() ? "(cleared)" : "(non-empty)");
}

QString ServerApiClient::sessionId() const {
    std::lock_guard<std::mutex> g(mu_);
    return sessionId_;
}

// ---- transports ---------------------------------------------------------------------------------

ServerApiResult ServerApiClient::httpForm(const QJsonObject& params, const QString& path, int timeoutMs) {
    ServerApiResult out;
    QString base;
    if (!needBaseUrl("httpForm", path, &base, &out)) return out;
    const QString session = sessionId();
    if (!needSession("httpForm", path, session, kApiErrorSessionMissing, &out)) return out;

    QJsonObject fields = params;
    fields.insert(QStringLiteral("JSESSIONID"), session);
    const QByteArray body = encodeForm(fields);
    API_LOG << "ServerApiClient::httpForm: path=" << maskUrlSecrets(path) << "jsessionid=" << maskSecret(session);
    const Http::Response r = Http::Call::post(base + path)
                                 .body(body, QStringLiteral("application/x-www-form-urlencoded"))
                                 .timeout(timeoutMs)
                                 .execute();
    if (r.errorType != Http::NoError) return postFailure("httpForm", path, r);
    return parseResponse(r.body, r.message);
}

ServerApiResult ServerApiClient::httpJson(const QJsonObject& bodyObject, const QString& path, int timeoutMs) {
    ServerApiResult out;
    QString base;
    if (!needBaseUrl("httpJson", path, &base, &out)) return out;
    const QString session = sessionId();
    if (!needSession("httpJson", path, session, kApiErrorSessionMissing, &out)) return out;

    API_LOG << "ServerApiClient::httpJson: path=" << maskUrlSecrets(path) << "jsessionid=" << maskSecret(session);
    const Http::Response r = Http::Call::post(base + path)
                                 .body(QJsonDocument(bodyObject).toJson(QJsonDocument::Compact),
                                       QStringLiteral("application/json"))
                                 .header(QStringLiteral("Cookie"), QStringLiteral("JSESSIONID=") + session)
                                 .timeout(timeoutMs)
                                 .execute();
    if (r.errorType != Http::NoError) return postFailure("httpJson", path, r);
    return parseResponse(r.body, r.message);
}

ServerApiResult ServerApiClient::httpFile(const QJsonObject& fields, const QString& path, const QString& filePath,
                                          int timeoutMs, const QString& fileFieldName,
                                          const QMap<QString, QString>& headers) {
    ServerApiResult out;
    QString base;
    if (!needBaseUrl("httpFile", path, &base, &out)) return out;
    const QString session = sessionId();
    if (!needSession("httpFile", path, session, kApiErrorNone, &out)) return out;

    Http::Call call = Http::Call::upload(base + path);
    call.timeout(timeoutMs);
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        call.formField(it.key(), it.value().isString() ? it.value().toString() : QString());
    }
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) call.header(it.key(), it.value());
    call.header(QStringLiteral("Cookie"), QStringLiteral("JSESSIONID=") + session);
    call.formFile(fileFieldName.isEmpty() ? QStringLiteral("fileToUpload") : fileFieldName, filePath);

    API_LOG << "ServerApiClient::httpFile: path=" << maskUrlSecrets(path) << "filePath=" << maskUrlSecrets(filePath)
            << "params=" << QString::fromUtf8(encodeForm(redactJson(fields)))
            << QStringLiteral("cookie=JSESSIONID=") + maskSecret(session);
    const Http::Response r = call.execute();
    if (r.errorType != Http::NoError) {
        API_LOG << "ServerApiClient::httpFile failed, path=" << maskUrlSecrets(path)
                << "error=" << maskUrlSecrets(r.message);
        return failure(facadeMessage(r), kApiErrorNone);
    }
    return parseResponse(r.body, r.message);
}

ServerApiResult ServerApiClient::pureGet(const QString& pathWithQuery, int timeoutMs) {
    ServerApiResult out;
    QString base;
    if (!needBaseUrl("pureGet", pathWithQuery, &base, &out)) return out;
    if (!needSession("pureGet", pathWithQuery, sessionId(), kApiErrorNone, &out)) return out;
    return getWithRetries("pureGet", base, pathWithQuery, timeoutMs);
}

ServerApiResult ServerApiClient::checkSession(const QString& id, int timeoutMs) {
    const QString path = sessionQueryPath(QStringLiteral("/isSessionValid"), id);
    ServerApiResult out;
    QString base;
    if (!needBaseUrl("checkSession", path, &base, &out)) return out;
    if (!needSession("checkSession", path, id, kApiErrorNone, &out)) return out;
    return getWithRetries("checkSession", base, path, timeoutMs);
}

ServerApiResult ServerApiClient::getWithRetries(const char* transport, const QString& base,
                                                const QString& pathWithQuery, int timeoutMs) {
    const QString who = QStringLiteral("ServerApiClient::%1").arg(QLatin1String(transport));
    const int q = pathWithQuery.indexOf(QLatin1Char('?'));
    API_LOG << who + QStringLiteral(": path=") << (q < 0 ? pathWithQuery : pathWithQuery.left(q));
    if (q >= 0) {
        for (const QString& item : pathWithQuery.mid(q + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const int eq = item.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? item : item.left(eq);
            const QString value = eq < 0 ? QString() : item.mid(eq + 1);
            API_LOG << "  query" << QStringLiteral("%1=%2").arg(name, isSensitiveKey(name) ? maskSecret(value) : value);
        }
    }
    const Http::Response r = Http::Call::get(base + pathWithQuery).timeout(timeoutMs).retry(2, 1000).execute();
    if (r.errorType != Http::NoError) {
        API_LOG << who + QStringLiteral(" failed, path=") << maskUrlSecrets(pathWithQuery)
                << "error=" << maskUrlSecrets(r.message);
        return failure(facadeMessage(r), kApiErrorNone);
    }
    return parseResponse(r.body, r.message);
}

// ---- replies ------------------------------------------------------------------------------------

ServerApiResult ServerApiClient::parseResponse(const QByteArray& body, const QString& transportMessage) {
    if (body.isEmpty()) return failure(QStringLiteral("empty response"), kApiErrorEmptyReply);
    QJsonObject reply;
    if (!parsePlatformJsonObject(body, &reply)) {
        API_LOG << "ServerApiClient: non-JSON response, error=" << maskUrlSecrets(transportMessage);
        return failure(QStringLiteral("invalid JSON response"), kApiErrorNotJson);
    }
    const QJsonValue codeValue = reply.value(QStringLiteral("code"));
    const QString code = codeValue.isString() ? codeValue.toString() : QString();
    if (code != QLatin1String("0")) {
        const QString msg = reply.value(QStringLiteral("msg")).toString();
        API_LOG << "ServerApiClient: business error, code=" << code << "msg=" << msg;
        ServerApiResult r = failure(msg, kApiErrorRejected);
        r.code = code;
        return r;
    }

    const QString redacted = compactJsonText(redactJson(reply));
    if (body.size() >= kInlineBodyLimit) {
        dumpServerReturn(redacted.toUtf8());
        API_LOG << "ServerApiClient::parseResponse: ok, bodySize=" << body.size()
                << "(body 已转存日志同目录 server-return-data.json)";
    } else {
        API_LOG << "ServerApiClient::parseResponse: ok, bodySize=" << body.size() << "body=" << redacted;
    }

    ServerApiResult r;
    r.ok = true;
    r.error = QStringLiteral("ok");
    const QJsonValue data = reply.value(QStringLiteral("data"));
    if (data.isObject()) {
        r.data = data.toObject();
    } else if (data.isArray()) {
        r.data.insert(QStringLiteral("data"), data);
    }
    return r;
}

QByteArray ServerApiClient::formEncodeComponent(const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.append(static_cast<char>(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(kHex[c >> 4]);
            out.append(kHex[c & 0x0f]);
        }
    }
    return out;
}

QByteArray ServerApiClient::encodeForm(const QJsonObject& object) {
    QByteArray out;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!out.isEmpty()) out.append('&');
        out.append(formEncodeComponent(it.key()));
        out.append('=');
        out.append(formEncodeComponent(formValueText(it.value())));
    }
    return out;
}

QJsonObject ServerApiClient::redactJson(const QJsonObject& object) {
    QJsonObject out;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (isSensitiveMember(it.key())) {
            out.insert(it.key(), maskSecret(it.value().isString() ? it.value().toString() : QString()));
        } else {
            out.insert(it.key(), redactValue(it.value()));
        }
    }
    return out;
}

bool ServerApiClient::isSensitiveKey(const QString& name) {
    return cv_common::isSensitiveUrlParam(name.toStdString());
}

QString ServerApiClient::sessionQueryPath(const QString& path, const QString& id) {
    return path + QStringLiteral("?JSESSIONID=") + QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// ---- the reply dump -----------------------------------------------------------------------------

QString ServerApiClient::dumpFilePath() {
    const QString root = QString::fromStdString(cv_common::PathCfg::instance().appRoot());
    if (root.isEmpty()) return QString();
    return root + QStringLiteral("/logs/server-return-data.json");
}

QString ServerApiClient::rotatedName(const QString& path, int n) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return info.path() + QLatin1Char('/') + stem + QLatin1Char('.') + QString::number(n) + ext;
}

bool ServerApiClient::appendRotated(const QString& path, const QByteArray& bytes, int64_t maxBytes, int maxFiles,
                                    QString* error) {
    const QFileInfo info(path);
    if (info.exists() && info.size() > 0 && info.size() + bytes.size() > maxBytes) {
        QFile::remove(rotatedName(path, maxFiles));
        for (int n = maxFiles - 1; n >= 1; --n) {
            if (QFile::exists(rotatedName(path, n))) QFile::rename(rotatedName(path, n), rotatedName(path, n + 1));
        }
        if (maxFiles >= 1) {
            QFile::rename(path, rotatedName(path, 1));
        } else {
            QFile::remove(path);
        }
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error) *error = f.errorString();
        return false;
    }
    if (f.write(bytes) != bytes.size()) {
        if (error) *error = f.errorString();
        return false;
    }
    return true;
}

void ServerApiClient::dumpServerReturn(const QByteArray& bytes) {
    static std::mutex dumpMu;
    std::lock_guard<std::mutex> g(dumpMu);
    const QString path = dumpFilePath();
    QString error;
    if (path.isEmpty()) {
        error = QStringLiteral("application root not set");
    } else {
        QDir().mkpath(QFileInfo(path).path());
        if (appendRotated(path, bytes + '\n', kDumpMaxBytes, kDumpMaxFiles, &error)) return;
    }
    API_LOG << "ServerApiClient: dump sync data failed, path=" << path << "error=" << error;
}

// ---- endpoint methods ---------------------------------------------------------------------------

ServerApiResult ServerApiClient::getExamData(const QString& serviceId, int examFrom, int timeoutMs) {
    const QString path = examFrom == cv_kind::ExamRetestable ? QStringLiteral("/examination/syncExamCheckData")
                                                             : QStringLiteral("/examination/syncData");
    API_LOG << "ServerApiClient::getExamData: request serviceId=" << serviceId << "examFrom=" << examFrom
            << "path=" << path;
    QJsonObject fields;
    fields.insert(QStringLiteral("id"), serviceId);
    return httpForm(fields, path, timeoutMs);
}

int64_t ServerApiClient::getServerTime(int timeoutMs) {
    const ServerApiResult r = httpForm(QJsonObject(), QStringLiteral("/sys/getSysTime"), timeoutMs);
    if (!r.ok) {
        API_LOG << "ServerApiClient::getServerTime failed, msg=" << r.error;
        return -1;
    }
    const QJsonValue val = r.data.value(QStringLiteral("val"));
    int64_t secs = 0;
    if (val.isString()) {
        // The platform's time text is read in the console's fixed zone, whatever the machine's.
        const QString text = val.toString();
        secs = cv_common_qt::textToEpochSecs(text);
        if (secs == 0) {
            bool ok = false;
            const qlonglong n = text.toLongLong(&ok);
            secs = ok ? static_cast<int64_t>(n) : 0;
        }
    } else if (val.isDouble()) {
        const double d = val.toDouble();
        secs = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    if (secs <= 0) {
        API_LOG << "ServerApiClient::getServerTime: bad server time value";
        return -1;
    }
    return secs;
}

ServerApiResult ServerApiClient::getStudentsForRetest(const QString& serviceId, const QString& ids, int timeoutMs) {
    API_LOG << "ServerApiClient::getStudentsForRetest: request serviceId=" << serviceId << "ids=" << ids;
    QJsonObject fields;
    fields.insert(QStringLiteral("examId"), serviceId);
    fields.insert(QStringLiteral("ids"), ids);
    return httpForm(fields, QStringLiteral("/examCheckStudent/getStudents"), timeoutMs);
}

ServerApiResult ServerApiClient::createRestRecord(const QString& serviceId, const QString& studentId,
                                                  const QString& studentCode, const QString& studentName,
                                                  const QString& info, int timeoutMs) {
    API_LOG << "ServerApiClient::createRestRecord: request serviceId=" << serviceId << "studentCode=" << studentCode;
    QJsonObject record;
    record.insert(QStringLiteral("examId"), serviceId);
    record.insert(QStringLiteral("info"), info);
    record.insert(QStringLiteral("status"), 4);
    record.insert(QStringLiteral("studentCode"), studentCode);
    record.insert(QStringLiteral("studentId"), studentId);
    record.insert(QStringLiteral("studentName"), studentName);
    QJsonObject fields;
    fields.insert(QStringLiteral("jsonStr"), compactJsonText(record));
    return httpForm(fields, QStringLiteral("/restRecord/createRestRecord"), timeoutMs);
}

ServerApiResult ServerApiClient::registerFile(const QString& evalId, const QString& examId, int fileType,
                                              const QString& path, int timeoutMs) {
    API_LOG << "ServerApiClient::registerFile: request path=" << "/examReport/registerFile" << "examId=" << examId
            << "fileType=" << fileType << "evalId=" << (evalId.isEmpty() ? QStringLiteral("(omitted)") : evalId)
            << "path=" << path;
    QJsonObject fields;
    if (!evalId.isEmpty()) fields.insert(QStringLiteral("evalId"), evalId);
    fields.insert(QStringLiteral("examId"), examId);
    fields.insert(QStringLiteral("fileType"), fileType);
    fields.insert(QStringLiteral("path"), path);
    return httpForm(fields, QStringLiteral("/examReport/registerFile"), timeoutMs);
}

ServerApiResult ServerApiClient::saveSyncRecord(const QString& examId, const QString& info, const QString& startTime,
                                                const QString& endTime, int status, int timeoutMs) {
    bool ok = false;
    const qlonglong id = examId.toLongLong(&ok);
    if (!ok || id <= 0) {
        API_LOG << "ServerApiClient::saveSyncRecord: examId is not a positive integer, request skipped, examId="
                << examId;
        return failure(QStringLiteral("examId is not a positive integer"), kApiErrorNone);
    }
    API_LOG << "ServerApiClient::saveSyncRecord: examId=" << id << "status=" << status << "startTime=" << startTime
            << "endTime=" << endTime << "infoSize=" << info.size();
    QJsonObject body;
    body.insert(QStringLiteral("examId"), static_cast<qint64>(id));
    body.insert(QStringLiteral("info"), info);
    body.insert(QStringLiteral("startTime"), startTime);
    body.insert(QStringLiteral("endTime"), endTime);
    body.insert(QStringLiteral("status"), status);
    return httpJson(body, QStringLiteral("/syncRecord/saveSyncRecord"), timeoutMs);
}

ServerApiResult ServerApiClient::saveTeacherSyncRecord(const QString& examId, const QString& startTime,
                                                       const QString& endTime, int timeoutMs) {
    API_LOG << "ServerApiClient::saveTeacherSyncRecord: examId=" << examId << "startTime=" << startTime
            << "endTime=" << endTime;
    QJsonObject fields;
    fields.insert(QStringLiteral("examId"), examId);
    fields.insert(QStringLiteral("startTime"), startTime);
    fields.insert(QStringLiteral("endTime"), endTime);
    return httpForm(fields, QStringLiteral("/syncRecord/saveTeacherSyncRecord"), timeoutMs);
}

bool ServerApiClient::updateExamStatus(const QString& id, const QString& status, int timeoutMs) {
    QJsonObject fields;
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("status"), status);
    const ServerApiResult r = httpForm(fields, QStringLiteral("/examination/updateExamStatus"), timeoutMs);
    if (!r.ok) {
        API_LOG << "ServerApiClient::updateExamStatus failed" << "serviceId=" << id << "status=" << status
                << "msg=" << r.error;
    }
    return r.ok;
}

bool ServerApiClient::isSessionValid(int timeoutMs) {
    const QString session = sessionId();
    if (session.isEmpty()) return false;
    return checkSession(session, timeoutMs).ok;
}

} // namespace cv_mivo
