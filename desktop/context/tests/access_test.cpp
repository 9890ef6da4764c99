// The allowed-command table against the permission manifests: every command the manifests
// name is tried from each view, and exactly the view's own commands are admitted.
#include <zivazozud_desktop/app_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace ctx = zivazozud_desktop::app_context;
namespace json = support::json;

namespace {

// Every command key of the vocabulary: the application's bare names and the shell's
// "plugin:<area or plugin>|<command>" keys.
std::set<std::string> vocabulary() {
    std::set<std::string> keys;
    for (const auto& [key, manifest] : ctx::permission_manifests()) {
        for (const auto& [id, permission] : manifest.permissions) {
            for (const auto& command : permission.allowed) {
                if (key == ctx::app_manifest_key) {
                    keys.insert(command);
                } else {
                    std::string area = key.starts_with("core:") ? key.substr(5) : key;
                    keys.insert("plugin:" + area + "|" + command);
                }
            }
        }
    }
    return keys;
}

std::set<std::string> admitted(const webshell::Authority& a, const webshell::Caller& caller) {
    std::set<std::string> out;
    for (const auto& key : vocabulary())
        if (a.check(key, caller)) out.insert(key);
    return out;
}

webshell::Caller local(std::string webview, std::string window) {
    return {std::move(webview), std::move(window), true, "app://localhost/index.html"};
}

}  // namespace

TEST(AccessTable, EachViewIsAdmittedExactlyItsOwnCommands) {
    webshell::Authority authority(ctx::resolved_access_table());

    const std::set<std::string> huddle_only = {"huddle_window_action", "huddle_window_watch"};
    const std::set<std::string> widget_only = {"vuvi_compute_widget_status"};
    const std::set<std::string> shell_for_main = {"plugin:app|version",
                                                  "plugin:event|listen",
                                                  "plugin:event|unlisten",
                                                  "plugin:resources|close",
                                                  "plugin:updater|check",
                                                  "plugin:updater|download",
                                                  "plugin:updater|install",
                                                  "plugin:window|current_monitor",
                                                  "plugin:window|cursor_position",
                                                  "plugin:window|internal_toggle_maximize",
                                                  "plugin:window|is_fullscreen",
                                                  "plugin:window|monitor_from_point",
                                                  "plugin:window|primary_monitor",
                                                  "plugin:window|set_focus",
                                                  "plugin:window|set_position",
                                                  "plugin:window|show",
                                                  "plugin:window|unmaximize",
                                                  "plugin:window|unminimize",
                                                  "plugin:opener|open_url",
                                                  "plugin:window|close",
                                                  "plugin:window|set_size",
                                                  "plugin:window|start_dragging",
                                                  "plugin:window|is_focused"};
    std::set<std::string> main;
    for (auto c : ctx::app_commands()) {
        std::string name(c);
        if (!huddle_only.contains(name) && !widget_only.contains(name)) main.insert(name);
    }
    EXPECT_EQ(main.size(), 239u);
    main.insert(shell_for_main.begin(), shell_for_main.end());
    EXPECT_EQ(admitted(authority, local("main", "main")), main);

    const std::set<std::string> huddle = {"clipboard_write_text",   "media_download",
                                          "media_download_open",    "media_download_status",
                                          "plugin:opener|open_url", "huddle_window_action",
                                          "huddle_window_watch"};
    EXPECT_EQ(admitted(authority, local("huddle", "huddle")), huddle);

    const std::set<std::string> widget = {"vuvi_compute_widget_status", "plugin:window|close",
                                          "plugin:window|set_size", "plugin:window|start_dragging"};
    EXPECT_EQ(admitted(authority, local("compute-widget", "compute-widget")), widget);
    // The widget's grants name its window: any web view inside it has them.
    EXPECT_EQ(admitted(authority, local("widget-child", "compute-widget")), widget);
    // The main grants name the web view: another web view in the main window has none.
    EXPECT_TRUE(admitted(authority, local("side-panel", "main")).empty());
    // A page from outside the application's assets has nothing, even in the main web view.
    EXPECT_TRUE(admitted(authority, {"main", "main", false, "https://example.com/"}).empty());
    EXPECT_TRUE(authority.check(webshell::channel_fetch_command, {"main", "main", false, "x"}));
}

