// The local credential service: the loopback server from which paired command-line tools get
// signatures, its Keychain binding, its pairings and its advertisement in the home folder.
#pragma once

#include <webshell/app.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace identity {
class IdentityHost;
}

namespace zivazozud_desktop {

class FederatedIdentity;
class AppAgentHost;

namespace credential_service {

// What the service tells the page: a pairing request, a closed request, or changed pairings.
struct PairRequest {
    support::json::Value request;
};
struct PairClosed {
    std::string id;
};
struct PairingsChanged {};
using Notice = std::variant<PairRequest, PairClosed, PairingsChanged>;

// The Keychain binding of the service (Linux: the Secret Service) for an identifier and a
// folder.
struct Keychain {
    std::string identifier;
    std::filesystem::path folder;
};

// A lease on the pairing records.
struct PairingLease {};

namespace advertise {
// Writes the advertisement that paired tools read.
std::expected<void, std::string> write(const std::filesystem::path& home, const PairingLease& lease,
                                       const std::string& address);
std::filesystem::path path(const std::filesystem::path& home);
}  // namespace advertise

}  // namespace credential_service

// Forwards a notice to the main web view.
void credential_notice(const webshell::App& app, const credential_service::Notice& notice);

class Pairings {
  public:
    // A failure to revoke the paired tools; `recoverable` lets a plain sign-out go on.
    struct ClearFailure {
        std::string message;
        bool recoverable = false;
    };
    virtual ~Pairings() = default;
    std::expected<credential_service::PairingLease, std::string> lease();
    // Revokes every paired tool. The service never listens in this build, so no tool can have
    // been paired and there is nothing to revoke.
    virtual std::expected<void, ClearFailure> clear() { return {}; }
    // Resets the pairing state bound to the current document.
    virtual void page_load() {}
};

class CredentialService {
  public:
    using NoticeCallback = std::function<void(const credential_service::Notice&)>;
    virtual ~CredentialService() = default;

    static credential_service::Keychain keychain(std::string identifier,
                                                 std::filesystem::path folder);
    CredentialService(std::string identifier, std::shared_ptr<::identity::IdentityHost> identity,
                      std::shared_ptr<FederatedIdentity> federated,
                      credential_service::Keychain keychain, std::shared_ptr<AppAgentHost> agents,
                      NoticeCallback notice);

    void watch_account();
    // Starts the loopback listener once; later calls get the first outcome.
    std::expected<std::string, std::string> listen();
    // Records the home folder whose advertisement `stop` removes.
    void record_home(std::filesystem::path home);
    // Removes the advertisement recorded by `record_home`; never fails.
    virtual void stop();
    Pairings& pairings() { return *pairings_; }

  private:
    std::string identifier_;
    std::shared_ptr<::identity::IdentityHost> identity_;
    std::shared_ptr<FederatedIdentity> federated_;
    credential_service::Keychain keychain_;
    std::shared_ptr<AppAgentHost> agents_;
    NoticeCallback notice_;
    std::shared_ptr<Pairings> pairings_;
    std::mutex mu_;
    std::optional<std::expected<std::string, std::string>> listened_;
    std::optional<std::filesystem::path> home_;
};

}  // namespace zivazozud_desktop
