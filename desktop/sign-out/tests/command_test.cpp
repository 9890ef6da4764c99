#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace sign_out;
using namespace sign_out::testing;

namespace {

struct Env {
    const char* name;
    explicit Env(const char* n, const char* value) : name(n) {
        if (value) {
            ::setenv(n, value, 1);
        } else {
            ::unsetenv(n);
        }
    }
    ~Env() { ::unsetenv(name); }
};

struct Running {
    Home home;
    Paths paths = home.paths();
    std::shared_ptr<Instance> instance;
    std::vector<std::string> log;
    std::optional<std::expected<void, ClearFailure>> pairing;
    Running() {
        auto i = boot(
            paths, [](const fs::path&) { return Outcome{}; }, [] { return Outcome{}; }, kQuick);
        EXPECT_TRUE(i);
        instance = *i;
    }
    Services services() {
        Services s;
        s.paths = paths;
        s.instance = instance;
        if (pairing) {
            s.clear_pairings = [this]() {
                log.push_back("clear");
                return *pairing;
            };
        }
        s.close_services = [this] { log.push_back("close"); };
        s.quit_and_restart = [this] { log.push_back("restart"); };
        s.exit_fenced = [this]() -> Outcome {
            log.push_back("fenced");
            return {};
        };
        return s;
    }
};

}  // namespace

TEST(SignOutCommand, CurrentRefusal) {
    ::unsetenv("WENDLE_DEV_VIEWER");
    ::unsetenv("FYRNIX_HOME");
    EXPECT_EQ(current_refusal(true, false), std::nullopt);
    EXPECT_EQ(current_refusal(false, true), "Removing agents is part of erasing this device");
    {
        Env e("FYRNIX_HOME", "/x");
        EXPECT_EQ(current_refusal(true, false),
                  "Erasing is unavailable while FYRNIX_HOME moves plugin storage");
        EXPECT_EQ(current_refusal(false, false), std::nullopt);
    }
    {
        Env e("FYRNIX_HOME", "");
        EXPECT_EQ(current_refusal(true, false), std::nullopt);
    }
    Env e("WENDLE_DEV_VIEWER", "abc");
    EXPECT_EQ(current_refusal(false, false),
              "Sign out is unavailable while the development broker supplies your identity");
}

TEST(SignOutCommand, ARequestIsRecordedAndTheAppRestarts) {
    Running r;
    r.pairing = std::expected<void, ClearFailure>{};
    auto out = request_sign_out(r.services(), true, true);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(read(r.paths.marker), R"({"wipe":true,"removeAgents":true})");
    fs::path staged = r.paths.marker;
    staged.replace_extension("staged");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(r.log, (std::vector<std::string>{"clear", "close", "restart"}));
    // The next start finishes it.
    r.instance.reset();
    auto next = boot(
        r.paths, [](const fs::path&) { return Outcome{}; }, [] { return Outcome{}; }, kQuick);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(fs::exists(r.paths.marker));
    EXPECT_EQ((*next)->finished_count(), 1u);
}

TEST(SignOutCommand, RefusalsLeaveTheWindowRunning) {
    Running r;
    // The plain refusals: nothing is written, the locks are shared again.
    auto missing = request_sign_out(Services{}, false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Couldn't find this app's local storage; nothing was removed");

    r.pairing = std::unexpected(ClearFailure{"tool did not answer", true});
    auto erase = request_sign_out(r.services(), true, false);
    ASSERT_FALSE(erase);
    EXPECT_EQ(erase.error().message,
              "Couldn't revoke paired command-line tools; nothing was signed out");
    EXPECT_FALSE(erase.error().quit);
    EXPECT_FALSE(fs::exists(r.paths.marker));
    EXPECT_FALSE(r.instance->signing_out());
    LockFile probe = *LockFile::open(r.paths.desktop_lock);
    EXPECT_EQ(probe.try_lock(LockFile::Mode::exclusive), false);  // shared again by the window
    EXPECT_EQ(probe.try_lock(LockFile::Mode::shared), true);
    ASSERT_TRUE(probe.unlock());

    // A plain sign-out goes on past a revocation failure that allows it.
    r.log.clear();
    ASSERT_TRUE(request_sign_out(r.services(), false, false));
    EXPECT_EQ(read(r.paths.marker), R"({"wipe":false,"removeAgents":false})");
}

TEST(SignOutCommand, AnotherWindowOfTheSignIn) {
    Running r;
    LockFile other = *LockFile::open(r.paths.identity_lock);
    ASSERT_EQ(other.try_lock(LockFile::Mode::shared), true);
    auto out = request_sign_out(r.services(), false, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "Quit every other ZIVAZozud window using this sign-in, then sign out again. Nothing "
              "was removed.");
    EXPECT_FALSE(out.error().quit);
    EXPECT_TRUE(r.log.empty());

    // The other window asked for a sign-out meanwhile: this one must quit.
    ASSERT_TRUE(write_marker(r.paths.marker, false, false));
    out = request_sign_out(r.services(), false, false);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().quit);
    EXPECT_EQ(out.error().message, kHadToQuit);
    EXPECT_EQ(r.log, (std::vector<std::string>{"close", "fenced"}));
}

TEST(SignOutCommand, OneSignOutAtATime) {
    Running r;
    ASSERT_EQ(r.instance->begin(false), std::nullopt);
    auto second = r.instance->begin(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message, "ZIVAZozud is already signing out.");
    EXPECT_FALSE(second->quit);
    auto back = r.instance->abort(false, "stopped");
    EXPECT_EQ(back.message, "stopped");
    EXPECT_FALSE(r.instance->signing_out());
}
