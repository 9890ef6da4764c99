// The resolved access table: which web view or window may invoke which command. The main web
// view may invoke every application command except the huddle window's two and the compute
// widget's status, and the shell commands named here; the huddle web view seven commands; the
// compute widget window four. Every grant is for the application's own pages.
#include <zivazozud_desktop/app_context.hpp>

#include <algorithm>

namespace zivazozud_desktop::app_context {

namespace json = support::json;

namespace {

CommandGrant webview(std::string label, std::optional<std::uint64_t> scope = std::nullopt) {
    CommandGrant g;
    g.local = true;
    g.webview_patterns = {std::move(label)};
    g.scope_id = scope;
    return g;
}

CommandGrant window(std::string label) {
    CommandGrant g;
    g.local = true;
    g.window_patterns = {std::move(label)};
    return g;
}

GrantScope web_urls() {
    GrantScope s;
    for (auto pattern : {"https://*", "http://*"}) {
        json::Value v = json::Value::object();
        v["url"] = pattern;
        s.allow.push_back(std::move(v));
    }
    return s;
}

}  // namespace

ResolvedAccessTable resolved_access_table() {
    ResolvedAccessTable t;
    t.app_manifest = true;
    t.command_scopes[1] = web_urls();
    t.command_scopes[2] = web_urls();

    // Shape B: the huddle web view and the main web view.
    constexpr std::string_view shared_with_huddle[] = {
        "clipboard_write_text", "media_download", "media_download_open", "media_download_status"};
    // Shape D: the huddle web view only.
    constexpr std::string_view huddle_only[] = {"huddle_window_action", "huddle_window_watch"};
    // Shape E: the compute widget window only.
    constexpr std::string_view widget_only[] = {"vuvi_compute_widget_status"};

    for (std::string_view c : app_commands()) {
        std::string key(c);
        auto in = [&](const auto& list) {
            return std::find(std::begin(list), std::end(list), c) != std::end(list);
        };
        if (in(shared_with_huddle)) {
            t.allowed[key] = {webview("huddle"), webview("main")};
        } else if (in(huddle_only)) {
            t.allowed[key] = {webview("huddle")};
        } else if (in(widget_only)) {
            t.allowed[key] = {window("compute-widget")};
        } else {
            t.allowed[key] = {webview("main")};  // shape A
        }
    }

    // Shape A: shell commands of the main web view.
    for (auto key :
         {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
          "plugin:resources|close", "plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:window|current_monitor",
          "plugin:window|cursor_position", "plugin:window|internal_toggle_maximize",
          "plugin:window|is_fullscreen", "plugin:window|monitor_from_point",
          "plugin:window|primary_monitor", "plugin:window|set_focus", "plugin:window|set_position",
          "plugin:window|show", "plugin:window|unmaximize", "plugin:window|unminimize"})
        t.allowed[key] = {webview("main")};
    // Shape C: the opener's URL command, web URLs only.
    t.allowed["plugin:opener|open_url"] = {webview("huddle", 1), webview("main", 2)};
    // Shape F: the compute widget window and the main web view.
    for (auto key :
         {"plugin:window|close", "plugin:window|set_size", "plugin:window|start_dragging"})
        t.allowed[key] = {window("compute-widget"), webview("main")};
    // Shape G: two identical grants of the main web view.
    t.allowed["plugin:window|is_focused"] = {webview("main"), webview("main")};
    return t;
}

}  // namespace zivazozud_desktop::app_context
