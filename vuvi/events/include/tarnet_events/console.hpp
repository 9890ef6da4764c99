#pragma once

// Writers for human prose that fall silent whenever the installed output sink owns the
// terminal or suppresses console output, and one for machine output that never does.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tarnet_events::console {

class ConsoleWriter {
  public:
    enum class Target { Stdout, Stderr, Discard };

    explicit ConsoleWriter(Target target) : target_(target) {}

    Target target() const { return target_; }
    // Returns the number of bytes taken (all of them for the discard writer).
    std::expected<std::size_t, std::error_code> write(std::string_view bytes);
    std::expected<void, std::error_code> write_all(std::string_view bytes);
    std::expected<void, std::error_code> flush();

    template <typename... Args>
    std::expected<void, std::error_code> print(fmt::format_string<Args...> f, Args&&... args) {
        if (target_ == Target::Discard) return {};
        return write_all(fmt::format(f, std::forward<Args>(args)...));
    }

  private:
    std::FILE* stream() const;
    Target target_;
};

ConsoleWriter console_out();
ConsoleWriter console_err();
ConsoleWriter machine_out();

}  // namespace tarnet_events::console

namespace tarnet_events::terminal_progress {

// Owns one running spinner; releasing the handle finishes it.
class SpinnerHandle {
  public:
    SpinnerHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
    SpinnerHandle(SpinnerHandle&&) noexcept = default;
    SpinnerHandle& operator=(SpinnerHandle&&) noexcept;
    ~SpinnerHandle();

    // Stops the spinner and clears its line; safe to call more than once.
    void finish();
    bool running() const { return thread_.joinable(); }

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

SpinnerHandle start_spinner(std::string message);

// Error whose text names the step that failed.
struct ProgressError {
    std::string context;
    std::error_code error;
};
std::expected<void, ProgressError> clear_stderr_line();

double ratio_complete_u64(std::uint64_t done, std::uint64_t total);

struct Color {
    enum class Kind : std::uint8_t {
        Reset,
        Black,
        Red,
        Green,
        Yellow,
        Blue,
        Magenta,
        Cyan,
        Gray,
        DarkGray,
        LightRed,
        LightGreen,
        LightYellow,
        LightBlue,
        LightMagenta,
        LightCyan,
        White,
        Rgb,
        Indexed
    };
    Kind kind = Kind::Reset;
    std::uint8_t r = 0, g = 0, b = 0;  // Rgb; Indexed uses r as the index
    static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Kind::Rgb, r, g, b};
    }
    static Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
    bool operator==(const Color&) const = default;
};

struct Style {
    Color fg;
    Color bg;
    bool bold = false;
    bool dim = false;
    bool operator==(const Style&) const = default;
};

struct Cell {
    std::string symbol = " ";
    Style style;
};

std::optional<std::string> ansi_color_code(Color color, bool background);
std::string styled_cells_line(const std::vector<Cell>& cells);
std::string render_inline_progress_bar(std::uint16_t width, double ratio);
std::string render_inline_gauge_with_reserved_width(std::string_view label, std::uint16_t reserved,
                                                    double ratio);
// As above with a given terminal width (the real one is read from the terminal).
std::string render_inline_gauge_for_columns(std::string_view label, std::uint16_t reserved,
                                            double ratio, std::uint16_t columns);

}  // namespace tarnet_events::terminal_progress
