// Window behaviours the page's own title bar needs from the native side: the double click on the
// title bar (the desktop's chosen action, with a reversible Fill), the window-controls global,
// mouse back and forward buttons as history requests, and showing the main window again when
// the application is activated after its window was closed (hidden).
#pragma once

#include <webshell/app.hpp>

#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop {

namespace title_bar {
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
};
}  // namespace title_bar

struct TitleBarFillFrame {
    title_bar::Frame previous_frame;
    title_bar::Frame filled_frame;
};

class TitleBarFillFrames {
  public:
    // The frame a Fill should give the window: the visible frame, or back to the frame before
    // the last Fill when the window still has the filled frame (within half a point).
    title_bar::Frame fill_target(const std::string& label, const title_bar::Frame& current,
                                 const title_bar::Frame& visible);

  private:
    std::mutex mu_;
    std::map<std::string, TitleBarFillFrame> frames_;
};

namespace title_bar {
// The action for the macOS-style words "Fill", "Maximize", "Zoom", "Minimize".
std::expected<void, std::string> perform(const webshell::Window& window, TitleBarFillFrames& frames,
                                         std::optional<std::string_view> action);
// The desktop's double-click preference in those words ("toggle-maximize" is "Zoom").
std::optional<std::string> desktop_action();
// Command `title_bar_double_click`.
std::expected<void, std::string> double_click(const webshell::Webview& caller,
                                              TitleBarFillFrames& frames);
}  // namespace title_bar

namespace window_controls {
// The "window-controls" plugin: `window.__WENDLE_WINDOW_CONTROLS__` in every page.
webshell::Plugin init();
}  // namespace window_controls

namespace mouse_nav {
// The hook of the mouse's back and forward buttons (inactive until `install`).
webshell::Plugin plugin();
void install(const webshell::App& app);
// The history request for an event name.
std::string history_script(std::string_view event);
}  // namespace mouse_nav

namespace reshow {
// Set when a close request hid the main window.
extern std::atomic<bool> CLOSED;
// Activations of the application (on Linux: a later launch handed over to this one).
webshell::Plugin plugin();
void install(const webshell::App& app);
// What an activation does.
void on_activation(const webshell::App& app);
}  // namespace reshow

namespace app_navigation {
// Whether a web view may load the URL itself.
bool stays_in_app(std::string_view url);
// The "app-navigation" plugin: other web sites open in the browser.
webshell::Plugin init();
}  // namespace app_navigation

}  // namespace zivazozud_desktop
