#include "agent/tray/tray_icon_image.h"

#include "common/cv_log.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace cv_agent {

namespace {

constexpr int kMaxIcoWidth = 1024;
constexpr int kMaxIcoRows = 2048;
constexpr size_t kMaxIconFileBytes = 16u << 20;

uint8_t premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

// RGBA rows (top-down, straight alpha) to premultiplied BGRA.
TrayImage fromRgba(const uint8_t* rgba, int w, int h) {
    TrayImage img;
    img.width = w;
    img.height = h;
    img.bgra.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        const uint8_t* s = rgba + i * 4;
        uint8_t* d = img.bgra.data() + i * 4;
        d[0] = premultiply(s[2], s[3]);
        d[1] = premultiply(s[1], s[3]);
        d[2] = premultiply(s[0], s[3]);
        d[3] = s[3];
    }
    return img;
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<unsigned long long>(size) > kMaxIconFileBytes) return false;
    in.seekg(0);
    out->resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(out->data()), size)) return false;
    return true;
}

bool readBmpEntry(const uint8_t* p, size_t n, TrayImage* out) {
    if (n < 40) return false;
    const uint32_t headerSize = le32(p);
    if (headerSize < 40 || headerSize > n) return false;
    const int32_t w = static_cast<int32_t>(le32(p + 4));
    const int32_t rows = static_cast<int32_t>(le32(p + 8));
    const uint16_t bits = le16(p + 14);
    const uint32_t compression = le32(p + 16);
    if (w <= 0 || w > kMaxIcoWidth || rows <= 0 || rows > kMaxIcoRows || bits != 32) return false;
    if (compression != 0 && compression != 3) return false;
    // The height counts the colour and the mask halves; the mask is not used.
    const int h = rows / 2 > 0 ? rows / 2 : rows;
    const size_t stride = static_cast<size_t>(w) * 4;
    const size_t pixelBytes = stride * static_cast<size_t>(h);
    if (n - headerSize < pixelBytes) return false;
    const uint8_t* pixels = p + headerSize;
    TrayImage img;
    img.width = w;
    img.height = h;
    img.bgra.resize(pixelBytes);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = pixels + stride * static_cast<size_t>(h - 1 - y);   // bottom-up
        uint8_t* dst = img.bgra.data() + stride * static_cast<size_t>(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t a = src[x * 4 + 3];
            dst[x * 4 + 0] = premultiply(src[x * 4 + 0], a);
            dst[x * 4 + 1] = premultiply(src[x * 4 + 1], a);
            dst[x * 4 + 2] = premultiply(src[x * 4 + 2], a);
            dst[x * 4 + 3] = a;
        }
    }
    *out = std::move(img);
    return true;
}

bool endsWithPngLower(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0;
}

std::string sizeText(const TrayImage& img) { return std::to_string(img.width) + "x" + std::to_string(img.height); }

} // namespace

TrayImage drawFallbackIcon() {
    TrayImage img;
    img.width = 32;
    img.height = 32;
    img.bgra.assign(32 * 32 * 4, 0);
    static const double offsets[4] = {0.125, 0.375, 0.625, 0.875};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            int body = 0, highlight = 0;
            for (double oy : offsets) {
                for (double ox : offsets) {
                    const double px = x + ox, py = y + oy;
                    const double db = (px - 16) * (px - 16) + (py - 16) * (py - 16);
                    const double dh = (px - 10.24) * (px - 10.24) + (py - 10.24) * (py - 10.24);
                    if (db <= 207.36) ++body;
                    if (dh <= 17.3056) ++highlight;
                }
            }
            if (body == 0) continue;
            const double a = body / 16.0, h = highlight / 16.0;
            const double base[3] = {107, 158, 46};   // blue, green, red
            uint8_t* d = img.bgra.data() + (static_cast<size_t>(y) * 32 + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const double channel = (1 - h) * base[c] + h * 255;
                d[c] = static_cast<uint8_t>(channel * a + 0.5);
            }
            d[3] = static_cast<uint8_t>(255 * a + 0.5);
        }
    }
    return img;
}

// Every chunk of the PNG lies within the bytes, up to IEND. stb_image reserves a chunk's declared
// length before reading it, so a few hundred bytes declaring a 1.6 GB IDAT would cost that much.
static bool pngChunksFit(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
    size_t pos = 8;
    while (size - pos >= 12) {
        const uint64_t length = (uint64_t{data[pos]} << 24) | (uint64_t{data[pos + 1]} << 16) |
                                (uint64_t{data[pos + 2]} << 8) | data[pos + 3];
        if (length > size - pos - 12) return false;
        const bool end = std::memcmp(data + pos + 4, "IEND", 4) == 0;
        pos += 12 + static_cast<size_t>(length);
        if (end) return true;
    }
    return false;
}

bool decodePngBytes(const uint8_t* data, size_t size, int maxSide, TrayImage* out) {
    if (!data || size == 0 || size > static_cast<size_t>(INT_MAX)) return false;
    if (!pngChunksFit(data, size)) return false;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp)) return false;
    if (w <= 0 || h <= 0 || w > maxSide || h > maxSide) return false;
    unsigned char* rgba = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &comp, 4);
    if (!rgba) return false;
    *out = fromRgba(rgba, w, h);
    stbi_image_free(rgba);
    return true;
}

