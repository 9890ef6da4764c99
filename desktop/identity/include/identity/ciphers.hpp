// NIP-44 version 2 under the user's own key: the kit and model-connection ciphers run inside an
// identity borrow (IdentityHost::kit_cipher, IdentityHost::model_cipher); opening a record
// payload with an already computed conversation key is a plain function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/key.hpp"
#include "support/nostr.hpp"

namespace identity {

using Conversation = support::nostr::Key32;

// Names the application's local model credentials, version 1; the HMAC label of the
// per-record key of the model-connection cipher.
inline constexpr std::string_view kModelCredentialLabel = "zivazozud-local-model-credential-1";
static_assert(kModelCredentialLabel.size() == 34);

inline constexpr std::string_view kInvalidEncryptedRecord = "Invalid encrypted record";

// The conversation key between a secret key and its own public key (only its holder can open
// what is sealed under it), or nothing when the secret is not a valid scalar.
std::optional<Conversation> self_conversation(std::span<const std::uint8_t, 32> secret);

// Standard padded Base64, version byte 2, MAC and padding checked, UTF-8 plaintext; every
// failure is kInvalidEncryptedRecord.
Outcome<std::string> decrypt_with_conversation(const Conversation& conversation,
                                               std::string_view payload);

// The two cipher bodies, as they run inside the borrow (exposed for the borrowers that compose
// them).
Outcome<std::string> kit_cipher(const Key& key, std::string_view text, bool seal);
Outcome<std::string> model_cipher(const Key& key, std::string_view owner_viewer,
                                  std::string_view scope, std::string_view text, bool seal);

}  // namespace identity
