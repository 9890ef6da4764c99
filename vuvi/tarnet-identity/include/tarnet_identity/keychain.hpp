#pragma once
// The owner keystore's passphrase kept in the user's secret store instead of being typed.
// Items are only read here: service "tarnet", account derived from the keystore's path.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarnet_identity/error.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_identity::keychain {

inline constexpr std::string_view kService = "tarnet";
inline constexpr std::string_view kProbeAccount = "__availability-probe__";

// A failure reported by a secret store, before it becomes a CryptoError.
struct SecretStoreFailure {
    enum class Kind {
        AccessDenied,  // the store refused access to its storage
        NoStorage,     // no store could be opened at all
        BadEncoding,   // the item's data is not UTF-8 text
        Platform,      // any other failure
    };
    Kind kind = Kind::Platform;
    std::string message;  // the platform's text for the failure
};

// Read-only lookups of generic password items by service and account.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored password, nothing when no item exists, or the store's failure.
    virtual std::expected<std::optional<std::string>, SecretStoreFailure> find_password(
        std::string_view service, std::string_view account) = 0;
};

// Items held in memory; for tests and for hosts without a platform store.
class MemorySecretStore : public SecretStore {
  public:
    void put(std::string service, std::string account, std::string password);
    // Makes every later lookup fail with this failure (until cleared with nullopt).
    void fail_with(std::optional<SecretStoreFailure> failure);
    std::size_t lookups() const;
    std::expected<std::optional<std::string>, SecretStoreFailure> find_password(
        std::string_view service, std::string_view account) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<SecretStoreFailure> failure_;
    std::size_t lookups_ = 0;
};

// The desktop session's Secret Service over D-Bus.
class SecretServiceStore : public SecretStore {
  public:
    std::expected<std::optional<std::string>, SecretStoreFailure> find_password(
        std::string_view service, std::string_view account) override;
};

// The process-wide store, opened on first use (the Secret Service unless replaced).
std::shared_ptr<SecretStore> default_store();
void set_default_store(std::shared_ptr<SecretStore> store);

// Turns a store failure into the identity error the callers act on.
CryptoError map_err(const SecretStoreFailure& failure);

bool is_available(SecretStore& store);
bool is_available();

// "owner-keystore:" and the first 16 hex digits of SHA-256 of the absolute path text.
std::string owner_account_for_path(const std::filesystem::path& keystore_path);

std::expected<std::optional<std::string>, CryptoError> get_secret(SecretStore& store,
                                                                  std::string_view service,
                                                                  std::string_view account);
// The same against the process-wide store.
std::expected<std::optional<std::string>, CryptoError> get_secret(std::string_view service,
                                                                  std::string_view account);

// The key pair, nothing when no passphrase is stored for this keystore, or an error.
std::expected<std::optional<keys::OwnerKeypair>, CryptoError> load_owner_keypair_from_keychain(
    SecretStore& store, const std::filesystem::path& keystore_path);
std::expected<std::optional<keys::OwnerKeypair>, CryptoError> load_owner_keypair_from_keychain(
    const std::filesystem::path& keystore_path);

// Loads the owner key pair the way the node does at start-up: a plain keystore directly; an
// encrypted one with TARNET_OWNER_PASSPHRASE when set, else a passphrase from the secret store,
// else (when allowed and both stdin and stderr are terminals) one typed without echo, else
// MissingPassphrase. Errors are returned with their context in `context`.
struct OwnerLoadError {
    std::string context;  // "Failed to load owner keystore <path>" or empty
    CryptoError error;
    std::string message() const;
};
std::expected<keys::OwnerKeypair, OwnerLoadError> load_owner_keypair_with_sources(
    SecretStore& store, const std::filesystem::path& keystore_path, bool allow_prompt);

}  // namespace tarnet_identity::keychain
