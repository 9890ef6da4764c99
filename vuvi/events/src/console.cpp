#include "tarnet_events/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "support/propagate.hpp"
#include "support/utf8.hpp"
#include "tarnet_events/output.hpp"

namespace tarnet_events::console {

std::FILE* ConsoleWriter::stream() const {
    return target_ == Target::Stdout ? stdout : stderr;
}

std::expected<std::size_t, std::error_code> ConsoleWriter::write(std::string_view bytes) {
    if (target_ == Target::Discard) return bytes.size();
    std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stream());
    if (n < bytes.size() && std::ferror(stream())) {
        std::clearerr(stream());
        return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    return n;
}

std::expected<void, std::error_code> ConsoleWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ZZ_ASSIGN_OR_RETURN(auto n, write(bytes));
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(n);
    }
    return {};
}

std::expected<void, std::error_code> ConsoleWriter::flush() {
    if (target_ == Target::Discard) return {};
    if (std::fflush(stream()) != 0) {
        return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    return {};
}

namespace {
bool console_silent() {
    auto sink = output_sink();
    if (sink && sink->console_output_suppressed()) return true;
    return interactive_tui_active();
}
}  // namespace

ConsoleWriter console_out() {
    return ConsoleWriter(console_silent() ? ConsoleWriter::Target::Discard
                                          : ConsoleWriter::Target::Stdout);
}
ConsoleWriter console_err() {
    return ConsoleWriter(console_silent() ? ConsoleWriter::Target::Discard
                                          : ConsoleWriter::Target::Stderr);
}
ConsoleWriter machine_out() {
    return ConsoleWriter(ConsoleWriter::Target::Stdout);
}

}  // namespace tarnet_events::console

namespace tarnet_events::terminal_progress {
namespace {

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kFrameInterval = std::chrono::milliseconds(120);
constexpr std::string_view kClearLine = "\r\x1b[2K";

bool suppressed() {
    auto sink = output_sink();
    return sink && sink->console_output_suppressed();
}

std::vector<Cell> gauge_cells(std::string_view label, std::size_t width, double ratio) {
    Style row{Color{Color::Kind::Gray}, {}, false, false};
    Style filled{Color{Color::Kind::LightCyan}, {}, true, false};
    Style unfilled{Color{Color::Kind::DarkGray}, {}, false, false};
    std::vector<Cell> cells(width, Cell{" ", row});
    std::size_t pos = 0;
    for (std::size_t i = 0; i < label.size() && pos < width;) {
        std::size_t len = support::utf8::prefix_bytes(label.substr(i), 1);
        cells[pos++] = Cell{std::string(label.substr(i, len)), row};
        i += len;
    }
    std::size_t start = std::min(width, pos + 1);
    std::size_t remaining = width - start;
    if (!(ratio > 0)) ratio = 0;  // also maps NaN to 0
    ratio = std::min(ratio, 1.0);
    auto n_filled = static_cast<std::size_t>(std::floor(static_cast<double>(remaining) * ratio));
    for (std::size_t i = 0; i < remaining; ++i) {
        cells[start + i] = i < n_filled ? Cell{"━", filled} : Cell{"·", unfilled};
    }
    return cells;
}

std::uint16_t terminal_columns() {
    winsize ws{};
    for (int fd : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
        if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    }
    return 96;
}

}  // namespace

SpinnerHandle::SpinnerHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

SpinnerHandle& SpinnerHandle::operator=(SpinnerHandle&& other) noexcept {
    if (this != &other) {
        finish();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

SpinnerHandle::~SpinnerHandle() {
    if (stop_) finish();
}

void SpinnerHandle::finish() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
    if (suppressed()) return;
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), stderr);
    std::fflush(stderr);
}

