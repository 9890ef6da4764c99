// The agent controller's key removal and the app agents host, as the desktop shell uses them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace zivazozud_desktop {

class AgentTokens;

// The Keychain-backed store of agent keys (Linux: the Secret Service).
struct CredentialBackend {
    static CredentialBackend default_backend() { return {}; }
};

namespace legacy {
// Deletes the keys of the earlier agent controller listed in its folder ("agent-controller").
std::expected<void, std::string> delete_local_agent_keys(const std::filesystem::path& folder,
                                                         const CredentialBackend& backend);
}  // namespace legacy

struct AppAgents {
    // Deletes the keys of the agents listed in an identities file ("identities.json").
    static std::expected<void, std::string> delete_keys(const std::filesystem::path& identities,
                                                        const CredentialBackend& backend);
};

// The per-agent state folder, or why it cannot be resolved.
struct AgentState {
    std::expected<std::filesystem::path, std::string> folder;
};

class AppAgentHost {
  public:
    using Registry = std::pair<std::filesystem::path, std::filesystem::path>;  // agents.json, D
    AppAgentHost(std::expected<std::filesystem::path, std::string> identities,
                 std::expected<Registry, std::string> registry, bool released_identifier,
                 std::shared_ptr<AgentTokens> tokens)
        : identities_(std::move(identities)),
          registry_(std::move(registry)),
          released_(released_identifier),
          tokens_(std::move(tokens)) {}
    virtual ~AppAgentHost() = default;
    // Resets the agents' per-document state.
    virtual void page_load() {}
    [[nodiscard]] const std::expected<std::filesystem::path, std::string>& identities() const {
        return identities_;
    }
    [[nodiscard]] const std::expected<Registry, std::string>& registry() const { return registry_; }
    [[nodiscard]] bool released_identifier() const { return released_; }

  private:
    std::expected<std::filesystem::path, std::string> identities_;
    std::expected<Registry, std::string> registry_;
    bool released_;
    std::shared_ptr<AgentTokens> tokens_;
};

}  // namespace zivazozud_desktop
