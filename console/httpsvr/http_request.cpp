#include "console/httpsvr/http_request.h"

#include "common/agent_mac.h"

#include "common/qt/bounded_json_qt.h"

namespace cv_httpsvr {

namespace {

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

} // namespace

HttpRequest::HttpRequest(const RawRequest* rawRequest) : raw(rawRequest) {
    if (!raw) return;
    method = fromUtf8(raw->method);
    path = fromUtf8(raw->path);
    target = raw->target.empty() ? path : fromUtf8(raw->target);
    for (const auto& kv : raw->headers) headers.insert(fromUtf8(kv.first), fromUtf8(kv.second));
    body = QByteArray(raw->body.data(), static_cast<int>(raw->body.size()));
    for (const auto& kv : raw->parameters) {
        const QString name = fromUtf8(kv.first);
        if (!params.contains(name)) params.insert(name, fromUtf8(kv.second));
    }
    peerAddress = stripMappedPrefix(fromUtf8(raw->peerAddress));
}

QString HttpRequest::bodyDigestHex() const {
    // A multipart body is not kept whole: only the listener's digest of it tells.
    if (raw && raw->header("content-type").compare(0, 10, "multipart/") == 0) return fromUtf8(raw->multipartDigest);
    return fromUtf8(cv_common::agent_mac::bodyDigestHex(std::string(body.constData(), static_cast<size_t>(body.size()))));
}

QString HttpRequest::stripMappedPrefix(const QString& address) {
    static const QString kMapped = QStringLiteral("::ffff:");
    return address.startsWith(kMapped) ? address.mid(kMapped.size()) : address;
}

QString HttpRequest::header(const QString& name) const {
    const auto exact = headers.constFind(name);
    if (exact != headers.constEnd()) return exact.value();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    }
    return QString();
}

QString HttpRequest::param(const QString& name) const {
    if (raw) return fromUtf8(raw->parameter(name.toUtf8().toStdString()));
    return params.value(name);
}

UploadedFile HttpRequest::uploadedFile(const QString& name) const {
    if (!raw) return files.value(name);
    UploadedFile file;
    file.fieldName = name;
    const std::string key = name.toUtf8().toStdString();
    file.fileName = fromUtf8(raw->parameter(key));
    if (const RawUploadedFile* upload = raw->file(key)) {
        if (upload->tempPath.empty()) {
            file.data = QByteArray(upload->data.data(), static_cast<int>(upload->data.size()));
        } else {
            file.tempPath = QString::fromStdString(upload->tempPath);
            file.size = static_cast<qint64>(upload->size);
        }
    }
    return file;
}

QJsonDocument HttpRequest::jsonBody(QJsonParseError* error) const {
    return cv_common_qt::parseBoundedJson(body, error, cv_common::kMaxRequestJsonValues);
}

} // namespace cv_httpsvr
