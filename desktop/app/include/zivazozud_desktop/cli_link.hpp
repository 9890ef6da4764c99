// The link "zivazozud-cli" in the user's ".local/bin" to the companion command-line tool that
// ships with the application, and the removal of a stale "wendle" shortcut that the other
// edition left there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zivazozud_desktop {

namespace cli_link {
inline constexpr std::string_view link_name = "zivazozud-cli";
// Keeps `dir`/zivazozud-cli pointing at `target`, leaving alone what the user put there.
std::expected<void, std::error_code> ensure(const std::filesystem::path& dir,
                                            const std::filesystem::path& target);
}  // namespace cli_link

namespace legacy_cli_shortcut {
// Removes `dir`/wendle when it links into an application that is gone.
std::expected<void, std::error_code> remove_stale(const std::filesystem::path& dir);
}  // namespace legacy_cli_shortcut

}  // namespace zivazozud_desktop
