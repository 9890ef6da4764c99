// Native window behaviours: the title bar's double click, in-app navigation, the application
// menu and its page requests, mouse back and forward, the Web Inspector command, and the plugin
// manager adapter.
#include "harness.hpp"

#include <zivazozud_desktop/close_menu.hpp>
#include <zivazozud_desktop/webkit_reaper.hpp>

#include <webshell/plugins.hpp>

namespace zd = zivazozud_desktop;
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TitleBar, FillTogglesBetweenTheVisibleFrameAndTheFrameBefore) {
    apptest::Running run(apptest::prepared());
    auto main = *run.app().get_window("main");
    zd::TitleBarFillFrames frames;
    ASSERT_TRUE(main.set_position(webshell::Position::physical(100, 100)));
    ASSERT_TRUE(main.set_size(webshell::Size::physical(800, 600)));
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Maximize"));
    auto pos = *main.outer_position();
    auto size = *main.outer_size();
    EXPECT_EQ(pos, (webshell::PhysicalPosition{0, 0}));
    EXPECT_EQ(size, (webshell::PhysicalSize{1920, 1040}));  // the headless display's work area
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Fill"));
    EXPECT_EQ(*main.outer_position(), (webshell::PhysicalPosition{100, 100}));
    EXPECT_EQ(*main.outer_size(), (webshell::PhysicalSize{800, 600}));
    // After a manual resize the next double click fills again.
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Fill"));
    ASSERT_TRUE(main.set_size(webshell::Size::physical(900, 700)));
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Fill"));
    EXPECT_EQ(*main.outer_size(), (webshell::PhysicalSize{1920, 1040}));
    // Zoom maximizes, Minimize minimizes, anything else and nothing do nothing.
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Zoom"));
    EXPECT_EQ(main.is_maximized(), webshell::Result<bool>(true));
    ASSERT_TRUE(zd::title_bar::perform(main, frames, "Minimize"));
    EXPECT_EQ(main.is_minimized(), webshell::Result<bool>(true));
    EXPECT_TRUE(zd::title_bar::perform(main, frames, "Bounce"));
    EXPECT_TRUE(zd::title_bar::perform(main, frames, std::nullopt));
}

TEST(Navigation, OnlyWebSitesLeaveTheApplication) {
    for (auto url : {"app://localhost/index.html", "about:blank", "data:text/plain,x", "mailto:a@b",
                     "blob:app://localhost/1", "zivazozud-desktop://x", "not a url"})
        EXPECT_TRUE(zd::app_navigation::stays_in_app(url)) << url;
    for (auto url : {"https://example.com/", "http://127.0.0.1:8080/", "http://localhost/",
                     "HTTPS://EXAMPLE.COM"})
        EXPECT_FALSE(zd::app_navigation::stays_in_app(url)) << url;
    // A web link opens in the browser and the web view stays where it is.
    fs::path opened = apptest::home() / "opened.txt";
    fs::path opener = apptest::home() / "opener.sh";
    { std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> " << opened.string() << "\n"; }
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("WEBSHELL_OPENER", opener.c_str(), 1);
    apptest::Running run(apptest::prepared());
    EXPECT_FALSE(run.page("main").navigate("https://example.com/page"));
    EXPECT_TRUE(run.page("main").navigate("app://localhost/index.html"));
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(opened);
        std::getline(in, text);
    }
    EXPECT_EQ(text, "https://example.com/page");
    ::unsetenv("WEBSHELL_OPENER");
}

TEST(Menu, TheApplicationsItemsReplaceAndJoinTheDefaultMenu) {
    apptest::Running run(apptest::prepared());
    auto menu = run.app().headless()->menu();
    ASSERT_TRUE(menu);
    auto ids = [](const webshell::MenuItem& sub) {
        std::vector<std::string> out;
        for (const auto& i : sub.items)
            out.push_back(i.kind == webshell::MenuItem::Kind::predefined
                              ? "(" + webshell::predefined_text(i.predefined) + ")"
                              : i.id);
        return out;
    };
    EXPECT_EQ(ids(menu->items[0])[2], "wendle-settings");
    EXPECT_EQ(ids(menu->items[0])[3], "()");  // its separator
    auto file = ids(menu->items[1]);
    EXPECT_EQ(std::count(file.begin(), file.end(), "(C&lose Window)"), 0);
    EXPECT_EQ(file[0], "wendle-close");
    EXPECT_EQ(file[1], "wendle-close-all");
    auto edit = ids(menu->items[2]);
    auto paste = std::find(edit.begin(), edit.end(), "(&Paste)");
    ASSERT_NE(paste, edit.end());
    EXPECT_EQ(*(paste + 1), "wendle-paste-plain");
    auto* window = menu->find(webshell::window_submenu_id);
    ASSERT_TRUE(window);
    auto w = ids(*window);
    EXPECT_EQ(std::vector<std::string>(w.end() - 3, w.end()),
              (std::vector<std::string>{"()", "wendle-next-tab", "wendle-previous-tab"}));
    EXPECT_EQ(window->items.back().accelerator, "Ctrl+Shift+Tab");
    auto settings = menu->items[0].items[2];
    EXPECT_EQ(settings.text, "Settings\u2026");
}

