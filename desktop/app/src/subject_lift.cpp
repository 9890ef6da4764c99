#include <zivazozud_desktop/federated_identity.hpp>
#include <zivazozud_desktop/relay.hpp>
#include <zivazozud_desktop/subject_lift.hpp>

#include <identity/host.hpp>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zivazozud_desktop::subject_lift {

namespace {

std::uint32_t be16(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 8) | p[1];
}
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
           | p[3];
}
std::uint32_t le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}
std::uint32_t le24(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

std::optional<Size> jpeg_size(std::string_view b) {
    auto u = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (u[i] != 0xFF) return std::nullopt;
        unsigned marker = u[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        std::uint32_t len = be16(u + i + 2);
        if (len < 2) return std::nullopt;
        bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (i + 9 > b.size()) return std::nullopt;
            return Size{be16(u + i + 7), be16(u + i + 5)};
        }
        i += 2 + len;
    }
    return std::nullopt;
}

std::optional<Size> webp_size(std::string_view b) {
    auto u = reinterpret_cast<const unsigned char*>(b.data());
    if (b.size() < 30) return std::nullopt;
    std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (u[23] != 0x9d || u[24] != 0x01 || u[25] != 0x2a) return std::nullopt;
        return Size{le16(u + 26) & 0x3fff, le16(u + 28) & 0x3fff};
    }
    if (chunk == "VP8L") {
        if (u[20] != 0x2f) return std::nullopt;
        std::uint32_t bits = u[21] | (u[22] << 8) | (u[23] << 16) | (std::uint32_t(u[24]) << 24);
        return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    if (chunk == "VP8X") return Size{le24(u + 24) + 1, le24(u + 27) + 1};
    return std::nullopt;
}

}  // namespace

