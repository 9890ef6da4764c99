#include "identity/key.hpp"

#include <secp256k1.h>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "test_keys.hpp"

namespace identity {
namespace {

namespace nostr = support::nostr;

TEST(KeyParse, AcceptsAndRefuses) {
    const auto secret = test_secret(7);
    const std::string nsec = nostr::encode_nsec(secret);
    std::string upper = nsec;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = nsec;
    changed[20] = changed[20] == 'q' ? 'p' : 'q';
    std::string mixed = nsec;
    mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));
    const nostr::Key32 zero{};
    const auto order =
        *support::hex_decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"plain", nsec, true},
        {"surrounding spaces and newline", "  " + nsec + "\n", true},
        {"unicode white space", "\xE2\x80\x83" + nsec + "\xC2\xA0", true},
        {"upper case", upper, true},
        {"one character changed", changed, false},
        {"mixed case", mixed, false},
        {"missing a character", nsec.substr(0, 62), false},
        {"64 hex digits", support::hex_encode(secret), false},
        {"npub of the key", nostr::encode_npub(*nostr::public_key(secret)), false},
        {"all-zero secret", nostr::encode_nsec(zero), false},
        {"secret equal to the group order",
         nostr::encode_nsec(std::span<const std::uint8_t, 32>(order.data(), 32)), false},
        {"note prefix", nostr::encode_note(secret), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto key = Key::parse(c.text);
        EXPECT_EQ(key.has_value(), c.ok) << c.name;
        if (!key) {
            EXPECT_EQ(key.error(), kInvalidNsec) << c.name;
        } else {
            EXPECT_EQ(*key->nsec(), nsec) << c.name;  // lower-case form of what was parsed
        }
    }
}

TEST(KeyViewer, MatchesTheCurveForBothParities) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    bool seen[2] = {false, false};
    for (std::uint8_t i = 1; i < 40 && !(seen[0] && seen[1]); ++i) {
        const auto secret = test_secret(i);
        secp256k1_pubkey pub;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()), 1);
        std::uint8_t compressed[33];
        std::size_t len = sizeof compressed;
        secp256k1_ec_pubkey_serialize(ctx, compressed, &len, &pub, SECP256K1_EC_COMPRESSED);
        seen[compressed[0] == 3] = true;
        Key key(secret);
        EXPECT_EQ(*key.viewer(), support::hex_encode(std::span(compressed + 1, 32)));
        EXPECT_EQ(*key.viewer(), *key.viewer());  // cached
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    secp256k1_context_destroy(ctx);
}

TEST(KeySign, BoundAndCanonicalId) {
    Key key(test_secret(9));
    EventTemplate t{1700000000, 1, {{"p", "x"}}, "line\nquote\"\xC3\xA9"};
    const std::string canonical =
        "[0,\"" + *key.viewer() + "\",1700000000,1,[[\"p\",\"x\"]],\"line\\nquote\\\"\xC3\xA9\"]";
    auto at_bound = key.sign_bounded(t, canonical.size());
    ASSERT_TRUE(at_bound) << at_bound.error();
    EXPECT_EQ((*at_bound)["id"].get_string().value_or(""), support::sha256_hex(canonical));
    auto over = key.sign_bounded(t, canonical.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kEventTooLarge);

    // Seven members, written in byte order of their keys; the event verifies.
    const std::string text = json::to_string(*at_bound);
    EXPECT_EQ(at_bound->as_object().size(), 7u);
    EXPECT_LT(text.find("\"content\""), text.find("\"created_at\""));
    EXPECT_LT(text.find("\"pubkey\""), text.find("\"sig\""));
    EXPECT_LT(text.find("\"sig\""), text.find("\"tags\""));
    auto event = nostr::read_event(*at_bound);
    ASSERT_TRUE(event);
    EXPECT_TRUE(nostr::verify_event(*event));

    // The same template twice: the same id, different signatures.
    auto again = key.sign_bounded(t, kDefaultEventBound);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], (*at_bound)["id"]);
    EXPECT_NE((*again)["sig"], (*at_bound)["sig"]);
}

TEST(KeyAuthorize, TagVerifiesOverTheStatement) {
    Key key(test_secret(11));
    const std::string agent = *Key(test_secret(12)).viewer();
    auto tag = key.authorize(agent);
    ASSERT_TRUE(tag);
    ASSERT_EQ(tag->size(), 4u);
    EXPECT_EQ((*tag)[0], "auth");
    EXPECT_EQ((*tag)[1], *key.viewer());
    EXPECT_EQ((*tag)[2], "");
    nostr::Key32 pub{};
    nostr::Signature sig{};
    ASSERT_TRUE(support::hex_decode_into((*tag)[1], pub));
    ASSERT_TRUE(support::hex_decode_into((*tag)[3], sig));
    const auto digest = support::sha256("nostr:agent-auth:" + agent + ":");
    EXPECT_TRUE(nostr::verify(pub, digest, sig));
    EXPECT_FALSE(nostr::verify(pub, support::sha256("nostr:agent-auth:" + agent), sig));
}

TEST(KeyInvalidScalar, EveryDerivationFails) {
    const nostr::Key32 zero{};
    Key key(zero);
    EXPECT_EQ(key.viewer().error(), kInvalidNsec);
    EXPECT_EQ(key.sign_bounded(EventTemplate{}, kDefaultEventBound).error(), kInvalidNsec);
    EXPECT_FALSE(key.schnorr(support::sha256("x")));
    EXPECT_EQ(key.authorize("agent").error(), kCouldNotAuthorize);
}

}  // namespace
}  // namespace identity
