// The user's one saved identity: whether the keyring holds a key, the parsed key once loaded,
// and a key of the earlier application found by an import or a legacy signature. It refuses to
// replace a saved identity, and reaches the keyring only through a Store.
//
// Every operation here runs under the identity host's mutex on a blocking thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store/credential_store.hpp"
#include "identity/key.hpp"
#include "identity/templates.hpp"

namespace identity {

using credential_store::Secret;

inline constexpr std::string_view kAlreadySaved =
    "An identity is already saved; nothing was overwritten";
inline constexpr std::string_view kAlreadySavedNothingSigned =
    "An identity is already saved; nothing was signed";
inline constexpr std::string_view kSetUpFirst = "Set up your identity first";
inline constexpr std::string_view kSigningOut = "ZIVAZozud is signing out";
inline constexpr std::string_view kSavedMalformed =
    "Saved identity is malformed; nothing was changed. Keep your key backup and contact support "
    "before changing secure storage.";
inline constexpr std::string_view kCouldNotCreate = "Could not create an identity";
inline constexpr std::string_view kRecoveredUnverified =
    "The recovered identity could not be verified";
inline constexpr std::string_view kLegacyMalformed =
    "The earlier ZIVAZozud app's identity is malformed; nothing was changed";
inline constexpr std::string_view kStillSaved = "Your key is still saved in secure storage";

// A failure to read the earlier application's identity; a hard one stops a legacy signature.
struct LegacyFailure {
    std::string sentence;
    bool hard = false;
};

// How the identity reaches secure storage, in slot order.
class Store {
  public:
    virtual ~Store() = default;
    // The saved identity's bytes, none, or a sentence.
    virtual Outcome<std::optional<Secret>> read() = 0;
    virtual Outcome<void> add(std::string_view nsec) = 0;
    // The earlier application's identity text.
    virtual std::expected<Secret, LegacyFailure> legacy() = 0;
    virtual Outcome<void> remove() = 0;
    virtual Outcome<std::optional<Secret>> previous() = 0;
    virtual Outcome<void> remove_previous() = 0;
    virtual Outcome<std::optional<Secret>> own() = 0;
};

// Secure storage through the credential store (the system's unless given).
class OsStore : public Store {
  public:
    explicit OsStore(const credential_store::Store& items = credential_store::system());
    Outcome<std::optional<Secret>> read() override;
    Outcome<void> add(std::string_view nsec) override;
    std::expected<Secret, LegacyFailure> legacy() override;
    Outcome<void> remove() override;
    Outcome<std::optional<Secret>> previous() override;
    Outcome<void> remove_previous() override;
    Outcome<std::optional<Secret>> own() override;

  private:
    const credential_store::Store& items_;
};

// Maps one identity read of the credential store: bytes, none when missing, or a sentence.
Outcome<std::optional<Secret>> read_saved(
    std::expected<Secret, credential_store::CredentialError> r);

namespace platform {
// Deletes (service, "human"); a missing item is success.
Outcome<void> remove(const credential_store::Store& items, std::string_view service);
}  // namespace platform

// Deletes the earlier and then the current identity item and checks that neither is left.
Outcome<void> remove_saved_key(const credential_store::Store& items = credential_store::system());

class Identity {
  public:
    enum class State { not_loaded, no_key, loaded, closed };

    explicit Identity(std::unique_ptr<Store> store);

    // The viewer, none when no identity is saved, or a sentence. Reads the store only until
    // it has succeeded once.
    Outcome<std::optional<std::string>> restore();
    // Saves the pasted key, or a new one when `nsec` is none; refuses to replace a saved one.
    Outcome<std::string> save(std::optional<std::string_view> nsec);
    // The nsec text (the caller wipes it).
    Outcome<std::string> export_key();
    // Success only when no identity is saved, asking the store itself even when the loaded
    // state says none.
    Outcome<void> require_missing();
    // Saves a key recovered from a backup when its viewer is the expected one. `secret` is
    // wiped.
    Outcome<std::string> install_recovered(std::array<std::uint8_t, 32>& secret,
                                           std::string_view expected_viewer);
    // Imports the earlier application's key; none when it is not the expected viewer's.
    Outcome<std::optional<std::string>> import_legacy(std::optional<std::string_view> expected);
    // Signs with the earlier application's key while no identity is saved; none when there is
    // no usable earlier key.
    Outcome<std::optional<json::Value>> sign_legacy(const EventTemplate& t);

    State state() const { return state_; }
    // The loaded key (state loaded), else null.
    const Key* key() const { return key_ ? &*key_ : nullptr; }
    // Drops the key and the earlier application's key; every later operation is refused.
    void close();

  private:
    Outcome<std::string> install(Key key);
    // The earlier application's key: the cached one, else the store's; none when its text
    // does not parse.
    std::expected<std::optional<Key>, LegacyFailure> take_legacy();

    std::unique_ptr<Store> store_;
    State state_ = State::not_loaded;
    std::optional<Key> key_;
    std::optional<Key> legacy_;
};

}  // namespace identity
