#include "identity/ciphers.hpp"

#include <gtest/gtest.h>

#include "identity/host.hpp"
#include "support/encoding.hpp"
#include "test_keys.hpp"

namespace identity {
namespace {

using credential_store::kIdentityService;

struct Host {
    explicit Host(std::optional<std::uint8_t> saved) {
        if (saved) keyring.keychain->put(std::string(kIdentityService), "human", test_nsec(*saved));
        host = std::make_unique<IdentityHost>(keyring.identity(), pool);
    }
    Outcome<std::string> kit(std::string text, bool seal) {
        return wait<std::string>([&](auto d) { host->kit_cipher(std::move(text), seal, d); });
    }
    Outcome<std::string> model(std::string owner, std::string scope, std::string text, bool seal) {
        return wait<std::string>([&](auto d) {
            host->model_cipher(std::move(owner), std::move(scope), std::move(text), seal, d);
        });
    }
    std::string viewer() {
        return *wait<std::string>([&](auto d) { host->viewer(d); });
    }
    TestKeyring keyring;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(4);
    std::unique_ptr<IdentityHost> host;
};

TEST(KitCipher, SealsToTheOwnKeyOnly) {
    Host a(1), b(2);
    auto sealed = a.kit("recipe \xC3\xA9", true);
    ASSERT_TRUE(sealed) << sealed.error();
    auto twice = a.kit("recipe \xC3\xA9", true);
    EXPECT_NE(*sealed, *twice);  // fresh nonces
    EXPECT_EQ(*a.kit(*sealed, false), "recipe \xC3\xA9");
    EXPECT_EQ(b.kit(*sealed, false).error(), "Invalid channel recipe");
    EXPECT_EQ(a.kit("", true).error(), "Invalid channel recipe");
    EXPECT_EQ(a.kit("not a payload", false).error(), "Invalid channel recipe");

    // Texts of 65,536 bytes and more carry the four-byte length and open again.
    const std::string long_text(70000, 'k');
    auto long_sealed = a.kit(long_text, true);
    ASSERT_TRUE(long_sealed);
    auto bytes = *support::base64_decode(*long_sealed);
    EXPECT_EQ(bytes.size(), 1 + 32 + 6 + support::nostr::nip44::padded_length(70000) + 32);
    EXPECT_EQ(*a.kit(*long_sealed, false), long_text);

    Host none(std::nullopt);
    EXPECT_EQ(none.kit("x", true).error(), kSetUpFirst);
    a.host->close();
    EXPECT_EQ(a.kit("x", true).error(), kSigningOut);
}

TEST(ModelCipher, PerScopeAndOwner) {
    Host a(3);
    const std::string owner = a.viewer();
    auto sealed = a.model(owner, "connection:1", "sk-secret", true);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*a.model(owner, "connection:1", *sealed, false), "sk-secret");
    EXPECT_EQ(a.model(owner, "connection:2", *sealed, false).error(), "credential_unavailable");
    EXPECT_EQ(a.kit(*sealed, false).error(), "Invalid channel recipe");  // a derived key
    // Another owner is refused before anything is deciphered.
    const std::string other = *Key(test_secret(4)).viewer();
    EXPECT_EQ(a.model(other, "connection:1", *sealed, false).error(), "identity_changed");
    EXPECT_EQ(a.model(other, "connection:1", "x", true).error(), "identity_changed");
    EXPECT_EQ(a.model(owner, "connection:1", "", true).error(), "credential_unavailable");

    Host none(std::nullopt);
    EXPECT_EQ(none.model(owner, "s", "x", true).error(), "identity_changed");
    a.host->close();
    EXPECT_EQ(a.model(owner, "connection:1", "x", true).error(), kSigningOut);
}

TEST(DecryptWithConversation, RefusesEveryFault) {
    const auto conv = *self_conversation(test_secret(5));
    const auto other = *self_conversation(test_secret(6));
    const std::string record(33, 'r');  // 131 payload bytes: the Base64 text ends in "="
    auto payload = *support::nostr::nip44::encrypt(conv, record);
    EXPECT_EQ(*decrypt_with_conversation(conv, payload), record);

    auto version_one = *support::base64_decode(payload);
    version_one[0] = 1;
    std::string unpadded = payload;
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    ASSERT_NE(unpadded, payload);  // the length calls for padding
    const std::string not_utf8 = *support::nostr::nip44::encrypt(conv, std::string("\xff\xfe", 2));
    const std::pair<std::string, const Conversation*> cases[] = {
        {"", &conv},       {support::base64_encode(version_one), &conv},
        {unpadded, &conv}, {payload, &other},
        {not_utf8, &conv}, {"#" + payload.substr(1), &conv},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(decrypt_with_conversation(*key, text).error(), kInvalidEncryptedRecord)
            << text.substr(0, 20);
}

}  // namespace
}  // namespace identity
