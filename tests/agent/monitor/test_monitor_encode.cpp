#include "agent/monitor/screen_capture.h"
#include "console/controller/upload_limits.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using namespace cv_agent;

// A frame with a known picture: colour blocks, optionally a transparent pixel and row padding.
CapturedFrame pattern(int w, int h, int padding = 0) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4 + padding;
    f.pixels.assign(static_cast<size_t>(f.stride) * h, '\x7f');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = reinterpret_cast<unsigned char*>(&f.pixels[static_cast<size_t>(y) * f.stride + x * 4]);
            p[0] = static_cast<unsigned char>((x / 8) * 40);        // blue
            p[1] = static_cast<unsigned char>((y / 8) * 40);        // green
            p[2] = static_cast<unsigned char>(255 - (x / 8) * 30);  // red
            p[3] = 255;
        }
    return f;
}

// The pattern with noise over its left half: something for the encoder to chew on in every row.
CapturedFrame noisy(int w, int h, int padding, unsigned seed) {
    CapturedFrame f = pattern(w, h, padding);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            unsigned char* p = reinterpret_cast<unsigned char*>(&f.pixels[static_cast<size_t>(y) * f.stride + x * 4]);
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(p[c] ^ (rng() & 0x3f));
        }
    return f;
}

// libwebp's own lossy encoding of the whole frame imported at one go, on one thread: the bytes
// encodeWebp has to give for an opaque frame.
std::string referenceWebp(const CapturedFrame& f, int quality) {
    WebPConfig config;
    EXPECT_TRUE(WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality)));
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    picture.use_argb = 0;
    picture.width = f.width;
    picture.height = f.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    EXPECT_TRUE(WebPPictureImportBGRX(&picture, reinterpret_cast<const uint8_t*>(f.pixels.data()), f.stride));
    EXPECT_TRUE(WebPEncode(&config, &picture));
    WebPPictureFree(&picture);
    std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

TEST(ScreenEncoders, SharedChecks) {
    CapturedFrame empty;
    CapturedFrame narrow = pattern(4, 4);
    narrow.stride = 15;
    CapturedFrame shortBuffer = pattern(4, 4);
    shortBuffer.pixels.resize(40);
    struct Case {
        const CapturedFrame* frame;
        bool withOutput;
        const char* error;
    };
    const Case cases[] = {
        {&empty, false, "null output"},
        {&empty, true, "empty frame"},
        {&narrow, true, "invalid frame stride"},
        {&shortBuffer, true, "invalid frame stride"},
    };
    for (const Case& c : cases) {
        for (int which = 0; which < 3; ++which) {
            std::string out = "stale", error;
            std::string* o = c.withOutput ? &out : nullptr;
            const bool ok = which == 0   ? encodeJpeg(*c.frame, 80, o, &error)
                            : which == 1 ? encodePng(*c.frame, o, &error)
                                         : encodeWebp(*c.frame, 80, false, o, &error);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error) << which;
            if (c.withOutput) EXPECT_TRUE(out.empty()) << which;
        }
    }
    // No error text asked for: still a clean refusal.
    std::string out;
    EXPECT_FALSE(encodePng(empty, &out, nullptr));
}

TEST(ScreenEncoders, RoundTripsAndChannelOrder) {
    const CapturedFrame f = pattern(64, 48, 12);
    std::string png, error;
    ASSERT_TRUE(encodePng(f, &png, &error)) << error;
    int w = 0, h = 0, n = 0;
    unsigned char* rgba = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &w, &h, &n, 4);
    ASSERT_NE(rgba, nullptr);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(&f.pixels[static_cast<size_t>(y) * f.stride + x * 4]);
            const unsigned char* d = rgba + (y * w + x) * 4;
            if (d[0] != s[2] || d[1] != s[1] || d[2] != s[0] || d[3] != 255) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0) << "PNG is exact, red first";
    stbi_image_free(rgba);

    std::string jpeg;
    ASSERT_TRUE(encodeJpeg(f, 95, &jpeg, &error)) << error;
    unsigned char* rgb = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                               static_cast<int>(jpeg.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr);
    // The centre of a block, away from the edges the compression smears.
    const int x = 20, y = 20;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(&f.pixels[static_cast<size_t>(y) * f.stride + x * 4]);
    const unsigned char* d = rgb + (y * w + x) * 3;
    EXPECT_NEAR(d[0], s[2], 12);
    EXPECT_NEAR(d[1], s[1], 12);
    EXPECT_NEAR(d[2], s[0], 12);
    stbi_image_free(rgb);

    std::string webp;
    ASSERT_TRUE(encodeWebp(f, 90, false, &webp, &error)) << error;
    EXPECT_EQ(lastWebpPath(), "advanced");
    uint8_t* back = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &w, &h);
    ASSERT_NE(back, nullptr);
    const uint8_t* p = back + (y * w + x) * 4;
    EXPECT_NEAR(p[0], s[2], 16);
    EXPECT_NEAR(p[1], s[1], 16);
    EXPECT_NEAR(p[2], s[0], 16);
    WebPFree(back);

    std::string lossless;
    ASSERT_TRUE(encodeWebp(f, 1, true, &lossless, &error)) << error;
    back = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(lossless.data()), lossless.size(), &w, &h);
    ASSERT_NE(back, nullptr);
    p = back + (y * w + x) * 4;
    EXPECT_EQ(p[0], s[2]);
    EXPECT_EQ(p[1], s[1]);
    EXPECT_EQ(p[2], s[0]);
    WebPFree(back);
}