SpinnerHandle start_spinner(std::string message) {
    if (suppressed()) {
        return SpinnerHandle(std::make_shared<std::atomic<bool>>(true), std::thread());
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([stop, message = std::move(message)] {
        std::size_t frame = 0;
        while (!stop->load()) {
            std::string line = fmt::format("{}{} {}", kClearLine, kFrames[frame], message);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            std::this_thread::sleep_for(kFrameInterval);
            frame = (frame + 1) % kFrames.size();
        }
    });
    return SpinnerHandle(std::move(stop), std::move(thread));
}

std::expected<void, ProgressError> clear_stderr_line() {
    if (suppressed()) return {};
    if (std::fwrite(kClearLine.data(), 1, kClearLine.size(), stderr) != kClearLine.size()) {
        return std::unexpected(
            ProgressError{"Write terminal progress clear",
                          std::error_code(errno ? errno : EIO, std::generic_category())});
    }
    if (std::fflush(stderr) != 0) {
        return std::unexpected(
            ProgressError{"Flush terminal progress clear",
                          std::error_code(errno ? errno : EIO, std::generic_category())});
    }
    return {};
}

double ratio_complete_u64(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0.0;
    return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

std::optional<std::string> ansi_color_code(Color color, bool background) {
    using K = Color::Kind;
    int base = background ? 40 : 30;
    int bright = background ? 100 : 90;
    switch (color.kind) {
        case K::Reset:
            return std::nullopt;
        case K::Black:
            return std::to_string(base + 0);
        case K::Red:
            return std::to_string(base + 1);
        case K::Green:
            return std::to_string(base + 2);
        case K::Yellow:
            return std::to_string(base + 3);
        case K::Blue:
            return std::to_string(base + 4);
        case K::Magenta:
            return std::to_string(base + 5);
        case K::Cyan:
            return std::to_string(base + 6);
        case K::Gray:
            return std::to_string(base + 7);
        case K::DarkGray:
            return std::to_string(bright + 0);
        case K::LightRed:
            return std::to_string(bright + 1);
        case K::LightGreen:
            return std::to_string(bright + 2);
        case K::LightYellow:
            return std::to_string(bright + 3);
        case K::LightBlue:
            return std::to_string(bright + 4);
        case K::LightMagenta:
            return std::to_string(bright + 5);
        case K::LightCyan:
            return std::to_string(bright + 6);
        case K::White:
            return std::to_string(bright + 7);
        case K::Rgb:
            return fmt::format("{};2;{};{};{}", background ? 48 : 38, color.r, color.g, color.b);
        case K::Indexed:
            return fmt::format("{};5;{}", background ? 48 : 38, color.r);
    }
    return std::nullopt;
}

std::string styled_cells_line(const std::vector<Cell>& cells) {
    std::size_t end = cells.size();
    while (end > 0 && cells[end - 1].symbol == " ")
        --end;
    if (end == 0) return {};
    std::string out;
    Style previous;
    bool escaped = false;
    for (std::size_t i = 0; i < end; ++i) {
        const auto& cell = cells[i];
        if (!(cell.style == previous)) {
            const auto& s = cell.style;
            bool any = s.fg.kind != Color::Kind::Reset || s.bg.kind != Color::Kind::Reset || s.bold
                       || s.dim;
            if (any) {
                std::string params;
                auto add = [&](std::string_view p) {
                    if (!params.empty()) params += ';';
                    params += p;
                };
                if (s.bold) add("1");
                if (s.dim) add("2");
                if (auto fg = ansi_color_code(s.fg, false)) add(*fg);
                if (auto bg = ansi_color_code(s.bg, true)) add(*bg);
                out += "\x1b[" + params + "m";
            } else {
                out += "\x1b[0m";
            }
            escaped = true;
        }
        out += cell.symbol;
        previous = cell.style;
    }
    if (escaped) out += "\x1b[0m";
    return out;
}

std::string render_inline_progress_bar(std::uint16_t width, double ratio) {
    std::size_t w = width == 0 ? 1 : width;
    std::size_t cells_width = std::min<std::size_t>(w + 1, 65535);
    auto cells = gauge_cells("", cells_width, ratio);
    cells.erase(cells.begin());
    return "[" + styled_cells_line(cells) + "]";
}

std::string render_inline_gauge_for_columns(std::string_view label, std::uint16_t reserved,
                                            double ratio, std::uint16_t columns) {
    long gauge = static_cast<long>(columns) - static_cast<long>(reserved);
    if (gauge < 0) gauge = 0;
    gauge = std::max(0L, gauge - 1);
    gauge = std::max(1L, gauge);
    long budget = std::max(0L, gauge - 25);
    std::string shown;
    auto budget_chars = static_cast<std::size_t>(budget);
    if (support::utf8::length(label) > budget_chars) {
        if (budget >= 4) {
            shown =
                std::string(label.substr(0, support::utf8::prefix_bytes(label, budget_chars - 3)))
                + "...";
        } else {
            shown = std::string(std::string_view("...").substr(0, budget_chars));
        }
    } else {
        shown = std::string(label);
    }
    return styled_cells_line(gauge_cells(shown, static_cast<std::size_t>(gauge), ratio));
}

std::string render_inline_gauge_with_reserved_width(std::string_view label, std::uint16_t reserved,
                                                    double ratio) {
    return render_inline_gauge_for_columns(label, reserved, ratio, terminal_columns());
}

}  // namespace tarnet_events::terminal_progress
