// Small image files written with libpng and libjpeg for the loader and program tests, and
// headers that declare sizes no test should ever allocate.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace duvezi::fixtures {

using Bytes = std::vector<std::uint8_t>;

// Deterministic RGB pixels.
inline Bytes Pattern(int w, int h) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xFF);
    return rgb;
}

// A PNG of w x h RGB pixels; without `rgb` the file ends inside its first image data chunk
// (74 bytes that declare the whole size: no pixels of a giant image are ever produced).
inline Bytes Png(std::uint32_t w, std::uint32_t h, const Bytes* rgb = nullptr,
                 bool interlaced = false) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        [](png_structp) {});
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (rgb != nullptr) {
        std::vector<png_bytep> rows(h);
        for (std::uint32_t y = 0; y < h; ++y)
            rows[y] = const_cast<png_bytep>(rgb->data()) + static_cast<std::size_t>(y) * w * 3;
        png_write_image(png, rows.data());
        png_write_end(png, info);
    } else {
        // The start of an image data chunk: a reader learns the size before it inflates any.
        static const std::uint8_t kData[29] = {0x78, 0x9c};
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), kData, sizeof kData);
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

// A baseline JPEG of w x h RGB pixels at high quality.
inline Bytes Jpeg(int w, int h, const Bytes& rgb) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(rgb.data()) + static_cast<std::size_t>(c.next_scanline) * w * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// The same JPEG with the frame header claiming another size (the pixels stay small).
inline Bytes JpegClaiming(std::uint16_t w, std::uint16_t h) {
    Bytes j = Jpeg(16, 16, Pattern(16, 16));
    for (std::size_t i = 2; i + 9 < j.size(); ++i) {
        if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
            j[i + 5] = static_cast<std::uint8_t>(h >> 8);
            j[i + 6] = static_cast<std::uint8_t>(h);
            j[i + 7] = static_cast<std::uint8_t>(w >> 8);
            j[i + 8] = static_cast<std::uint8_t>(w);
            break;
        }
    }
    return j;
}

inline Bytes Ppm(int w, int h, const Bytes& rgb) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline void Write(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace duvezi::fixtures
