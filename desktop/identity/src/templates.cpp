#include "identity/templates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/encoding.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace identity {

namespace {

json::Error invalid_length(const json::Value& v, std::size_t n, std::string_view record,
                           std::size_t want) {
    json::Error e = json::Error::custom(
        fmt::format("invalid length {}, expected {} with {} elements", n, record, want));
    e.at(v);
    return e;
}

template <class T>
json::Status element(const json::Value& v, T& out) {
    auto r = json::decode<T>(v);
    if (!r) {
        r.error().at(v);
        return std::unexpected(std::move(r.error()));
    }
    out = std::move(*r);
    return {};
}

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? s[i] != '-' : !hex_digit(s[i])) return false;
    }
    return true;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xc0) != 0x80) ++n;  // a lead byte or ASCII starts a code point
        if (c >= 0xf0) ++n;           // four-byte sequences are surrogate pairs
    }
    return n;
}

json::Result<EventTemplate> read_event_template(const json::Value& v) {
    EventTemplate t;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 4)
            return std::unexpected(invalid_length(v, a.size(), "struct EventTemplate", 4));
        ZZ_RETURN_IF_ERROR(element(a[0], t.created_at));
        ZZ_RETURN_IF_ERROR(element(a[1], t.kind));
        ZZ_RETURN_IF_ERROR(element(a[2], t.tags));
        ZZ_RETURN_IF_ERROR(element(a[3], t.content));
        return t;
    }
    json::ObjectReader r(v, "struct EventTemplate", json::Unknown::deny);
    r.required("created_at", t.created_at)
        .required("kind", t.kind)
        .required("tags", t.tags)
        .required("content", t.content);
    ZZ_RETURN_IF_ERROR(r.finish());
    return t;
}

json::Value to_json(const EventTemplate& t) {
    json::Array tags;
    tags.reserve(t.tags.size());
    for (const auto& tag : t.tags) {
        json::Array items(tag.begin(), tag.end());
        tags.emplace_back(std::move(items));
    }
    json::Object o = json::Object::ordered();
    o.insert_or_assign("created_at", t.created_at);
    o.insert_or_assign("kind", static_cast<std::uint64_t>(t.kind));
    o.insert_or_assign("tags", json::Value(std::move(tags)));
    o.insert_or_assign("content", t.content);
    return json::Value(std::move(o));
}

Outcome<EventTemplate> template_of(const json::Value& event, std::string_view failure) {
    const auto fail = [&] { return std::unexpected(std::string(failure)); };
    if (!event.is_object()) return fail();
    EventTemplate t;
    const json::Value* at = event.find("created_at");
    const json::Value* kind = event.find("kind");
    const json::Value* tags = event.find("tags");
    const json::Value* content = event.find("content");
    if (at == nullptr || kind == nullptr || tags == nullptr || content == nullptr) return fail();
    if (!element(*at, t.created_at) || !element(*kind, t.kind) || !element(*tags, t.tags)
        || !element(*content, t.content))
        return fail();
    return t;
}

json::Result<FellgateChallenge> FellgateChallenge::read(const json::Value& v) {
    FellgateChallenge c;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 5)
            return std::unexpected(invalid_length(v, a.size(), "struct FellgateChallenge", 5));
        ZZ_RETURN_IF_ERROR(element(a[0], c.challenge_id));
        ZZ_RETURN_IF_ERROR(element(a[1], c.nonce));
        ZZ_RETURN_IF_ERROR(element(a[2], c.verification_code));
        ZZ_RETURN_IF_ERROR(element(a[3], c.origin));
        ZZ_RETURN_IF_ERROR(element(a[4], c.expires_at));
        return c;
    }
    json::ObjectReader r(v, "struct FellgateChallenge", json::Unknown::deny);
    r.required("challenge_id", c.challenge_id)
        .required("nonce", c.nonce)
        .required("verification_code", c.verification_code)
        .required("origin", c.origin)
        .required("expires_at", c.expires_at);
    ZZ_RETURN_IF_ERROR(r.finish());
    return c;
}

Outcome<EventTemplate> FellgateChallenge::binding_template(
    std::int64_t now, const std::vector<std::string>& allowed_origins) && {
    const bool nonce_ok =
        nonce.size() == 43 && std::all_of(nonce.begin(), nonce.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
                   || ch == '-' || ch == '_';
        });
    const auto expires = support::parse_rfc3339(expires_at);
    const bool expiry_ok = expires && support::unix_seconds(*expires) > now;
    const bool code_ok = verification_code.size() == 6 && digits(verification_code);
    const bool origin_ok = origin == kHostedAppOrigin
                           || std::find(allowed_origins.begin(), allowed_origins.end(), origin)
                                  != allowed_origins.end();
    if (!nonce_ok || !expiry_ok || !hyphenated_uuid(challenge_id) || !code_ok || !origin_ok
        || now < 0)
        return std::unexpected(std::string("Invalid Nostr identity challenge"));
    EventTemplate t;
    t.kind = 24243;
    t.created_at = static_cast<std::uint64_t>(now);
    t.tags = {{"challenge_id", std::move(challenge_id)},
              {"nonce", std::move(nonce)},
              {"verification_code", std::move(verification_code)},
              {"audience", "wendle:nostr-identity"},
              {"action", "bind_nostr_identity"},
              {"protocol", "wendle-nostr-identity"},
              {"version", "1"},
              {"origin", std::move(origin)},
              {"expires_at", std::move(expires_at)}};
    return t;
}

bool valid_compact_workspace_id(std::string_view text) {
    if (text == "~") return false;
    if (text.starts_with("~~")) return utf16_length(text.substr(2)) < 256;
    if (text.starts_with("~")) {
        if (text.size() != 44) return false;
        auto bytes = support::base64_decode(text.substr(1), support::Base64::standard_unpadded);
        return bytes && bytes->size() == 32;
    }
    if (text == "__proto__") return false;
    if (support::is_blank(text) || utf16_length(text) > 256) return false;
    const bool hex64 = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    return !hex64;
}

json::Result<ReadStateIntent> ReadStateIntent::read(const json::Value& v) {
    ReadStateIntent i;
    json::ObjectReader r(v, "struct ReadStateIntent", json::Unknown::deny);
    r.required("slot", i.slot).required("createdAt", i.created_at).required("blob", i.blob);
    ZZ_RETURN_IF_ERROR(r.finish());
    return i;
}

json::Result<ThreadFollowsIntent> ThreadFollowsIntent::read(const json::Value& v) {
    ThreadFollowsIntent i;
    json::ObjectReader r(v, "struct ThreadFollowsIntent", json::Unknown::deny);
    r.required("slot", i.slot).required("createdAt", i.created_at).required("payload", i.payload);
    ZZ_RETURN_IF_ERROR(r.finish());
    return i;
}

}  // namespace identity
