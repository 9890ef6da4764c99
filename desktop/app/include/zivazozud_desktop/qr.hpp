// QR codes for the page: a text encoded at error-correction level M in the smallest version,
// drawn as a one-line animated SVG in the application's style (round dots that pop in row by
// row, rounded finder patterns, the logo in a clear square in the middle).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop::qr {

enum class Variant : std::uint8_t { light, dark };
std::optional<Variant> variant_of(std::string_view text);

inline constexpr std::size_t max_value = 4096;
inline constexpr std::string_view failure = "Couldn\u2019t create the QR code.";

// The modules of a code, n by n, row by row (true: dark); none when the value does not fit.
struct Modules {
    std::uint32_t n = 0;
    std::vector<bool> dark;
    [[nodiscard]] bool at(std::uint32_t r, std::uint32_t c) const { return dark[r * n + c]; }
};
std::optional<Modules> encode(std::string_view value);

// The SVG document, or none when the value cannot be encoded (empty or over 4096 bytes too).
std::optional<std::string> render(std::string_view value, Variant variant);
// The SVG of given modules.
std::string svg(const Modules& modules, Variant variant);

// The shortest decimal text of a double that reads back as the same double, without exponent.
std::string number(double d);

}  // namespace zivazozud_desktop::qr
