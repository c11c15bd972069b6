// The tray icon's image: the embedded student icon set, an .ico file (PNG and 32-bit BMP
// entries), a PNG file, and the drawn fallback, tried in that order. Images are top-down 32-bit
// BGRA with premultiplied alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cv_agent {

struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;   // width × height × 4
    bool embedded = false;       // from the embedded set (re-picked when the slot is resized)
    bool empty() const { return width <= 0 || height <= 0; }
};

constexpr int kMaxPngIconSide = 512;

// The 32 × 32 drawn icon: a green disc with a white highlight.
TrayImage drawFallbackIcon();

// A PNG file at its own size; false (with the reason) when it cannot be read, is not a PNG, or
// is larger than 512 px either way (`*width`/`*height` then say its size).
enum class PngStatus { Ok, OpenFailed, DecodeFailed, SizeUnsupported };
PngStatus decodePngFile(const std::string& path, TrayImage* out, int* width = nullptr, int* height = nullptr);

// A PNG in memory (entries of .ico files), at most `maxSide` px either way.
bool decodePngBytes(const uint8_t* data, size_t size, int maxSide, TrayImage* out);

// The entry of an .ico file nearest `wantedSize` (the larger of two equally near): a PNG entry,
// or a 32-bit BMP entry with its alpha channel. Bounded: entries at most 1024 px wide and 2048
// rows (XOR and AND halves together); false for anything else.
bool readIcoImage(const uint8_t* data, size_t size, int wantedSize, TrayImage* out);

// The embedded image nearest `size` (the larger of two equally near).
bool embeddedIconImage(int size, TrayImage* out);

// Where the icon files are looked for: the executable's folder + "/resource/icon".
std::string trayIconFolder();

// The chain of sources with its log lines.
struct TrayIconSources {
    std::string iconPath;   // .ico (or .png) file; the default ".ico" name when the caller gave none
    std::string pngPath;    // the default ".png" file
    int slotSize = 22;      // the tray's icon size
    bool useEmbedded = true;
};
// Empty only when even the drawn icon fails.
TrayImage chooseTrayImage(const TrayIconSources& sources);

// The steps of the chain (each logs its own failure).
bool loadEmbeddedIcon(int slotSize, TrayImage* out);
bool loadIconFile(const std::string& path, int slotSize, TrayImage* out);
bool loadPngIcon(const std::string& path, TrayImage* out);
bool createDrawnIcon(TrayImage* out);

// The embedded icon set (generated from resources/icon at build time).
struct EmbeddedIcon {
    int size;
    const unsigned char* png;
    size_t length;
};
const EmbeddedIcon* embeddedIcons(size_t* count);

} // namespace cv_agent
