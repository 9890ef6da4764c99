#include <zivazozud_desktop/fyrnix_plugins.hpp>
#include <zivazozud_desktop/unavailable.hpp>

#include <cstdlib>

namespace fyrnix_plugins {

namespace json = support::json;

json::Value InstallationResult::to_json() const {
    json::Value v = json::Value::object();
    v["status"] = "ready";
    v["catalog"] = catalog.value;
    v["managed"] = managed.value;
    v["externalPluginsPaused"] = external_plugins_paused;
    return v;
}

std::filesystem::path Manager::directory() const {
    if (settings_.home) return *settings_.home / "plugins";
    if (settings_.root) return *settings_.root / "plugins";
    return "plugins";
}

std::expected<Manager, Text> Manager::from_env(std::optional<std::filesystem::path>) {
    // Installing, running and updating plugins is the plugin manager's own subsystem; without
    // it no manager can be opened, and every plugin command reports this sentence.
    return std::unexpected(
        std::string(zivazozud_desktop::unavailable(zivazozud_desktop::Subsystem::plugins)));
}

}  // namespace fyrnix_plugins
