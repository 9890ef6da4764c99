#include "relay/agents.hpp"

#include <algorithm>

#include "archive/archive.hpp"
#include "identity/command_args.hpp"
#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "support/nostr.hpp"
#include "support/secret.hpp"

namespace relay {

namespace nostr = support::nostr;
using identity::Done;
using identity::commands::Args;

namespace {

bool lower_uuid_form(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !nostr::lower_hex(s.substr(i, 1), 1)) return false;
    }
    return true;
}

std::size_t count_named(const nostr::Tags& tags, std::string_view name) {
    return static_cast<std::size_t>(
        std::ranges::count_if(tags, [&](const auto& t) { return !t.empty() && t[0] == name; }));
}

const std::vector<std::string>* named(const nostr::Tags& tags, std::string_view name) {
    for (const auto& t : tags)
        if (!t.empty() && t[0] == name) return &t;
    return nullptr;
}

struct AgentTarget {
    std::string pubkey, owner;
    bool confirmed = false;
    static json::Result<AgentTarget> read(const json::Value& v) {
        json::ObjectReader r(v, "struct AgentTarget", json::Unknown::deny);
        AgentTarget t;
        r.required("pubkey", t.pubkey)
            .required("owner", t.owner)
            .required("confirmed", t.confirmed);
        if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
        return t;
    }
};

struct LogTarget {
    std::string id, pubkey, relay_url, nonce;
    static json::Result<LogTarget> read(const json::Value& v) {
        json::ObjectReader r(v, "struct LogTarget", json::Unknown::deny);
        LogTarget t;
        r.required("id", t.id)
            .required("pubkey", t.pubkey)
            .required("relayUrl", t.relay_url)
            .required("nonce", t.nonce);
        if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
        return t;
    }
};

// The envelope as the agent observer protocol carries it; other members are ignored.
json::Result<json::Value> read_agent_event(const json::Value& v) {
    if (auto e = archive::AgentEvent::read(v); !e) return std::unexpected(std::move(e.error()));
    return v;
}

}  // namespace

Outcome<std::string> relay_text(std::string_view community) {
    auto o = origin(community);
    if (!o) return std::unexpected(std::move(o.error()));
    o->scheme = "wss";
    std::string text = o->origin();
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

Outcome<std::string> deterministic_signature(const identity::Key& key, std::string_view message) {
    if (!nostr::valid_secret_key(key.secret())) return fail<std::string>(kInvalidIdentity);
    const nostr::Key32 no_aux{};
    auto sig = nostr::sign(key.secret(), support::sha256(message), no_aux);
    if (!sig) return fail<std::string>(kInvalidIdentity);
    return support::hex_encode(*sig);
}

Outcome<json::Value> decode_archive(const identity::Key& key, std::string_view viewer,
                                    const json::Value& event, bool allow_old, std::int64_t now) {
    auto e = nostr::read_event(event);
    if (!e || !nostr::verify_event(*e)) return fail<json::Value>(kInvalidAgentEnvelope);
    if (now < 0) return fail<json::Value>(kInvalidClock);
    const bool live = e->kind == 24200;
    const auto* p = named(e->tags, "p");
    const auto* agent = named(e->tags, "agent");
    const auto* frame = named(e->tags, "frame");
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(e->created_at, INT64_MAX));
    const std::int64_t window = allow_old ? 7776000 : 300;
    const bool shape = (live || e->kind == 44200) && count_named(e->tags, "p") == 1
                       && p->size() == 2 && (*p)[1] == viewer && count_named(e->tags, "agent") == 1
                       && agent->size() == 2 && (*agent)[1] == e->pubkey
                       && (!live
                           || (count_named(e->tags, "frame") == 1
                               && *frame == std::vector<std::string>{"frame", "telemetry"}))
                       && at <= now + 300 && at >= now - window && e->content.size() >= 132
                       && e->content.size() <= 87472;
    if (!shape) return fail<json::Value>(kInvalidObserverEnvelope);

    if (!nostr::valid_secret_key(key.secret())) return fail<json::Value>(kInvalidIdentity);
    nostr::Key32 author{};
    if (!support::hex_decode_into(e->pubkey, author))
        return fail<json::Value>(kInvalidAgentEnvelope);
    auto conversation = nostr::nip44::conversation_key(key.secret(), author);
    if (!conversation) return fail<json::Value>(kInvalidAgentEnvelope);
    auto plain = nostr::nip44::decrypt(*conversation, e->content);
    support::secure_wipe(*conversation);
    if (!plain) return fail<json::Value>(kInvalidEncryptedEnvelope);
    if (plain->size() > 65535 || !json::parse(*plain))
        return fail<json::Value>(kInvalidObserverFrame);
    json::Value out = json::Value::object();
    out["id"] = json::Value(e->id);
    out["agent"] = json::Value(e->pubkey);
    out["createdAt"] = json::Value(e->created_at);
    out["plaintext"] = json::Value(*plain);
    return out;
}

