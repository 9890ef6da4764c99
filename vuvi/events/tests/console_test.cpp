#include "tarnet_events/console.hpp"
#include "tarnet_events/output.hpp"

#include <gtest/gtest.h>

namespace tp = tarnet_events::terminal_progress;
namespace console = tarnet_events::console;
using tarnet_events::OutputEvent;

namespace {

class FakeSink : public tarnet_events::OutputSink {
  public:
    FakeSink(bool suppressed, std::uint8_t mode) : suppressed_(suppressed), mode_(mode) {}
    tarnet_events::IoResult emit_event(OutputEvent) override { return {}; }
    bool console_output_suppressed() override { return suppressed_; }
    std::uint8_t console_session_mode() override {
        ++mode_asked;
        return mode_;
    }
    int mode_asked = 0;

  private:
    bool suppressed_;
    std::uint8_t mode_;
};

struct SinkReset {
    ~SinkReset() { tarnet_events::set_output_sink(nullptr); }
};

TEST(ConsoleWriters, FollowTheInstalledSink) {
    SinkReset reset;
    using T = console::ConsoleWriter::Target;
    tarnet_events::set_output_sink(nullptr);
    EXPECT_EQ(console::console_err().target(), T::Stderr);
    EXPECT_EQ(console::console_out().target(), T::Stdout);

    // A desktop-style sink (not suppressed, mode 0) owns the terminal.
    tarnet_events::set_output_sink(std::make_shared<FakeSink>(false, 0));
    EXPECT_EQ(console::console_out().target(), T::Discard);
    EXPECT_EQ(console::console_err().target(), T::Discard);
    EXPECT_EQ(console::machine_out().target(), T::Stdout);
    auto spinner = tp::start_spinner("loading");
    EXPECT_TRUE(spinner.running());
    spinner.finish();
    spinner.finish();
    EXPECT_FALSE(spinner.running());

    tarnet_events::set_output_sink(std::make_shared<FakeSink>(false, 255));
    EXPECT_EQ(console::console_out().target(), T::Stdout);

    auto suppressed = std::make_shared<FakeSink>(true, 0);
    tarnet_events::set_output_sink(suppressed);
    EXPECT_EQ(console::console_err().target(), T::Discard);
    EXPECT_FALSE(tarnet_events::interactive_tui_active());
    EXPECT_EQ(suppressed->mode_asked, 0);
    EXPECT_FALSE(tp::start_spinner("quiet").running());
    EXPECT_TRUE(tp::clear_stderr_line().has_value());

    console::ConsoleWriter discard(T::Discard);
    EXPECT_EQ(discard.write("abc").value(), 3u);
}

TEST(TerminalProgress, RatiosAndColourCodes) {
    EXPECT_EQ(tp::ratio_complete_u64(5, 0), 0.0);
    EXPECT_EQ(tp::ratio_complete_u64(7, 5), 1.0);
    EXPECT_DOUBLE_EQ(tp::ratio_complete_u64(1, 4), 0.25);

    using K = tp::Color::Kind;
    EXPECT_FALSE(tp::ansi_color_code({K::Reset}, false).has_value());
    EXPECT_EQ(tp::ansi_color_code(tp::Color::indexed(208), true).value(), "48;5;208");
    EXPECT_EQ(tp::ansi_color_code(tp::Color::rgb(1, 2, 3), false).value(), "38;2;1;2;3");
    EXPECT_EQ(tp::ansi_color_code({K::DarkGray}, true).value(), "100");
    EXPECT_EQ(tp::ansi_color_code({K::White}, false).value(), "97");
    EXPECT_EQ(tp::ansi_color_code({K::Red}, true).value(), "41");
}

TEST(TerminalProgress, StyledCellsLine) {
    using K = tp::Color::Kind;
    EXPECT_EQ(tp::styled_cells_line({tp::Cell{}, tp::Cell{}}), "");
    EXPECT_EQ(tp::styled_cells_line({tp::Cell{"a"}, tp::Cell{"b"}, tp::Cell{" "}}), "ab");
    tp::Style bold_red{{K::Red}, {}, true, false};
    tp::Style blue{{K::Blue}, {}, false, false};
    // No reset between styles, so bold stays on; one reset at the end.
    EXPECT_EQ(tp::styled_cells_line({tp::Cell{"x", bold_red}, tp::Cell{"y", blue}, tp::Cell{"z"}}),
              "\x1b[1;31mx\x1b[34my\x1b[0mz\x1b[0m");
}

TEST(TerminalProgress, BarsAndGauges) {
    const std::string on = "\x1b[1;96m";
    const std::string off = "\x1b[90m";
    EXPECT_EQ(tp::render_inline_progress_bar(0, 0.5), "[" + off + "·\x1b[0m]");
    EXPECT_EQ(tp::render_inline_progress_bar(4, 1.5), "[" + on + "━━━━\x1b[0m]");
    EXPECT_EQ(tp::render_inline_progress_bar(4, -1), "[" + off + "····\x1b[0m]");
    EXPECT_EQ(tp::render_inline_progress_bar(4, 0.5), "[" + on + "━━" + off + "··\x1b[0m]");

    std::string label(40, 'L');
    auto whole = tp::render_inline_gauge_for_columns(label, 10, 0.0, 80);
    EXPECT_NE(whole.find(label), std::string::npos);
    auto cut = tp::render_inline_gauge_for_columns(label, 40, 0.0, 80);
    EXPECT_NE(cut.find(std::string(11, 'L') + "..."), std::string::npos);
    EXPECT_EQ(cut.find(std::string(12, 'L')), std::string::npos);
    // Gauge width 39: 14 label cells, one gap, 24 bar cells.
    std::size_t dots = 0;
    for (std::size_t p = cut.find("·"); p != std::string::npos; p = cut.find("·", p + 1))
        ++dots;
    EXPECT_EQ(dots, 24u);
}

}  // namespace
