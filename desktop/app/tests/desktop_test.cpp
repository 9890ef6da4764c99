// Deep links, notifications, the unread indicator and badge permission, and the small system
// commands.
#include "harness.hpp"

#include <zivazozud_desktop/dock.hpp>
#include <zivazozud_desktop/system.hpp>

#include <support/random.hpp>

namespace zd = zivazozud_desktop;
namespace json = support::json;
using namespace std::chrono_literals;

namespace {
json::Value args(const std::string& text) {
    return *json::parse(text);
}
}  // namespace

TEST(DeepLinks, LinksOfTheSchemeBecomeInternalOthersAreRefused) {
    EXPECT_EQ(zd::deep_links::normalise("zivazozud-desktop://open/channel/7?x=1"),
              "wendle://open/channel/7?x=1");
    EXPECT_EQ(zd::deep_links::normalise("zivazozud-desktop:path"), "wendle:path");
    EXPECT_EQ(zd::deep_links::normalise("wendle://x"), "wendle://x");
    for (auto bad : {"https://example.com", "no colon", "ZIVAZOZUD-DESKTOP://x"})
        EXPECT_EQ(zd::deep_links::normalise(bad).error(), "Unrecognized desktop link scheme")
            << bad;
}

TEST(DeepLinks, TheQueueKeepsTheNewest32AndWakesTheWatcher) {
    apptest::Running r(apptest::prepared());
    auto& page = r.page("main");
    auto main = r.app().get_window("main");
    ASSERT_TRUE(main->hide());
    std::string channel = page.new_channel();
    ASSERT_TRUE(page.invoke("deep_link_watch", args(R"({"onEvent":")" + channel + "\"}")).ok);
    testing::internal::CaptureStderr();
    json::Value urls = json::Value::array();
    for (int i = 0; i < 40; ++i)
        urls.as_array().push_back("zivazozud-desktop://open/" + std::to_string(i));
    urls.as_array().push_back("https://example.com/");
    ASSERT_TRUE(r.app().emit("deep-link://new-url", urls));
    auto pending = page.channel_messages(channel, 40);
    ASSERT_GE(pending.size(), 40u);
    EXPECT_EQ(pending[0], args(R"({"pending":1})"));
    EXPECT_EQ(pending[39], args(R"({"pending":32})"));
    // Every accepted link brings the hidden main window forward.
    for (int i = 0; i < 200 && !*main->is_visible(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(main->is_visible(), webshell::Result<bool>(true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Ignored an OS link with scheme \"https\": Unrecognized desktop link scheme"),
        std::string::npos)
        << err;

    auto taken = page.invoke("deep_link_take", json::Value::object()).json();
    ASSERT_EQ(taken.as_array().size(), 32u);
    EXPECT_EQ(taken.as_array().front(), json::Value("wendle://open/8"));
    EXPECT_EQ(taken.as_array().back(), json::Value("wendle://open/39"));
    EXPECT_EQ(page.invoke("deep_link_take", json::Value::object()).json(), json::Value::array());
}

TEST(Notifications, AClickBringsTheWindowForwardAndReportsOnce) {
    apptest::Running r(apptest::prepared());
    auto& page = r.page("main");
    auto main = r.app().get_window("main");
    ASSERT_TRUE(main->hide());
    std::string channel = page.new_channel();
    std::string id = support::new_uuid();
    auto shown = page.invoke(
        "notification_show",
        args(R"({"id":")" + id + R"(","title":"Hi","body":"There","onEvent":")" + channel + "\"}"));
    ASSERT_TRUE(shown.ok) << shown.body;
    EXPECT_EQ(shown.json(), json::Value());
    // Showing the same id while it waits is refused.
    for (int i = 0; i < 200 && r.app().headless()->notifications().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    auto again = page.invoke("notification_show",
                             args(R"({"id":")" + id + R"(","title":"Hi","body":"There","onEvent":")"
                                  + page.new_channel() + "\"}"));
    EXPECT_EQ(again.json(), json::Value("Duplicate desktop notification"));
    ASSERT_TRUE(r.app().headless()->activate_notification(id));
    auto messages = page.channel_messages(channel, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::to_string(messages[0]), R"({"id":")" + id + R"(","kind":"activated"})");
    EXPECT_EQ(main->is_visible(), webshell::Result<bool>(true));
    EXPECT_FALSE(r.app().headless()->dismiss_notification(id));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(page.channel_messages(channel, 1, 100ms).size(), 1u);
    // After its outcome the id may be used again.
    EXPECT_TRUE(page.invoke("notification_show",
                            args(R"({"id":")" + id + R"(","title":"","body":"","onEvent":")"
                                 + page.new_channel() + "\"}"))
                    .ok);
}

