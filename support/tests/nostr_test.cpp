#include "support/nostr.hpp"

#include <sodium.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"

namespace nostr = support::nostr;
namespace json = support::json;

namespace {

nostr::Key32 key_of(std::string_view hex) {
    nostr::Key32 k{};
    EXPECT_TRUE(support::hex_decode_into(hex, k));
    return k;
}

nostr::Key32 scalar(std::uint8_t last) {
    nostr::Key32 k{};
    k[31] = last;
    return k;
}

TEST(NostrKeys, Bip340VectorAndVerification) {
    // BIP-340 test vector 0: secret 3, zero auxiliary randomness, zero message.
    const nostr::Key32 secret = scalar(3);
    const nostr::Key32 zero{};
    auto pub = nostr::public_key(secret);
    ASSERT_TRUE(pub);
    EXPECT_EQ(support::hex_encode(*pub),
              "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    auto sig = nostr::sign(secret, zero, zero);
    ASSERT_TRUE(sig);
    EXPECT_EQ(support::hex_encode(*sig),
              "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
              "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0");
    EXPECT_TRUE(nostr::verify(*pub, zero, *sig));

    // Fresh auxiliary randomness: two signatures of one message differ and both verify.
    auto a = nostr::sign(secret, zero);
    auto b = nostr::sign(secret, zero);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(nostr::verify(*pub, zero, *a));
    EXPECT_TRUE(nostr::verify(*pub, zero, *b));
    nostr::Signature bad = *a;
    bad[10] ^= 1;
    EXPECT_FALSE(nostr::verify(*pub, zero, bad));
    nostr::Key32 other_message{};
    other_message[0] = 1;
    EXPECT_FALSE(nostr::verify(*pub, other_message, *a));
}

TEST(NostrKeys, InvalidScalarsAreRefused) {
    const nostr::Key32 zero{};
    const nostr::Key32 order =
        key_of("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    const nostr::Key32 below =
        key_of("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
    EXPECT_FALSE(nostr::valid_secret_key(zero));
    EXPECT_FALSE(nostr::valid_secret_key(order));
    EXPECT_TRUE(nostr::valid_secret_key(below));
    EXPECT_FALSE(nostr::public_key(zero));
    EXPECT_FALSE(nostr::sign(order, zero));
    // x = 5 is not on the curve (5^3 + 7 is not a square mod p); x = 1 is.
    EXPECT_FALSE(nostr::valid_public_key(scalar(5)));
    EXPECT_TRUE(nostr::valid_public_key(scalar(1)));
}

TEST(NostrEvents, CanonicalSerialisationEscapes) {
    const nostr::Tags tags{{"p", "x\"y"}, {}, {"t", "\xC3\xA9"}};
    const std::string text =
        nostr::canonical("ab", 5, 1, tags, "line\nquote\"back\\slash\ttab\x01\x7f\xC3\xA9");
    EXPECT_EQ(text,
              "[0,\"ab\",5,1,[[\"p\",\"x\\\"y\"],[],[\"t\",\"\xC3\xA9\"]],"
              "\"line\\nquote\\\"back\\\\slash\\ttab\\u0001\x7f\xC3\xA9\"]");
    EXPECT_EQ(nostr::event_id(text), support::sha256(text));
}

TEST(NostrEvents, ReadVerifyAndRefuse) {
    const nostr::Key32 secret = scalar(7);
    const std::string pub = support::hex_encode(*nostr::public_key(secret));
    nostr::Event e;
    e.pubkey = pub;
    e.created_at = 1700000000;
    e.kind = 30078;
    e.tags = {{"d", "x"}};
    e.content = "hi";
    const auto id = nostr::event_id(nostr::canonical(pub, e.created_at, e.kind, e.tags, e.content));
    e.id = support::hex_encode(id);
    e.sig = support::hex_encode(*nostr::sign(secret, id));
    EXPECT_TRUE(nostr::verify_event(e));

    const json::Value v = nostr::to_json(e);
    EXPECT_EQ(json::to_string(v).substr(0, 20), "{\"content\":\"hi\",\"cre");
    auto back = nostr::read_event(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(nostr::verify_event(*back));

    struct Case {
        const char* name;
        const char* key;
        json::Value value;
    };
    const Case cases[] = {
        {"upper-case id", "id", json::Value(std::string(64, 'A'))},
        {"short pubkey", "pubkey", json::Value(pub.substr(1))},
        {"negative created_at", "created_at", json::Value(-1)},
        {"fractional created_at", "created_at", json::Value(1.5)},
        {"kind above 65535", "kind", json::Value(65536)},
        {"tag with a number", "tags", json::Value(json::Array{json::Value(json::Array{1})})},
        {"content not a string", "content", json::Value(1)},
        {"sig too short", "sig", json::Value(std::string(127, 'a'))},
    };
    for (const auto& c : cases) {
        json::Value bad = v;
        bad[c.key] = c.value;
        EXPECT_FALSE(nostr::read_event(bad)) << c.name;
    }
    for (const char* changed : {"content", "created_at", "tags"}) {
        nostr::Event t = *back;
        if (std::string_view(changed) == "content") t.content = "ho";
        if (std::string_view(changed) == "created_at") t.created_at += 1;
        if (std::string_view(changed) == "tags") t.tags[0][1] = "y";
        EXPECT_FALSE(nostr::verify_event(t)) << changed;
    }
    nostr::Event other_key = *back;
    other_key.pubkey = support::hex_encode(*nostr::public_key(scalar(8)));
    EXPECT_FALSE(nostr::verify_event(other_key));
}

TEST(NostrBech32, Bip173Strings) {
    for (const char* valid :
         {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
          "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"}) {
        EXPECT_TRUE(nostr::bech32_decode(valid)) << valid;
    }
    for (const char* invalid : {"pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3",
                                "A1G7SGD8", "a12UEL5L", "abc1rzg", "a12uel5m"}) {
        EXPECT_FALSE(nostr::bech32_decode(invalid)) << invalid;
    }
}

TEST(NostrBech32, Nip19KeysAndProfiles) {
    const auto pub = key_of("7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e");
    EXPECT_EQ(nostr::encode_npub(pub),
              "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg");
    const auto sec = key_of("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
    EXPECT_EQ(nostr::encode_nsec(sec),
              "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
    auto d = nostr::decode_nip19("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "nsec");
    EXPECT_EQ(d->key, sec);

    const std::string profile =
        nostr::encode_nprofile(pub, {"wss://r.x.com", "wss://djbas.sadkb.com"});
    auto p = nostr::decode_nip19(profile);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->type, "nprofile");
    EXPECT_EQ(p->key, pub);
    EXPECT_EQ(p->relays, (std::vector<std::string>{"wss://r.x.com", "wss://djbas.sadkb.com"}));

    EXPECT_FALSE(
        nostr::decode_nip19("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6"));
    EXPECT_FALSE(
        nostr::decode_nip19("nfoo1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqcrz2dl"));
}

TEST(Nip44, PaddedLengths) {
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {1, 32},        {16, 32},       {32, 32},        {33, 64},   {37, 64},    {45, 64},
        {49, 64},       {64, 64},       {65, 96},        {100, 128}, {111, 128},  {200, 224},
        {250, 256},     {320, 320},     {383, 384},      {384, 384}, {400, 448},  {500, 512},
        {512, 512},     {515, 640},     {700, 768},      {800, 896}, {900, 1024}, {1020, 1024},
        {65536, 65536}, {65537, 81920}, {100000, 114688}};
    for (auto [length, padded] : table)
        EXPECT_EQ(nostr::nip44::padded_length(length), padded) << length;
}

TEST(Nip44, PublishedVector) {
    auto conv = nostr::nip44::conversation_key(scalar(1), *nostr::public_key(scalar(2)));
    ASSERT_TRUE(conv);
    EXPECT_EQ(support::hex_encode(*conv),
              "c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d");
    auto payload = nostr::nip44::encrypt(*conv, "a", scalar(1));
    ASSERT_TRUE(payload);
    EXPECT_EQ(
        *payload,
        "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABee0G5VSK0/9YypIObAtDKfYEAjD35uVkHyB0F4DwrcNa"
        "CXlCWZKaArsGrY6M9wnuTMxWfp1RTN9Xga8no+kF5Vsb");
    auto back = nostr::nip44::decrypt(*conv, *payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "a");
    // Both sides of a conversation derive the same key.
    EXPECT_EQ(*nostr::nip44::conversation_key(scalar(2), *nostr::public_key(scalar(1))), *conv);
}

// Builds a payload around chosen padded bytes with an independent key schedule, so tests can
// present framings that encrypt() never writes.
std::string seal_padded(const nostr::Key32& conv, std::vector<std::uint8_t> padded) {
    nostr::Key32 nonce{};
    nonce[5] = 9;
    std::vector<std::uint8_t> okm;
    support::Digest32 t{};
    for (std::uint8_t i = 1; okm.size() < 76; ++i) {
        std::vector<std::uint8_t> block;
        if (i > 1) block.insert(block.end(), t.begin(), t.end());
        block.insert(block.end(), nonce.begin(), nonce.end());
        block.push_back(i);
        t = support::hmac_sha256(conv, block);
        okm.insert(okm.end(), t.begin(), t.end());
    }
    crypto_stream_chacha20_ietf_xor_ic(padded.data(), padded.data(), padded.size(), okm.data() + 32,
                                       0, okm.data());
    std::vector<std::uint8_t> aad(nonce.begin(), nonce.end());
    aad.insert(aad.end(), padded.begin(), padded.end());
    const auto mac = support::hmac_sha256(std::span<const std::uint8_t>(okm.data() + 44, 32), aad);
    std::vector<std::uint8_t> out{2};
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), padded.begin(), padded.end());
    out.insert(out.end(), mac.begin(), mac.end());
    return support::base64_encode(out);
}

TEST(Nip44, LongPlaintextFramingAndRefusals) {
    const auto conv = *nostr::nip44::conversation_key(scalar(3), *nostr::public_key(scalar(4)));
    for (std::size_t n : {std::size_t{65535}, std::size_t{65536}, std::size_t{131072}}) {
        const std::string text(n, 'x');
        auto payload = nostr::nip44::encrypt(conv, text);
        ASSERT_TRUE(payload) << n;
        auto bytes = *support::base64_decode(*payload);
        const std::size_t prefix = n <= 65535 ? 2 : 6;
        EXPECT_EQ(bytes.size(), 1 + 32 + prefix + nostr::nip44::padded_length(n) + 32) << n;
        auto back = nostr::nip44::decrypt(conv, *payload);
        ASSERT_TRUE(back) << n << ": " << back.error();
        EXPECT_EQ(*back, text);
    }
    // A long frame whose four-byte length is below 65,536 is refused; a correct one opens.
    std::vector<std::uint8_t> frame(6 + 32, 0);
    frame[5] = 10;
    EXPECT_FALSE(nostr::nip44::decrypt(conv, seal_padded(conv, frame)));
    std::vector<std::uint8_t> good(2 + 32, 0);
    good[1] = 3;
    good[2] = 'a';
    good[3] = 'b';
    good[4] = 'c';
    EXPECT_EQ(*nostr::nip44::decrypt(conv, seal_padded(conv, good)), "abc");
    good[1] = 0;  // zero length, no long form behind it
    EXPECT_FALSE(nostr::nip44::decrypt(conv, seal_padded(conv, good)));
    std::vector<std::uint8_t> short_pad(2 + 64, 0);  // three bytes need 32, not 64, of padding
    short_pad[1] = 3;
    EXPECT_FALSE(nostr::nip44::decrypt(conv, seal_padded(conv, short_pad)));

    EXPECT_FALSE(nostr::nip44::encrypt(conv, ""));
    auto payload = *nostr::nip44::encrypt(conv, "hello");
    EXPECT_FALSE(nostr::nip44::decrypt(conv, "#" + payload.substr(1)));
    auto bytes = *support::base64_decode(payload);
    bytes[40] ^= 1;
    EXPECT_FALSE(nostr::nip44::decrypt(conv, support::base64_encode(bytes)));
    bytes[40] ^= 1;
    bytes[0] = 1;
    EXPECT_FALSE(nostr::nip44::decrypt(conv, support::base64_encode(bytes)));
    const auto other = *nostr::nip44::conversation_key(scalar(5), *nostr::public_key(scalar(4)));
    EXPECT_FALSE(nostr::nip44::decrypt(other, payload));
    EXPECT_FALSE(nostr::nip44::decrypt(conv, payload.substr(0, payload.size() - 4)));
}

}  // namespace
