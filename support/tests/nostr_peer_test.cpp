// Interoperability with a real peer: the public nostr-tools package (node) checks our events,
// NIP-19 texts and NIP-44 payloads, and we check its.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "support/random.hpp"

namespace nostr = support::nostr;
namespace json = support::json;
namespace fs = std::filesystem;

namespace {

std::string peer_cache() {
    const char* cache = std::getenv("ZZ_CACHE");
    const char* home = std::getenv("HOME");
    std::string base =
        cache != nullptr ? cache : std::string(home != nullptr ? home : "") + "/.cache/zivazozud";
    return base + "/nostr-tools";
}

class NostrPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(peer_cache() + "/node_modules/nostr-tools/package.json"))
            GTEST_SKIP() << "nostr-tools missing at " << peer_cache() << "; run ./dev setup";
    }

    // One request to the peer script; its JSON answer.
    static json::Value ask(const json::Value& request) {
        const fs::path in =
            fs::temp_directory_path() / ("nostr-peer-" + std::to_string(::getpid()) + ".json");
        {
            std::ofstream f(in);
            f << json::to_string(request);
        }
        const std::string cmd = "node '" + std::string(ZZ_NOSTR_PEER_SCRIPT) + "' '" + peer_cache()
                                + "' < '" + in.string() + "'";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p != nullptr) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            ::pclose(p);
        }
        fs::remove(in);
        auto v = json::parse(out);
        EXPECT_TRUE(v) << "peer answered: " << out.substr(0, 500);
        return v ? *v : json::Value();
    }
};

nostr::Key32 random_key() {
    nostr::Key32 k{};
    do {
        support::random_bytes(k);
    } while (!nostr::valid_secret_key(k));
    return k;
}

nostr::Event sign_event(const nostr::Key32& secret, std::uint64_t at, std::uint16_t kind,
                        nostr::Tags tags, std::string content) {
    nostr::Event e;
    e.pubkey = support::hex_encode(*nostr::public_key(secret));
    e.created_at = at;
    e.kind = kind;
    e.tags = std::move(tags);
    e.content = std::move(content);
    const auto id = nostr::event_id(nostr::canonical(e.pubkey, at, kind, e.tags, e.content));
    e.id = support::hex_encode(id);
    e.sig = support::hex_encode(*nostr::sign(secret, id));
    return e;
}

TEST_F(NostrPeer, PeerVerifiesOurEventsAndWeVerifyTheirs) {
    const auto secret = random_key();
    std::vector<nostr::Event> ours = {
        sign_event(secret, 0, 0, {}, ""),
        sign_event(
            secret, 1700000000, 1, {{"p", "a\"b"}, {}, {"t", "\xC3\xA9t\xC3\xA9"}},
            "line\nquote\" back\\ tab\t cr\r ff\f bs\b ctl\x01\x1f del\x7f \xF0\x9F\x98\x80"),
        sign_event(secret, 4294967295, 65535, {{"d", "x", "y", ""}}, std::string(5000, 'z')),
        sign_event(secret, 1, 30078, {{"d", "channel-sort"}, {"t", "channel-sort"}},
                   "\xE2\x80\xA8\xE2\x80\xA9</script>"),
    };
    nostr::Event tampered = ours[1];
    tampered.content += "!";
    ours.push_back(tampered);

    json::Array events;
    for (const auto& e : ours)
        events.push_back(nostr::to_json(e));
    json::Value request = json::Value::object();
    request["events"] = json::Value(std::move(events));
    json::Array sign;
    for (int i = 0; i < 3; ++i) {
        json::Value t = json::Value::object();
        t["secret"] = support::hex_encode(secret);
        t["created_at"] = 1700000000 + i;
        t["kind"] = 1 + i;
        t["tags"] = json::Value(json::Array{json::Value(json::Array{"e", std::string(64, 'a')})});
        t["content"] = i == 0 ? "plain" : i == 1 ? "\xC3\xA9\n\"" : "";
        sign.push_back(std::move(t));
    }
    request["sign"] = json::Value(std::move(sign));
    const json::Value answer = ask(request);

    for (std::size_t i = 0; i + 1 < ours.size(); ++i) {
        EXPECT_EQ(answer["verified"][i], json::Value(true)) << i;
        EXPECT_EQ(answer["ids"][i].get_string().value_or(""), ours[i].id) << i;
    }
    EXPECT_EQ(answer["verified"][ours.size() - 1], json::Value(false));

    ASSERT_TRUE(answer["signed"].is_array());
    for (const auto& theirs : answer["signed"].as_array()) {
        auto e = nostr::read_event(theirs);
        ASSERT_TRUE(e) << e.error();
        EXPECT_TRUE(nostr::verify_event(*e));
        e->kind += 1;
        EXPECT_FALSE(nostr::verify_event(*e));
    }
}

