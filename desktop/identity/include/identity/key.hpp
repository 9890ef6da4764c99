// The user's secp256k1 secret key in memory and every operation that needs the secret itself:
// the nsec text, the viewer (the x-only public key in hex), BIP-340 signatures, event signing
// under a size bound and the agent authorisation tag. The secret is wiped when the key goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/templates.hpp"
#include "support/secret.hpp"

namespace identity {

inline constexpr std::string_view kInvalidNsec = "Enter a valid nsec private key";
inline constexpr std::string_view kCouldNotEncodeKey = "Could not encode your private key";
inline constexpr std::string_view kCouldNotEncodeEvent = "Could not encode relay event";
inline constexpr std::string_view kEventTooLarge = "Relay event is too large";
inline constexpr std::string_view kCouldNotSign = "Could not sign relay event";
inline constexpr std::string_view kCouldNotAuthorize = "Could not authorize the agent";

// The default bound on an event's canonical serialisation.
inline constexpr std::size_t kDefaultEventBound = 65536;

class Key {
  public:
    // Trims white space; accepts "nsec1..." (or all upper case) of 63 characters with a valid
    // checksum over a valid scalar. Everything else gives kInvalidNsec.
    static Outcome<Key> parse(std::string_view text);
    // A key of these bytes, not checked (derivations from an invalid scalar fail).
    explicit Key(std::span<const std::uint8_t, 32> secret);

    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // The caller wipes the text after use.
    Outcome<std::string> nsec() const;
    // 64 lower-case hex digits; computed once, then served from the cache.
    Outcome<std::string> viewer() const;
    // BIP-340 signature of a 32-byte digest with fresh auxiliary randomness, as 128 hex digits.
    std::optional<std::string> schnorr(std::span<const std::uint8_t, 32> digest) const;
    // The signed NIP-01 event (an object of seven members) when the canonical serialisation is
    // at most `bound` bytes.
    Outcome<json::Value> sign_bounded(const EventTemplate& t, std::size_t bound) const;
    // ["auth", viewer, "", signature over SHA-256 of "nostr:agent-auth:" + agent + ":"].
    Outcome<std::vector<std::string>> authorize(std::string_view agent) const;

    // The secret bytes, for the ciphers that run inside an identity borrow.
    std::span<const std::uint8_t, 32> secret() const { return secret_.bytes(); }

  private:
    struct ViewerCache;
    support::SecretArray<32> secret_;
    std::shared_ptr<ViewerCache> cache_;
};

}  // namespace identity
