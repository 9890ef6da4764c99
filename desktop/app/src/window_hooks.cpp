#include "platform.hpp"

#include <zivazozud_desktop/close_menu.hpp>
#include <zivazozud_desktop/notifications.hpp>
#include <zivazozud_desktop/url.hpp>
#include <zivazozud_desktop/window_hooks.hpp>

#include <cmath>
#include <cstdio>

namespace zivazozud_desktop {

using title_bar::Frame;

Frame TitleBarFillFrames::fill_target(const std::string& label, const Frame& current,
                                      const Frame& visible) {
    std::lock_guard lock(mu_);
    auto it = frames_.find(label);
    if (it != frames_.end()) {
        TitleBarFillFrame entry = it->second;
        frames_.erase(it);
        const Frame& f = entry.filled_frame;
        auto near = [](double a, double b) { return std::fabs(a - b) <= 0.5; };
        if (near(current.x, f.x) && near(current.y, f.y) && near(current.width, f.width)
            && near(current.height, f.height))
            return entry.previous_frame;
    }
    frames_[label] = TitleBarFillFrame{current, visible};
    return visible;
}

namespace title_bar {

namespace {
std::unexpected<std::string> err(std::string s) {
    return std::unexpected(std::move(s));
}
}  // namespace

std::expected<void, std::string> perform(const webshell::Window& window, TitleBarFillFrames& frames,
                                         std::optional<std::string_view> action) {
    if (!action) return {};
    if (*action == "Zoom") {
        if (auto s = window.toggle_maximize(); !s) return err(s.error());
        return {};
    }
    if (*action == "Minimize") {
        if (auto s = window.minimize(); !s) return err(s.error());
        return {};
    }
    if (*action != "Fill" && *action != "Maximize") return {};
    auto monitor = window.current_monitor();
    if (!monitor) return err(monitor.error());
    if (!*monitor) return err("Could not resolve the window's current screen");
    auto pos = window.outer_position();
    auto outer = window.outer_size();
    auto inner = window.inner_size();
    if (!pos) return err(pos.error());
    if (!outer) return err(outer.error());
    if (!inner) return err(inner.error());
    Frame current{double(pos->x), double(pos->y), double(outer->width), double(outer->height)};
    const auto& wa = (*monitor)->work_area;
    Frame visible{double(wa.position.x), double(wa.position.y), double(wa.size.width),
                  double(wa.size.height)};
    Frame target = frames.fill_target(window.label(), current, visible);
    // The frame includes the decorations; the window's size is its content's.
    double dw = double(outer->width) - inner->width, dh = double(outer->height) - inner->height;
    if (auto s = window.set_position(
            webshell::Position::physical(static_cast<std::int32_t>(std::lround(target.x)),
                                         static_cast<std::int32_t>(std::lround(target.y))));
        !s)
        return err(s.error());
    if (auto s = window.set_size(webshell::Size::physical(
            static_cast<std::uint32_t>(std::max(1.0, std::round(target.width - dw))),
            static_cast<std::uint32_t>(std::max(1.0, std::round(target.height - dh)))));
        !s)
        return err(s.error());
    return {};
}

std::optional<std::string> desktop_action() {
    auto a = platform::titlebar_double_click_action();
    if (!a) return std::nullopt;
    if (*a == "toggle-maximize") return "Zoom";
    if (*a == "minimize") return "Minimize";
    return std::string("none");
}

std::expected<void, std::string> double_click(const webshell::Webview& caller,
                                              TitleBarFillFrames& frames) {
    auto action = desktop_action();
    return perform(caller.window(), frames,
                   action ? std::optional<std::string_view>(*action) : std::nullopt);
}

}  // namespace title_bar

namespace window_controls {
webshell::Plugin init() {
    webshell::Plugin p;
    p.name = "window-controls";
    p.init_scripts = {
        "Object.defineProperty(window, \"__WENDLE_WINDOW_CONTROLS__\", {value: "
        "Object.freeze({minimize: true, maximize: true}), configurable: false});"};
    return p;
}
}  // namespace window_controls

namespace mouse_nav {

namespace {
std::atomic<bool> installed{false};
}

std::string history_script(std::string_view event) {
    std::string s = "{ const historyEvent = ";
    support::json::write_string(s, event);
    s += ";\n(() => {\n"
         "  const target = typeof browserSessionId === \"string\"\n"
         "    ? "
         "document.querySelector(`[data-browser-session=\"${CSS.escape(browserSessionId)}\"]`)\n"
         "    : window;\n"
         "  if (target) target.dispatchEvent(new Event(historyEvent, {bubbles: true, cancelable: "
         "true}));\n"
         "})();\n}";
    return s;
}

webshell::Plugin plugin() {
    webshell::Plugin p;
    p.name = "mouse-navigation";
    // X11 reports the back and forward buttons as 8 and 9.
    p.on_mouse_button = [](const webshell::Webview& view, unsigned button) {
        if (!installed) return false;
        std::string_view event = button == 8   ? "wendle:history-back"
                                 : button == 9 ? "wendle:history-forward"
                                               : "";
        if (event.empty()) return false;
        return close_menu::dispatch_request(view.app(), history_script(event), "");
    };
    return p;
}

void install(const webshell::App&) {
    installed = true;
}

}  // namespace mouse_nav

namespace reshow {

std::atomic<bool> CLOSED{false};

namespace {
std::atomic<bool> installed{false};
}

webshell::Plugin plugin() {
    webshell::Plugin p;
    p.name = "reshow";
    p.on_run_event = [](const webshell::App& app, const webshell::RunEvent& e) {
        if (installed && e.kind == webshell::RunEvent::Kind::reopen) on_activation(app);
    };
    return p;
}

void install(const webshell::App&) {
    installed = true;
}

void on_activation(const webshell::App& app) {
    auto window = app.get_window("main");
    if (!window) return;
    auto visible = window->is_visible();
    bool is_visible = !visible || *visible;  // a failed query counts as visible
    auto minimized = window->is_minimized();
    if (!minimized) {
        CLOSED = false;
        return;
    }
    bool was_closed = CLOSED.exchange(false);
    if (was_closed && !is_visible && !*minimized) {
        if (auto f = notifications::focus(*window); !f)
            std::fprintf(stderr, "Could not show the ZIVAZozud window: %s\n", f.error().c_str());
    }
}

}  // namespace reshow

namespace app_navigation {

bool stays_in_app(std::string_view text) {
    auto u = url::parse(text);
    if (!u) return true;
    return u->scheme != "http" && u->scheme != "https";
}

webshell::Plugin init() {
    webshell::Plugin p;
    p.name = "app-navigation";
    p.on_navigation = [](const webshell::Webview& view, std::string_view target) {
        if (stays_in_app(target)) return true;
        if (auto s = view.app().open_url(target); !s)
            std::fprintf(stderr, "Could not open a website link in the browser: %s\n",
                         s.error().c_str());
        return false;
    };
    return p;
}

}  // namespace app_navigation

}  // namespace zivazozud_desktop
