// Embedded browser sessions and the decision host, as the desktop shell uses them. No
// embedded browser view exists in this build.
#pragma once

#include <webshell/app.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace zivazozud_desktop {

class DecisionsHost {
  public:
    DecisionsHost() = default;
};

namespace browser {

// Counts the documents of the main web view; views bound to an older one are reset.
extern std::atomic<std::uint64_t> DOCUMENT_GENERATION;

// A page load of `label` in `phase`: a new main document retires the views of the old one.
void reset_document(std::string_view label, webshell::PageLoad::Phase phase,
                    std::atomic<std::uint64_t>& generation);
// The main window was resized, rescaled or focused.
void window_event(const webshell::App& app, const webshell::WindowEvent& event);
// Closes every embedded browser view.
void shutdown(const webshell::App& app);
// The id of the browser session whose web view holds keyboard focus, or none.
std::optional<std::string> focused_session();

// The names of the browser commands.
inline constexpr std::string_view command_prefix = "browser_";
// Answers every browser command it knows and returns true; false for other names.
bool commands(webshell::Invoke invoke);

}  // namespace browser

}  // namespace zivazozud_desktop
