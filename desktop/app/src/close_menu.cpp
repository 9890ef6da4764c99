#include <zivazozud_desktop/browser.hpp>
#include <zivazozud_desktop/close_menu.hpp>
#include <zivazozud_desktop/notifications.hpp>

#include <support/json.hpp>

#include <algorithm>
#include <cstdio>

namespace zivazozud_desktop::close_menu {

namespace json = support::json;

namespace {

std::string without_mnemonics(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
    return s;
}

std::string bound(std::string_view name, std::string_view event, std::string_view body) {
    std::string s = "{ const " + std::string(name) + " = ";
    json::write_string(s, event);
    s += ";\n";
    s += body;
    s += "\n}";
    return s;
}

constexpr std::string_view target_js =
    "  const target = typeof browserSessionId === \"string\"\n"
    "    ? document.querySelector(`[data-browser-session=\"${CSS.escape(browserSessionId)}\"]`)\n"
    "    : window;\n";
constexpr std::string_view modal_js =
    "document.querySelector(\"dialog[open], [aria-modal=\\\"true\\\"]\")";

void print(std::string_view prefix, std::string_view error) {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                 static_cast<int>(error.size()), error.data());
}

void page_event(const webshell::App& app, std::string_view event, std::string_view failure) {
    if (auto w = app.get_window("main")) {
        if (auto f = notifications::focus(*w); !f) print(failure, f.error());
    }
    auto view = app.get_webview("main");
    if (!view) return;
    std::string script = "window.dispatchEvent(new Event(";
    json::write_string(script, event);
    script += "));";
    if (auto s = view->eval(std::move(script)); !s)
        print("Could not send ZIVAZozud request: ", s.error());
}

}  // namespace

std::string tab_script(std::string_view event) {
    std::string body = "(() => {\n  const modal = ";
    body += modal_js;
    body +=
        ";\n"
        "  if (modal) {\n"
        "    const focused = document.activeElement;\n"
        "    const switcher = focused && focused.closest(\"[data-modal-tab-switch]\");\n"
        "    if (focused && modal.contains(focused) && switcher && modal.contains(switcher))\n"
        "      focused.dispatchEvent(new Event(tabEvent, {bubbles: true, cancelable: true}));\n"
        "    return;\n"
        "  }\n";
    body += target_js;
    body +=
        "  if (!target) return;\n"
        "  document.documentElement.dataset.keyboardNavigation = \"\";\n"
        "  target.dispatchEvent(new Event(tabEvent, {bubbles: true, cancelable: true}));\n"
        "})();";
    return bound("tabEvent", event, body);
}

std::string close_script(std::string_view event) {
    std::string body = "(() => {\n  if (";
    body += modal_js;
    body += ") return \"handled\";\n";
    body += target_js;
    body +=
        "  if (!target) return \"handled\";\n"
        "  const request = new Event(tabEvent, {bubbles: true, cancelable: true});\n"
        "  target.dispatchEvent(request);\n"
        "  return request.defaultPrevented ? \"handled\" : \"unhandled\";\n"
        "})();";
    return bound("tabEvent", event, body);
}

std::string paste_script() {
    return "(() => {\n"
           "  if (browserSessionId === null && document.activeElement)\n"
           "    document.activeElement.dispatchEvent(new Event(\"wendle:paste-plain\", {bubbles: "
           "true, cancelable: true}));\n"
           "})();";
}

std::string bind_session(const std::string& script, const std::optional<std::string>& session) {
    std::string s = "{ const browserSessionId = ";
    if (session) {
        json::write_string(s, *session);
    } else {
        s += "null";
    }
    s += ";\n" + script + "\n}";
    return s;
}

bool dispatch_request(const webshell::App& app, const std::string& script, std::string_view tag) {
    auto window = app.get_window("main");
    if (!window) return false;
    auto visible = window->is_visible();
    if (!visible || !*visible) return false;
    auto minimized = window->is_minimized();
    if (!minimized || *minimized) return false;
    auto focused = window->is_focused();
    if (!focused || !*focused) return false;
    auto view = app.get_webview("main");
    if (!view) return false;
    std::string wrapped = bind_session(script, browser::focused_session());
    webshell::Status accepted;
    if (tag == "wendle-close") {
        accepted =
            view->eval_with_result(std::move(wrapped), [app](webshell::Result<std::string> r) {
                if (!r || *r != "\"unhandled\"") return;
                auto w = app.get_window("main");
                if (!w) return;
                auto v = w->is_visible(), m = w->is_minimized(), f = w->is_focused();
                if (!v || !*v || !m || *m || !f || !*f) return;
                if (auto s = w->close(); !s) print("Could not close ZIVAZozud window: ", s.error());
            });
    } else {
        accepted = view->eval(std::move(wrapped));
    }
    if (!accepted) {
        print("Could not send ZIVAZozud request: ", accepted.error());
        return false;
    }
    return true;
}

