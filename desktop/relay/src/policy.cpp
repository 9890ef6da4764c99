#include "relay/policy.hpp"

#include <algorithm>
#include <array>

#include "identity/ciphers.hpp"
#include "support/encoding.hpp"
#include "support/nostr.hpp"

namespace relay {

namespace nostr = support::nostr;

namespace {

constexpr std::array<std::uint16_t, 13> kFreeKinds = {
    0, 7, 9, 1984, 9000, 9001, 20001, 30030, 30177, 30315, 40003, 42000, 45010};

Outcome<void> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

bool decimal_below_2_53(std::string_view n) {
    if (n.empty() || n.size() > 16) return false;
    if (n.size() > 1 && n[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v < (std::uint64_t{1} << 53);
}

// UTF-16 code units of valid UTF-8.
std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

bool hex64(const json::Value* v) {
    return v != nullptr && v->is_string() && nostr::lower_hex(v->as_string(), 64);
}

}  // namespace

Outcome<void> validate_event(std::string_view community, const identity::EventTemplate& t) {
    if (auto o = origin(community); !o) return std::unexpected(std::move(o.error()));
    if (std::ranges::find(kFreeKinds, t.kind) != kFreeKinds.end()) return {};
    if (t.kind != 5) return fail(kUnsupportedEvent);
    for (const auto& tag : t.tags) {
        if (tag.size() != 2) return fail(kUnsupportedEvent);
        if (tag[0] != "a") continue;
        const std::string_view a = tag[1];
        const auto first = a.find(':');
        const auto second = first == std::string_view::npos ? first : a.find(':', first + 1);
        if (second == std::string_view::npos || a.substr(0, first) != "30177"
            || !nostr::lower_hex(a.substr(first + 1, second - first - 1), 64))
            return fail(kUnsupportedEvent);
    }
    return {};
}

support::async::Task<Outcome<void>> verify_owned_event(const identity::IdentityHost& host,
                                                       const json::Value& event) {
    auto viewer = co_await borrow<std::string>(
        [&host](identity::Done<std::string> done) { host.viewer(std::move(done)); });
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    auto e = nostr::read_event(event);
    if (!e || e->pubkey != *viewer || !nostr::verify_event(*e))
        co_return fail(kInvalidOutgoingSignature);
    co_return Outcome<void>{};
}

json::Result<SignatureClaim> SignatureClaim::read(const json::Value& v) {
    json::ObjectReader r(v, "struct SignatureClaim");
    SignatureClaim c;
    r.required("id", c.id).required("pubkey", c.pubkey).required("sig", c.sig);
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return c;
}

bool signs(const SignatureClaim& claim) {
    std::array<std::uint8_t, 32> id{}, pub{};
    std::array<std::uint8_t, 64> sig{};
    if (!support::hex_decode_into(claim.id, id) || !support::hex_decode_into(claim.pubkey, pub)
        || !support::hex_decode_into(claim.sig, sig))
        return false;
    return nostr::valid_public_key(pub) && nostr::verify(pub, id, sig);
}

namespace channel_writes {

Outcome<identity::EventTemplate> validate(std::string_view route, const json::Value& event) {
    auto t = identity::template_of(event, kInvalidLifecycle);
    if (!t) return t;
    struct Route {
        std::string_view name;
        std::vector<std::uint16_t> kinds;
    };
    static const Route routes[] = {
        {"channel-details", {9002}},
        {"identity-archive", {9035, 9036}},
        {"channel-lifecycle", {9002, 9008, 9021, 9022, 41012}},
        {"member-administration", {9000, 9001, 9050}},
    };
    for (const auto& r : routes) {
        if (r.name != route) continue;
        if (std::ranges::find(r.kinds, t->kind) == r.kinds.end()) break;
        return t;
    }
    return std::unexpected(std::string(kInvalidLifecycle));
}

std::optional<std::string> ownership_transfer(const identity::EventTemplate& t) {
    if (t.kind != 9000 || t.tags.size() != 3) return std::nullopt;
    const auto& to = t.tags[1];
    const auto& from = t.tags[2];
    if (to.size() != 3 || to[0] != "p" || to[2] != "owner" || from.size() != 3 || from[0] != "p"
        || from[2] != "admin" || !nostr::lower_hex(to[1], 64) || !nostr::lower_hex(from[1], 64)
        || to[1] == from[1])
        return std::nullopt;
    return from[1];
}

}  // namespace channel_writes

namespace reminders {

Outcome<void> validate_content(const json::Value& content, std::string_view status) {
    const json::Object* o = content.get_object();
    if (o == nullptr) return fail(kInvalidReminder);
    for (const auto& m : *o)
        if (m.key != "note" && m.key != "target" && m.key != "status")
            return fail(kInvalidReminder);
    auto s = content["status"].get_string();
    if (!s || *s != status) return fail(kInvalidReminder);
    const json::Value* note = o->find("note");
    if (note != nullptr && (!note->is_string() || utf16_units(note->as_string()) > 4096))
        return fail(kInvalidReminder);
    const json::Value* target = o->find("target");
    if (target == nullptr) {
        if (note == nullptr || note->as_string().empty()) return fail(kInvalidReminder);
        return {};
    }
    const json::Object* t = target->get_object();
    if (t == nullptr || !hex64(t->find("eventId")) || !hex64(t->find("authorPubkey")))
        return fail(kInvalidReminder);
    auto channel = (*target)["channelId"].get_string();
    auto preview = (*target)["preview"].get_string();
    if (!channel || channel->empty() || channel->size() > 256 || !preview
        || utf16_units(*preview) > 1024)
        return fail(kInvalidReminder);
    return {};
}

std::optional<std::string> tag_status(const json::Value& tags) {
    const json::Array* a = tags.get_array();
    if (a == nullptr || a->size() != 2) return std::nullopt;
    std::array<std::pair<std::string_view, std::string_view>, 2> pairs;
    for (std::size_t i = 0; i < 2; ++i) {
        const json::Array* tag = (*a)[i].get_array();
        if (tag == nullptr || tag->size() != 2 || !(*tag)[0].is_string() || !(*tag)[1].is_string())
            return std::nullopt;
        pairs[i] = {(*tag)[0].as_string(), (*tag)[1].as_string()};
    }
    if (pairs[0].first != "d" || !nostr::lower_hex(pairs[0].second, 32)) return std::nullopt;
    if (!decimal_below_2_53(pairs[1].second)) return std::nullopt;
    if (pairs[1].first == "not_before") return "pending";
    if (pairs[1].first == "expiration") return "closed";
    return std::nullopt;
}

std::optional<std::string> status_matches(std::string_view tag_status, const json::Value& content) {
    auto s = content["status"].get_string();
    if (!s) return std::nullopt;
    if (tag_status == "pending" && *s == "pending") return std::string(*s);
    if (tag_status == "closed" && (*s == "done" || *s == "cancelled")) return std::string(*s);
    return std::nullopt;
}

std::optional<json::Value> decrypt(const identity::Key& key, std::string_view viewer,
                                   const json::Value& event) {
    auto e = nostr::read_event(event);
    if (!e || !nostr::verify_event(*e) || e->kind != 30300 || e->pubkey != viewer)
        return std::nullopt;
    const auto d_tags = std::ranges::count_if(
        e->tags, [](const auto& tag) { return !tag.empty() && tag[0] == "d"; });
    if (d_tags != 1 || e->content.size() > 65536) return std::nullopt;
    auto conversation = identity::self_conversation(key.secret());
    if (!conversation) return std::nullopt;
    auto plain = nostr::nip44::decrypt(*conversation, e->content);
    support::secure_wipe(*conversation);
    if (!plain || plain->size() > 16384) return std::nullopt;
    auto content = json::parse(*plain);
    if (!content) return std::nullopt;
    auto status = (*content)["status"].get_string();
    if (!status || !validate_content(*content, *status)) return std::nullopt;
    json::Value out = json::Value::object();
    out["eventId"] = json::Value(e->id);
    out["content"] = std::move(*content);
    return out;
}

}  // namespace reminders

}  // namespace relay
