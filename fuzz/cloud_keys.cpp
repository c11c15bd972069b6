// Fuzz target: the cloud object keys and names built from outside input: a service's location
// profile (other_info from the platform), the ids and file names in a key, and the media file
// names students' uploads leave in the service folders. The input is split at NUL bytes into the
// profile JSON, kind, user code, service id, file name and a time.
#include "console/cloud/cloud_keys.h"
#include "console/service/upload_worker.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace CK = cv_mivo::CloudKeys;
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)).split('\0');
    auto part = [&parts](int i) { return i < parts.size() ? QString::fromUtf8(parts.at(i)) : QString(); };
    const cv_mivo::CloudProfile profile = CK::profileFromJson(QJsonDocument::fromJson(parts.value(0)).object());
    const QString kind = part(1), user = part(2), service = part(3), file = part(4);
    const int64_t secs = std::strtoll(parts.value(5).constData(), nullptr, 10) % 8000000000LL;

    auto mustBeSafe = [](const QString& key) {
        if (!key.isEmpty() && (key.contains(QLatin1String("..")) || key.contains(QLatin1Char('\\'))))
            std::abort();
    };
    mustBeSafe(CK::objectKey(kind, user, service, file, secs));
    mustBeSafe(CK::parsedKey(profile, user, service, file, secs));
    mustBeSafe(CK::statsKey(profile, service, file, secs));
    (void)CK::paperFileName(file, secs);
    (void)CK::parsedFileName(service, user, secs);
    (void)CK::statsFileName(service, secs, static_cast<int>(size));
    QString student;
    if (cv_mivo::MediaUploadWorker::matchMediaName(kind, file, &student) && !CK::isValidSegment(student))
        std::abort();
    return 0;
}
