// Image files for verify-image: pixels of each format, sizes refused from the header, damaged
// and cut files, and silence on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"
#include "image_fixtures.hpp"

namespace duvezi {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

class ImageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vada-images-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string File(const std::string& name, const Bytes& bytes) const {
        const std::string p = dir_ + "/" + name;
        fixtures::Write(p, bytes);
        return p;
    }
    std::string dir_;
};

// What a loader call wrote to standard error.
template <class F>
std::string StderrOf(F&& f) {
    std::fflush(stderr);
    char tmpl[] = "/tmp/vada-stderr-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char buf[512];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(tmpl);
    return text;
}

void ExpectPixels(const Bitmap& b, int w, int h, const Bytes& rgb, int tolerance,
                  const std::string& what) {
    ASSERT_EQ(b.width, w) << what;
    ASSERT_EQ(b.height, h) << what;
    ASSERT_EQ(b.stride, 4 * w) << what;
    ASSERT_EQ(b.bytes.size(), static_cast<std::size_t>(w) * h * 4) << what;
    int worst = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(b.bytes[i * 4 + c]) - int(rgb[i * 3 + 2 - c])));
        ASSERT_EQ(b.bytes[i * 4 + 3], 255) << what;
    }
    EXPECT_LE(worst, tolerance) << what;
}

TEST_F(ImageFiles, EachFormatGivesItsPixels) {
    const int w = 37, h = 23;
    const Bytes rgb = fixtures::Pattern(w, h);
    struct Case {
        const char* name;
        Bytes bytes;
        int tolerance;
    } cases[] = {
        {"plain.png", fixtures::Png(w, h, &rgb), 0},
        // Interlaced files were read in their first pass only.
        {"interlaced.png", fixtures::Png(w, h, &rgb, true), 0},
        {"image.ppm", fixtures::Ppm(w, h, rgb), 0},
    };
    for (const auto& c : cases) {
        const auto b = LoadImageFile(File(c.name, c.bytes));
        ASSERT_TRUE(b.has_value()) << c.name;
        ExpectPixels(*b, w, h, rgb, c.tolerance, c.name);
    }
    // JPEG is lossy: a flat picture comes back flat.
    const Bytes flat(static_cast<std::size_t>(w) * h * 3, 200);
    const auto j = LoadImageFile(File("flat.jpg", fixtures::Jpeg(w, h, flat)));
    ASSERT_TRUE(j.has_value());
    ExpectPixels(*j, w, h, flat, 2, "flat.jpg");
}

// Headers of a few dozen bytes that declare gigabytes: refused as too large from the header,
// before any pixel buffer (a 74-byte PNG once asked for 10.8 GB, a 19-byte PPM for 4.6 GB).
TEST_F(ImageFiles, OversizedHeadersAreRefusedBeforeAnyPixelBuffer) {
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"wide.png", fixtures::Png(60000, 60000)},
        {"tall.png", fixtures::Png(1, 8193)},
        {"many.png", fixtures::Png(8192, 2198)},
        {"huge.jpg", fixtures::JpegClaiming(65000, 65000)},
        {"wide.jpg", fixtures::JpegClaiming(8193, 8)},
        {"huge.ppm", fixtures::Text("P6 60000 30000 255\n")},
        // w * 4 overflowed 32 bits for this width.
        {"overflow.ppm", fixtures::Text("P6 536870912 1 255\n")},
        {"many.ppm", fixtures::Text("P6 6001 3000 255\n")},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        const auto b = LoadImageFile(File(c.name, c.bytes));
        ASSERT_FALSE(b.has_value()) << c.name;
        EXPECT_EQ(b.error(), ImageFileError::out_of_range) << c.name;
    }
}

// Damaged and cut files are unreadable, and the libraries say nothing about them: the
// program's own error line is the only output a bad file may cause.
TEST_F(ImageFiles, DamagedAndCutFilesAreUnreadableAndSilent) {
    const int w = 64, h = 48;
    const Bytes rgb = fixtures::Pattern(w, h);
    const Bytes png = fixtures::Png(w, h, &rgb);
    const Bytes jpg = fixtures::Jpeg(w, h, rgb);
    Bytes bad_crc = png;
    bad_crc[29] ^= 0xFF;  // inside the IHDR chunk's CRC
    Bytes bad_jpeg = jpg;
    bad_jpeg[3] ^= 0x5A;  // the first marker's length
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"half.png", Bytes(png.begin(), png.begin() + png.size() / 2)},
        {"half.jpg", Bytes(jpg.begin(), jpg.begin() + jpg.size() / 2)},
        {"no-end.jpg", Bytes(jpg.begin(), jpg.end() - 2)},
        {"crc.png", bad_crc},
        {"marker.jpg", bad_jpeg},
        {"short.ppm", fixtures::Ppm(w, h, Bytes(rgb.begin(), rgb.end() - 1))},
        {"signature.png", fixtures::Text("\x89PNG\r\n\x1a\n")},
        {"notes.txt", fixtures::Text("not a picture")},
    };
    for (const auto& c : cases) {
        std::expected<Bitmap, ImageFileError> b;
        const std::string err = StderrOf([&] { b = LoadImageFile(File(c.name, c.bytes)); });
        ASSERT_FALSE(b.has_value()) << c.name;
        EXPECT_EQ(b.error(), ImageFileError::unreadable) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
    EXPECT_EQ(LoadImageFile(dir_ + "/missing.png").error(), ImageFileError::unreadable);
}

TEST(ImageSize, EngineLimits) {
    EXPECT_TRUE(ImageSizeAccepted(8192, 2197));
    EXPECT_TRUE(ImageSizeAccepted(6000, 3000));
    EXPECT_TRUE(ImageSizeAccepted(1, 1));
    EXPECT_FALSE(ImageSizeAccepted(8192, 2198));
    EXPECT_FALSE(ImageSizeAccepted(6001, 3000));
    EXPECT_FALSE(ImageSizeAccepted(8193, 1));
    EXPECT_FALSE(ImageSizeAccepted(0, 5));
    EXPECT_FALSE(ImageSizeAccepted(4294967295LL, 4294967295LL));
}

}  // namespace
}  // namespace duvezi
