// The plugin manager for command bodies: each operation runs with its own copy of the manager on
// a worker thread, and every failure comes back as the text the command answers. `ready` builds
// the answer of the operations that change the installation and starts the managed policy's
// automatic updates in the background when they are due.
#pragma once

#include <zivazozud_desktop/fyrnix_plugins.hpp>

#include <webshell/app.hpp>

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace zivazozud_desktop {

// The plugin manager opened at start-up, or why it could not be opened.
class PluginManager {
  public:
    explicit PluginManager(std::expected<fyrnix_plugins::Manager, std::string> manager)
        : manager_(std::move(manager)) {}
    [[nodiscard]] const std::expected<fyrnix_plugins::Manager, std::string>& manager() const {
        return manager_;
    }

  private:
    std::expected<fyrnix_plugins::Manager, std::string> manager_;
};

template <class T>
using ManagerOperation = std::function<std::expected<T, std::string>(fyrnix_plugins::Manager)>;

// Runs one operation with a copy of the manager; the recorded failure when the manager could
// not be opened; a failure of the work itself as its text. Called from a worker thread, whose
// blocking the operation may use.
template <class T>
std::expected<T, std::string> with_manager(const PluginManager& service,
                                           const ManagerOperation<T>& operation) {
    const auto& opened = service.manager();
    if (!opened) return std::unexpected(opened.error());
    fyrnix_plugins::Manager copy = *opened;
    try {
        return operation(std::move(copy));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the plugin operation failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("the plugin operation failed"));
    }
}

namespace run {
// The ready answer for a catalog; starts the automatic updates when they are due.
fyrnix_plugins::InstallationResult ready(const webshell::App& app,
                                         const fyrnix_plugins::Manager& manager,
                                         fyrnix_plugins::Catalog catalog);
}  // namespace run

namespace plugin_operations {

using fyrnix_plugins::Manager;
using Installation = std::expected<fyrnix_plugins::InstallationResult, std::string>;

Installation change(const webshell::App& app, const Manager& m, const std::string& action,
                    const std::string& id);
Installation reload(const webshell::App& app, const Manager& m, const std::string& id);
Installation import_install(const webshell::App& app, const Manager& m,
                            fyrnix_plugins::Imports& imports, const std::string& token,
                            const std::string& path);
std::expected<fyrnix_plugins::HostCommand, std::string> host_command(const Manager& m,
                                                                     const std::string& id,
                                                                     const std::string& revision,
                                                                     const std::string& command);
using SpawnLookup = std::tuple<fyrnix_plugins::HostProcess, std::filesystem::path,
                               std::vector<std::filesystem::path>>;
std::expected<SpawnLookup, std::string> process_spawn(const Manager& m, const std::string& id,
                                                      const std::string& revision,
                                                      const std::string& process);
std::expected<bool, std::string> mcp_grant(const Manager& m, const std::string& id,
                                           const std::string& revision);
std::expected<bool, std::string> files_grant(const Manager& m, const std::string& id,
                                             const std::string& revision);
std::expected<bool, std::string> gateway_grant(const Manager& m, const std::string& id,
                                               const std::string& revision,
                                               const std::string& gateway);

}  // namespace plugin_operations

}  // namespace zivazozud_desktop