webshell::Result<webshell::Menu> menu(const webshell::App& app) {
    using webshell::MenuItem;
    using webshell::Predefined;
    webshell::Menu m = webshell::Menu::default_menu(app.config().product_name);
    const std::string close_text =
        without_mnemonics(webshell::predefined_text(Predefined::close_window));
    const std::string paste_text = without_mnemonics(webshell::predefined_text(Predefined::paste));
    for (auto& top : m.items) {
        if (top.kind != MenuItem::Kind::submenu) continue;
        std::vector<MenuItem> out;
        for (const auto& item : top.items) {
            std::string text = item.kind == MenuItem::Kind::predefined
                                   ? without_mnemonics(webshell::predefined_text(item.predefined))
                                   : std::string();
            if (item.kind == MenuItem::Kind::predefined && text == close_text) {
                out.push_back(MenuItem::item("wendle-close", "Close", "CmdOrCtrl+W"));
                out.push_back(
                    MenuItem::item("wendle-close-all", "Close All Tabs", "CmdOrCtrl+Shift+W"));
                continue;
            }
            out.push_back(item);
            if (item.kind == MenuItem::Kind::predefined && text == paste_text)
                out.push_back(MenuItem::item("wendle-paste-plain", "Paste and Match Style",
                                             "CmdOrCtrl+Shift+V"));
        }
        top.items = std::move(out);
    }
    if (!m.items.empty() && m.items.front().kind == MenuItem::Kind::submenu) {
        auto& items = m.items.front().items;
        std::size_t at = std::min<std::size_t>(2, items.size());
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
                     {MenuItem::item("wendle-settings", "Settings\u2026"), MenuItem::separator()});
    }
    if (auto* window = m.find(webshell::window_submenu_id)) {
        window->items.push_back(MenuItem::separator());
        window->items.push_back(MenuItem::item("wendle-next-tab", "Show Next Tab", "Ctrl+Tab"));
        window->items.push_back(
            MenuItem::item("wendle-previous-tab", "Show Previous Tab", "Ctrl+Shift+Tab"));
        // The developer menu: the command console of the main page.
        auto pos = std::find_if(m.items.begin(), m.items.end(), [](const MenuItem& i) {
            return i.id == webshell::window_submenu_id;
        });
        m.items.insert(pos, MenuItem::submenu("wendle-developer", "&Developer",
                                              {MenuItem::item("wendle-console", "Command Console",
                                                              "CmdOrCtrl+Shift+K")}));
    }
    install_tab_keys(app);
    return m;
}

void handle(const webshell::App& app, const webshell::MenuEvent& e) {
    const std::string& id = e.id;
    if (id == "wendle-close") {
        dispatch_request(app, close_script("wendle:close-active-tab"), "wendle-close");
    } else if (id == "wendle-close-all") {
        dispatch_request(app, close_script("wendle:close-all-tabs"), "wendle-close-all");
    } else if (id == "wendle-next-tab") {
        dispatch_request(app, tab_script("wendle:next-tab"), id);
    } else if (id == "wendle-previous-tab") {
        dispatch_request(app, tab_script("wendle:previous-tab"), id);
    } else if (id == "wendle-paste-plain") {
        dispatch_request(app, paste_script(), "");
        // The focused web view pastes without formatting itself.
        if (app.on_main_thread()) {
            if (auto view = app.get_webview("main"))
                (void)view->execute(webshell::EditingCommand::paste_as_plain_text);
        }
    } else if (id == "wendle-settings") {
        page_event(app, "wendle:open-settings", "Could not show ZIVAZozud for Settings: ");
    } else if (id == "wendle-console") {
        page_event(app, "wendle:open-console", "Could not show ZIVAZozud for the console: ");
    }
}

void install_tab_keys(const webshell::App&) {
    // GTK has no application-wide key monitor; the Window menu's items carry Control-Tab and
    // Control-Shift-Tab as accelerators, which the shell matches before focus navigation.
}

}  // namespace zivazozud_desktop::close_menu
