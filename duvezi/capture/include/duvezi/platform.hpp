// The desktop services the capture loop needs; one implementation per platform.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duvezi/capture.hpp"

namespace duvezi {

struct FrontApp {
    std::string bundle_id;  // may be empty
    std::string name;       // may be empty
    std::int32_t pid = 0;
};

struct WindowEntry {
    std::int32_t owner_pid = 0;
    std::int64_t layer = 0;
    std::optional<std::uint32_t> number;
};

struct ShareableWindow {
    std::uint32_t id = 0;
    std::optional<std::string> title;
    double width = 0;
    double height = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;
    virtual bool ScreenCaptureGranted() = 0;
    virtual bool RequestScreenCapture() = 0;
    virtual std::optional<FrontApp> Frontmost() = 0;
    // Front to back, on-screen only.
    virtual std::vector<WindowEntry> WindowList() = 0;
    virtual std::expected<std::vector<ShareableWindow>, std::string> Shareable() = 0;
    virtual std::expected<Bitmap, std::string> Capture(std::uint32_t window, std::int32_t width,
                                                       std::int32_t height) = 0;
    virtual double SecondsSinceLastEvent(int event_type) = 0;
};

// X11 implementation; the display is opened at construction.
std::unique_ptr<Platform> MakeX11Platform();

enum class ImageFileError {
    unreadable,    // not a PNG, JPEG or binary PPM, damaged, or cut short
    out_of_range,  // the header declares a size the OCR engine refuses (ImageSizeAccepted)
};
// First image of a PNG, JPEG or binary PPM file as 32-bit pixels. The size is checked from
// the header before any pixel buffer exists, and the decoders write nothing to standard error.
std::expected<Bitmap, ImageFileError> LoadImageFile(const std::string& path);

}  // namespace duvezi
