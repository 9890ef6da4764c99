// Sharing an image the page rendered (a PNG of exactly 720 x 720 pixels) together with a link
// through the system's share picker, anchored to a rectangle of the main window. The Linux
// desktop has no share picker; after the request is checked, the command says so.
#pragma once

#include <webshell/app.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace zivazozud_desktop::sharing {

struct Request {
    std::string png;  // Base64
    std::string url;
    double x = 0, y = 0, width = 0, height = 0;
};

// The decoded PNG of a valid request, or "Invalid image sharing request".
std::expected<std::string, std::string> validate(const Request& request);

// Command `share_image`.
std::expected<void, std::string> command(const webshell::Window& window, const Request& request);

}  // namespace zivazozud_desktop::sharing
