// The plugin manager and its host grants, as the desktop shell's plugin commands use them. The
// manager reads and writes plugin files with blocking calls; its operations are reached
// through a backend so that the shell's adapter can run them on worker threads.
#pragma once

#include <support/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fyrnix_plugins {

// One command a plugin declares (looked up by its id).
struct HostCommand {
    std::string id;
    support::json::Value declaration;
};
// One process a plugin declares (looked up by its id).
struct HostProcess {
    std::string id;
    support::json::Value declaration;
};

// What a plugin's manifest grants it on the host.
struct HostGrants {
    std::vector<HostCommand> commands;
    std::vector<HostProcess> processes;
    bool mcp = false;
    bool files = false;
    std::vector<std::string> agent_gateways;  // names of the agent gateways it declares
};

// The installed plugins as the UI shows them.
struct Catalog {
    support::json::Value value;
};
// The effective managed plugin policy and its pending automatic changes.
struct ManagedPolicy {
    support::json::Value value;
};

// The answer of the plugin commands; its ready form is the only one the shell builds.
struct InstallationResult {
    Catalog catalog;
    ManagedPolicy managed;
    bool external_plugins_paused = false;
    // {"status": "ready", "catalog": ..., "managed": ..., "externalPluginsPaused": ...}
    [[nodiscard]] support::json::Value to_json() const;
};

using Text = std::string;

// The blocking operations behind a manager.
class ManagerBackend {
  public:
    virtual ~ManagerBackend() = default;
    virtual std::expected<Catalog, Text> change(const std::string& action,
                                                const std::string& id) = 0;
    virtual std::expected<Catalog, Text> reload(const std::string& id) = 0;
    virtual std::expected<HostGrants, Text> host_grants(const std::string& id,
                                                        const std::string& revision) = 0;
    virtual std::vector<std::filesystem::path> managed_policy_paths() = 0;
    virtual ManagedPolicy managed(const Catalog& catalog) = 0;
    virtual bool automatic_due(const ManagedPolicy& policy, const Catalog& catalog) = 0;
    virtual std::expected<void, Text> apply_automatic() = 0;
    virtual bool external_plugins_paused() = 0;
};

// The plugin manager: its settings and a shared handle to its backend. Copies are
// independent values that share the backend.
class Manager {
  public:
    struct Settings {
        std::optional<std::filesystem::path> root;  // the application data root
        std::optional<std::filesystem::path> home;  // FYRNIX_HOME
        std::string profile;                        // FYRNIX_PROFILE
        bool safe_mode = false;                     // FYRNIX_SAFE_MODE
    };
    Manager(Settings settings, std::shared_ptr<ManagerBackend> backend)
        : settings_(std::move(settings)), backend_(std::move(backend)) {}

    // Opens the manager from FYRNIX_HOME, FYRNIX_PROFILE and FYRNIX_SAFE_MODE and the root.
    static std::expected<Manager, Text> from_env(std::optional<std::filesystem::path> root);

    [[nodiscard]] const Settings& settings() const { return settings_; }
    // The folder the manager keeps its plugins in.
    [[nodiscard]] std::filesystem::path directory() const;

    std::expected<Catalog, Text> change(const std::string& action, const std::string& id) const {
        return backend_->change(action, id);
    }
    std::expected<Catalog, Text> reload(const std::string& id) const {
        return backend_->reload(id);
    }
    std::expected<HostGrants, Text> host_grants(const std::string& id,
                                                const std::string& revision) const {
        return backend_->host_grants(id, revision);
    }
    [[nodiscard]] std::vector<std::filesystem::path> managed_policy_paths() const {
        return backend_->managed_policy_paths();
    }
    [[nodiscard]] ManagedPolicy managed(const Catalog& catalog) const {
        return backend_->managed(catalog);
    }
    [[nodiscard]] bool automatic_due(const ManagedPolicy& p, const Catalog& c) const {
        return backend_->automatic_due(p, c);
    }
    std::expected<void, Text> apply_automatic() const { return backend_->apply_automatic(); }
    [[nodiscard]] bool external_plugins_paused() const {
        return backend_->external_plugins_paused();
    }

  private:
    Settings settings_;
    std::shared_ptr<ManagerBackend> backend_;
};

// An import prepared by one of the import commands, waiting to be installed.
class PreparedImport {
  public:
    virtual ~PreparedImport() = default;
    virtual std::expected<Catalog, Text> install(const Manager& manager, const std::string& token,
                                                 const std::string& path) = 0;
};

// The pending plugin import: at most one, in a slot behind a mutex.
class Imports {
  public:
    std::mutex slot_mu;
    std::shared_ptr<PreparedImport> slot;  // guarded by slot_mu
};

}  // namespace fyrnix_plugins