// Tall frames are turned into YUV in bands of rows on several threads: whatever the height (odd,
// just two bands, uneven bands, a whole screen) and the row padding, the file is libwebp's own
// for the frame taken at one go.
TEST(ScreenEncoders, WebpOfATallFrameIsTheWholeFramesBytes) {
    struct Size {
        int w, h, padding;
    };
    const Size sizes[] = {{300, 256, 0}, {640, 481, 12}, {200, 1031, 4}, {1920, 1080, 0}};
    unsigned seed = 1;
    for (const Size& s : sizes) {
        const CapturedFrame f = noisy(s.w, s.h, s.padding, seed++);
        std::string webp, error;
        ASSERT_TRUE(encodeWebp(f, 85, false, &webp, &error)) << error;
        EXPECT_EQ(lastWebpPath(), "advanced");
        const std::string expected = referenceWebp(f, 85);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(webp == expected) << s.w << "x" << s.h << ": " << webp.size() << " bytes, expected " << expected.size();
        // And again on the same thread: nothing is left over from the last frame.
        ASSERT_TRUE(encodeWebp(f, 85, false, &webp, &error)) << error;
        EXPECT_TRUE(webp == expected) << s.w << "x" << s.h << " again";
    }
}

TEST(ScreenEncoders, QualityClampsAndWebpPathByOpacity) {
    const CapturedFrame f = pattern(64, 64);
    std::string q0, q1, q100, q150, error;
    ASSERT_TRUE(encodeJpeg(f, 0, &q0, &error));
    ASSERT_TRUE(encodeJpeg(f, 1, &q1, &error));
    ASSERT_TRUE(encodeJpeg(f, 100, &q100, &error));
    ASSERT_TRUE(encodeJpeg(f, 150, &q150, &error));
    EXPECT_EQ(q0, q1);
    EXPECT_EQ(q150, q100);
    EXPECT_NE(q1, q100);
    std::string w0, w1;
    ASSERT_TRUE(encodeWebp(f, -4, false, &w0, &error));
    ASSERT_TRUE(encodeWebp(f, 1, false, &w1, &error));
    EXPECT_EQ(w0, w1);
    std::string l1, l99;
    ASSERT_TRUE(encodeWebp(f, 1, true, &l1, &error));
    ASSERT_TRUE(encodeWebp(f, 99, true, &l99, &error));
    EXPECT_EQ(l1, l99) << "lossless ignores the quality (preset 70)";

    CapturedFrame marked = f;
    marked.opaque = false;   // every alpha 255 still: the opaque path
    std::string out;
    ASSERT_TRUE(encodeWebp(marked, 80, false, &out, &error));
    EXPECT_EQ(lastWebpPath(), "advanced");
    marked.pixels[3] = 10;
    ASSERT_TRUE(encodeWebp(marked, 80, false, &out, &error));
    EXPECT_EQ(lastWebpPath(), "lossy");
    ASSERT_TRUE(encodeWebp(marked, 80, true, &out, &error));
    EXPECT_EQ(lastWebpPath(), "lossless");
    // PNG is opaque whatever the frame's alpha.
    ASSERT_TRUE(encodePng(marked, &out, &error));
    int w = 0, h = 0, n = 0;
    unsigned char* rgba = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(out.data()),
                                                static_cast<int>(out.size()), &w, &h, &n, 4);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba[3], 255);
    stbi_image_free(rgba);

    std::string appended = "a";
    appendEncodedBytes(&appended, const_cast<char*>("bc"), 2);
    appendEncodedBytes(&appended, const_cast<char*>("x"), 0);
    appendEncodedBytes(nullptr, const_cast<char*>("x"), 1);
    appendEncodedBytes(&appended, nullptr, 1);
    EXPECT_EQ(appended, "abc");
}

// The console takes a screenshot of up to kMaxScreenshotBytes: the largest one this agent makes,
// of the largest screen it serves (3840 x 2160) filled with noise, in the two formats that make
// the largest files (lossless WebP makes less), fits with a fifth to spare.
TEST(MonitorEncode, TheLargestScreenshotFitsWhatTheConsoleTakes) {
    CapturedFrame f;
    f.width = 3840;
    f.height = 2160;
    f.stride = f.width * 4;
    std::string bytes(static_cast<size_t>(f.stride) * f.height, '\0');
    std::mt19937 rng(7);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t r = rng();
        std::memcpy(&bytes[i], &r, 3);
        bytes[i + 3] = '\xff';
    }
    f.pixels = FramePixels(std::move(bytes));
    std::string out, error;
    ASSERT_TRUE(encodeJpeg(f, 100, &out, &error)) << error;
    EXPECT_LT(static_cast<int64_t>(out.size()) * 6 / 5, cv_mivo::kMaxScreenshotBytes) << out.size();
    ASSERT_TRUE(encodePng(f, &out, &error)) << error;
    EXPECT_LT(static_cast<int64_t>(out.size()) * 6 / 5, cv_mivo::kMaxScreenshotBytes) << out.size();
}

} // namespace