TEST(Notifications, RequestsAreCheckedBeforeTheyAreAdmitted) {
    apptest::Running r(apptest::prepared());
    auto& page = r.page("main");
    std::string big(4096, 'x');
    auto call = [&](const std::string& id, const std::string& title) {
        json::Value a = json::Value::object();
        a["id"] = id;
        a["title"] = title;
        a["body"] = "b";
        a["onEvent"] = page.new_channel();
        return page.invoke("notification_show", a);
    };
    EXPECT_TRUE(call(support::new_uuid(), big).ok);
    EXPECT_EQ(call(support::new_uuid(), big + "x").json(),
              json::Value("Invalid desktop notification"));
    EXPECT_EQ(call("not-a-uuid", "t").json(), json::Value("Invalid desktop notification"));
    // Other windows are told whose notifications these are.
    r.on_main(
        [&] { ASSERT_TRUE(r.app().create_window(webshell::WindowConfig{.label = "other"})); });
    auto other = zd::notifications::show_command(
        r.app(), *r.app().get_window("other"), support::new_uuid(), "t", "b", webshell::Channel());
    EXPECT_EQ(other.error(), "Desktop notifications belong to the main window");
    EXPECT_EQ(
        zd::notifications::permission_command(r.app(), *r.app().get_window("other"), false).error(),
        "Notifications belong to the main window");
    EXPECT_EQ(page.invoke("notification_permission_state", json::Value::object()).json(),
              json::Value("granted"));
}

TEST(Notifications, The129thEvictsTheOldestAndWithoutAServiceTheyFail) {
    apptest::Running r(apptest::prepared());
    auto& page = r.page("main");
    std::vector<std::pair<std::string, std::string>> shown;  // id, channel
    for (int i = 0; i < 128; ++i) {
        std::string id = support::new_uuid(), ch = page.new_channel();
        auto r = page.invoke(
            "notification_show",
            args(R"({"id":")" + id + R"(","title":"t","body":"b","onEvent":")" + ch + "\"}"));
        ASSERT_TRUE(r.ok) << i << " " << r.body;
        shown.emplace_back(id, ch);
    }
    std::string ch = page.new_channel();
    auto evicting = page.invoke("notification_show",
                                args(R"({"id":")" + support::new_uuid()
                                     + R"(","title":"t","body":"b","onEvent":")" + ch + "\"}"));
    ASSERT_TRUE(evicting.ok) << evicting.body;
    EXPECT_EQ(evicting.json(), json::Value(shown[0].first));
    auto closed = page.channel_messages(shown[0].second, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(json::to_string(closed[0]), R"({"id":")" + shown[0].first + R"(","kind":"closed"})");

    r.app().headless()->set_notifications_available(false);
    // Room is made again before this one is admitted.
    std::string failing = page.new_channel();
    std::string id = support::new_uuid();
    ASSERT_TRUE(page.invoke("notification_show",
                            args(R"({"id":")" + id + R"(","title":"t","body":"b","onEvent":")"
                                 + failing + "\"}"))
                    .ok);
    auto m = page.channel_messages(failing, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["kind"], json::Value("failed"));
    // Without a notification service the desktop allows nothing.
    EXPECT_EQ(m[0]["error"].as_string(),
              "The desktop did not allow ZIVAZozud to send notifications. Allow them in the "
              "desktop's notification settings.");
}

TEST(Dock, TheBadgePermissionFollowsTheNotificationSettings) {
    struct Fake : zd::dock::Authorization {
        bool bundle = true;
        std::vector<zd::dock::Settings> answers;
        std::vector<unsigned> asked;
        bool bundled() const override { return bundle; }
        std::expected<zd::dock::Settings, std::string> settings() override {
            auto s = answers.front();
            if (answers.size() > 1) answers.erase(answers.begin());
            return s;
        }
        std::expected<void, std::string> authorize(unsigned o) override {
            asked.push_back(o);
            return {};
        }
    };
    using P = zd::dock::Permission;
    Fake f;
    f.bundle = false;
    EXPECT_EQ(zd::dock::permission(f, true), P::unavailable);
    EXPECT_TRUE(f.asked.empty());
    Fake undecided;
    undecided.answers = {{0, 0}};
    EXPECT_EQ(zd::dock::permission(undecided, false), P::default_);
    EXPECT_TRUE(undecided.asked.empty());
    Fake first;
    first.answers = {{0, 0}, {2, 2}};
    EXPECT_EQ(zd::dock::permission(first, true), P::enabled);
    EXPECT_EQ(first.asked, std::vector<unsigned>{7});
    Fake off;
    off.answers = {{2, 1}};
    EXPECT_EQ(zd::dock::permission(off, true), P::disabled);
    EXPECT_TRUE(off.asked.empty());
    Fake setup;
    setup.answers = {{2, 0}, {2, 2}};
    EXPECT_EQ(zd::dock::permission(setup, true), P::enabled);
    EXPECT_EQ(setup.asked, std::vector<unsigned>{1});
    const std::pair<zd::dock::Settings, P> table[] = {
        {{1, 2}, P::denied},     {{2, 0}, P::setup},    {{2, 7}, P::unavailable},
        {{3, 2}, P::enabled},    {{4, 1}, P::disabled}, {{3, 0}, P::unavailable},
        {{9, 2}, P::unavailable}};
    for (const auto& [s, p] : table)
        EXPECT_EQ(zd::dock::map(s), p) << s.status << "/" << s.badge;
}