TEST(Menu, RequestsReachOnlyAVisibleFocusedMainWindow) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    auto main = *run.app().get_window("main");
    std::string answer = "\"unhandled\"";
    page.on_eval([&](std::string_view) -> webshell::Result<std::string> { return answer; });
    // Hidden (as created): nothing is sent.
    ASSERT_TRUE(main.hide());
    EXPECT_FALSE(run.on_main([&] { return zd::close_menu::dispatch_request(run.app(), "1", ""); }));
    EXPECT_TRUE(page.evaluated().empty());
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    ASSERT_TRUE(main.minimize());
    EXPECT_FALSE(run.on_main([&] { return zd::close_menu::dispatch_request(run.app(), "1", ""); }));
    ASSERT_TRUE(main.unminimize());
    ASSERT_TRUE(main.set_focus());
    // Close with an unhandled answer hides the window; Close All Tabs never does.
    ASSERT_TRUE(run.app().headless()->activate_menu("wendle-close-all"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(main.is_visible(), webshell::Result<bool>(true));
    ASSERT_TRUE(run.app().headless()->activate_menu("wendle-close"));
    for (int i = 0; i < 200 && *main.is_visible(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(main.is_visible(), webshell::Result<bool>(false));
    EXPECT_TRUE(zd::reshow::CLOSED.load());
    auto scripts = page.evaluated();
    ASSERT_GE(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find("const browserSessionId = null;"), std::string::npos);
    EXPECT_NE(scripts[0].find("\"wendle:close-all-tabs\""), std::string::npos);
    EXPECT_NE(scripts[1].find("\"wendle:close-active-tab\""), std::string::npos);
    // A handled close keeps the window.
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    answer = "\"handled\"";
    ASSERT_TRUE(run.app().headless()->activate_menu("wendle-close"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(main.is_visible(), webshell::Result<bool>(true));
    // Settings… brings the window forward and tells the page, even when it was hidden.
    ASSERT_TRUE(main.hide());
    ASSERT_TRUE(run.app().headless()->activate_menu("wendle-settings"));
    EXPECT_EQ(main.is_visible(), webshell::Result<bool>(true));
    EXPECT_NE(page.evaluated().back().find("wendle:open-settings"), std::string::npos);
}

TEST(Menu, MouseButtonsAskForHistoryOnlyWhenTheRequestWasHandedOver) {
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    auto main = *run.app().get_window("main");
    page.on_eval(
        [](std::string_view) -> webshell::Result<std::string> { return std::string("null"); });
    ASSERT_TRUE(main.hide());
    EXPECT_FALSE(run.app().headless()->press_mouse_button("main", 8));
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    EXPECT_TRUE(run.app().headless()->press_mouse_button("main", 8));
    EXPECT_TRUE(run.app().headless()->press_mouse_button("main", 9));
    EXPECT_FALSE(run.app().headless()->press_mouse_button("main", 2));
    auto s = page.evaluated();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0].find("const historyEvent = \"wendle:history-back\";"), std::string::npos);
    EXPECT_NE(s[1].find("\"wendle:history-forward\""), std::string::npos);
}

TEST(WebInspector, OnlyBetaBuildsAndTheMainWindow) {
    for (auto v : {"1.2.0-beta.3", "2.0.0-beta.10"})
        EXPECT_TRUE(zd::web_inspector::is_beta(v)) << v;
    for (auto v : {"1.2.0-beta.0", "1.2.0-beta", "1.2.0", "1.2.0-beta.03", "1.2.0-alpha.1",
                   "1.2.0-beta.1.1"})
        EXPECT_FALSE(zd::web_inspector::is_beta(v)) << v;
    apptest::Running run(apptest::prepared());
    auto& page = run.page("main");
    EXPECT_EQ(page.invoke("web_inspector", json::Value::object()).json(), json::Value());
    EXPECT_EQ(page.invoke("web_inspector", *json::parse(R"({"enabled":true})")).json(),
              json::Value("Web Inspector is unavailable in this build"));
    auto other = zd::web_inspector::command(webshell::Webview({}, "side", "other"), std::nullopt);
    EXPECT_EQ(other.error(), "Web Inspector is available only for the main window");
}

namespace {

struct FakeManager : fyrnix_plugins::ManagerBackend {
    fyrnix_plugins::HostGrants grants;
    bool due = false;
    std::atomic<int> applied{0};
    std::expected<fyrnix_plugins::Catalog, std::string> change(const std::string& action,
                                                               const std::string& id) override {
        if (id == "broken")
            return std::unexpected(std::string("the plugin's manifest is unreadable"));
        return fyrnix_plugins::Catalog{json::Value(action + ":" + id)};
    }
    std::expected<fyrnix_plugins::Catalog, std::string> reload(const std::string& id) override {
        return fyrnix_plugins::Catalog{json::Value("reloaded " + id)};
    }
    std::expected<fyrnix_plugins::HostGrants, std::string> host_grants(
        const std::string&, const std::string&) override {
        return grants;
    }
    std::vector<fs::path> managed_policy_paths() override { return {"/etc/policy.json"}; }
    fyrnix_plugins::ManagedPolicy managed(const fyrnix_plugins::Catalog&) override {
        return {json::Value("policy")};
    }
    bool automatic_due(const fyrnix_plugins::ManagedPolicy&,
                       const fyrnix_plugins::Catalog&) override {
        return due;
    }
    std::expected<void, std::string> apply_automatic() override {
        ++applied;
        return std::unexpected(std::string("the policy's signature does not verify"));
    }
    bool external_plugins_paused() override { return true; }
};

struct Import : fyrnix_plugins::PreparedImport {
    std::expected<fyrnix_plugins::Catalog, std::string> install(const fyrnix_plugins::Manager&,
                                                                const std::string& token,
                                                                const std::string&) override {
        return fyrnix_plugins::Catalog{json::Value("installed " + token)};
    }
};

}  // namespace

TEST(PluginManager, OperationsRunWithACopyAndFailuresComeBackAsText) {
    namespace ops = zd::plugin_operations;
    apptest::Running run(apptest::prepared());
    auto backend = std::make_shared<FakeManager>();
    fyrnix_plugins::Manager manager({}, backend);
    zd::PluginManager failed(std::unexpected(std::string("could not open the plugin home")));
    auto r = zd::with_manager<bool>(
        failed, [](fyrnix_plugins::Manager) -> std::expected<bool, std::string> {
            ADD_FAILURE() << "the operation ran";
            return true;
        });
    EXPECT_EQ(r.error(), "could not open the plugin home");
    zd::PluginManager ready(manager);

    auto changed = zd::with_manager<fyrnix_plugins::InstallationResult>(
        ready,
        [&](fyrnix_plugins::Manager m) { return ops::change(run.app(), m, "enable", "notes"); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(
        json::to_string(changed->to_json()),
        R"({"catalog":"enable:notes","externalPluginsPaused":true,"managed":"policy","status":"ready"})");
    EXPECT_EQ(ops::change(run.app(), manager, "enable", "broken").error(),
              "the plugin's manifest is unreadable");

    // A due automatic update runs in the background; its failure is one line, the answer stands.
    backend->due = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ops::reload(run.app(), manager, "notes"));
    for (int i = 0; i < 200 && backend->applied == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Could not apply the managed plugin policy: the policy's signature does not verify\n");
    EXPECT_EQ(backend->applied, 1);

    // Grants.
    backend->grants.commands = {{"build", {}}};
    backend->grants.processes = {{"server", {}}};
    backend->grants.agent_gateways = {"claude"};
    EXPECT_EQ(ops::host_command(manager, "p", "1", "build")->id, "build");
    EXPECT_EQ(ops::host_command(manager, "p", "1", "deploy").error(), "Command is not declared");
    auto spawn = ops::process_spawn(manager, "p", "1", "server");
    ASSERT_TRUE(spawn);
    EXPECT_EQ(std::get<2>(*spawn), std::vector<fs::path>{"/etc/policy.json"});
    EXPECT_EQ(ops::process_spawn(manager, "p", "1", "client").error(), "Process is not declared");
    EXPECT_EQ(ops::mcp_grant(manager, "p", "1"), false);
    EXPECT_EQ(ops::files_grant(manager, "p", "1"), false);
    EXPECT_EQ(ops::gateway_grant(manager, "p", "1", "claude"), true);
    EXPECT_EQ(ops::gateway_grant(manager, "p", "1", "Claude"), false);

    // The import slot: empty, held by another install, and ready.
    fyrnix_plugins::Imports imports;
    EXPECT_EQ(ops::import_install(run.app(), manager, imports, "t", "/x").error(),
              "This import preview expired. Choose the source again.");
    imports.slot = std::make_shared<Import>();
    {
        std::unique_lock held(imports.slot_mu);
        std::string other;
        std::thread([&] {
            other = ops::import_install(run.app(), manager, imports, "t", "/x").error();
        }).join();
        EXPECT_EQ(other, "Another import is in progress");
    }
    EXPECT_EQ(ops::import_install(run.app(), manager, imports, "t", "/x")->catalog.value,
              json::Value("installed t"));
    // In this build the manager cannot be opened; the plugin commands say so.
    EXPECT_EQ(run.page("main")
                  .invoke("plugin_change", *json::parse(R"({"action":"enable","id":"x"})"))
                  .json(),
              json::Value(zd::unavailable(zd::Subsystem::plugins)));
}
