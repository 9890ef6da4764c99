#include <zivazozud_desktop/credential_service.hpp>
#include <zivazozud_desktop/unavailable.hpp>

#include <support/fs.hpp>

namespace zivazozud_desktop {

namespace fs = std::filesystem;
namespace json = support::json;

namespace credential_service::advertise {

fs::path path(const fs::path& home) {
    return home / ".config" / "zivazozud" / "credential-service.json";
}

std::expected<void, std::string> write(const fs::path& home, const PairingLease&,
                                       const std::string& address) {
    json::Value v = json::Value::object();
    v["address"] = address;
    fs::path p = path(home);
    if (auto s = support::fs::create_private_dirs(p.parent_path()); !s)
        return std::unexpected(s.error().to_string());
    if (auto s = support::fs::write_private(p, json::to_string(v)); !s)
        return std::unexpected(s.error().to_string());
    return {};
}

}  // namespace credential_service::advertise

void credential_notice(const webshell::App& app, const credential_service::Notice& notice) {
    if (const auto* req = std::get_if<credential_service::PairRequest>(&notice)) {
        if (auto w = app.get_window("main"))
            (void)w->request_user_attention(webshell::UserAttention::critical);
        (void)app.emit_to("main", "credential-pair-request", req->request);
    } else if (const auto* closed = std::get_if<credential_service::PairClosed>(&notice)) {
        (void)app.emit_to("main", "credential-pair-closed", json::Value(closed->id));
    } else {
        (void)app.emit_to("main", "credential-pairings-changed", json::Value());
    }
}

std::expected<credential_service::PairingLease, std::string> Pairings::lease() {
    return credential_service::PairingLease{};
}

credential_service::Keychain CredentialService::keychain(std::string identifier, fs::path folder) {
    return {std::move(identifier), std::move(folder)};
}

CredentialService::CredentialService(std::string identifier,
                                     std::shared_ptr<::identity::IdentityHost> identity,
                                     std::shared_ptr<FederatedIdentity> federated,
                                     credential_service::Keychain keychain,
                                     std::shared_ptr<AppAgentHost> agents, NoticeCallback notice)
    : identifier_(std::move(identifier)),
      identity_(std::move(identity)),
      federated_(std::move(federated)),
      keychain_(std::move(keychain)),
      agents_(std::move(agents)),
      notice_(std::move(notice)),
      pairings_(std::make_shared<Pairings>()) {}

void CredentialService::watch_account() {}

std::expected<std::string, std::string> CredentialService::listen() {
    std::lock_guard lock(mu_);
    if (!listened_) {
        // Paired tools get signatures from the user's key; without the credential service's
        // own subsystem there is no key to sign with, so no listener is opened.
        listened_ = std::unexpected(std::string(unavailable(Subsystem::credential_service)));
    }
    return *listened_;
}

void CredentialService::record_home(fs::path home) {
    std::lock_guard lock(mu_);
    home_ = std::move(home);
}

void CredentialService::stop() {
    std::optional<fs::path> home;
    {
        std::lock_guard lock(mu_);
        home = std::move(home_);
        home_.reset();
    }
    if (home) {
        std::error_code ec;
        fs::remove(credential_service::advertise::path(*home), ec);
    }
}

}  // namespace zivazozud_desktop
