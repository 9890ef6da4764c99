#include <zivazozud_desktop/sharing.hpp>
#include <zivazozud_desktop/url.hpp>

#include <support/encoding.hpp>

#include <cmath>

namespace zivazozud_desktop::sharing {

namespace {

constexpr std::size_t max_png_text = 1'400'000;
constexpr std::size_t max_url = 4096;
constexpr double max_coordinate = 100'000;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
           | std::uint32_t(p[3]);
}

bool png_is_720_square(const support::Bytes& b) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 33) return false;
    if (!std::equal(std::begin(signature), std::end(signature), b.begin())) return false;
    if (be32(&b[8]) != 13 || std::string_view(reinterpret_cast<const char*>(&b[12]), 4) != "IHDR")
        return false;
    return be32(&b[16]) == 720 && be32(&b[20]) == 720;
}

}  // namespace

std::expected<std::string, std::string> validate(const Request& r) {
    auto invalid = [] { return std::unexpected(std::string("Invalid image sharing request")); };
    if (r.png.size() > max_png_text || r.url.size() > max_url) return invalid();
    for (double v : {r.x, r.y, r.width, r.height})
        if (!std::isfinite(v) || std::fabs(v) > max_coordinate) return invalid();
    if (!(r.width > 0) || !(r.height > 0)) return invalid();
    auto link = url::parse(r.url);
    if (!link || (link->scheme != "https" && link->scheme != "http") || !link->host
        || link->host->empty())
        return invalid();
    auto bytes = support::base64_decode(r.png);
    if (!bytes || !png_is_720_square(*bytes)) return invalid();
    return std::string(bytes->begin(), bytes->end());
}

std::expected<void, std::string> command(const webshell::Window& window, const Request& request) {
    if (window.label() != "main") return std::unexpected(std::string("Main window required"));
    auto image = validate(request);
    if (!image) return std::unexpected(image.error());
    return std::unexpected(std::string("Sharing is not available on this desktop"));
}

}  // namespace zivazozud_desktop::sharing
