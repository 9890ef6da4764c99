// The unread indicator of the application and the badge permission. The permission follows the
// desktop's notification authorisation where the desktop has one; the Linux desktop grants
// badges to no application, so the permission is "unavailable" there, and the unread
// indicator is a dot in front of the main window's title, where the task bar shows it.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zivazozud_desktop::dock {

enum class Permission : std::uint8_t { default_, setup, enabled, disabled, denied, unavailable };
std::string_view to_string(Permission p);

// The authorisation status and badge setting of the desktop's notification settings.
struct Settings {
    int status = 0;  // not determined 0, denied 1, authorized 2, provisional 3, ephemeral 4
    int badge = 0;   // not supported 0, disabled 1, enabled 2
};

Permission map(const Settings& s);

// Where the settings come from and how authorisation is asked for.
class Authorization {
  public:
    virtual ~Authorization() = default;
    // Whether the application runs where the desktop manages its badge permission.
    [[nodiscard]] virtual bool bundled() const = 0;
    virtual std::expected<Settings, std::string> settings() = 0;
    // Options: badge 1, sound 2, alert 4.
    virtual std::expected<void, std::string> authorize(unsigned options) = 0;
};
// The desktop's authorisation (none on Linux).
std::shared_ptr<Authorization> desktop_authorization();

std::expected<Permission, std::string> permission(Authorization& auth, bool request);

inline constexpr std::string_view badge_label = "\u2022";

// Command bodies; the calling window must be the main window.
std::expected<std::string, std::string> permission_command(const webshell::Window& window,
                                                           bool request);
std::expected<void, std::string> unread_indicator_set(const webshell::Window& window, bool unread);

}  // namespace zivazozud_desktop::dock
