#include <zivazozud_desktop/browser.hpp>
#include <zivazozud_desktop/unavailable.hpp>

#include <algorithm>
#include <array>

namespace zivazozud_desktop::browser {

std::atomic<std::uint64_t> DOCUMENT_GENERATION{0};

void reset_document(std::string_view label, webshell::PageLoad::Phase phase,
                    std::atomic<std::uint64_t>& generation) {
    if (label == "main" && phase == webshell::PageLoad::Phase::started) ++generation;
}

void window_event(const webshell::App&, const webshell::WindowEvent&) {}

void shutdown(const webshell::App&) {}

std::optional<std::string> focused_session() {
    return std::nullopt;
}

bool commands(webshell::Invoke invoke) {
    static constexpr std::array<std::string_view, 7> names = {
        "browser_action",   "browser_attach",     "browser_detach",
        "browser_navigate", "browser_set_bounds", "browser_set_media_suspended",
        "browser_status"};
    if (std::find(names.begin(), names.end(), invoke.command) == names.end()) return false;
    invoke.reply.error(unavailable(Subsystem::browser));
    return true;
}

}  // namespace zivazozud_desktop::browser
