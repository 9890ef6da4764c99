#include <zivazozud_desktop/dock.hpp>

namespace zivazozud_desktop::dock {

std::string_view to_string(Permission p) {
    switch (p) {
        case Permission::default_:
            return "default";
        case Permission::setup:
            return "setup";
        case Permission::enabled:
            return "enabled";
        case Permission::disabled:
            return "disabled";
        case Permission::denied:
            return "denied";
        case Permission::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

Permission map(const Settings& s) {
    switch (s.status) {
        case 0:
            return Permission::default_;
        case 1:
            return Permission::denied;
        case 2:
            switch (s.badge) {
                case 0:
                    return Permission::setup;
                case 1:
                    return Permission::disabled;
                case 2:
                    return Permission::enabled;
                default:
                    return Permission::unavailable;
            }
        case 3:
        case 4:
            return s.badge == 2   ? Permission::enabled
                   : s.badge == 1 ? Permission::disabled
                                  : Permission::unavailable;
        default:
            return Permission::unavailable;
    }
}

namespace {
class LinuxDesktop final : public Authorization {
  public:
    bool bundled() const override { return false; }
    std::expected<Settings, std::string> settings() override {
        return std::unexpected(std::string("Dock permission requires a bundled macOS app"));
    }
    std::expected<void, std::string> authorize(unsigned) override {
        return std::unexpected(std::string("Dock permission requires a bundled macOS app"));
    }
};
}  // namespace

std::shared_ptr<Authorization> desktop_authorization() {
    return std::make_shared<LinuxDesktop>();
}

std::expected<Permission, std::string> permission(Authorization& auth, bool request) {
    if (!auth.bundled()) return Permission::unavailable;
    auto s = auth.settings();
    if (!s) return std::unexpected(s.error());
    if (request) {
        std::optional<unsigned> ask;
        if (s->status == 2 && s->badge == 0) ask = 1;
        if (s->status == 0) ask = 7;
        if (ask) {
            if (auto a = auth.authorize(*ask); !a) return std::unexpected(a.error());
            s = auth.settings();
            if (!s) return std::unexpected(s.error());
        }
    }
    return map(*s);
}

std::expected<std::string, std::string> permission_command(const webshell::Window& window,
                                                           bool request) {
    if (window.label() != "main")
        return std::unexpected(std::string("Dock badges belong to the main window"));
    auto auth = desktop_authorization();
    auto p = permission(*auth, request);
    if (!p) return std::unexpected(p.error());
    return std::string(to_string(*p));
}

std::expected<void, std::string> unread_indicator_set(const webshell::Window& window, bool unread) {
    if (window.label() != "main")
        return std::unexpected(std::string("Dock badges belong to the main window"));
    const webshell::WindowConfig* c = window.config();
    std::string title = c ? c->title : std::string();
    if (unread) title = std::string(badge_label) + " " + title;
    if (auto s = window.set_title(title); !s) return std::unexpected(s.error());
    return {};
}

}  // namespace zivazozud_desktop::dock