TEST(AccessTable, RefusalsNameTheCommand) {
    webshell::Authority authority(ctx::resolved_access_table());
    auto r = authority.check("notification_show", local("huddle", "huddle"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command notification_show not allowed by ACL");
    for (auto key : {"plugin:dialog|open", "plugin:deep-link|get_current",
                     "plugin:window-state|save_window_state", "plugin:window|set_title",
                     "plugin:event|emit", "no_such_command"}) {
        auto refused = authority.check(key, local("main", "main"));
        ASSERT_FALSE(refused) << key;
        EXPECT_EQ(refused.error(), std::string("Command ") + key + " not allowed by ACL");
    }
}

TEST(AccessTable, CountsOrderAndScopes) {
    auto t = ctx::resolved_access_table();
    EXPECT_TRUE(t.app_manifest);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.global_scopes.empty());
    EXPECT_EQ(t.allowed.size(), 265u);
    std::size_t grants = 0;
    for (const auto& [key, list] : t.allowed) {
        grants += list.size();
        for (const auto& g : list) {
            EXPECT_TRUE(g.local) << key;
            EXPECT_EQ(g.window_patterns.size() + g.webview_patterns.size(), 1u) << key;
        }
    }
    EXPECT_EQ(grants, 274u);
    // ':' sorts before '_'.
    auto a = t.allowed.find("plugin:window|unminimize");
    auto b = t.allowed.find("plugin_catalog");
    ASSERT_NE(a, t.allowed.end());
    EXPECT_EQ(std::next(a), b);
    // The same grant twice matches twice and the command runs once (the shell checks once).
    webshell::Authority authority(std::move(t));
    auto focused = authority.check("plugin:window|is_focused", local("main", "main"));
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->size(), 2u);
    // The opener's URL scope: web URLs from the huddle (scope 1) and the main view (scope 2).
    for (auto view : {"main", "huddle"}) {
        auto g = authority.check("plugin:opener|open_url", local(view, view));
        ASSERT_TRUE(g) << view;
        ASSERT_EQ(g->size(), 1u);
        EXPECT_EQ(g->front().scope_id, std::string_view(view) == "main" ? 2u : 1u);
        auto scope = authority.scope("plugin:opener|open_url", *g);
        ASSERT_EQ(scope.allow.size(), 2u);
        EXPECT_EQ(scope.allow[0]["url"].as_string(), "https://*");
        EXPECT_EQ(scope.allow[1]["url"].as_string(), "http://*");
        EXPECT_TRUE(scope.deny.empty());
    }
}

TEST(Manifests, SixteenManifestsWithTheirPermissionsInOrder) {
    auto table = ctx::permission_manifests();
    std::vector<std::string> keys;
    std::size_t permissions = 0;
    for (const auto& [key, m] : table) {
        keys.push_back(key);
        permissions += m.permissions.size();
        EXPECT_TRUE(m.groups.empty());
        EXPECT_FALSE(m.global_scope_schema);
        bool seen_deny = false;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description);
            EXPECT_FALSE(p.deny_scope);
            EXPECT_FALSE(p.platforms);
            EXPECT_FALSE(p.version);
            if (id.starts_with("deny-")) seen_deny = true;
            if (id.starts_with("allow-")) {
                EXPECT_FALSE(seen_deny) << key << " " << id;
            }
        }
        if (m.default_group) {
            EXPECT_EQ(m.default_group->identifier, "default");
            EXPECT_EQ(m.default_group->description, "");
        }
    }
    const std::vector<std::string> expected = {
        "__app-acl__", "core",           "core:app",  "core:event",   "core:image",  "core:menu",
        "core:path",   "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
        "dialog",      "opener",         "updater",   "window-state"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(permissions, 853u);

    const auto& app = table.at("__app-acl__");
    EXPECT_FALSE(app.default_group);
    EXPECT_EQ(app.permissions.size(), 484u);
    EXPECT_TRUE(app.permissions.contains("allow-identity-prepare-remote-agent-authorization"));
    EXPECT_TRUE(app.permissions.contains("allow-decide"));
    EXPECT_TRUE(app.permissions.contains("allow-qr-code"));
    EXPECT_EQ(app.permissions.at("deny-relay-sign").denied, std::vector<std::string>{"relay_sign"});
    std::size_t longest = 0;
    for (const auto& [id, p] : app.permissions)
        longest = std::max(longest, id.size());
    EXPECT_EQ(longest, std::string("allow-identity-prepare-remote-agent-authorization").size());

    const auto& core = table.at("core");
    EXPECT_TRUE(core.permissions.empty());
    ASSERT_TRUE(core.default_group);
    ASSERT_EQ(core.default_group->permissions.size(), 9u);
    for (const auto& member : core.default_group->permissions) {
        EXPECT_TRUE(member.ends_with(":default")) << member;
        EXPECT_TRUE(table.contains(member.substr(0, member.size() - 8))) << member;
    }

    const auto& dialog = table.at("dialog");
    EXPECT_EQ(dialog.permissions.size(), 10u);
    for (auto id : {"allow-ask", "allow-confirm"})
        EXPECT_EQ(dialog.permissions.at(id).allowed, std::vector<std::string>{"message"});
    for (auto id : {"deny-ask", "deny-confirm"})
        EXPECT_EQ(dialog.permissions.at(id).denied, std::vector<std::string>{"message"});
    const auto& urls = table.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed.empty());
    EXPECT_TRUE(urls.denied.empty());
    ASSERT_TRUE(urls.allow_scope);
    ASSERT_EQ(urls.allow_scope->size(), 4u);
    EXPECT_EQ((*urls.allow_scope)[0]["url"].as_string(), "mailto:*");
    EXPECT_EQ((*urls.allow_scope)[3]["url"].as_string(), "https://*");
    EXPECT_EQ(table.at("opener").permissions.size(), 7u);
}

TEST(Manifests, TheApplicationsCommandsAreUniqueAndInByteOrder) {
    auto commands = ctx::app_commands();
    ASSERT_EQ(commands.size(), 242u);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());
    auto count = [&](std::string_view prefix) {
        return std::count_if(commands.begin(), commands.end(),
                             [&](std::string_view c) { return c.starts_with(prefix); });
    };
    EXPECT_EQ(count("vuvi_compute_"), 15);
    EXPECT_EQ(count("browser_"), 7);
    EXPECT_EQ(ctx::allow_permission("save_window_state"), "allow-save-window-state");
    EXPECT_EQ(ctx::deny_permission("save_window_state"), "deny-save-window-state");
}
