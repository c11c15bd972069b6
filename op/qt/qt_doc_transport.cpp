#include "op/qt/qt_doc_transport.h"

#include "common/cv_file.h"
#include "common/qt/http.h"

#include <QDir>
#include <QFileInfo>

namespace cv_op_qt {

using cv_common_qt::Http;

namespace {

constexpr int kTransferTimeoutMs = 300000;
constexpr int kPostTimeoutMs = 30000;

QString q(const std::string& s) { return QString::fromStdString(s); }

void setError(std::string* error, const QString& text) {
    if (error) *error = text.toStdString();
}

// The client's message, else "<what> failed: <error type name>".
QString failureText(const Http::Response& r, const char* what) {
    if (!r.message.isEmpty()) return r.message;
    return QStringLiteral("%1 failed: %2").arg(QString::fromLatin1(what), Http::errorTypeName(r.errorType));
}

QString absoluteClean(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

} // namespace

QtDocTransport::QtDocTransport(ClientSource clientSource) : clientSource_(std::move(clientSource)) {}

std::shared_ptr<cv_common_qt::IHttpClient> QtDocTransport::client() const {
    return clientSource_ ? clientSource_() : Http::client();
}

bool QtDocTransport::download(const std::string& url, const std::string& destPath, std::string* error) {
    if (url.empty() || destPath.empty()) {
        setError(error, QStringLiteral("download: url or destPath is empty"));
        return false;
    }
    Http::Request request;
    request.url = q(url);
    request.savePath = q(destPath);
    request.timeoutMs = kTransferTimeoutMs;
    request.maxBytes = maxDownloadBytes_;
    const auto c = client();
    const Http::Response r = c ? c->download(request) : Http::Response::failure(Http::InvalidConfig, QString());
    if (r.errorType != Http::NoError) {
        setError(error, failureText(r, "download"));
        return false;
    }
    // Paths compare exactly: on this system two names that differ in letter case are two files.
    if (!r.savedPath.isEmpty() && absoluteClean(r.savedPath) != absoluteClean(q(destPath))) {
        // One rename over the destination: a failed move leaves the old file in place.
        std::string why;
        if (!cv_common::atomicReplaceFile(r.savedPath.toStdString(), destPath, &why)) {
            setError(error, QStringLiteral("download: failed to move '%1' to '%2'").arg(r.savedPath, q(destPath)));
            return false;
        }
    }
    if (QFileInfo::exists(q(destPath))) return true;
    setError(error, QStringLiteral("download: destination missing after transfer: %1").arg(q(destPath)));
    return false;
}

bool QtDocTransport::upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) {
    if (file.url.empty() || file.filePath.empty()) {
        setError(error, QStringLiteral("upload: url or filePath is empty"));
        return false;
    }
    if (!QFileInfo::exists(q(file.filePath))) {
        setError(error, QStringLiteral("upload: file not found: %1").arg(q(file.filePath)));
        return false;
    }
    Http::Request request;
    request.url = q(file.url);
    request.timeoutMs = kTransferTimeoutMs;
    for (const auto& h : file.headers) request.headers.append({q(h.first), q(h.second)});
    for (const auto& f : file.fields) request.formParts.append(Http::FormPart{q(f.first), q(f.second), false});
    const QString field = file.fileField.empty() ? QStringLiteral("fileToUpload") : q(file.fileField);
    request.formParts.append(Http::FormPart{field, q(file.filePath), true});
    const auto c = client();
    const Http::Response r = c ? c->upload(request) : Http::Response::failure(Http::InvalidConfig, QString());
    if (r.errorType != Http::NoError) {
        setError(error, failureText(r, "upload"));
        return false;
    }
    if (responseBody) *responseBody = r.body.toStdString();
    return true;
}

bool QtDocTransport::postJson(const std::string& url, const nlohmann::json& body,
                              const std::map<std::string, std::string>& headers, std::string* responseBody,
                              std::string* error) {
    if (url.empty()) {
        setError(error, QStringLiteral("postJson: url is empty"));
        return false;
    }
    Http::Request request;
    request.url = q(url);
    request.timeoutMs = kPostTimeoutMs;
    request.contentType = QStringLiteral("application/json");
    request.body = QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    for (const auto& h : headers) request.headers.append({q(h.first), q(h.second)});
    const auto c = client();
    const Http::Response r = c ? c->post(request) : Http::Response::failure(Http::InvalidConfig, QString());
    if (r.errorType != Http::NoError) {
        setError(error, failureText(r, "postJson"));
        return false;
    }
    if (responseBody) *responseBody = r.body.toStdString();
    return true;
}

} // namespace cv_op_qt
