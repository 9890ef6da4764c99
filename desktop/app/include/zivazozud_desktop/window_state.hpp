// The main window's geometry across launches: the window-state plugin's settings, the reader of
// its file, the placement rule that keeps a restored window on an attached display and large
// enough, the restore itself, and the onboarding copy of the geometry the user had before
// onboarding.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zivazozud_desktop::window_state {

inline constexpr std::uint32_t tracked_flags = 39;   // size, position, maximized, full screen
inline constexpr std::uint32_t restored_flags = 36;  // maximized and full screen
inline constexpr std::string_view onboarding_file = "onboarding-window-restore.json";

struct SavedGeometry {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
    bool maximized = false, visible = false, decorated = false, fullscreen = false;
};

// The geometry recorded under `label`, when the bytes are a readable state file and the entry
// has a non-zero width and height.
std::optional<SavedGeometry> saved_geometry(std::string_view bytes, std::string_view label);

struct WorkArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// The window configuration's sizes in logical points.
struct Sizing {
    std::optional<double> min_width, min_height;
    double width = 0, height = 0;
};

struct RestoreRequest {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool centred = false;
    double scale = 1.0;
};

// Where to put the window: its recorded frame when the top strip of it is visible on the
// displays (and it is large enough, or more than one display is attached), else re-placed at
// the top of the primary work area.
RestoreRequest restore_request(const SavedGeometry& g, std::int32_t dx, std::int32_t dy,
                               std::uint32_t min_visible_height, std::span<const WorkArea> areas,
                               const WorkArea& primary, double scale, const Sizing& sizing);

// Applies the recorded geometry (from `bytes`, or from the state file) to the window.
webshell::Status restore_geometry_from(const webshell::Window& window,
                                       std::optional<std::string_view> bytes);
// Keeps the first copy of a state file that holds a usable geometry for "main".
std::expected<void, std::string> preserve_intro_geometry(const std::filesystem::path& path,
                                                         std::string_view bytes);

// The window-state plugin: tracks "main" only, records flags 39, never restores by itself.
webshell::Plugin builder();
// The start-up restore of the main window, its standard-error lines, and its background.
void restore_main(const webshell::App& app);
// Command `onboarding_preserve_window`.
std::expected<void, std::string> onboarding_preserve_window(const webshell::Window& window);

}  // namespace zivazozud_desktop::window_state
