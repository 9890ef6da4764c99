// Image files for verify-image: PNG and JPEG through their libraries, binary PPM through the
// engine's reader. Every decoder checks the declared size against the engine's limits before
// it allocates pixels, and none writes to standard error: the program's own error line is
// the only output a bad file may cause.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
// jerror.h after jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>

#include <cstring>
#include <memory>

#include "duvezi/ocr_bridge.hpp"
#include "duvezi/platform.hpp"
#include "zizir/ocr.hpp"

namespace duvezi {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What a decoder leaves in the caller's frame: the decoders report errors by long jumps, so
// everything that outlives a jump lives there and no local of the jumping function is read
// after it.
enum class Decoded { ok, unreadable, out_of_range };

Bitmap FromRgb(std::int32_t w, std::int32_t h, const std::vector<std::uint8_t>& rgb) {
    Bitmap b;
    b.width = w;
    b.height = h;
    b.stride = w * 4;  // w <= kMaxImageSide
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    b.bytes.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* s = rgb.data() + i * 3;
        std::uint8_t* d = b.bytes.data() + i * 4;
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
    }
    return b;
}

// The bitmap of a decoded image, or why there is none.
std::expected<Bitmap, ImageFileError> Finish(Decoded d, std::int32_t w, std::int32_t h,
                                             const std::vector<std::uint8_t>& rgb) {
    switch (d) {
        case Decoded::ok:
            return FromRgb(w, h, rgb);
        case Decoded::out_of_range:
            return std::unexpected(ImageFileError::out_of_range);
        case Decoded::unreadable:
            break;
    }
    return std::unexpected(ImageFileError::unreadable);
}

// ---- PNG ------------------------------------------------------------------------------------

// Ancillary chunks (text, profiles) never need more than this; libpng refuses larger ones.
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;

[[noreturn]] void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

Decoded DecodePng(std::FILE* f, std::vector<std::uint8_t>& rgb, std::vector<png_bytep>& rows,
                  std::int32_t& w, std::int32_t& h) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngError, &PngWarning);
    if (png == nullptr) return Decoded::unreadable;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Decoded::unreadable;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Decoded::unreadable;
    }
    png_init_io(png, f);
    // Sizes up to the format's own bound reach our check below (libpng's default limit would
    // call a merely large image damaged).
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, kPngChunkLimit);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!ImageSizeAccepted(width, height)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Decoded::out_of_range;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    // Interlaced files are read in all their passes (png_read_image alone would take the
    // first pass only once the transformations are set up).
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    w = static_cast<std::int32_t>(width);
    h = static_cast<std::int32_t>(height);
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Decoded::unreadable;
    }
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    rows.resize(static_cast<std::size_t>(h));
    for (std::int32_t y = 0; y < h; ++y)
        rows[y] = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return Decoded::ok;
}

std::expected<Bitmap, ImageFileError> LoadPng(std::FILE* f) {
    std::vector<std::uint8_t> rgb;
    std::vector<png_bytep> rows;
    std::int32_t w = 0, h = 0;
    const Decoded d = DecodePng(f, rgb, rows, w, h);
    return Finish(d, w, h, rgb);
}

// ---- JPEG -----------------------------------------------------------------------------------

// Working memory libjpeg may take (a progressive image keeps all its coefficients: about
// 2 bytes per pixel and component, 144 MB for the largest accepted CMYK image).
constexpr long kJpegMemoryLimit = 256L << 20;

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void JpegExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings are counted, never printed; a file that ends early would be completed with grey
// rows behind a warning, so that warning fails the decode instead.
void JpegEmit(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) JpegExit(cinfo);
    ++cinfo->err->num_warnings;
}
void JpegOutput(j_common_ptr) {}

Decoded DecodeJpeg(std::FILE* f, jpeg_decompress_struct& cinfo, JpegError& err,
                   std::vector<std::uint8_t>& rgb, std::int32_t& w, std::int32_t& h) {
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegExit;
    err.mgr.emit_message = JpegEmit;
    err.mgr.output_message = JpegOutput;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::unreadable;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    if (!ImageSizeAccepted(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::out_of_range;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    w = static_cast<std::int32_t>(cinfo.output_width);
    h = static_cast<std::int32_t>(cinfo.output_height);
    if (!ImageSizeAccepted(w, h) || cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::unreadable;
    }
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return Decoded::ok;
}

std::expected<Bitmap, ImageFileError> LoadJpeg(std::FILE* f) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    std::vector<std::uint8_t> rgb;
    std::int32_t w = 0, h = 0;
    const Decoded d = DecodeJpeg(f, cinfo, err, rgb, w, h);
    return Finish(d, w, h, rgb);
}

// ---- PPM ------------------------------------------------------------------------------------

std::expected<Bitmap, ImageFileError> LoadPpm(const std::string& path) {
    try {
        const zizir::Image img = zizir::LoadPPM(path, {kMaxImageSide, kMaxImagePixels});
        return FromRgb(img.width, img.height, img.pixels);
    } catch (const zizir::ImageSizeError&) {
        return std::unexpected(ImageFileError::out_of_range);
    } catch (const std::exception&) {
        return std::unexpected(ImageFileError::unreadable);
    }
}

}  // namespace

std::expected<Bitmap, ImageFileError> LoadImageFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::unexpected(ImageFileError::unreadable);
    unsigned char magic[8] = {};
    const std::size_t n = std::fread(magic, 1, sizeof(magic), f.get());
    std::rewind(f.get());
    if (n >= 8 && png_sig_cmp(magic, 0, 8) == 0) return LoadPng(f.get());
    if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
        return LoadJpeg(f.get());
    if (n >= 2 && magic[0] == 'P' && magic[1] == '6') return LoadPpm(path);
    return std::unexpected(ImageFileError::unreadable);
}

}  // namespace duvezi
