// Nostr building blocks over libsecp256k1: x-only keys and BIP-340 signatures, NIP-01 events,
// NIP-19 bech32 texts and NIP-44 version 2 encryption.
//
//   auto pub = nostr::public_key(secret);                      // x-only, 32 bytes
//   auto canonical = nostr::canonical(hex, at, kind, tags, content);
//   auto sig = nostr::sign(secret, nostr::event_id(canonical)); // fresh auxiliary randomness
//   auto conv = nostr::nip44::conversation_key(secret, peer);
//   auto payload = nostr::nip44::encrypt(*conv, "hello");      // Base64 text
//
// Secret keys are taken as 32-byte spans and never copied into anything that outlives a call
// without being wiped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding.hpp"
#include "support/json.hpp"

namespace support::nostr {

using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using SecretSpan = std::span<const std::uint8_t, 32>;
using Tags = std::vector<std::vector<std::string>>;

// ---- Keys and BIP-340 signatures ---------------------------------------------------------

// A secret key is valid when it is neither zero nor at least the group order.
bool valid_secret_key(SecretSpan secret) noexcept;
// The x-only public key of a valid secret key.
std::optional<Key32> public_key(SecretSpan secret) noexcept;
// True when the 32 bytes are the x coordinate of a point on the curve.
bool valid_public_key(std::span<const std::uint8_t, 32> xonly) noexcept;

// BIP-340 signature of a 32-byte message with the given auxiliary randomness.
std::optional<Signature> sign(SecretSpan secret, std::span<const std::uint8_t, 32> message,
                              std::span<const std::uint8_t, 32> aux) noexcept;
// The same with 32 fresh bytes of operating-system randomness, so signatures of one message
// differ from call to call.
std::optional<Signature> sign(SecretSpan secret,
                              std::span<const std::uint8_t, 32> message) noexcept;
bool verify(std::span<const std::uint8_t, 32> xonly, std::span<const std::uint8_t, 32> message,
            std::span<const std::uint8_t, 64> signature) noexcept;

// True for exactly `n` characters of 0-9 and a-f.
bool lower_hex(std::string_view text, std::size_t n) noexcept;

// ---- NIP-01 events -----------------------------------------------------------------------

struct Event {
    std::string id;      // 64 lower-case hex digits
    std::string pubkey;  // 64 lower-case hex digits, x-only
    std::uint64_t created_at = 0;
    std::uint16_t kind = 0;
    Tags tags;
    std::string content;
    std::string sig;  // 128 lower-case hex digits
};

// The serialisation whose SHA-256 is the event id: [0,pubkey,created_at,kind,tags,content] as
// compact JSON (quote, backslash and the control characters escaped, everything else as UTF-8).
std::string canonical(std::string_view pubkey_hex, std::uint64_t created_at, std::uint16_t kind,
                      const Tags& tags, std::string_view content);
Key32 event_id(std::string_view canonical_text);

// Reads a signed event: an object with "id", "pubkey", "created_at", "kind", "tags",
// "content" and "sig" of the NIP-01 types and forms (other members are ignored). The error
// names the first member at fault.
std::expected<Event, std::string> read_event(const json::Value& v);
// The id is the hash of the event's serialisation and the signature verifies under pubkey.
bool verify_event(const Event& e);
// The event as a JSON object (members in byte order of their keys).
json::Value to_json(const Event& e);
// A complete signed event of the key's author (fresh auxiliary randomness); nothing for an
// invalid secret key.
std::optional<Event> sign_event(SecretSpan secret, std::uint64_t created_at, std::uint16_t kind,
                                Tags tags, std::string content);

// ---- NIP-19 and bech32 (BIP-173) ---------------------------------------------------------

struct Bech32 {
    std::string hrp;                 // lower case
    std::vector<std::uint8_t> data;  // 5-bit groups, checksum removed
};
// Encodes 5-bit groups under `hrp` (lower case output).
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5);
// Checks the alphabet, mixed case, the separator and the checksum (constant 1, not bech32m).
// `max_length` bounds the whole text (BIP-173 says 90; NIP-19 texts with TLVs run longer).
std::expected<Bech32, std::string> bech32_decode(std::string_view text,
                                                 std::size_t max_length = 5000);
// Regroups bits. With `pad` a last partial group is zero-filled; without it, leftover bits
// (fewer than `from`) must be zero unless `ignore_leftover` is set.
std::optional<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, int from,
                                                      int to, bool pad,
                                                      bool ignore_leftover = false);

std::string encode_npub(std::span<const std::uint8_t, 32> xonly);
std::string encode_nsec(SecretSpan secret);
std::string encode_note(std::span<const std::uint8_t, 32> id);
std::string encode_nprofile(std::span<const std::uint8_t, 32> xonly,
                            const std::vector<std::string>& relays);

struct Nip19 {
    std::string type;                 // "npub", "nsec", "note" or "nprofile"
    Key32 key{};                      // the public key, secret key or event id
    std::vector<std::string> relays;  // nprofile only
};
// The caller wipes `key` of an "nsec" result.
std::expected<Nip19, std::string> decode_nip19(std::string_view text);

// ---- NIP-44 version 2 --------------------------------------------------------------------

namespace nip44 {

// secp256k1 ECDH (the shared x coordinate) under HKDF-extract with the salt "nip44-v2".
std::optional<Key32> conversation_key(SecretSpan secret,
                                      std::span<const std::uint8_t, 32> peer_xonly) noexcept;

// Padded size of a plaintext of `length` bytes (at least 1).
std::uint64_t padded_length(std::uint64_t length) noexcept;

// Plaintexts of 1 to 65,535 bytes carry the standard two-byte length. Longer ones (to 2^32-1
// bytes) carry two zero bytes and then the length in four bytes, big-endian, with the same
// padding rule; payloads of that form are not readable by peers that know only the standard.
std::expected<std::string, std::string> encrypt(const Key32& conversation,
                                                std::string_view plaintext,
                                                std::span<const std::uint8_t, 32> nonce);
// The same with a fresh random nonce.
std::expected<std::string, std::string> encrypt(const Key32& conversation,
                                                std::string_view plaintext);
// Takes the Base64 payload; checks the version byte, the MAC and the padding. The plaintext is
// returned as bytes (the caller decides whether it must be UTF-8).
std::expected<std::string, std::string> decrypt(const Key32& conversation,
                                                std::string_view payload);
// The same on already decoded payload bytes.
std::expected<std::string, std::string> decrypt_bytes(const Key32& conversation,
                                                      std::span<const std::uint8_t> payload);

}  // namespace nip44

}  // namespace support::nostr
