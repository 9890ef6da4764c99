// The shell's plugins: single instance, window state, deep links, dialogs, opener, updater.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace webshell::plugins {

// ---- single instance ----------------------------------------------------------------------
// The first process holds a lock file and listens on a Unix socket in the runtime directory
// (both named after the identifier); a later process hands it its arguments and working
// directory and ends with status 0 before building anything else.
using SecondInstance =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
Plugin single_instance(SecondInstance on_second);

// ---- window state -------------------------------------------------------------------------
namespace state_flags {
inline constexpr std::uint32_t size = 1, position = 2, maximized = 4, visible = 8, decorations = 16,
                               fullscreen = 32, all = 63;
}
struct WindowStateOptions {
    std::vector<std::string> labels;  // tracked windows; empty tracks all
    std::uint32_t flags = state_flags::all;
    std::vector<std::string> skip_initial_restore;  // labels not restored when created
    std::string filename = ".window-state.json";    // in the app's configuration folder
};
Plugin window_state(WindowStateOptions options = {});
// Writes the state of the tracked windows now.
Status save_window_state(const App& app, std::uint32_t flags);
// Applies the stored state of this window (only the given flags).
Status restore_state(const Window& window, std::uint32_t flags);
std::string window_state_filename(const App& app);

// ---- deep links ---------------------------------------------------------------------------
// Schemes from the "deep-link" settings ({"desktop": {"schemes": [...]}}). Launch URLs are the
// launch arguments of a configured scheme; later ones (from a second launch) are emitted as
// "deep-link://new-url" with a JSON array of URL texts.
Plugin deep_link();
Result<std::vector<std::string>> deep_link_current(const App& app);
// Makes this executable the desktop's handler of the scheme: a .desktop entry in the user's
// applications folder, set as default through xdg-mime.
Status deep_link_register(const App& app, std::string_view scheme);
Status deep_link_unregister(const App& app, std::string_view scheme);
Result<bool> deep_link_is_registered(const App& app, std::string_view scheme);

// ---- dialogs and opener -------------------------------------------------------------------
Plugin dialog();
// The opener plugin; its page script sends modified or "_blank" clicks on http(s), mailto and
// tel links to "plugin:opener|open_url".
Plugin opener();
// The program the opener starts ("xdg-open" unless WEBSHELL_OPENER names another).
std::string opener_program();

// ---- updater ------------------------------------------------------------------------------
struct Update {
    std::string current_version;
    std::string version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;  // Base64 of the minisign signature text
};
struct DownloadProgress {
    std::optional<std::uint64_t> content_length;
    std::uint64_t chunk = 0;  // bytes of this step (0 at start and at the end)
    bool finished = false;
};
// Settings from "updater": {"endpoints": [...], "pubkey": "<Base64 of the minisign key text>"}.
Plugin updater();
namespace update {
// Asks each endpoint in turn for the manifest; none when no newer version is offered.
Result<std::optional<Update>> check(const App& app);
// Downloads the update and verifies its signature against the configured key.
Result<std::string> download(const App& app, const Update& u,
                             const std::function<void(const DownloadProgress&)>& progress = {});
// Replaces the running program (the AppImage named by $APPIMAGE, else the executable) with the
// verified bytes.
Status install(const App& app, const Update& u, std::string_view bytes);
// Checks a minisign signature (Base64 of its text) of `data` with a public key (Base64 of the
// minisign key text). Both Ed25519 forms (plain and BLAKE2b-prehashed) are accepted.
Status verify_signature(std::string_view data, std::string_view signature_b64,
                        std::string_view pubkey_b64);
// The platform key of the manifest's "platforms" map ("linux-x86_64").
std::string target();
}  // namespace update

}  // namespace webshell::plugins