TEST_F(NostrPeer, Nip19TextsMatch) {
    std::vector<nostr::Key32> secrets;
    for (int i = 0; i < 8; ++i)
        secrets.push_back(random_key());
    json::Array keys;
    for (const auto& s : secrets)
        keys.emplace_back(support::hex_encode(s));
    const auto id = random_key();
    const auto pub0 = *nostr::public_key(secrets[0]);
    json::Value request = json::Value::object();
    request["keys"] = json::Value(std::move(keys));
    request["notes"] = json::Value(json::Array{support::hex_encode(id)});
    json::Value profile = json::Value::object();
    profile["pubkey"] = support::hex_encode(pub0);
    profile["relays"] = json::Value(json::Array{"wss://relay.example.com", "wss://b.example"});
    request["nprofiles"] = json::Value(json::Array{profile});
    request["decode"] = json::Value(
        json::Array{nostr::encode_nprofile(pub0, {"wss://relay.example.com", "wss://b.example"})});
    const json::Value answer = ask(request);

    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const auto pub = *nostr::public_key(secrets[i]);
        const json::Value& k = answer["keys"][i];
        EXPECT_EQ(k["pubkey"].get_string().value_or(""), support::hex_encode(pub));
        EXPECT_EQ(k["npub"].get_string().value_or(""), nostr::encode_npub(pub));
        EXPECT_EQ(k["nsec"].get_string().value_or(""), nostr::encode_nsec(secrets[i]));
        auto back = nostr::decode_nip19(k["nsec"].get_string().value_or(""));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->key, secrets[i]);
    }
    EXPECT_EQ(answer["notes"][0].get_string().value_or(""), nostr::encode_note(id));
    const std::string theirs = std::string(answer["nprofiles"][0].get_string().value_or(""));
    // TLV order is free (the peer writes the relays first); each side reads the other's.
    auto decoded = nostr::decode_nip19(theirs);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->type, "nprofile");
    EXPECT_EQ(decoded->key, pub0);
    EXPECT_EQ(decoded->relays,
              (std::vector<std::string>{"wss://relay.example.com", "wss://b.example"}));
    EXPECT_EQ(answer["decoded"][0]["type"], json::Value("nprofile"));
    EXPECT_EQ(answer["decoded"][0]["data"]["pubkey"], json::Value(support::hex_encode(pub0)));
}

TEST_F(NostrPeer, Nip44PayloadsCrossBothWays) {
    struct Pair {
        nostr::Key32 a, b;
    };
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; ++i)
        pairs.push_back({random_key(), random_key()});
    const std::vector<std::string> texts = {"a",
                                            std::string(31, 'b'),
                                            std::string(32, 'c'),
                                            std::string(33, 'd'),
                                            "\xC3\xA9\xF0\x9F\x98\x80 unicode",
                                            std::string(300, 'e'),
                                            std::string(1025, 'f'),
                                            std::string(65535, 'g')};

    json::Value request = json::Value::object();
    json::Array conversation, encrypt, decrypt, padded;
    std::vector<nostr::Key32> convs;
    std::vector<std::string> ours;
    std::vector<nostr::Key32> nonces;
    for (const auto& p : pairs) {
        json::Value c = json::Value::object();
        c["secret"] = support::hex_encode(p.a);
        c["pubkey"] = support::hex_encode(*nostr::public_key(p.b));
        conversation.push_back(std::move(c));
        // Our key from the other side of the conversation.
        convs.push_back(*nostr::nip44::conversation_key(p.b, *nostr::public_key(p.a)));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& conv = convs[i % convs.size()];
        nostr::Key32 nonce = random_key();
        nonces.push_back(nonce);
        ours.push_back(*nostr::nip44::encrypt(conv, texts[i], nonce));
        json::Value d = json::Value::object();
        d["payload"] = ours.back();
        d["conversation"] = support::hex_encode(conv);
        decrypt.push_back(d);
        json::Value e = json::Value::object();
        e["plaintext"] = texts[i];
        e["conversation"] = support::hex_encode(conv);
        e["nonce"] = support::hex_encode(nonce);
        encrypt.push_back(std::move(e));
    }
    // A long plaintext framed with the four-byte length: peers that know only the standard
    // framing refuse it.
    const auto& conv0 = convs[0];
    json::Value long_one = json::Value::object();
    long_one["payload"] = *nostr::nip44::encrypt(conv0, std::string(65536, 'h'));
    long_one["conversation"] = support::hex_encode(conv0);
    decrypt.push_back(std::move(long_one));
    const std::uint64_t lengths[] = {1,    32,   33,   64,    65,    255,    256,       257,
                                     1000, 4096, 4097, 65535, 65537, 100000, 4294967295};
    for (std::uint64_t n : lengths)
        padded.emplace_back(n);

    request["conversation"] = json::Value(std::move(conversation));
    request["encrypt"] = json::Value(std::move(encrypt));
    request["decrypt"] = json::Value(std::move(decrypt));
    request["padded"] = json::Value(std::move(padded));
    const json::Value answer = ask(request);

    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(answer["conversation"][i].get_string().value_or(""),
                  support::hex_encode(convs[i]));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(answer["decrypted"][i].get_string().value_or("<refused>"), texts[i]) << i;
        const std::string theirs(answer["encrypted"][i].get_string().value_or(""));
        EXPECT_EQ(theirs, ours[i]) << i;  // same key and nonce: byte-identical payloads
        auto back = nostr::nip44::decrypt(convs[i % convs.size()], theirs);
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(*back, texts[i]);
    }
    EXPECT_TRUE(answer["decrypted"][texts.size()].is_null());
    for (std::size_t i = 0; i < std::size(lengths); ++i)
        EXPECT_EQ(answer["padded"][i].get_u64().value_or(0),
                  nostr::nip44::padded_length(lengths[i]))
            << lengths[i];
}

}  // namespace
