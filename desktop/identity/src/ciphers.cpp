#include "identity/ciphers.hpp"

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/secret.hpp"
#include "support/utf8.hpp"

namespace identity {

namespace nostr = support::nostr;

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Seals or opens under `conversation`; nothing on any failure.
std::optional<std::string> apply(const Conversation& conversation, std::string_view text,
                                 bool seal) {
    if (seal) {
        auto payload = nostr::nip44::encrypt(conversation, text);
        if (!payload) return std::nullopt;
        return std::move(*payload);
    }
    auto plain = nostr::nip44::decrypt(conversation, text);
    if (!plain) return std::nullopt;
    if (!support::utf8::is_valid(*plain)) {
        support::secure_wipe(*plain);
        return std::nullopt;
    }
    return std::move(*plain);
}

}  // namespace

std::optional<Conversation> self_conversation(std::span<const std::uint8_t, 32> secret) {
    auto pub = nostr::public_key(secret);
    if (!pub) return std::nullopt;
    return nostr::nip44::conversation_key(secret, *pub);
}

Outcome<std::string> decrypt_with_conversation(const Conversation& conversation,
                                               std::string_view payload) {
    auto bytes = support::base64_decode(payload, support::Base64::standard);
    if (!bytes || bytes->empty() || (*bytes)[0] != 2) return fail(kInvalidEncryptedRecord);
    auto plain = nostr::nip44::decrypt_bytes(conversation, *bytes);
    if (!plain) return fail(kInvalidEncryptedRecord);
    if (!support::utf8::is_valid(*plain)) {
        support::secure_wipe(*plain);
        return fail(kInvalidEncryptedRecord);
    }
    return std::move(*plain);
}

Outcome<std::string> kit_cipher(const Key& key, std::string_view text, bool seal) {
    if (!nostr::valid_secret_key(key.secret())) return fail(kInvalidNsec);
    support::SecretArray<32> conversation;
    auto conv = self_conversation(key.secret());
    if (!conv) return fail(kInvalidNsec);
    conversation.bytes() = *conv;
    support::secure_wipe(*conv);
    auto out = apply(conversation.bytes(), text, seal);
    if (!out) return fail("Invalid channel recipe");
    return std::move(*out);
}

Outcome<std::string> model_cipher(const Key& key, std::string_view owner_viewer,
                                  std::string_view scope, std::string_view text, bool seal) {
    if (!nostr::valid_secret_key(key.secret())) return fail(kInvalidNsec);
    auto pub = nostr::public_key(key.secret());
    if (!pub) return fail(kInvalidNsec);
    if (support::hex_encode(*pub) != owner_viewer) return fail("identity_changed");
    std::string message(kModelCredentialLabel);
    message.append(scope);
    support::SecretArray<32> derived(
        support::hmac_sha256(key.secret(), support::as_bytes(message)));
    if (!nostr::valid_secret_key(derived.bytes())) return fail(kInvalidNsec);
    auto conv = self_conversation(derived.bytes());
    if (!conv) return fail(kInvalidNsec);
    support::SecretArray<32> conversation(*conv);
    support::secure_wipe(*conv);
    auto out = apply(conversation.bytes(), text, seal);
    if (!out) return fail("credential_unavailable");
    return std::move(*out);
}

}  // namespace identity
