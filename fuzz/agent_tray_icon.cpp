// Fuzz target: the tray's reader of .ico files (PNG and 32-bit BMP entries) and of PNG icons,
// which read files from the installation folder or a path the caller gives.
#include "agent/tray/tray_icon_image.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const int wanted : {16, 22, 256}) {
        cv_agent::TrayImage img;
        if (cv_agent::readIcoImage(data, size, wanted, &img)) {
            if (img.width <= 0 || img.height <= 0 || img.width > 1024 || img.height > 2048 ||
                img.bgra.size() != static_cast<size_t>(img.width) * img.height * 4)
                __builtin_trap();
        }
    }
    cv_agent::TrayImage png;
    if (cv_agent::decodePngBytes(data, size, cv_agent::kMaxPngIconSide, &png) &&
        (png.width > cv_agent::kMaxPngIconSide || png.height > cv_agent::kMaxPngIconSide))
        __builtin_trap();
    return 0;
}