namespace commands {

Answer relay_agent_resolve(Services s, json::Value args) {
    Args a("relay_agent_resolve", args);
    auto community = a.required<std::string>("community");
    auto target =
        community ? a.required_with<AgentTarget>("target", AgentTarget::read) : std::nullopt;
    if (!target) co_return std::unexpected(a.error());
    auto relay = relay_text(*community);
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->with_key<json::Value>(
            [t = std::move(*target), relay = std::move(*relay)](
                const identity::Key& key) -> identity::Outcome<json::Value> {
                auto viewer = key.viewer();
                if (!viewer) return std::unexpected(std::move(viewer.error()));
                if (t.owner != *viewer || !nostr::lower_hex(t.pubkey, 64) || t.pubkey == *viewer
                    || !t.confirmed)
                    return fail<json::Value>(kResolutionRequired);
                auto sig =
                    deterministic_signature(key, "nostr:agent-community:" + t.pubkey + ":" + relay);
                if (!sig) return std::unexpected(std::move(sig.error()));
                json::Value out = json::Value::object();
                out["pubkey"] = json::Value(t.pubkey);
                out["relayUrl"] = json::Value(relay);
                out["owner"] = json::Value(*viewer);
                out["signature"] = json::Value(*sig);
                return out;
            },
            std::move(done));
    });
}

Answer relay_agent_log_proof(Services s, json::Value args) {
    Args a("relay_agent_log_proof", args);
    auto community = a.required<std::string>("community");
    auto target = community ? a.required_with<LogTarget>("target", LogTarget::read) : std::nullopt;
    if (!target) co_return std::unexpected(a.error());
    auto relay = relay_text(*community);
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    constexpr std::string_view wss = "wss://";
    if (!target->relay_url.starts_with(wss)) co_return fail<json::Value>(kLogUnavailable);
    auto own = relay_text("https://" + target->relay_url.substr(wss.size()));
    if (!own) co_return std::unexpected(std::move(own.error()));
    if (*own != target->relay_url) co_return fail<json::Value>(kLogUnavailable);
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->with_key<json::Value>(
            [t = std::move(*target), relay = std::move(*relay)](
                const identity::Key& key) -> identity::Outcome<json::Value> {
                auto viewer = key.viewer();
                if (!viewer) return std::unexpected(std::move(viewer.error()));
                const std::string want_id =
                    t.pubkey + "-" + support::hex_encode(support::sha256(relay));
                if (t.relay_url != relay || !nostr::lower_hex(t.pubkey, 64) || t.pubkey == *viewer
                    || t.id != want_id || !lower_uuid_form(t.nonce))
                    return fail<json::Value>(kLogUnavailable);
                auto sig =
                    deterministic_signature(key, "wendle-app:harness-log:v1:" + t.id + ":"
                                                     + t.pubkey + ":" + relay + ":" + t.nonce);
                if (!sig) return std::unexpected(std::move(sig.error()));
                return json::Value(*sig);
            },
            std::move(done));
    });
}

Answer relay_agent_observer(Services s, json::Value args) {
    Args a("relay_agent_observer", args);
    auto community = a.required<std::string>("community");
    auto event = community ? a.required_with<json::Value>("event", read_agent_event) : std::nullopt;
    if (!event) co_return std::unexpected(a.error());
    if (auto o = origin(*community); !o) co_return std::unexpected(std::move(o.error()));
    co_return co_await borrow<json::Value>([&](Done<json::Value> done) {
        s.host->with_key<json::Value>(
            [e = std::move(*event),
             clock = s.clock](const identity::Key& key) -> identity::Outcome<json::Value> {
                if (e["kind"].get_u64() != 24200u)
                    return fail<json::Value>(kInvalidObserverEnvelope);
                auto viewer = key.viewer();
                if (!viewer) return std::unexpected(std::move(viewer.error()));
                auto now = clock();
                if (!now) return fail<json::Value>(kInvalidClock);
                return decode_archive(key, *viewer, e, false, static_cast<std::int64_t>(*now));
            },
            std::move(done));
    });
}

}  // namespace commands

}  // namespace relay