PngStatus decodePngFile(const std::string& path, TrayImage* out, int* width, int* height) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, &bytes)) return PngStatus::OpenFailed;
    int w = 0, h = 0, comp = 0;
    if (bytes.empty() || !stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp))
        return PngStatus::DecodeFailed;
    if (width) *width = w;
    if (height) *height = h;
    if (w <= 0 || h <= 0 || w > kMaxPngIconSide || h > kMaxPngIconSide) return PngStatus::SizeUnsupported;
    return decodePngBytes(bytes.data(), bytes.size(), kMaxPngIconSide, out) ? PngStatus::Ok : PngStatus::DecodeFailed;
}

bool readIcoImage(const uint8_t* data, size_t size, int wantedSize, TrayImage* out) {
    if (!data || size < 6) return false;
    if (le16(data) != 0 || le16(data + 2) != 1) return false;
    const size_t count = le16(data + 4);
    if (count == 0 || size < 6 + count * 16) return false;
    long best = -1;
    int bestSide = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + 6 + i * 16;
        const int side = e[0] == 0 ? 256 : e[0];
        if (best < 0) {
            best = static_cast<long>(i);
            bestSide = side;
            continue;
        }
        const int d = std::abs(side - wantedSize), bd = std::abs(bestSide - wantedSize);
        if (d < bd || (d == bd && side > bestSide)) {
            best = static_cast<long>(i);
            bestSide = side;
        }
    }
    const uint8_t* e = data + 6 + static_cast<size_t>(best) * 16;
    const uint32_t length = le32(e + 8), offset = le32(e + 12);
    if (offset > size || length > size - offset || length < 8) return false;
    const uint8_t* p = data + offset;
    static const uint8_t pngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(p, pngSig, 8) == 0) return decodePngBytes(p, length, kMaxIcoWidth, out);
    return readBmpEntry(p, length, out);
}

bool embeddedIconImage(int size, TrayImage* out) {
    size_t n = 0;
    const EmbeddedIcon* icons = embeddedIcons(&n);
    const EmbeddedIcon* best = nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (!best) {
            best = &icons[i];
            continue;
        }
        const int d = std::abs(icons[i].size - size), bd = std::abs(best->size - size);
        if (d < bd || (d == bd && icons[i].size > best->size)) best = &icons[i];
    }
    return best && decodePngBytes(best->png, best->length, kMaxPngIconSide, out);
}

std::string trayIconFolder() {
    std::string dir = ".";
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        const std::string exe(buf, static_cast<size_t>(n));
        const size_t slash = exe.find_last_of('/');
        if (slash != std::string::npos) dir = exe.substr(0, slash);
    }
    return dir + "/resource/icon";
}

bool loadEmbeddedIcon(int slotSize, TrayImage* out) {
    TrayImage img;
    if (!embeddedIconImage(slotSize, &img)) {
        CVLOG_WARN << "[Tray] embedded icon resource not found (id 1 / IDI_ICON1)";
        return false;
    }
    CVLOG_INFO << "[Tray] using embedded icon resource (id 1) " + sizeText(img);
    img.embedded = true;
    *out = std::move(img);
    return true;
}

bool loadIconFile(const std::string& path, int slotSize, TrayImage* out) {
    if (path.empty()) return false;
    if (endsWithPngLower(path)) return loadPngIcon(path, out);
    std::vector<uint8_t> bytes;
    TrayImage img;
    if (!readWholeFile(path, &bytes) || !readIcoImage(bytes.data(), bytes.size(), slotSize, &img)) {
        CVLOG_WARN << "[Tray] icon file read failed for " + path;
        return false;
    }
    CVLOG_INFO << "[Tray] loaded icon file " + sizeText(img) + ": " + path;
    *out = std::move(img);
    return true;
}

bool loadPngIcon(const std::string& path, TrayImage* out) {
    if (path.empty()) return false;
    TrayImage img;
    int w = 0, h = 0;
    switch (decodePngFile(path, &img, &w, &h)) {
    case PngStatus::OpenFailed:
        CVLOG_WARN << "[Tray] png open failed for " + path;
        return false;
    case PngStatus::DecodeFailed:
        CVLOG_WARN << "[Tray] png decode failed for " + path;
        return false;
    case PngStatus::SizeUnsupported:
        CVLOG_WARN << "[Tray] png size unsupported for " + path + ": " + std::to_string(w) + "x" + std::to_string(h);
        return false;
    case PngStatus::Ok:
        break;
    }
    CVLOG_INFO << "[Tray] decoded png icon " + sizeText(img) + ": " + path;
    *out = std::move(img);
    return true;
}

bool createDrawnIcon(TrayImage* out) {
    TrayImage img = drawFallbackIcon();
    if (img.empty()) {
        CVLOG_ERROR << "[Tray] fallback icon creation failed";
        return false;
    }
    CVLOG_INFO << "[Tray] using fallback drawn icon";
    *out = std::move(img);
    return true;
}

TrayImage chooseTrayImage(const TrayIconSources& s) {
    TrayImage img;
    if (s.useEmbedded && loadEmbeddedIcon(s.slotSize, &img)) return img;
    if (loadIconFile(s.iconPath, s.slotSize, &img)) return img;
    if (loadPngIcon(s.pngPath, &img)) return img;
    CVLOG_WARN << "[Tray] no icon file loadable (" + s.iconPath + ", " + s.pngPath + "); using drawn fallback";
    if (createDrawnIcon(&img)) return img;
    return TrayImage();
}

} // namespace cv_agent
