// Fuzz target: the cloud configuration's readers of outside bytes: a platform reply to
// /sys/getUpYunConfig through the reply parser, the override filter and the merge onto a default;
// and the configuration cache's content, raw and as a blob under the key that decrypts it.
#include "common/cv_encrypt.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/cloud/server_api_client.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    static const cv_cloud::CloudConfig base = cv_cloud::CloudConfig::fromJson(
        QJsonDocument::fromJson(R"({"type":"upyun","data":{"serverName":"b","serverKey":"k","resUrl":"r",)"
                                R"("operatorName":"o","operatorPassword":"p","apiUsername":"u","apiPassword":"a"}})")
            .object());
    static const QByteArray key(16, '\x5a');

    const cv_mivo::ServerApiResult reply = cv_mivo::ServerApiClient::parseResponse(bytes, QString());
    const QJsonObject f = cv_mivo::filterAllowedCloudKeys(reply.data);
    (void)cv_mivo::mergeServerCloudConfig(base, f).isValid();

    QJsonObject cached;
    QString baseUrl;
    cv_mivo::decodeCloudConfigCache(bytes, key, QStringLiteral("fuzz"), &cached, &baseUrl);
    const QByteArray blob = cv_common::CvEncrypt::encryptGcmBytes(bytes, key);
    if (cv_mivo::decodeCloudConfigCache(blob, key, QStringLiteral("fuzz"), &cached, &baseUrl))
        (void)cv_mivo::mergeServerCloudConfig(base, cached).isValid();
    return 0;
}
