// Fuzz target: the display name a login request brings, cut to at most 64 bytes of UTF-8 without
// splitting a character. The first byte chooses the limit (0 to 255), the rest is the name. The
// cut must fit the limit, be a prefix of the name and keep every character whole.
#include "console/controller/common_controller.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int maxBytes = data[0];
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const QString cut = cv_mivo::truncateUtf8(name, maxBytes);
    const QByteArray whole = name.toUtf8();
    const QByteArray part = cut.toUtf8();
    if (part.size() > maxBytes) __builtin_trap();
    if (!whole.startsWith(part)) __builtin_trap();
    if (part.size() < whole.size() && (static_cast<unsigned char>(whole.at(part.size())) & 0xC0) == 0x80)
        __builtin_trap();
    return 0;
}
