// The application menu with the page's own Close, Close All Tabs, Paste and Match Style,
// Settings… and tab items, their handling, and `dispatch_request`: the one way native code sends
// a request script into the main web view, bound to the browser session that has focus.
#pragma once

#include <webshell/app.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop::close_menu {

// The menu: the shell's default menu with the application's items.
webshell::Result<webshell::Menu> menu(const webshell::App& app);
// A menu item was chosen.
void handle(const webshell::App& app, const webshell::MenuEvent& event);
// Hands a script to a visible, unminimised, focused main window; true when it was accepted.
// The tag "wendle-close" reads the script's answer and closes the window on "unhandled".
bool dispatch_request(const webshell::App& app, const std::string& script, std::string_view tag);
// Control-Tab and Control-Shift-Tab: on Linux the menu items' accelerators carry them.
void install_tab_keys(const webshell::App& app);

// The request scripts bound to an event name.
std::string tab_script(std::string_view event);
std::string close_script(std::string_view event);
std::string paste_script();
// `script` inside a block that declares `browserSessionId` (a JSON string or null).
std::string bind_session(const std::string& script, const std::optional<std::string>& session);

}  // namespace zivazozud_desktop::close_menu
