// The application in a real window on a private X server: the main window shows our page, the
// developer menu's command console calls commands end to end (typed as a user would), the
// unread indicator shows in the window's title, the screen shows the page, and SIGTERM quits.
#include "harness.hpp"
#include "process.hpp"
#include "xvfb.hpp"

#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a tool to its end; its output and status.
std::pair<std::string, int> tool(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::seconds limit = 30s) {
    std::vector<std::string> argv = args;
    argv[0] = "/usr/bin/" + argv[0];
    auto c = apptest::spawn(argv, env);
    auto st = c.wait(limit);
    return {c.text, st.value_or(-1)};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RealWindow, TheConsoleCallsACommandEndToEndAndTheWindowShowsThePage) {
    shelltest::Xvfb x("1280x900x24");
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started";
    const fs::path& home = apptest::home();
    auto env = apptest::folders_env();
    env.insert(env.end(),
               {{"DISPLAY", x.display()},
                {"NO_AT_BRIDGE", "1"},
                {"LANG", "C.UTF-8"},
                {"LSAN_OPTIONS", "suppressions=" DESKTOP_LSAN_SUPP ":print_suppressions=0"}});
    auto app = apptest::spawn({ZIVAZOZUD_DESKTOP}, env);
    ASSERT_GT(app.pid, 0);
    // The window is created hidden; the page shows it once it is ready.
    auto [found, rc] =
        tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "VORLA Vozu"},
             {{"DISPLAY", x.display()}}, 120s);
    ASSERT_EQ(rc, 0) << found << app.text;
    std::string window = found.substr(0, found.find('\n'));
    ASSERT_EQ(tool({"xdotool", "windowfocus", "--sync", window}, {{"DISPLAY", x.display()}}).second,
              0);
    // Developer > Command Console (Ctrl+Shift+K), then a command typed on its line.
    auto type = [&](const std::string& text) {
        ASSERT_EQ(tool({"xdotool", "type", "--delay", "40", text}, {{"DISPLAY", x.display()}}, 60s)
                      .second,
                  0);
        ASSERT_EQ(tool({"xdotool", "key", "Return"}, {{"DISPLAY", x.display()}}).second, 0);
    };
    ASSERT_EQ(tool({"xdotool", "key", "ctrl+shift+k"}, {{"DISPLAY", x.display()}}).second, 0);
    std::this_thread::sleep_for(1s);
    type(
        R"(draft_diagnostics_save {"records":[{"sequence":7,"draft":1,"editor":2,"operation":"keep"}]})");
    fs::path file = home / "data/com.zivazozud.desktop/logs/draft-diagnostics.json";
    for (int i = 0; i < 100 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(
        slurp(file).find(R"("operation":"keep","sameExpected":null,"sameNext":null,"sequence":7)"),
        std::string::npos)
        << slurp(file) << app.text;
    type(R"(unread_indicator_set {"unread":true})");
    std::string title;
    for (int i = 0; i < 50; ++i) {
        title = tool({"xdotool", "getwindowname", window}, {{"DISPLAY", x.display()}}).first;
        if (title.starts_with("\u2022 ")) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(title, "\u2022 VORLA Vozu\n");

    // The screen shows the page: more than a couple of colours, the page's light background
    // the most frequent one.
    auto [geometry, grc] =
        tool({"xdotool", "getwindowgeometry", "--shell", window}, {{"DISPLAY", x.display()}});
    ASSERT_EQ(grc, 0);
    auto value = [&](const std::string& key) {
        auto at = geometry.find(key + "=");
        return std::stoi(geometry.substr(at + key.size() + 1));
    };
    std::string crop = std::to_string(value("WIDTH")) + "x" + std::to_string(value("HEIGHT")) + "+"
                       + std::to_string(value("X")) + "+" + std::to_string(value("Y"));
    fs::path shot = home / "screen.png";
    std::size_t colours = 0;
    std::string best, report;
    auto end = std::chrono::steady_clock::now() + 20s;
    do {
        ASSERT_EQ(
            tool({"import", "-window", "root", shot.string()}, {{"DISPLAY", x.display()}}, 60s)
                .second,
            0);
        auto [hist, hrc] = tool({"convert", shot.string(), "-crop", crop, "+repage", "-format",
                                 "%c", "histogram:info:-"},
                                {}, 60s);
        report = hist;
        colours = 0;
        unsigned long most = 0;
        std::istringstream lines(hist);
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(':'), hash = line.find('#');
            if (colon == std::string::npos || hash == std::string::npos) continue;
            ++colours;
            unsigned long n = std::stoul(line.substr(0, colon));
            if (n > most) most = n, best = line.substr(hash, 7);
        }
        if (colours > 2 && best == "#F1F1F2") break;
        std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_GT(colours, 2u) << "the window is blank:\n" << report;
    EXPECT_EQ(best, "#F1F1F2") << report;

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(60s), 0) << app.text;
}
