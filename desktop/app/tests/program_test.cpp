// The desktop executable and the probe as real processes: the refused command line, the native
// MCP refusal, termination signals with their grace period, the relaunch after an update
// restart, and the immediate end after a started vuvi runtime.
#include "harness.hpp"
#include "process.hpp"

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, std::string>> headless_env() {
    auto env = apptest::folders_env();
    env.emplace_back("WEBSHELL_BACKEND", "headless");
    return env;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Program, TheCompanionToolsCommandLineIsRefused) {
    for (std::string word : {"help", "--version", "media", "--private-key=abc"}) {
        auto c = apptest::spawn({ZIVAZOZUD_DESKTOP, word}, headless_env());
        EXPECT_EQ(c.wait(30s), 1) << word;
        EXPECT_EQ(c.text, std::string(zivazozud_desktop::run::refusal) + "\n") << word;
    }
}

TEST(Program, ANativeMcpPortStopsTheStart) {
    auto env = headless_env();
    env.emplace_back("WENDLE_NATIVE_MCP_PORT", "");
    auto c = apptest::spawn({ZIVAZOZUD_DESKTOP}, env);
    EXPECT_EQ(c.wait(30s), 1);
    EXPECT_TRUE(c.text.starts_with("Cannot enable native MCP: ")) << c.text;
    EXPECT_NE(c.text.find("debug build with the native MCP build feature"), std::string::npos);
}

TEST(Program, ARefusedWordLaterOnTheLineStartsTheApplicationAndSigtermQuitsIt) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{ZIVAZOZUD_DESKTOP, "/tmp/x", "help"},
          std::vector<std::string>{ZIVAZOZUD_DESKTOP,
                                   "\xff"
                                   "help"}}) {
        auto c = apptest::spawn(args, headless_env());
        ASSERT_TRUE(c.read_until("not watching its helpers", 60s)) << c.text;
        std::this_thread::sleep_for(200ms);
        ::kill(c.pid, SIGTERM);
        EXPECT_EQ(c.wait(30s), 0) << c.text;
    }
}

TEST(Program, ASecondLaunchHandsItsLinksToTheFirstAndEnds) {
    auto first = apptest::spawn({ZIVAZOZUD_DESKTOP}, headless_env());
    ASSERT_TRUE(first.read_until("not watching its helpers", 60s)) << first.text;
    auto second = apptest::spawn({ZIVAZOZUD_DESKTOP, "zivazozud-desktop://open/x"}, headless_env());
    EXPECT_EQ(second.wait(60s), 0) << second.text;
    EXPECT_EQ(second.text.find("not watching its helpers"), std::string::npos) << second.text;
    EXPECT_EQ(first.wait(300ms), std::nullopt);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.text;
}

TEST(Program, TheCompanionLinkIsLeftAloneWhereItWouldPointAtNothingLasting) {
    namespace run = zivazozud_desktop::run;
    ::unsetenv("APPIMAGE");
    EXPECT_FALSE(run::cli_link_skipped("/opt/zivazozud/bin/wendle", "com.zivazozud.desktop"));
    EXPECT_TRUE(run::cli_link_skipped(
        "/Volumes/ZIVAZozud/ZIVAZozud.app/Contents/Resources/bin/wendle", "com.zivazozud.desktop"));
    EXPECT_TRUE(run::cli_link_skipped("/private/var/folders/x/AppTranslocation/y/bin/wendle",
                                      "com.zivazozud.desktop"));
    EXPECT_TRUE(run::cli_link_skipped("/opt/zivazozud/bin/wendle", "org.halvorn.wendle.desktop"));
    ::setenv("APPIMAGE", "", 1);
    EXPECT_TRUE(run::cli_link_skipped("/opt/zivazozud/bin/wendle", "com.zivazozud.desktop"));
    ::unsetenv("APPIMAGE");
}

TEST(Signals, SigtermQuitsThroughTheShutdownWalk) {
    fs::path out = apptest::home() / "quit-normal";
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "quit", "normal", out.string()}, headless_env());
    ASSERT_TRUE(c.read_until("ready\n", 60s)) << c.text;
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(30s), 0) << c.text;
    EXPECT_EQ(read(out), "vuvi\nprocesses\nterminals\n");
}

TEST(Signals, AQuitThatHangsEndsAfterTheGracePeriodWith143) {
    fs::path out = apptest::home() / "quit-hang";
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "quit", "hang", out.string()}, headless_env());
    ASSERT_TRUE(c.read_until("ready\n", 60s)) << c.text;
    auto sent = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(40s), 143) << c.text;
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 9s);
    // The plugin processes are stopped on the forced way out too.
    EXPECT_EQ(read(out), "vuvi\nprocesses\nterminals\nprocesses\n");
}

TEST(Signals, ASecondSignalEndsTheProcessAtOnce) {
    fs::path out = apptest::home() / "quit-twice";
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "quit", "hang", out.string()}, headless_env());
    ASSERT_TRUE(c.read_until("ready\n", 60s)) << c.text;
    ::kill(c.pid, SIGINT);
    std::this_thread::sleep_for(300ms);
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait(5s), 130) << c.text;
}

TEST(Signals, AHangupIgnoredAtLaunchStaysIgnored) {
    fs::path out = apptest::home() / "quit-hup";
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "quit", "normal", out.string()}, headless_env(),
                            /*ignore_hup=*/true);
    ASSERT_TRUE(c.read_until("ready\n", 60s)) << c.text;
    ::kill(c.pid, SIGHUP);
    EXPECT_EQ(c.wait(1s), std::nullopt);
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(30s), 0) << c.text;
}

TEST(Relaunch, AnUpdateRestartStartsTheProgramAgainAfterThisOneEnded) {
    fs::path out = apptest::home() / "relaunch";
    fs::remove(out);
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "relaunch", out.string()}, headless_env());
    EXPECT_EQ(c.wait(60s), 0) << c.text;
    // The waiter starts the same program with the same arguments once the first is gone.
    std::string text;
    for (int i = 0; i < 600 && text.find("second") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        text = read(out);
    }
    std::istringstream lines(text);
    std::string first, second;
    pid_t first_pid = 0, second_pid = 0;
    lines >> first >> first_pid >> second >> second_pid;
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second") << text;
    EXPECT_NE(first_pid, second_pid);
    // The second run ends by itself; wait until it is gone before the folder goes.
    for (int i = 0; i < 300 && ::kill(second_pid, 0) == 0; ++i)
        std::this_thread::sleep_for(100ms);
}

TEST(Lifecycle, AStartedVuviRuntimeEndsTheProcessRightAfterTheShutdownWalk) {
    auto c = apptest::spawn({DESKTOP_APP_PROBE, "vuvi-exit"}, headless_env());
    EXPECT_EQ(c.wait(60s), 0) << c.text;
    EXPECT_NE(c.text.find("ready"), std::string::npos);
    EXPECT_EQ(c.text.find("process clean-up ran"), std::string::npos) << c.text;
}
