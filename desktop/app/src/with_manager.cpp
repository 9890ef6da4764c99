#include <zivazozud_desktop/with_manager.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace zivazozud_desktop {

namespace run {

namespace {
// One automatic update at a time; a due update found while one runs waits for the next answer.
std::atomic<bool> automatic_running{false};
}  // namespace

fyrnix_plugins::InstallationResult ready(const webshell::App& app,
                                         const fyrnix_plugins::Manager& manager,
                                         fyrnix_plugins::Catalog catalog) {
    fyrnix_plugins::ManagedPolicy policy = manager.managed(catalog);
    if (manager.automatic_due(policy, catalog) && !automatic_running.exchange(true)) {
        fyrnix_plugins::Manager copy = manager;
        app.spawn([copy = std::move(copy)] {
            if (auto r = copy.apply_automatic(); !r)
                std::fprintf(stderr, "Could not apply the managed plugin policy: %s\n",
                             r.error().c_str());
            automatic_running = false;
        });
    }
    return {std::move(catalog), std::move(policy), manager.external_plugins_paused()};
}

}  // namespace run

namespace plugin_operations {

Installation change(const webshell::App& app, const Manager& m, const std::string& action,
                    const std::string& id) {
    auto c = m.change(action, id);
    if (!c) return std::unexpected(c.error());
    return run::ready(app, m, std::move(*c));
}

Installation reload(const webshell::App& app, const Manager& m, const std::string& id) {
    auto c = m.reload(id);
    if (!c) return std::unexpected(c.error());
    return run::ready(app, m, std::move(*c));
}

Installation import_install(const webshell::App& app, const Manager& m,
                            fyrnix_plugins::Imports& imports, const std::string& token,
                            const std::string& path) {
    std::unique_lock lock(imports.slot_mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(std::string("Another import is in progress"));
    if (!imports.slot)
        return std::unexpected(
            std::string("This import preview expired. Choose the source again."));
    auto c = imports.slot->install(m, token, path);
    if (!c) return std::unexpected(c.error());
    return run::ready(app, m, std::move(*c));
}

std::expected<fyrnix_plugins::HostCommand, std::string> host_command(const Manager& m,
                                                                     const std::string& id,
                                                                     const std::string& revision,
                                                                     const std::string& command) {
    auto grants = m.host_grants(id, revision);
    if (!grants) return std::unexpected(grants.error());
    for (const auto& c : grants->commands)
        if (c.id == command) return c;
    return std::unexpected(std::string("Command is not declared"));
}

std::expected<SpawnLookup, std::string> process_spawn(const Manager& m, const std::string& id,
                                                      const std::string& revision,
                                                      const std::string& process) {
    auto policies = m.managed_policy_paths();
    std::filesystem::path dir = m.directory();
    auto grants = m.host_grants(id, revision);
    if (!grants) return std::unexpected(grants.error());
    for (const auto& p : grants->processes)
        if (p.id == process) return SpawnLookup{p, dir, std::move(policies)};
    return std::unexpected(std::string("Process is not declared"));
}

std::expected<bool, std::string> mcp_grant(const Manager& m, const std::string& id,
                                           const std::string& revision) {
    auto grants = m.host_grants(id, revision);
    if (!grants) return std::unexpected(grants.error());
    return grants->mcp;
}

std::expected<bool, std::string> files_grant(const Manager& m, const std::string& id,
                                             const std::string& revision) {
    auto grants = m.host_grants(id, revision);
    if (!grants) return std::unexpected(grants.error());
    return grants->files;
}

std::expected<bool, std::string> gateway_grant(const Manager& m, const std::string& id,
                                               const std::string& revision,
                                               const std::string& gateway) {
    auto grants = m.host_grants(id, revision);
    if (!grants) return std::unexpected(grants.error());
    const auto& list = grants->agent_gateways;
    return std::find(list.begin(), list.end(), gateway) != list.end();
}

}  // namespace plugin_operations

}  // namespace zivazozud_desktop
