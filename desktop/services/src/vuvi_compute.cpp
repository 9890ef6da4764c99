#include <zivazozud_desktop/unavailable.hpp>
#include <zivazozud_desktop/vuvi_compute.hpp>

#include <identity/host.hpp>

#include <algorithm>
#include <array>

namespace zivazozud_desktop {

namespace json = support::json;

std::expected<std::string, std::string> AppHost::viewer() const {
    if (!identity_) return std::unexpected(std::string(::identity::kIdentityUnavailable));
    return ::identity::wait<std::string>(
        [&](::identity::Done<std::string> done) { identity_->viewer(std::move(done)); });
}
// What the vuvi node may have signed, read or published for it is the node's to decide; until
// those rules exist the key signs nothing for it.
std::expected<json::Value, std::string> AppHost::sign(const json::Value&) const {
    return std::unexpected(std::string(unavailable(Subsystem::vuvi_compute)));
}
std::expected<json::Value, std::string> AppHost::relay_read(const std::string&,
                                                            const json::Value&) const {
    return std::unexpected(std::string(unavailable(Subsystem::vuvi_compute)));
}
std::expected<json::Value, std::string> AppHost::relay_publish(const std::string&,
                                                               const json::Value&) const {
    return std::unexpected(std::string(unavailable(Subsystem::vuvi_compute)));
}

void VuviHost::initialize_preferences(std::expected<std::filesystem::path, std::string> file) {
    std::lock_guard lock(mu_);
    preferences_ = std::move(file);
}

std::expected<std::filesystem::path, std::string> VuviHost::preferences() const {
    std::lock_guard lock(mu_);
    return preferences_;
}

bool VuviHost::runtime_started() const {
    std::lock_guard lock(mu_);
    return lifecycle_.runtime_started;
}

void VuviHost::shutdown() {
    std::lock_guard lock(mu_);
    lifecycle_.lease.reset();
    cancelled_ = true;
    // No node runs in this build, so there is no stop to wait for.
}

namespace vuvi_compute {

void setup(const webshell::App& app) {
    auto host = app.state<VuviHost>();
    if (!host) return;
    auto dir = app.path().app_data_dir();
    if (dir) {
        host->initialize_preferences(*dir / "vuvi-sharing.json");
    } else {
        host->initialize_preferences(std::unexpected(dir.error()));
    }
}

namespace {

webshell::Status open_widget(const webshell::App& app) {
    auto window = app.get_window(widget_label);
    if (!window) {
        webshell::WindowConfig c;
        c.label = std::string(widget_label);
        c.url = "compute-widget.html";
        c.title = "计算资源 · ZIVAZozud";
        c.width = 320;
        c.height = 260;
        c.resizable = false;
        c.menu_bar = false;
        auto created = app.create_window(std::move(c));
        if (!created) return webshell::fail(created.error());
        window = *created;
    }
    if (auto s = window->show(); !s) return s;
    return window->set_focus();
}

}  // namespace

bool commands(webshell::Invoke invoke) {
    static constexpr std::array<std::string_view, 15> names = {
        "vuvi_compute_catalog",      "vuvi_compute_chat",
        "vuvi_compute_disarm",       "vuvi_compute_inference_current",
        "vuvi_compute_inventory",    "vuvi_compute_prepare_inference",
        "vuvi_compute_release",      "vuvi_compute_select",
        "vuvi_compute_share",        "vuvi_compute_start",
        "vuvi_compute_status",       "vuvi_compute_stop",
        "vuvi_compute_widget_close", "vuvi_compute_widget_open",
        "vuvi_compute_widget_status"};
    if (std::find(names.begin(), names.end(), invoke.command) == names.end()) return false;
    webshell::App app = invoke.app();
    if (invoke.command == "vuvi_compute_widget_open") {
        // Window work belongs to the main thread, where invokes arrive.
        invoke.reply.result(open_widget(app));
        return true;
    }
    if (invoke.command == "vuvi_compute_widget_close") {
        webshell::Status s;
        if (auto w = app.get_window(widget_label)) s = w->destroy();
        invoke.reply.result(s);
        return true;
    }
    invoke.reply.error(unavailable(Subsystem::vuvi_compute));
    return true;
}

}  // namespace vuvi_compute

}  // namespace zivazozud_desktop
