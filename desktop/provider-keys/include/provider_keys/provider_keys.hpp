// The API keys of outside services that the application calls for the user, each in a secure
// storage item of its own: the Anthropic key (`ClaudeKey`, read by the plugin host for Claude
// workers) and the classifier service's key (`UlmicHost`, read by the decisions service). The
// page can save, remove and check them, never read them back.
//
//   ClaudeKey claude;                                         // over secure storage
//   auto saved = co_await claude.set(text);                   // validated, trimmed, stored
//   auto key = co_await claude.key();                         // for a worker's environment
//
// Keys in memory live in wiped containers; storage work runs on the runtime's blocking pool
// and each service runs its operations one at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store/credential_store.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "support/json.hpp"

namespace provider_keys {

template <class T>
using Outcome = std::expected<T, std::string>;
using credential_store::Secret;

inline constexpr std::string_view kDenied = "Keychain access was denied. Allow access and retry";
inline constexpr std::string_view kDamaged = "The saved key is damaged";
inline constexpr std::string_view kBusy =
    "Another ZIVAZozud app is using secure storage. Retry shortly";
inline constexpr std::string_view kUnavailable = "The Keychain is unavailable";
inline constexpr std::string_view kSecureStorageUnavailable = "Secure storage is unavailable";
inline constexpr std::string_view kNotQuenbyKey = "That does not look like a Quenby API key";

// The sentence for a storage failure.
std::string sentence(credential_store::CredentialError error);

}  // namespace provider_keys

namespace claude_key {

using provider_keys::Outcome;
using provider_keys::Secret;

inline constexpr std::string_view kService = "com.zivazozud.desktop.claude-api-key";
inline constexpr std::string_view kAccount = "anthropic";
// Settings of this build: the provider's key prefix and its key console.
inline constexpr std::string_view kKeyPrefix = "sk-ant-";
inline constexpr std::string_view kConsoleHost = "console.anthropic.com";

// "That is not an Anthropic API key. Create one at <console> and paste it here."
std::string not_a_key_sentence();
// The trimmed key when it is one (8 to 512 bytes, the prefix, letters, digits, "-", "_").
Outcome<std::string> validate(std::string_view text);

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    virtual Outcome<std::optional<Secret>> read() = 0;
    virtual Outcome<void> replace(std::string_view key) = 0;
    // A missing item counts as deleted.
    virtual Outcome<void> remove() = 0;
};

class OsKeyStore final : public KeyStore {
  public:
    explicit OsKeyStore(const credential_store::Store& items = credential_store::system());
    Outcome<std::optional<Secret>> read() override;
    Outcome<void> replace(std::string_view key) override;
    Outcome<void> remove() override;

  private:
    const credential_store::Store* items_;
};

}  // namespace claude_key

namespace ulmic {

using provider_keys::Outcome;
using provider_keys::Secret;

inline constexpr std::string_view kService = "com.zivazozud.desktop.ulmic-key";
inline constexpr std::string_view kEarlierService = "com.zivazozud.foundation.ulmic-key";
inline constexpr std::string_view kAccount = "quenby";

// The trimmed key when it is 1 to 512 visible ASCII characters.
Outcome<std::string> validate(std::string_view text);

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    virtual Outcome<std::optional<Secret>> read() = 0;
    virtual Outcome<void> replace(std::string_view key) = 0;
    // Removes the earlier item, then the current one; missing items count as deleted.
    virtual Outcome<void> clear() = 0;
};

class OsKeyStore final : public KeyStore {
  public:
    explicit OsKeyStore(const credential_store::Store& items = credential_store::system());
    // Carries the earlier build's item over when the current one is missing (it stays).
    Outcome<std::optional<Secret>> read() override;
    Outcome<void> replace(std::string_view key) override;
    Outcome<void> clear() override;

  private:
    const credential_store::Store* items_;
};

}  // namespace ulmic

namespace provider_keys {

class ClaudeKey {
  public:
    // Over secure storage.
    ClaudeKey();
    explicit ClaudeKey(std::shared_ptr<claude_key::KeyStore> store);

    support::async::Task<Outcome<void>> set(std::string text);
    support::async::Task<Outcome<void>> clear();
    // Reads the item again every time.
    support::async::Task<Outcome<bool>> configured();
    // The cached key, else what the item holds.
    support::async::Task<Outcome<std::optional<Secret>>> key();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class UlmicHost {
  public:
    UlmicHost();
    explicit UlmicHost(std::shared_ptr<ulmic::KeyStore> store);

    // Reads the item only while nothing is known.
    support::async::Task<Outcome<std::optional<Secret>>> key();
    support::async::Task<Outcome<void>> set(std::string text);
    support::async::Task<Outcome<void>> clear();
    // The next key() reads the item again (after the service refused the key).
    support::async::Task<void> forget();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The page's commands: "value" / "key" for the set commands; null or a boolean.
namespace commands {

support::async::Task<Outcome<support::json::Value>> claude_api_key_set(ClaudeKey& keys,
                                                                       support::json::Value args);
support::async::Task<Outcome<support::json::Value>> claude_api_key_clear(ClaudeKey& keys);
support::async::Task<Outcome<support::json::Value>> claude_api_key_status(ClaudeKey& keys);
support::async::Task<Outcome<support::json::Value>> ulmic_classifier_set_key(
    UlmicHost& keys, support::json::Value args);
support::async::Task<Outcome<support::json::Value>> ulmic_classifier_clear_key(UlmicHost& keys);
support::async::Task<Outcome<support::json::Value>> ulmic_classifier_status(UlmicHost& keys);

}  // namespace commands

}  // namespace provider_keys
