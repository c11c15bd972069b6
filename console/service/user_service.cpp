#include "console/service/user_service.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "common/sm_crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

namespace cv_mivo {

namespace {

QByteArray documentKey() {
    const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
}

// Base64 of the GCM container of the text; empty when encryption fails.
QString sealText(const QString& text) {
    const QByteArray blob = cv_common::CvEncrypt::encryptGcmBytes(text.toUtf8(), documentKey());
    if (blob.isEmpty())
        return QString();
    return QString::fromStdString(cv_common::sm_crypto::base64Encode(
        reinterpret_cast<const uint8_t*>(blob.constData()), static_cast<size_t>(blob.size())));
}

enum class Opened { Plain, Sealed, Broken };

// The text inside a sealed value. Plain: not Base64 of a container at all (too short or not
// Base64); Broken: a container that does not open under this key.
Opened openText(const QString& value, QString* text) {
    std::vector<uint8_t> blob;
    if (!cv_common::sm_crypto::base64Decode(value.toStdString(), blob) || blob.size() < cv_common::CvEncrypt::kOverhead)
        return Opened::Plain;
    std::vector<uint8_t> plain;
    if (!cv_common::CvEncrypt::decryptGcm(blob, cv_common::CvEncrypt::toByteVector(documentKey()), plain))
        return Opened::Broken;
    *text = QString::fromUtf8(reinterpret_cast<const char*>(plain.data()), static_cast<int>(plain.size()));
    return Opened::Sealed;
}

QString userStringOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// A JSON number, or a text of decimal digits; 0 otherwise.
int64_t secondsOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return v.toVariant().toLongLong();
    if (v.isString()) {
        bool ok = false;
        const qlonglong n = v.toString().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

} // namespace

bool userRecordFromJson(const QByteArray& bytes, UserRecord* out, QString* parseError) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        if (parseError)
            *parseError = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not an object");
        return false;
    }
    const QJsonObject o = doc.object();
    UserRecord r;
    r.userCode = userStringOf(o, "userCode");
    r.userType = userStringOf(o, "userType");
    r.userName = userStringOf(o, "userName");

    QString token;
    if (openText(userStringOf(o, "token"), &token) == Opened::Sealed)
        r.token = token;
    const QString session = userStringOf(o, "webSessionId");
    QString opened;
    switch (openText(session, &opened)) {
    case Opened::Sealed: r.webSessionId = opened; break;
    case Opened::Plain: r.webSessionId = session; break;   // an older file's plain id
    case Opened::Broken: break;
    }
    r.createdAt = secondsOf(o, "createdAt");
    r.expiresAt = secondsOf(o, "expiresAt");
    if (out)
        *out = r;
    return true;
}

QByteArray userRecordToJson(const UserRecord& record) {
    const QString token = sealText(record.token);
    const QString session = record.webSessionId.isEmpty() ? QString() : sealText(record.webSessionId);
    if (token.isEmpty() || (session.isEmpty() && !record.webSessionId.isEmpty()))
        return QByteArray();
    QJsonObject o;
    o.insert(QStringLiteral("userCode"), record.userCode);
    o.insert(QStringLiteral("userType"), record.userType);
    o.insert(QStringLiteral("webSessionId"), session);
    o.insert(QStringLiteral("userName"), record.userName);
    o.insert(QStringLiteral("token"), token);
    o.insert(QStringLiteral("createdAt"), static_cast<qint64>(record.createdAt));
    o.insert(QStringLiteral("expiresAt"), static_cast<qint64>(record.expiresAt));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

UserService& UserService::instance() {
    static UserService s;
    return s;
}

bool UserService::loadUser(const QString& path, UserRecord* out) const {
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "UserService::loadUser: open failed" << path;
        return false;
    }
    const QByteArray bytes = f.readAll();
    f.close();
    UserRecord r;
    QString error;
    if (!userRecordFromJson(bytes, &r, &error)) {
        CVLOGQT_WARN << "UserService::loadUser: corrupt json" << path << error;
        return false;
    }
    if (out)
        *out = r;
    return !r.token.isEmpty() && !r.userCode.isEmpty();
}

bool UserService::saveUser(const QString& path, const UserRecord& record) const {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
        CVLOGQT_ERROR << "UserService::saveUser: mkpath failed" << dir;
        return false;
    }
    const QByteArray json = userRecordToJson(record);
    if (json.isEmpty()) {
        CVLOGQT_ERROR << "UserService::saveUser: encrypt failed" << path;
        return false;
    }
    std::string error;
    if (!cv_common::CvFile::writeFileAtomic(path.toStdString(), json.toStdString(), &error, 0600)) {
        const bool openFailed = error.rfind("open-tmp:", 0) == 0;
        const bool shortWrite = error.rfind("write:", 0) == 0;
        if (openFailed)
            CVLOGQT_ERROR << "UserService::saveUser: open failed" << path << QString::fromStdString(error);
        else if (!shortWrite)
            CVLOGQT_ERROR << "UserService::saveUser: commit failed" << path << QString::fromStdString(error);
        return false;
    }
    return true;
}

} // namespace cv_mivo
