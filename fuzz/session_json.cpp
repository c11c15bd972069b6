// Fuzz target: the reader of session.json (a file other processes and earlier versions wrote)
// and its writer's form of what was read.
#include "console/service/session_service.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return 0;
    const cv_mivo::SessionInfo info = cv_mivo::sessionInfoFromJson(doc.object());
    QJsonDocument(cv_mivo::sessionInfoToJson(info)).toJson(QJsonDocument::Compact);
    return 0;
}
