#include "console/cloud/mivo_doc_transport.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"
#include "console/app/config/server_config.h"
#include "console/cloud/server_api_client.h"
#include "op/qt/qt_doc_transport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace cv_mivo {

namespace {

constexpr int kUploadTimeoutMs = 300000;

} // namespace

MivoDocTransport::MivoDocTransport() : inner_(std::make_shared<cv_op_qt::QtDocTransport>()) {}

MivoDocTransport::~MivoDocTransport() = default;

void MivoDocTransport::setMaxDownloadBytes(int64_t bytes) { inner_->setMaxDownloadBytes(bytes); }

int64_t MivoDocTransport::maxDownloadBytes() const { return inner_->maxDownloadBytes(); }

bool MivoDocTransport::download(const std::string& url, const std::string& destPath, std::string* error) {
    return inner_->download(url, destPath, error);
}

bool MivoDocTransport::postJson(const std::string& url, const nlohmann::json& body,
                                const std::map<std::string, std::string>& headers, std::string* responseBody,
                                std::string* error) {
    return inner_->postJson(url, body, headers, responseBody, error);
}

bool MivoDocTransport::upload(const cv_op::UploadSpec& file, std::string* responseBody, std::string* error) {
    ServerApiClient& api = ServerApiClient::instance();
    const QString base = ServerConfig::instance().baseUrl();
    const QString session = api.sessionId();
    const QString url = QString::fromStdString(file.url);
    QString path;
    if (!base.isEmpty() && !session.isEmpty() && !url.isEmpty() && url.startsWith(base)) {
        path = url.mid(base.size());
        if (!path.startsWith(QLatin1Char('/'))) path.prepend(QLatin1Char('/'));
    }
    if (path.isEmpty()) {
        CVLOGQT_WARN << QStringLiteral("[mivo_doc_transport] upload fallback: noSession=%1 base=%2 url=%3")
                            .arg(session.isEmpty() ? QStringLiteral("true") : QStringLiteral("false"), base,
                                 cv_common_qt::maskUrlSecrets(url));
        return inner_->upload(file, responseBody, error);
    }
    QJsonObject fields;
    for (const auto& f : file.fields) fields.insert(QString::fromStdString(f.first), QString::fromStdString(f.second));
    QMap<QString, QString> headers;
    for (const auto& h : file.headers) headers.insert(QString::fromStdString(h.first), QString::fromStdString(h.second));
    const ServerApiResult r = api.httpFile(fields, path, QString::fromStdString(file.filePath), kUploadTimeoutMs,
                                             QString::fromStdString(file.fileField), headers);
    if (r.ok) {
        if (responseBody) {
            QJsonObject reply;
            reply.insert(QStringLiteral("code"), QStringLiteral("0"));
            reply.insert(QStringLiteral("msg"), QStringLiteral("ok"));
            reply.insert(QStringLiteral("data"), r.data);
            *responseBody = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
        }
        return true;
    }
    if (error) *error = r.error.toStdString();
    CVLOGQT_WARN << QStringLiteral("[mivo_doc_transport] upload failed: path=%1 msg=%2").arg(path, r.error);
    return false;
}

} // namespace cv_mivo
