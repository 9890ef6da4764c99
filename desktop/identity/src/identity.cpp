#include "identity/identity.hpp"

#include "identity/agent_controller.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace identity {

using credential_store::CredentialError;

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace

// ---- secure storage --------------------------------------------------------------------------

Outcome<std::optional<Secret>> read_saved(std::expected<Secret, CredentialError> r) {
    if (r) return std::optional<Secret>(std::move(*r));
    switch (r.error()) {
        case CredentialError::Missing:
            return std::optional<Secret>();
        case CredentialError::Denied:
            return fail(
                "Secure storage access was denied. Allow access and retry; nothing was "
                "changed.");
        case CredentialError::Malformed:
            return fail(kSavedMalformed);
        case CredentialError::Ambiguous:
            return fail(
                "More than one saved identity matches in secure storage, so ZIVAZozud "
                "can't tell which to use; nothing was changed. Remove the extra ZIVAZozud "
                "entries with your keyring app, then retry.");
        case CredentialError::Busy:
            return fail("Another ZIVAZozud app is accessing secure storage. Retry shortly.");
        case CredentialError::Duplicate:
        case CredentialError::Changed:
        case CredentialError::Unavailable:
            break;
    }
    return fail(
        "Your identity could not be accessed in secure storage. Unlock your credential "
        "store and retry without changing keys.");
}

OsStore::OsStore(const credential_store::Store& items) : items_(items) {}

Outcome<std::optional<Secret>> OsStore::read() {
    return read_saved(items_.read_human());
}

Outcome<void> OsStore::add(std::string_view nsec) {
    auto r = items_.add(credential_store::kIdentityService, credential_store::kHumanAccount, nsec);
    if (r) return {};
    switch (r.error()) {
        case CredentialError::Denied:
            return fail(
                "Keychain access was denied. Allow access and retry; no identity was "
                "created.");
        case CredentialError::Duplicate:
            return fail(
                "An identity is already saved; nothing was overwritten. Restart to "
                "restore it.");
        default:
            break;
    }
    return fail("Your identity could not be accessed in Keychain. Retry without changing keys.");
}

std::expected<Secret, LegacyFailure> OsStore::legacy() {
    return agent_controller::PlatformCredentials(items_).read_legacy_human(false);
}

Outcome<void> OsStore::remove() {
    return platform::remove(items_, credential_store::kIdentityService);
}

Outcome<std::optional<Secret>> OsStore::previous() {
    return read_saved(items_.read_previous_human());
}

Outcome<void> OsStore::remove_previous() {
    return platform::remove(items_, credential_store::kPreviousIdentityService);
}

Outcome<std::optional<Secret>> OsStore::own() {
    return read_saved(items_.read_own_human());
}

namespace platform {

Outcome<void> remove(const credential_store::Store& items, std::string_view service) {
    auto r = items.remove(service, credential_store::kHumanAccount);
    if (r || r.error() == CredentialError::Missing) return {};
    switch (r.error()) {
        case CredentialError::Denied:
            return fail(
                "Keychain access was denied. Allow access and open ZIVAZozud again to "
                "finish signing out.");
        case CredentialError::Busy:
            return fail("Another ZIVAZozud app is accessing secure storage. Retry shortly.");
        default:
            break;
    }
    return fail("Your identity could not be accessed in Keychain. Retry without changing keys.");
}

}  // namespace platform

Outcome<void> remove_saved_key(const credential_store::Store& items) {
    if (auto r = platform::remove(items, credential_store::kPreviousIdentityService); !r) return r;
    if (auto r = platform::remove(items, credential_store::kIdentityService); !r) return r;
    auto own = read_saved(items.read_own_human());
    if (!own) return std::unexpected(own.error());
    auto previous = read_saved(items.read_previous_human());
    if (!previous) return std::unexpected(previous.error());
    if (!own->has_value() && !previous->has_value()) return {};
    return fail(kStillSaved);  // the values read wipe themselves
}

