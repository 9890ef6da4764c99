// The generated application context: everything the desktop application's shell is built
// from and that is fixed when the application is built. The application configuration (product
// identity, the main window, the content-security policy, build and bundle settings, the
// deep-link and updater settings), the package information, the default window icon, the
// permission manifests of every command namespace, the resolved access table that decides
// which view may invoke which command, and the embedded web UI.
#pragma once

#include <webshell/acl.hpp>
#include <webshell/app.hpp>
#include <webshell/assets.hpp>

#include <support/json.hpp>
#include <support/semver.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop::app_context {

// ---- permission manifests

struct CommandPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    std::optional<std::vector<support::json::Value>> allow_scope;
    std::optional<std::vector<support::json::Value>> deny_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // bare ids, or "<manifest key>:<id>" of another
};

struct PermissionManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, CommandPermission> permissions;  // by identifier, byte order
    std::map<std::string, PermissionGroup> groups;
    std::optional<support::json::Value> global_scope_schema;
};

using PermissionManifestTable = std::map<std::string, PermissionManifest>;

// The application's own manifest key.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

// "allow-" / "deny-" followed by the command with '_' turned into '-'.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The 16 manifests: the application's commands, the shell's core areas and its plugins.
PermissionManifestTable permission_manifests();

// The 242 commands the application's routers dispatch, in byte order.
std::span<const std::string_view> app_commands();

// ---- resolved access table

using CommandGrant = webshell::CommandGrant;
using GrantScope = webshell::GrantScope;
using ResolvedAccessTable = webshell::AccessTable;

// The grants of the main, huddle and compute-widget views.
ResolvedAccessTable resolved_access_table();

// ---- application configuration

struct MainWindow {
    webshell::WindowConfig shell;  // what the shell creates the window from
    // Settings of the platform window that the shell on Linux has no use for, kept as the
    // configuration states them.
    std::string title_bar_style = "overlay";
    bool hidden_title = true;
    struct Point {
        double x = 0, y = 0;
    } traffic_light_position{16, 24};
    bool drag_drop_enabled = false;
    bool shadow = true;
    bool background_throttling = false;
    bool accept_first_mouse = false;
    bool link_preview = true;
    bool general_autofill = true;
};

struct SecuritySettings {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool modify_csp = true;  // hashes and nonces are added to every directive
    bool asset_protocol = false;
    std::string pattern = "plain";  // no isolation page between pages and commands
    std::vector<std::string> capabilities;
};

struct BuildSettings {
    std::string dev_url = "http://localhost:1430/";
    std::string frontend_dist = "../dist";
};

struct ApplicationConfig {
    std::optional<std::string> schema;
    std::string product_name = "VORLA Vozu";
    std::string main_binary_name = "ZIVAZozud";
    std::string version = "1.1.1";
    std::string identifier = "com.zivazozud.desktop";
    MainWindow main_window;
    SecuritySettings security;
    BuildSettings build;
    std::vector<std::string> bundle_icons;
    // Plugin name -> settings: exactly "deep-link" and "updater".
    support::json::Value plugins = support::json::Value::object();
};

struct PackageInfo {
    std::string name = "VORLA Vozu";
    support::SemVer version;
    std::string authors;  // empty, not absent
    std::string description = "ZIVAZozud desktop client";
    std::string crate_name = "Wendle";
};

struct GeneratedContext {
    ApplicationConfig config;
    PackageInfo package;
    std::optional<std::span<const std::uint8_t>> app_icon;  // none
    std::span<const std::uint8_t> default_window_icon;      // 32 x 32 RGBA, static data
    PermissionManifestTable manifests;
    ResolvedAccessTable access;
    std::shared_ptr<const webshell::AssetProvider> assets;

    // The shell's context: configuration, the asset provider and the command authority made
    // from the access table (which moves into it).
    webshell::Context into_shell();
};

// The application's embedded web UI.
std::shared_ptr<const webshell::AssetProvider> embedded_assets();

// Builds the record from the asset tables.
GeneratedContext inner(std::shared_ptr<const webshell::AssetProvider> assets);

// The deployment's addresses that the policy and the updater name.
namespace deployment {
inline constexpr std::string_view update_endpoint =
    "https://updates.zivazozud.com/updates/desktop/stable/latest.json";
inline constexpr std::string_view code_api = "https://api.github.com";
inline constexpr std::string_view code_web = "https://github.com";
inline constexpr std::string_view code_user_images = "https://avatars.githubusercontent.com";
inline constexpr std::string_view code_private_images =
    "https://private-user-images.githubusercontent.com";
inline constexpr std::string_view code_assets = "https://github.githubassets.com";
inline constexpr std::string_view code_objects = "https://objects.githubusercontent.com";
inline constexpr std::string_view media_cdn_1 = "https://media.zivazozud.com";
inline constexpr std::string_view media_cdn_2 = "https://cdn.zivazozud.com";
inline constexpr std::string_view media_cdn_3 = "https://stream.zivazozud.com";
inline constexpr std::string_view auth_service = "https://auth.zivazozud.com";
}  // namespace deployment

}  // namespace zivazozud_desktop::app_context
