// Small value types shared by the whole shell API: errors, geometry, labels.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webshell {

// Every fallible shell call answers a value or the error's display text.
using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(std::move(text));
}

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};

// A position or size given in either unit; the shell converts with the window's scale factor.
struct Position {
    bool logical = false;
    double x = 0;
    double y = 0;
    static Position physical(std::int32_t x, std::int32_t y) {
        return {false, double(x), double(y)};
    }
    static Position logical_at(double x, double y) { return {true, x, y}; }
};
struct Size {
    bool logical = false;
    double width = 0;
    double height = 0;
    static Size physical(std::uint32_t w, std::uint32_t h) { return {false, double(w), double(h)}; }
    static Size logical_of(double w, double h) { return {true, w, h}; }
};

struct Rect {
    PhysicalPosition position;
    PhysicalSize size;
};

// A display: its whole area and the work area left free of panels, in physical pixels.
struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    Rect work_area;
    double scale_factor = 1.0;
};

enum class UserAttention : std::uint8_t { critical, informational };

// Which back end drives the windows: GTK with WebKitGTK, or the display-less simulator.
enum class BackendKind : std::uint8_t { gtk, headless };

}  // namespace webshell