namespace agent_controller {

std::expected<Secret, LegacyFailure> PlatformCredentials::read_legacy_human(
    bool development) const {
    const std::string_view service = development ? "wendle-desktop-dev" : "wendle-desktop";
    const LegacyFailure missing{"No identity from the earlier Wendle app was found", false};
    const LegacyFailure malformed{"Selected secure-storage credential is malformed", false};
    auto item = items_.read(service, "secrets");
    if (!item) {
        switch (item.error()) {
            case CredentialError::Missing:
                return std::unexpected(missing);
            case CredentialError::Denied:
                return std::unexpected(LegacyFailure{
                    "Secure storage access was denied; allow access explicitly and retry", false});
            case CredentialError::Malformed:
            case CredentialError::Ambiguous:
                return std::unexpected(malformed);
            case CredentialError::Duplicate:
                return std::unexpected(LegacyFailure{
                    "Destination agent credential already exists; nothing was overwritten", false});
            case CredentialError::Busy:
                return std::unexpected(LegacyFailure{
                    "Credentials are busy; retry after the current operation finishes", true});
            case CredentialError::Changed:
            case CredentialError::Unavailable:
                break;
        }
        return std::unexpected(
            LegacyFailure{"The OS credential store is unavailable on this platform", true});
    }
    if (item->size() > kLegacySecretsLimit) return std::unexpected(malformed);
    auto parsed = json::parse(item->view());
    item->wipe();
    if (!parsed || !parsed->is_object()) return std::unexpected(malformed);
    std::optional<Secret> identity;
    bool text_only = true;
    for (auto& [key, value] : parsed->as_object()) {
        if (!value.is_string()) {
            text_only = false;
            continue;
        }
        if (key == "identity") identity.emplace(value.as_string());
    }
    // The parsed tree holds the other secrets too: wipe its texts in place before it goes.
    for (auto& [key, value] : parsed->as_object()) {
        if (value.is_string()) {
            const std::string_view text = value.as_string();
            support::secure_wipe(const_cast<char*>(text.data()), text.size());
        }
    }
    if (!text_only) return std::unexpected(malformed);
    if (!identity) return std::unexpected(missing);
    return std::move(*identity);
}

}  // namespace agent_controller

// ---- the identity --------------------------------------------------------------------------

Identity::Identity(std::unique_ptr<Store> store) : store_(std::move(store)) {}

Outcome<std::optional<std::string>> Identity::restore() {
    if (state_ == State::not_loaded) {
        auto read = store_->read();
        if (!read) return std::unexpected(read.error());
        if (!read->has_value()) {
            state_ = State::no_key;
        } else {
            Secret bytes = std::move(**read);
            if (!support::utf8::is_valid(bytes.view())) return fail(kSavedMalformed);
            auto key = Key::parse(bytes.view());
            if (!key) return fail(kSavedMalformed);
            key_.emplace(std::move(*key));
            state_ = State::loaded;
        }
    }
    switch (state_) {
        case State::closed:
            return fail(kSigningOut);
        case State::loaded: {
            auto viewer = key_->viewer();
            if (!viewer) return std::unexpected(viewer.error());
            return std::optional<std::string>(std::move(*viewer));
        }
        default:
            return std::optional<std::string>();
    }
}

Outcome<std::string> Identity::install(Key key) {
    auto viewer = key.viewer();
    if (!viewer) return std::unexpected(viewer.error());
    auto nsec = key.nsec();
    if (!nsec) return std::unexpected(nsec.error());
    support::WipeOnExit wipe(*nsec);
    if (auto added = store_->add(*nsec); !added) return std::unexpected(added.error());
    key_.emplace(std::move(key));
    state_ = State::loaded;
    legacy_.reset();
    return std::move(*viewer);
}

