// What the application asks of the Linux desktop beyond the shell: the user's idle time (X11
// screen-saver extension), the locale's preferred hour symbol (ICU), the logind inhibitor that
// keeps the computer awake, the title-bar double-click preference (GSettings), a message
// dialog before the shell exists (GTK), and WebKit settings of the main web view.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop::platform {

// Milliseconds since the last user input, or none without an X server that reports it.
std::optional<std::uint64_t> idle_milliseconds();

// The current locale's date-format pattern for the skeleton "j" (its preferred hour symbol),
// as UTF-8; none when the locale gives none.
std::optional<std::string> hour_pattern();

// Takes a logind "idle" inhibitor lock; its file descriptor, or the refusal's text.
std::expected<int, std::string> inhibit_idle(std::string_view who, std::string_view why);
void release_inhibitor(int fd);

// The desktop's action for a double click on a title bar ("toggle-maximize", "minimize",
// "none", ...), or none when the desktop does not say.
std::optional<std::string> titlebar_double_click_action();

// A blocking message dialog, when a display can be opened.
void show_message(std::string_view title, std::string_view text);

// Native web view settings (`view` is the shell's native handle, a WebKitWebView*).
void enable_spell_checking(void* view);
// Gives the web view an opaque background in the light or dark colour of the window.
void set_opaque_background(void* view, bool dark);
// Whether the desktop prefers a dark appearance.
bool prefers_dark();

}  // namespace zivazozud_desktop::platform
