// Image files for verify-image: PNG and JPEG through their libraries, binary PPM.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "duvezi/platform.hpp"
#include "zizir/ocr.hpp"

namespace duvezi {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

Bitmap FromRgb(std::int32_t w, std::int32_t h, const std::vector<std::uint8_t>& rgb, int channels) {
    Bitmap b;
    b.width = w;
    b.height = h;
    b.stride = w * 4;
    b.bytes.resize(static_cast<std::size_t>(b.stride) * h);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        const std::uint8_t* s = rgb.data() + i * channels;
        std::uint8_t* d = b.bytes.data() + i * 4;
        if (channels >= 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        } else {
            d[0] = d[1] = d[2] = s[0];
        }
        d[3] = 255;
    }
    return b;
}

// The decoders report errors by long jumps; everything that outlives a jump lives in the
// caller's frame, so no local of the jumping function is read after it.
bool DecodePng(std::FILE* f, std::vector<std::uint8_t>& rgb, std::vector<png_bytep>& rows,
               std::int32_t& w, std::int32_t& h) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    w = static_cast<std::int32_t>(png_get_image_width(png, info));
    h = static_cast<std::int32_t>(png_get_image_height(png, info));
    if (w < 1 || h < 1 || w > 65535 || h > 65535 || png_get_channels(png, info) != 3) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    rows.resize(static_cast<std::size_t>(h));
    for (std::int32_t y = 0; y < h; ++y)
        rows[y] = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::optional<Bitmap> LoadPng(std::FILE* f) {
    std::vector<std::uint8_t> rgb;
    std::vector<png_bytep> rows;
    std::int32_t w = 0, h = 0;
    if (!DecodePng(f, rgb, rows, w, h)) return std::nullopt;
    return FromRgb(w, h, rgb, 3);
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void JpegExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

bool DecodeJpeg(std::FILE* f, jpeg_decompress_struct& cinfo, JpegError& err,
                std::vector<std::uint8_t>& rgb, std::int32_t& w, std::int32_t& h) {
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    w = static_cast<std::int32_t>(cinfo.output_width);
    h = static_cast<std::int32_t>(cinfo.output_height);
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::optional<Bitmap> LoadJpeg(std::FILE* f) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    std::vector<std::uint8_t> rgb;
    std::int32_t w = 0, h = 0;
    if (!DecodeJpeg(f, cinfo, err, rgb, w, h) || w < 1 || h < 1) return std::nullopt;
    return FromRgb(w, h, rgb, 3);
}

}  // namespace

std::optional<Bitmap> LoadImageFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::nullopt;
    unsigned char magic[8] = {};
    const std::size_t n = std::fread(magic, 1, sizeof(magic), f.get());
    std::rewind(f.get());
    if (n >= 8 && png_sig_cmp(magic, 0, 8) == 0) return LoadPng(f.get());
    if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
        return LoadJpeg(f.get());
    if (n >= 2 && magic[0] == 'P' && magic[1] == '6') {
        try {
            const zizir::Image img = zizir::LoadPPM(path);
            return FromRgb(img.width, img.height, img.pixels, 3);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace duvezi
