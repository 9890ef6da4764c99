// Opener: URLs and files with the desktop's default handler, reveal in the file manager.
#include "core/core.hpp"
#include "plugins/common.hpp"

#include <webshell/plugins.hpp>

#include <gio/gio.h>

namespace webshell {

namespace fs = std::filesystem;
namespace json = support::json;

namespace plugins {
std::string opener_program() {
    const char* p = std::getenv("WEBSHELL_OPENER");
    return p && *p ? p : "xdg-open";
}
}  // namespace plugins

Status App::open_url(std::string_view url) const {
    // A leading dash would read as an option of the opener; such a text is no URL anyway.
    if (url.empty() || url.front() == '-') return fail("Not a URL: " + std::string(url));
    return detail::spawn_detached({plugins::opener_program(), std::string(url)});
}

Status App::open_path(const fs::path& path) const {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return fail(ec.message());
    if (!fs::exists(abs, ec)) return fail("No such file: " + abs.string());
    return detail::spawn_detached({plugins::opener_program(), abs.string()});
}

Status App::reveal_item_in_dir(const fs::path& path) const {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec || !fs::exists(abs, ec)) return fail("No such file: " + path.string());
    // The file manager's own interface selects the item; without one, open its folder.
    if (!std::getenv("WEBSHELL_OPENER")) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (bus) {
            gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, nullptr);
            const gchar* uris[] = {uri, nullptr};
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
            g_free(uri);
            g_object_unref(bus);
            if (r) {
                g_variant_unref(r);
                return {};
            }
        }
        if (err) g_error_free(err);
    }
    return detail::spawn_detached({plugins::opener_program(), abs.parent_path().string()});
}

namespace plugins {

namespace {

// A URL passes when an allow value's "url" pattern matches it and no deny value's does.
bool url_in_scope(const GrantScope& scope, std::string_view url) {
    auto matches = [&](const std::vector<json::Value>& values) {
        for (const auto& v : values) {
            if (auto p = v["url"].get_string(); p && glob_match(*p, url)) return true;
        }
        return false;
    };
    return matches(scope.allow) && !matches(scope.deny);
}

const char* link_script = R"JS(
(function () {
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__WEBSHELL__.invoke("plugin:opener|open_url", { url: url.href });
  }, false);
})();
)JS";

}  // namespace

Plugin opener() {
    Plugin p;
    p.name = "opener";
    p.init_scripts.push_back(link_script);
    p.command = [](Invoke& inv) {
        Args a(inv);
        App app = inv.app();
        if (inv.command == "open_url") {
            auto url = a.required<std::string>("url");
            if (a.reply_if_failed()) return true;
            const auto& authority = app.context().authority;
            if (authority.enforced()
                && !url_in_scope(authority.scope("plugin:opener|open_url", inv.grants), *url)) {
                inv.reply.error(std::string_view("Not allowed to open url " + *url));
                return true;
            }
            inv.reply.result(app.open_url(*url));
            return true;
        }
        if (inv.command == "open_path") {
            auto path = a.required<std::string>("path");
            if (a.reply_if_failed()) return true;
            inv.reply.result(app.open_path(*path));
            return true;
        }
        if (inv.command == "reveal_item_in_dir") {
            auto path = a.required<std::string>("path");
            if (a.reply_if_failed()) return true;
            std::string p = *path;
            Reply reply = inv.reply;
            app.spawn([app, p, reply] { reply.result(app.reveal_item_in_dir(p)); });
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace plugins
}  // namespace webshell
