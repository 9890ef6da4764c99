// Federated identity sign-in and the agent tokens, plugin-app registrations and native relay
// sockets that hang off it, as the desktop shell uses them. No session exists in this build.
#pragma once

#include <webshell/app.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zivazozud_desktop {

class FederatedIdentity {
  public:
    virtual ~FederatedIdentity() = default;
    // The federated identity root, or a sentence for the user.
    static std::expected<std::shared_ptr<FederatedIdentity>, std::string> create();
    // Starts the background watch of the sign-in state.
    virtual void watch(const webshell::App& app);
    // Forgets the services discovered by the current document.
    virtual void clear_discoveries();
    // Closes the state at quit.
    virtual void close();
};

namespace federated_identity::store {
// The folder of stored federated sessions.
std::expected<std::filesystem::path, std::string> root();
// Removes every stored session under the root.
std::expected<void, std::string> remove_all(const std::filesystem::path& root);
}  // namespace federated_identity::store

// Plugin-app registrations.
class Registrations {
  public:
    virtual ~Registrations() = default;
    virtual void clear() {}
};

// Native relay WebSockets.
class Sockets {
  public:
    virtual ~Sockets() = default;
    virtual void clear() {}
};

// Agent tokens issued under the federated identity.
class AgentTokens {
  public:
    explicit AgentTokens(std::shared_ptr<FederatedIdentity> federated)
        : federated_(std::move(federated)) {}

  private:
    std::shared_ptr<FederatedIdentity> federated_;
};

}  // namespace zivazozud_desktop