Outcome<std::string> Identity::save(std::optional<std::string_view> nsec) {
    auto restored = restore();
    if (!restored) return std::unexpected(restored.error());
    if (restored->has_value()) return fail(kAlreadySaved);
    if (nsec) {
        auto key = Key::parse(*nsec);
        if (!key) return std::unexpected(key.error());
        return install(std::move(*key));
    }
    for (;;) {
        support::SecretArray<32> bytes;
        if (!support::fill_random(bytes.bytes())) return fail(kCouldNotCreate);
        Key key(bytes.bytes());
        if (key.viewer()) return install(std::move(key));
        // Not a valid scalar (probability about 2^-128): draw again.
    }
}

Outcome<std::string> Identity::export_key() {
    auto restored = restore();
    if (!restored) return std::unexpected(restored.error());
    if (state_ != State::loaded) return fail(kSetUpFirst);
    return key_->nsec();
}

Outcome<void> Identity::require_missing() {
    auto restored = restore();
    if (!restored) return std::unexpected(restored.error());
    if (restored->has_value()) return fail(kAlreadySaved);
    auto again = store_->read();
    if (!again) return std::unexpected(again.error());
    if (again->has_value()) return fail(kAlreadySaved);
    return {};
}

Outcome<std::string> Identity::install_recovered(std::array<std::uint8_t, 32>& secret,
                                                 std::string_view expected_viewer) {
    Key key(secret);
    support::secure_wipe(secret);
    if (auto missing = require_missing(); !missing) return std::unexpected(missing.error());
    auto viewer = key.viewer();
    if (!viewer || *viewer != expected_viewer) return fail(kRecoveredUnverified);
    return install(std::move(key));
}

std::expected<std::optional<Key>, LegacyFailure> Identity::take_legacy() {
    if (legacy_) {
        std::optional<Key> key = std::move(legacy_);
        legacy_.reset();
        return key;
    }
    auto text = store_->legacy();
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = Key::parse(text->view());  // trims the text
    if (!parsed) return std::optional<Key>();
    return std::optional<Key>(std::move(*parsed));
}

Outcome<std::optional<std::string>> Identity::import_legacy(
    std::optional<std::string_view> expected) {
    auto restored = restore();
    if (!restored) return std::unexpected(restored.error());
    if (restored->has_value()) return fail(kAlreadySaved);
    auto taken = take_legacy();
    if (!taken) return std::unexpected(std::move(taken.error().sentence));
    if (!taken->has_value()) return fail(kLegacyMalformed);
    std::optional<Key> key = std::move(*taken);
    auto viewer = key->viewer();
    if (!viewer) return std::unexpected(viewer.error());
    if (expected && *viewer != *expected) {
        legacy_ = std::move(key);
        return std::optional<std::string>();
    }
    auto nsec = key->nsec();
    if (!nsec) return std::unexpected(nsec.error());
    support::WipeOnExit wipe(*nsec);
    auto saved = save(std::string_view(*nsec));
    if (!saved) return std::unexpected(saved.error());
    return std::optional<std::string>(std::move(*saved));
}

Outcome<std::optional<json::Value>> Identity::sign_legacy(const EventTemplate& t) {
    auto restored = restore();
    if (!restored) return std::unexpected(restored.error());
    if (restored->has_value()) return fail(kAlreadySavedNothingSigned);
    auto taken = take_legacy();
    if (!taken) {
        if (taken.error().hard) return std::unexpected(std::move(taken.error().sentence));
        return std::optional<json::Value>();
    }
    if (!taken->has_value()) return std::optional<json::Value>();
    std::optional<Key> key = std::move(*taken);
    auto signed_event = key->sign_bounded(t, kDefaultEventBound);
    legacy_ = std::move(key);
    if (!signed_event) return std::unexpected(signed_event.error());
    return std::optional<json::Value>(std::move(*signed_event));
}

void Identity::close() {
    key_.reset();
    legacy_.reset();
    state_ = State::closed;
}

}  // namespace identity
