#include "relay/agents.hpp"

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "support/async/runtime.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"

namespace relay::commands {
namespace {

namespace nostr = support::nostr;

constexpr std::uint64_t kNow = 1750000000;

nostr::Key32 secret_of(std::uint8_t n) {
    nostr::Key32 k{};
    k[0] = 0x5a;
    k[31] = n;
    return k;
}

struct Agents : ::testing::Test {
    Agents() {
        s.host = me.host;
        s.clock = [] { return identity::Outcome<std::uint64_t>(kNow); };
    }
    Outcome<json::Value> call(Answer (*command)(Services, json::Value), std::string_view args) {
        auto v = json::parse(args);
        EXPECT_TRUE(v) << args;
        return rt.block_on(command(s, *v));
    }
    bool verifies(std::string_view message, std::string_view sig_hex) {
        nostr::Key32 pub{};
        nostr::Signature sig{};
        if (!support::hex_decode_into(me.viewer, pub) || !support::hex_decode_into(sig_hex, sig))
            return false;
        return nostr::verify(pub, support::sha256(message), sig);
    }

    support::async::Runtime rt{{.worker_threads = 2}};
    testing::TestIdentity me{1};
    Services s;
    const std::string agent = support::hex_encode(*nostr::public_key(secret_of(9)));
};

TEST_F(Agents, ResolveSignsTheCommunityStatement) {
    const std::string args = R"({"community":"https://Relay.example:8443/","target":{"pubkey":")"
                             + agent + R"(","owner":")" + me.viewer + R"(","confirmed":true}})";
    auto r = call(relay_agent_resolve, args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["relayUrl"].as_string(), "wss://relay.example:8443");
    EXPECT_EQ((*r)["owner"].as_string(), me.viewer);
    EXPECT_TRUE(verifies("nostr:agent-community:" + agent + ":wss://relay.example:8443",
                         (*r)["signature"].as_string()));
    // No auxiliary randomness: the same statement gives the same signature.
    EXPECT_EQ(*call(relay_agent_resolve, args), *r);

    auto target = [&](std::string pubkey, std::string owner, bool confirmed) {
        return R"({"community":"https://relay.example","target":{"pubkey":")" + pubkey
               + R"(","owner":")" + owner + R"(","confirmed":)" + (confirmed ? "true" : "false")
               + "}}";
    };
    std::string upper = agent;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& bad : {target(agent, me.viewer, false), target(me.viewer, me.viewer, true),
                            target(agent, agent, true), target(upper, me.viewer, true)}) {
        EXPECT_EQ(call(relay_agent_resolve, bad).error(), kResolutionRequired) << bad;
    }
    EXPECT_EQ(call(relay_agent_resolve,
                   R"({"community":"http://relay.example","target":{"pubkey":")" + agent
                       + R"(","owner":")" + me.viewer + R"(","confirmed":true}})")
                  .error(),
              kOriginRequirements);
    EXPECT_TRUE(call(relay_agent_resolve,
                     R"({"community":"https://relay.example","target":{"pubkey":")" + agent
                         + R"(","owner":")" + me.viewer + R"(","confirmed":true,"x":1}})")
                    .error()
                    .starts_with("invalid args `target`"));
}

TEST_F(Agents, LogProofOnlyForTheCommunitysOwnRelay) {
    const std::string relay = "wss://relay.example";
    const std::string id = agent + "-" + support::hex_encode(support::sha256(relay));
    const std::string nonce = "123e4567-e89b-42d3-a456-426614174000";
    auto args = [&](std::string i, std::string pubkey, std::string url, std::string n) {
        return R"({"community":"https://relay.example","target":{"id":")" + i + R"(","pubkey":")"
               + pubkey + R"(","relayUrl":")" + url + R"(","nonce":")" + n + "\"}}";
    };
    auto r = call(relay_agent_log_proof, args(id, agent, relay, nonce));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(
        verifies("wendle-app:harness-log:v1:" + id + ":" + agent + ":" + relay + ":" + nonce,
                 r->as_string()));

    std::string upper_id = agent + "-" + support::hex_encode(support::sha256(relay));
    for (std::size_t i = 65; i < upper_id.size(); ++i)
        upper_id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_id[i])));
    const std::string own_id = me.viewer + "-" + support::hex_encode(support::sha256(relay));
    const std::string refused[] = {
        args(id, agent, relay + "/", nonce),
        args(id, agent, "wss://other.example", nonce),
        args(id, agent, "https://relay.example", nonce),
        args(upper_id, agent, relay, nonce),
        args(id, agent, relay, "123E4567-E89B-42D3-A456-426614174000"),
        args(own_id, me.viewer, relay, nonce),
    };
    for (const auto& bad : refused)
        EXPECT_EQ(call(relay_agent_log_proof, bad).error(), kLogUnavailable) << bad;
}

TEST_F(Agents, ObserverOpensLiveTelemetryOnly) {
    const auto agent_secret = secret_of(9);
    auto envelope = [&](std::uint16_t kind, std::uint64_t at, std::string plaintext, std::string p,
                        std::vector<std::string> frame) {
        auto conv = nostr::nip44::conversation_key(agent_secret, *nostr::public_key(secret_of(1)));
        auto content = *nostr::nip44::encrypt(*conv, plaintext);
        nostr::Tags tags{{"p", p}, {"agent", agent}};
        if (!frame.empty()) tags.push_back(frame);
        nostr::Event e;
        e.pubkey = agent;
        e.created_at = at;
        e.kind = kind;
        e.tags = tags;
        e.content = content;
        const auto id = nostr::event_id(nostr::canonical(e.pubkey, at, kind, tags, content));
        e.id = support::hex_encode(id);
        e.sig = support::hex_encode(*nostr::sign(agent_secret, id));
        return R"({"community":"https://relay.example","event":)"
               + json::to_string(nostr::to_json(e)) + "}";
    };
    const std::vector<std::string> telemetry{"frame", "telemetry"};
    auto opened = call(relay_agent_observer,
                       envelope(24200, kNow - 300, R"({"cpu":1})", me.viewer, telemetry));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["agent"].as_string(), agent);
    EXPECT_EQ((*opened)["createdAt"].as_u64(), kNow - 300);
    EXPECT_EQ((*opened)["plaintext"].as_string(), R"({"cpu":1})");

    struct Case {
        const char* name;
        std::string args;
        std::string_view error;
    };
    const Case cases[] = {
        {"301 seconds old", envelope(24200, kNow - 301, "{}", me.viewer, telemetry),
         kInvalidObserverEnvelope},
        {"from the future", envelope(24200, kNow + 301, "{}", me.viewer, telemetry),
         kInvalidObserverEnvelope},
        {"archived kind", envelope(44200, kNow, "{}", me.viewer, {}), kInvalidObserverEnvelope},
        {"for someone else", envelope(24200, kNow, "{}", agent, telemetry),
         kInvalidObserverEnvelope},
        {"another frame", envelope(24200, kNow, "{}", me.viewer, {"frame", "log"}),
         kInvalidObserverEnvelope},
        {"not JSON", envelope(24200, kNow, "cpu=1", me.viewer, telemetry), kInvalidObserverFrame},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(relay_agent_observer, c.args).error(), c.error) << c.name;

    // A changed signature fails before anything is opened.
    auto args = envelope(24200, kNow, "{}", me.viewer, telemetry);
    const auto at = args.find("\"sig\":\"") + 7;
    args[at] = args[at] == '0' ? '1' : '0';
    EXPECT_EQ(call(relay_agent_observer, args).error(), kInvalidAgentEnvelope);
}

}  // namespace
}  // namespace relay::commands