TEST(Dock, TheUnreadIndicatorBelongsToTheMainWindow) {
    apptest::Running r(apptest::prepared());
    auto& page = r.page("main");
    EXPECT_EQ(page.invoke("dock_permission", args(R"({"request":true})")).json(),
              json::Value("unavailable"));
    EXPECT_TRUE(page.invoke("unread_indicator_set", args(R"({"unread":true})")).ok);
    EXPECT_TRUE(page.invoke("unread_indicator_set", args(R"({"unread":false})")).ok);
    r.on_main(
        [&] { ASSERT_TRUE(r.app().create_window(webshell::WindowConfig{.label = "other"})); });
    EXPECT_EQ(zd::dock::unread_indicator_set(*r.app().get_window("other"), true).error(),
              "Dock badges belong to the main window");
    EXPECT_EQ(zd::dock::permission_command(*r.app().get_window("other"), false).error(),
              "Dock badges belong to the main window");
}

TEST(System, KeepAwakeHoldsOneAssertionAtMost) {
    struct Power : zd::keep_awake::Power {
        int acquired = 0, released = 0;
        bool refuse = false;
        std::expected<std::uint32_t, std::string> acquire() override {
            if (refuse)
                return std::unexpected(
                    std::string("The system refused the keep-awake request (denied)"));
            return static_cast<std::uint32_t>(++acquired);
        }
        void release(std::uint32_t) override { ++released; }
    };
    auto power = std::make_shared<Power>();
    zd::KeepAwake k(power);
    EXPECT_TRUE(k.set(false));
    EXPECT_EQ(power->released, 0);
    EXPECT_TRUE(k.set(true));
    EXPECT_TRUE(k.set(true));
    EXPECT_EQ(power->acquired, 1);
    EXPECT_TRUE(k.set(false));
    EXPECT_EQ(power->released, 1);
    EXPECT_FALSE(k.held());
    power->refuse = true;
    EXPECT_EQ(k.set(true).error(), "The system refused the keep-awake request (denied)");
    EXPECT_FALSE(k.held());
}

TEST(System, TheHourCycleIsTheFirstUnquotedHourLetter) {
    const std::pair<const char*, const char*> cases[] = {
        {"h:mm a", "h12"}, {"HH:mm", "h23"},     {"K:mm a", "h12"},  {"k:mm", "h23"},
        {"'h' HH", "h23"}, {"'it''s' h", "h12"}, {"mm:ss", nullptr}, {"'H'", nullptr}};
    for (auto [pattern, cycle] : cases) {
        auto r = zd::system_clock::hour_cycle_of(pattern);
        if (cycle) {
            EXPECT_EQ(r, cycle) << pattern;
        } else {
            EXPECT_FALSE(r) << pattern;
        }
    }
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(zd::system_clock::system_hour_cycle(), "h23");
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(zd::system_clock::system_hour_cycle(), "h12");
    ::unsetenv("LC_ALL");
}

TEST(System, TheBuildIdentityTakesOnlyACommitId) {
    using S = zd::build_identity::source::SourceState;
    auto id = [](std::optional<std::string_view> r, std::optional<std::string_view> s) {
        return zd::build_identity::source::compiled(r, s);
    };
    std::string forty(40, 'a'), sixty_four(64, 'F');
    auto padded = id("  " + forty + "\n", "clean");
    EXPECT_EQ(padded.revision, forty);
    EXPECT_EQ(padded.state, S::clean);
    EXPECT_EQ(id(sixty_four, "dirty").state, S::dirty);
    EXPECT_EQ(id(forty, "Clean").state, S::unknown);
    EXPECT_EQ(id(forty, std::nullopt).state, S::unknown);
    for (std::string bad :
         {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"}) {
        auto b = id(bad, "clean");
        EXPECT_FALSE(b.revision) << bad;
        EXPECT_EQ(b.state, S::unknown);
    }
    EXPECT_EQ(id(std::nullopt, "clean").to_json(), R"({"revision":null,"state":"unknown"})");
    EXPECT_EQ(id(forty, "clean").to_json(), R"({"revision":")" + forty + R"(","state":"clean"})");
    // This build's own identity comes from its source tree.
    auto self = zd::build_identity::source::of_this_build();
    if (self.revision) {
        EXPECT_TRUE(self.revision->size() == 40 || self.revision->size() == 64);
    }
}

TEST(System, TheNativeMcpFacilityIsNotInThisBuild) {
    auto none = zd::native_mcp::plugin(std::nullopt, "viewer");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(zd::native_mcp::plugin("", std::nullopt));
    EXPECT_FALSE(zd::native_mcp::plugin("4444", std::nullopt));
}
