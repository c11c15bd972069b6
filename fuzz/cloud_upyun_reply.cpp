// Fuzz target: the Upyun storage's readers of vendor answers (the form upload's answer, the purge
// API's answers and their task tables).
#include "console/cloud/upyun_api.h"
#include "console/cloud/upyun_storage.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_cloud::UpyunStorage::readUploadReply(200, 0, QString(), body, QStringLiteral("https://res.test"));
    const QJsonObject answer = cv_cloud::UpyunApi::answerObject(body);
    cv_cloud::UpyunStorage::taskTable(answer, false);
    cv_cloud::UpyunStorage::taskTable(answer, true);
    return 0;
}
