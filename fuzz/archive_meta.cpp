// Fuzz target: archive.meta as the upload worker reads it from an archived service folder. Any
// bytes give a note whose reason is empty or a known one, and what it writes reads back to itself.
#include "console/service/archive_meta.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const cv_mivo::ArchiveMeta meta = cv_mivo::ArchiveMeta::fromJson(bytes);
    const QByteArray written = meta.toJson();
    const cv_mivo::ArchiveMeta back = cv_mivo::ArchiveMeta::fromJson(written);
    if (back.incomplete != meta.incomplete || back.reason != meta.reason || back.toJson() != written)
        __builtin_trap();
    if (meta.removableOnceDelivered() && meta.reason != QLatin1String(cv_mivo::ArchiveMeta::kPapersNotDelivered))
        __builtin_trap();
    return 0;
}
