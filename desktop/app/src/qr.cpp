#include <zivazozud_desktop/qr.hpp>

#include <support/encoding.hpp>

#include <qrencode.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zivazozud_desktop::qr {

extern const unsigned char logo_png[];
extern const std::size_t logo_png_size;

namespace {

constexpr std::string_view style_sheet =
    "@keyframes wendle-qr-cell-reveal {\n"
    "  0% {\n    opacity: 0;\n    transform: scale(0);\n  }\n\n"
    "  27% {\n    opacity: 0.27;\n    transform: scale(0);\n  }\n\n"
    "  30% {\n    opacity: 0.3;\n    transform: scale(0.043);\n  }\n\n"
    "  35% {\n    opacity: 0.35;\n    transform: scale(0.167);\n  }\n\n"
    "  40% {\n    opacity: 0.4;\n    transform: scale(0.358);\n  }\n\n"
    "  45% {\n    opacity: 0.45;\n    transform: scale(0.632);\n  }\n\n"
    "  49% {\n    opacity: 0.49;\n    transform: scale(0.918);\n  }\n\n"
    "  50% {\n    opacity: 0.5;\n    transform: scale(1.1);\n  }\n\n"
    "  100% {\n    opacity: 1;\n    transform: scale(1);\n  }\n"
    "}\n\n"
    ".wendle-qr-cell-reveal {\n"
    "  opacity: 0;\n"
    "  transform-box: fill-box;\n"
    "  transform-origin: center;\n"
    "  animation: wendle-qr-cell-reveal 58ms linear var(--wendle-qr-reveal-delay, 0ms)\n"
    "    forwards;\n"
    "}\n\n"
    "@media (prefers-reduced-motion: reduce) {\n"
    "  .wendle-qr-cell-reveal {\n"
    "    opacity: 1;\n"
    "    transform: none;\n"
    "    animation: none;\n"
    "  }\n"
    "}\n";

const std::string& logo_base64() {
    static const std::string b64 =
        support::base64_encode(std::span<const std::uint8_t>(logo_png, logo_png_size));
    return b64;
}

bool in_finder(std::uint32_t r, std::uint32_t c, std::uint32_t n) {
    bool top = r < 7, left = c < 7, right = c >= n - 7, bottom = r >= n - 7;
    return (top && (left || right)) || (bottom && left);
}

}  // namespace

std::optional<Variant> variant_of(std::string_view text) {
    if (text == "light") return Variant::light;
    if (text == "dark") return Variant::dark;
    return std::nullopt;
}

std::string number(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::optional<Modules> encode(std::string_view value) {
    if (value.empty() || value.size() > max_value) return std::nullopt;
    QRcode* code = nullptr;
    if (value.find('\0') == std::string_view::npos) {
        std::string text(value);
        // Mixed segments (numeric, alphanumeric, bytes) chosen by the encoder, case kept.
        code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    } else {
        code = QRcode_encodeData(static_cast<int>(value.size()),
                                 reinterpret_cast<const unsigned char*>(value.data()), 0,
                                 QR_ECLEVEL_M);
    }
    if (!code) return std::nullopt;
    Modules m;
    m.n = static_cast<std::uint32_t>(code->width);
    m.dark.resize(std::size_t(m.n) * m.n);
    for (std::size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = code->data[i] & 1;
    QRcode_free(code);
    return m;
}

std::string svg(const Modules& m, Variant variant) {
    const std::string bg = variant == Variant::light ? "white" : "black";
    const std::string fg = variant == Variant::light ? "black" : "white";
    const std::uint32_t n = m.n;
    const std::string N = std::to_string(n + 8);
    double root = std::floor(std::sqrt(static_cast<double>(std::uint64_t(n) * n) * 0.1));
    auto L = static_cast<std::uint32_t>(root);
    if (L % 2 == 0) L -= 1;
    std::uint32_t u = (n - L) / 2;
    double S = L * 0.8;
    double O = (n - S) * 0.5;

    std::string out;
    out.reserve(64 * 1024);
    out +=
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"240\" viewBox=\"-4 -4 ";
    out += N + " " + N + "\">";
    out += "<rect x=\"-4\" y=\"-4\" width=\"" + N + "\" height=\"" + N + "\" fill=\"" + bg + "\"/>";
    out += "<g fill=\"" + fg + "\"><style>";
    out += style_sheet;
    out += "</style>";
    for (std::uint32_t r = 0; r < n; ++r) {
        double delay = std::round(double(r) / double(n) * 192.3076923076923);
        auto ms = static_cast<std::uint64_t>(
            std::clamp(delay, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
        for (std::uint32_t c = 0; c < n; ++c) {
            if (!m.at(r, c) || in_finder(r, c, n)) continue;
            if (r >= u && r < u + L && c >= u && c < u + L) continue;
            out += "<circle class=\"wendle-qr-cell-reveal\" style=\"--wendle-qr-reveal-delay:";
            out += std::to_string(ms) + "ms\" cx=\"" + std::to_string(c) + ".5\" cy=\""
                   + std::to_string(r) + ".5\" r=\"0.4\"/>";
        }
    }
    out += "</g>";
    const std::pair<std::uint32_t, std::uint32_t> corners[] = {{0, 0}, {n - 7, 0}, {0, n - 7}};
    for (auto [X, Y] : corners) {
        auto rect = [&](std::uint32_t d, std::uint32_t size, const char* rx,
                        const std::string& fill) {
            out += "<rect x=\"" + std::to_string(X + d) + "\" y=\"" + std::to_string(Y + d)
                   + "\" width=\"" + std::to_string(size) + "\" height=\"" + std::to_string(size)
                   + "\" rx=\"" + rx + "\" fill=\"" + fill + "\"/>";
        };
        rect(0, 7, "2", fg);
        rect(1, 5, "0.8", bg);
        rect(2, 3, "0.4", fg);
    }
    std::string o = number(O), s = number(S);
    out += "<defs><clipPath id=\"logo\"><rect x=\"" + o + "\" y=\"" + o + "\" width=\"" + s
           + "\" height=\"" + s + "\" rx=\"2\"/></clipPath></defs>";
    out += "<rect x=\"" + o + "\" y=\"" + o + "\" width=\"" + s + "\" height=\"" + s
           + "\" rx=\"2\" fill=\"black\"/>";
    out += "<image href=\"data:image/png;base64," + logo_base64() + "\" x=\"" + o + "\" y=\"" + o
           + "\" width=\"" + s + "\" height=\"" + s + "\" clip-path=\"url(#logo)\"/>";
    out += "</svg>";
    return out;
}

std::optional<std::string> render(std::string_view value, Variant variant) {
    auto m = encode(value);
    if (!m) return std::nullopt;
    return svg(*m, variant);
}

}  // namespace zivazozud_desktop::qr
