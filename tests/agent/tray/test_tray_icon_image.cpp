// The tray icon's images: the drawn icon's pixels, the chain of sources with its log lines,
// PNG paths in capitals, the 512 px limit, the embedded set and the .ico reader.
#include "agent/tray/tray_icon_image.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstring>

using namespace cv_agent;

namespace {

std::array<int, 4> px(const TrayImage& img, int x, int y) {
    const uint8_t* p = img.bgra.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// An RGBA PNG of one colour.
std::vector<uint8_t> pngBytes(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = a;
    }
    std::vector<uint8_t> out;
    stbi_write_png_to_func([](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }, &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    cv_test::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
}

// A 32-bit BMP entry (colour rows bottom-up, then an AND mask), the bottom row red, the rest
// half-transparent blue.
std::vector<uint8_t> bmpEntry(int side) {
    std::vector<uint8_t> v;
    put32(v, 40);
    put32(v, static_cast<uint32_t>(side));
    put32(v, static_cast<uint32_t>(side * 2));
    put16(v, 1);
    put16(v, 32);
    put32(v, 0);
    put32(v, 0);
    for (int i = 0; i < 4; ++i) put32(v, 0);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            if (y == 0) v.insert(v.end(), {0, 0, 255, 255});   // stored first: the bottom row
            else v.insert(v.end(), {255, 0, 0, 128});
        }
    v.insert(v.end(), static_cast<size_t>(((side + 31) / 32) * 4 * side), 0);
    return v;
}

std::vector<uint8_t> icoOf(const std::vector<std::pair<int, std::vector<uint8_t>>>& entries) {
    std::vector<uint8_t> v;
    put16(v, 0);
    put16(v, 1);
    put16(v, static_cast<uint16_t>(entries.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
    for (const auto& e : entries) {
        v.push_back(e.first >= 256 ? 0 : static_cast<uint8_t>(e.first));
        v.push_back(e.first >= 256 ? 0 : static_cast<uint8_t>(e.first));
        v.push_back(0);
        v.push_back(0);
        put16(v, 1);
        put16(v, 32);
        put32(v, static_cast<uint32_t>(e.second.size()));
        put32(v, offset);
        offset += static_cast<uint32_t>(e.second.size());
    }
    for (const auto& e : entries) v.insert(v.end(), e.second.begin(), e.second.end());
    return v;
}

} // namespace

TEST(TrayIconImage, DrawnIconPixels) {
    const TrayImage img = drawFallbackIcon();
    ASSERT_EQ(img.width, 32);
    ASSERT_EQ(img.height, 32);
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(px(img, 16, 16), (std::array<int, 4>{107, 158, 46, 255}));
    EXPECT_EQ(px(img, 10, 10), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(img, 1, 16), (std::array<int, 4>{47, 69, 20, 112}));
    EXPECT_EQ(px(img, 31, 16), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(TrayIconImage, ChainOfSourcesWithItsLines) {
    cv_test::TempDir dir;
    // The embedded set first: no file is touched.
    {
        cv_test::LogCapture log;
        const TrayImage img = chooseTrayImage({dir.file("missing.ico"), dir.file("missing.png"), 22, true});
        EXPECT_EQ(img.width, 22);
        const std::string text = log.take();
        EXPECT_EQ(cv_test::countOf(text, "[Tray] using embedded icon resource (id 1) 22x22"), 1) << text;
        EXPECT_EQ(cv_test::countOf(text, "missing"), 0);
    }
    // Without it: the icon file, then the PNG file, then the drawn icon.
    {
        cv_test::LogCapture log;
        const TrayImage img = chooseTrayImage({dir.file("missing.ico"), dir.file("missing.png"), 22, false});
        EXPECT_EQ(img.width, 32);
        const std::string text = log.take();
        EXPECT_EQ(cv_test::countOf(text, "[Tray] icon file read failed for " + dir.file("missing.ico")), 1) << text;
        EXPECT_EQ(cv_test::countOf(text, "[Tray] png open failed for " + dir.file("missing.png")), 1);
        EXPECT_EQ(cv_test::countOf(text, "[Tray] no icon file loadable (" + dir.file("missing.ico") + ", " +
                                             dir.file("missing.png") + "); using drawn fallback"),
                  1);
        EXPECT_EQ(cv_test::countOf(text, "[Tray] using fallback drawn icon"), 1);
    }
    // A PNG file when the icon file is unreadable.
    writeBytes(dir.file("tray.png"), pngBytes(24, 24, 10, 20, 30, 255));
    {
        cv_test::LogCapture log;
        const TrayImage img = chooseTrayImage({dir.file("broken.ico"), dir.file("tray.png"), 22, false});
        EXPECT_EQ(img.width, 24);
        EXPECT_EQ(px(img, 3, 3), (std::array<int, 4>{30, 20, 10, 255}));
        EXPECT_EQ(cv_test::countOf(log.take(), "[Tray] decoded png icon 24x24: " + dir.file("tray.png")), 1);
    }
}

TEST(TrayIconImage, PngPathInCapitalsIsDecodedAsPng) {
    cv_test::TempDir dir;
    writeBytes(dir.file("Icon.PNG"), pngBytes(16, 16, 255, 255, 255, 128));
    cv_test::LogCapture log;
    TrayImage img;
    ASSERT_TRUE(loadIconFile(dir.file("Icon.PNG"), 22, &img));
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{128, 128, 128, 128}));   // premultiplied
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Tray] decoded png icon 16x16"), 1);
    EXPECT_EQ(cv_test::countOf(text, "icon file read failed"), 0);
    EXPECT_FALSE(loadIconFile("", 22, &img));
}

TEST(TrayIconImage, AFolderWithANonAsciiNameStillGivesItsFiles) {
    cv_test::TempDir dir;
    const std::string folder = dir.file("学生端/resource/icon");
    std::filesystem::create_directories(folder);
    const std::vector<uint8_t> ico = icoOf({{16, bmpEntry(16)}});
    writeBytes(folder + "/mivo_student.ico", ico);
    writeBytes(folder + "/mivo_student.png", pngBytes(20, 20, 1, 2, 3, 255));
    TrayImage img = chooseTrayImage({folder + "/mivo_student.ico", folder + "/mivo_student.png", 16, false});
    EXPECT_EQ(img.width, 16);
    img = chooseTrayImage({folder + "/none.ico", folder + "/mivo_student.png", 16, false});
    EXPECT_EQ(img.width, 20);
}

TEST(TrayIconImage, PngOf512IsUsedAnd513IsRefused) {
    cv_test::TempDir dir;
    writeBytes(dir.file("big.png"), pngBytes(512, 512, 1, 2, 3, 255));
    writeBytes(dir.file("wide.png"), pngBytes(513, 20, 1, 2, 3, 255));
    writeBytes(dir.file("tall.png"), pngBytes(20, 513, 1, 2, 3, 255));
    writeBytes(dir.file("junk.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
    cv_test::LogCapture log;
    TrayImage img;
    ASSERT_TRUE(loadPngIcon(dir.file("big.png"), &img));
    EXPECT_EQ(img.width, 512);
    EXPECT_FALSE(loadPngIcon(dir.file("wide.png"), &img));
    EXPECT_FALSE(loadPngIcon(dir.file("tall.png"), &img));
    EXPECT_FALSE(loadPngIcon(dir.file("junk.png"), &img));
    EXPECT_FALSE(loadPngIcon("", &img));
    const std::string text = log.take();
    EXPECT_EQ(cv_test::countOf(text, "[Tray] png size unsupported for " + dir.file("wide.png") + ": 513x20"), 1) << text;
    EXPECT_EQ(cv_test::countOf(text, "[Tray] png size unsupported for " + dir.file("tall.png") + ": 20x513"), 1);
    EXPECT_EQ(cv_test::countOf(text, "[Tray] png decode failed for " + dir.file("junk.png")), 1);
}

TEST(TrayIconImage, EmbeddedSetNearestSize) {
    size_t n = 0;
    embeddedIcons(&n);
    EXPECT_EQ(n, 8u);
    struct Row {
        int want, got;
    };
    for (const Row r : {Row{22, 22}, Row{16, 16}, Row{20, 22}, Row{28, 32}, Row{40, 48}, Row{1000, 256}, Row{1, 16}}) {
        TrayImage img;
        ASSERT_TRUE(embeddedIconImage(r.want, &img));
        EXPECT_EQ(img.width, r.got) << r.want;
    }
}

TEST(TrayIconImage, IcoReaderTakesTheNearestPngOrBmpEntry) {
    const std::vector<uint8_t> ico = icoOf({{16, bmpEntry(16)}, {32, pngBytes(32, 32, 0, 255, 0, 255)},
                                            {48, bmpEntry(48)}});
    TrayImage img;
    ASSERT_TRUE(readIcoImage(ico.data(), ico.size(), 22, &img));
    EXPECT_EQ(img.width, 16);
    // Rows come out top-down: the stored first row is the bottom one.
    EXPECT_EQ(px(img, 0, 15), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{128, 0, 0, 128}));
    ASSERT_TRUE(readIcoImage(ico.data(), ico.size(), 30, &img));
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(px(img, 5, 5), (std::array<int, 4>{0, 255, 0, 255}));
    // Equally near 16 and 48: the larger.
    ASSERT_TRUE(readIcoImage(ico.data(), ico.size(), 40, &img));
    EXPECT_EQ(img.width, 48);
    const std::vector<uint8_t> big = icoOf({{256, pngBytes(256, 256, 1, 1, 1, 255)}});
    ASSERT_TRUE(readIcoImage(big.data(), big.size(), 22, &img));
    EXPECT_EQ(img.width, 256);
}

TEST(TrayIconImage, IcoReaderRefusesMalformedFiles) {
    const std::vector<uint8_t> good = icoOf({{16, bmpEntry(16)}});
    TrayImage img;
    // Truncated anywhere: refused.
    for (size_t n = 0; n < good.size(); n += 7) EXPECT_FALSE(readIcoImage(good.data(), n, 16, &img)) << n;
    // A wrong type, no entries, an offset past the end, a 24-bit entry, an absurd width.
    std::vector<uint8_t> bad = good;
    bad[2] = 2;
    EXPECT_FALSE(readIcoImage(bad.data(), bad.size(), 16, &img));
    bad = good;
    bad[4] = 0;
    EXPECT_FALSE(readIcoImage(bad.data(), bad.size(), 16, &img));
    bad = good;
    bad[6 + 12] = 0xFF;
    bad[6 + 15] = 0x7F;
    EXPECT_FALSE(readIcoImage(bad.data(), bad.size(), 16, &img));
    bad = good;
    bad[22 + 14] = 24;
    EXPECT_FALSE(readIcoImage(bad.data(), bad.size(), 16, &img));
    bad = good;
    bad[22 + 5] = 0x40;   // width 16384 + 16
    EXPECT_FALSE(readIcoImage(bad.data(), bad.size(), 16, &img));
    EXPECT_TRUE(readIcoImage(good.data(), good.size(), 16, &img));
}

TEST(TrayIconImage, PngWhoseChunksOverrunTheBytesIsRefused) {
    const std::vector<uint8_t> good = pngBytes(16, 16, 1, 2, 3, 255);
    TrayImage img;
    ASSERT_TRUE(decodePngBytes(good.data(), good.size(), kMaxPngIconSide, &img));
    EXPECT_EQ(img.width, 16);
    // Cut before IEND, cut inside the first chunk, and a chunk declaring 1.6 GB after the header
    // (a fuzzed icon of 395 bytes made the decoder reserve that much).
    EXPECT_FALSE(decodePngBytes(good.data(), good.size() - 12, kMaxPngIconSide, &img));
    EXPECT_FALSE(decodePngBytes(good.data(), 20, kMaxPngIconSide, &img));
    std::vector<uint8_t> huge(good.begin(), good.begin() + 33);
    const uint8_t chunk[8] = {0x61, 0x00, 0x01, 0x52, 'I', 'D', 'A', 'T'};
    huge.insert(huge.end(), chunk, chunk + 8);
    huge.resize(huge.size() + 300, 0);
    huge.insert(huge.end(), good.end() - 12, good.end());
    EXPECT_FALSE(decodePngBytes(huge.data(), huge.size(), kMaxPngIconSide, &img));
}
