// Lifting the subject out of a relay image: fetch the media, recognise the image (PNG, JPEG,
// GIF, WebP), cut out its foreground, and return it as a PNG of at most 512 pixels on its longer
// side. The foreground segmentation is the system's (Vision on macOS 14 or later); Linux has
// none, so the feature reports itself unavailable there and nothing is fetched.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop::subject_lift {

inline constexpr std::uint64_t max_bytes = 52'428'800;
inline constexpr std::uint64_t max_pixels = 25'000'000;
inline constexpr std::uint32_t max_side = 512;

enum class Format : std::uint8_t { png, jpeg, gif, webp, other };
// The format by content; none when there are too few bytes to tell.
std::optional<Format> sniff(std::string_view bytes);
struct Size {
    std::uint32_t width = 0, height = 0;
};
// The dimensions from the image's header.
std::optional<Size> dimensions(std::string_view bytes, Format format);

// Nothing, or "Lifting a subject needs macOS 14 or later".
std::expected<void, std::string> supported();

// The system's segmentation: the cut-out, cropped to the subject, as PNG bytes.
using Lift = std::function<std::expected<std::string, std::string>(std::string_view image)>;
Lift system_lift();

// Checks, lifts and fits an image.
std::expected<std::string, std::string> lift_subject(std::string_view image, const Lift& lift);
// Decodes a PNG, scales it into 512 x 512 (Lanczos, radius 3) when larger, encodes RGBA PNG.
std::expected<std::string, std::string> fit(std::string_view png);

// Decoding and encoding of 8-bit RGBA PNGs (rows top first).
struct Rgba {
    std::uint32_t width = 0, height = 0;
    std::string pixels;
};
std::optional<Rgba> decode_png(std::string_view png);
std::optional<std::string> encode_png(const Rgba& image);
// Lanczos (radius 3) resampling of straight-alpha RGBA.
Rgba resize(const Rgba& image, std::uint32_t width, std::uint32_t height);

// Command `media_lift_subject`: PNG bytes, or the error text.
std::expected<std::string, std::string> command(const webshell::App& app, std::string_view source);

}  // namespace zivazozud_desktop::subject_lift