std::optional<Format> sniff(std::string_view b) {
    if (b.size() < 12) return std::nullopt;
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
    if (b.starts_with("\xFF\xD8\xFF")) return Format::jpeg;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
    if (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
    return Format::other;
}

std::optional<Size> dimensions(std::string_view b, Format format) {
    auto u = reinterpret_cast<const unsigned char*>(b.data());
    switch (format) {
        case Format::png:
            if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
            return Size{be32(u + 16), be32(u + 20)};
        case Format::gif:
            if (b.size() < 10) return std::nullopt;
            return Size{le16(u + 6), le16(u + 8)};
        case Format::jpeg:
            return jpeg_size(b);
        case Format::webp:
            return webp_size(b);
        case Format::other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, std::string> supported() {
    return std::unexpected(std::string("Lifting a subject needs macOS 14 or later"));
}

Lift system_lift() {
    return [](std::string_view) -> std::expected<std::string, std::string> {
        if (auto s = supported(); !s) return std::unexpected(s.error());
        return std::unexpected(std::string("Could not analyze this image"));
    };
}

std::expected<std::string, std::string> lift_subject(std::string_view image, const Lift& lift) {
    if (image.size() > max_bytes)
        return std::unexpected(std::string("Image too large to lift a subject"));
    auto format = sniff(image);
    if (!format) return std::unexpected(std::string("Could not read this image"));
    if (*format == Format::other)
        return std::unexpected(std::string("Choose a GIF, JPEG, PNG, or WebP image"));
    auto size = dimensions(image, *format);
    if (!size) return std::unexpected(std::string("Could not read this image"));
    if (std::uint64_t(size->width) * size->height > max_pixels)
        return std::unexpected(std::string("Image too large to lift a subject"));
    auto cut = lift(image);
    if (!cut) return std::unexpected(cut.error());
    return fit(*cut);
}

std::optional<Rgba> decode_png(std::string_view png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    Rgba out{image.width, image.height, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> encode_png(const Rgba& in) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = in.width;
    image.height = in.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, in.pixels.data(), 0, nullptr))
        return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.pixels.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

namespace {

double lanczos(double x) {
    constexpr double a = 3.0;
    if (x == 0) return 1.0;
    if (x <= -a || x >= a) return 0.0;
    double px = M_PI * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

// Weights of one output sample over the input samples, for one axis.
struct Taps {
    std::size_t first = 0;
    std::vector<double> weights;
};
std::vector<Taps> taps(std::uint32_t in, std::uint32_t out) {
    std::vector<Taps> result(out);
    double scale = double(in) / out;
    double support = 3.0 * std::max(scale, 1.0);
    double filter_scale = std::max(scale, 1.0);
    for (std::uint32_t o = 0; o < out; ++o) {
        double centre = (o + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        Taps& t = result[o];
        t.first = static_cast<std::size_t>(lo);
        double sum = 0;
        for (std::int64_t i = lo; i < hi; ++i) {
            double w = lanczos((i + 0.5 - centre) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum != 0)
            for (double& w : t.weights)
                w /= sum;
    }
    return result;
}

}  // namespace

Rgba resize(const Rgba& in, std::uint32_t width, std::uint32_t height) {
    // Resampled with premultiplied alpha, so that transparent pixels lend no colour.
    std::vector<double> src(std::size_t(in.width) * in.height * 4);
    for (std::size_t i = 0; i < std::size_t(in.width) * in.height; ++i) {
        double a = static_cast<unsigned char>(in.pixels[i * 4 + 3]) / 255.0;
        for (int c = 0; c < 3; ++c)
            src[i * 4 + c] = static_cast<unsigned char>(in.pixels[i * 4 + c]) * a;
        src[i * 4 + 3] = a * 255.0;
    }
    auto hx = taps(in.width, width);
    std::vector<double> mid(std::size_t(width) * in.height * 4, 0.0);
    for (std::uint32_t y = 0; y < in.height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::size_t k = 0; k < hx[x].weights.size(); ++k)
                for (int c = 0; c < 4; ++c)
                    mid[(std::size_t(y) * width + x) * 4 + c] +=
                        hx[x].weights[k]
                        * src[(std::size_t(y) * in.width + hx[x].first + k) * 4 + c];
    auto vy = taps(in.height, height);
    Rgba out{width, height, std::string(std::size_t(width) * height * 4, '\0')};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            double px[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < vy[y].weights.size(); ++k)
                for (int c = 0; c < 4; ++c)
                    px[c] += vy[y].weights[k] * mid[((vy[y].first + k) * width + x) * 4 + c];
            double a = std::clamp(px[3], 0.0, 255.0);
            std::size_t o = (std::size_t(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                double v = a > 0 ? px[c] / (a / 255.0) : 0.0;
                out.pixels[o + c] = static_cast<char>(std::lround(std::clamp(v, 0.0, 255.0)));
            }
            out.pixels[o + 3] = static_cast<char>(std::lround(a));
        }
    }
    return out;
}

std::expected<std::string, std::string> fit(std::string_view png) {
    auto image = decode_png(png);
    if (!image) return std::unexpected(std::string("Could not read the lifted subject"));
    if (image->width > max_side || image->height > max_side) {
        double f = std::min(double(max_side) / image->width, double(max_side) / image->height);
        auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(image->width * f)));
        auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(image->height * f)));
        *image = resize(*image, w, h);
    }
    auto out = encode_png(*image);
    if (!out) return std::unexpected(std::string("Could not encode the image"));
    return *out;
}

std::expected<std::string, std::string> command(const webshell::App& app, std::string_view source) {
    if (auto s = supported(); !s) return std::unexpected(s.error());
    auto target = relay::download_target(source);
    if (!target) return std::unexpected(std::string("Invalid media URL"));
    auto identity = app.state<::identity::IdentityHost>();
    auto federated = app.state<FederatedIdentity>();
    if (!identity || !federated) return std::unexpected(std::string("Could not fetch image"));
    auto response = relay::fetch_media_bounded(*target, *identity, *federated, max_bytes);
    if (!response) return std::unexpected(std::string("Could not fetch image"));
    auto type = response->header("Content-Type");
    bool image_type = type && type->size() >= 6 && type->starts_with("image/")
                      && *type != "image/svg+xml"
                      && std::all_of(type->begin(), type->end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    if (!image_type) return std::unexpected(std::string("Choose an image"));
    return lift_subject(response->body, system_lift());
}

}  // namespace zivazozud_desktop::subject_lift
