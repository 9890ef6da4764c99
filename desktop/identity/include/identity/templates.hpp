// What the identity module accepts before anything is signed: the unsigned event, the hosted
// backend's identity challenge with the binding template built from it, the signing intents of
// the private records, and the compact workspace identifiers of the sidebar records.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/nostr.hpp"

namespace identity {

namespace json = support::json;
using Tags = support::nostr::Tags;

// Errors of the identity module are user-facing sentences.
template <class T>
using Outcome = std::expected<T, std::string>;

// An unsigned Nostr event.
struct EventTemplate {
    std::uint64_t created_at = 0;
    std::uint16_t kind = 0;
    Tags tags;
    std::string content;

    friend bool operator==(const EventTemplate&, const EventTemplate&) = default;
};

// Exactly the keys "created_at", "kind", "tags" and "content", each once, or an array of those
// four values in that order; anything else is refused with the JSON reader's error.
json::Result<EventTemplate> read_event_template(const json::Value& v);
// An object with the four keys in declared order.
json::Value to_json(const EventTemplate& t);
// The kind, tags and content (and time) of an event as a template, or `failure` when the JSON
// does not have that shape. Members of a signed event ("id", "pubkey", "sig") are ignored.
Outcome<EventTemplate> template_of(const json::Value& event, std::string_view failure);

// The hosted backend's app origin (a deployment setting).
inline constexpr std::string_view kHostedAppOrigin = "https://fell.zivazozud.com";

// The hosted backend's request to prove control of the user's key.
struct FellgateChallenge {
    std::string challenge_id;
    std::string nonce;
    std::string verification_code;
    std::string origin;
    std::string expires_at;

    // Exactly the five keys (snake_case), each once, or an array of the five values.
    static json::Result<FellgateChallenge> read(const json::Value& v);

    // The binding template (kind 24243, nine tags, empty content, created at `now`), or
    // "Invalid Nostr identity challenge" when any check fails. `allowed_origins` are accepted
    // besides kHostedAppOrigin.
    Outcome<EventTemplate> binding_template(std::int64_t now,
                                            const std::vector<std::string>& allowed_origins) &&;
};

// "~~" and fewer than 256 UTF-16 units; "~" and 43 unpadded Base64 characters of 32 bytes; or a
// plain name: not blank, at most 256 units, not "__proto__", not 64 lower-case hex digits.
bool valid_compact_workspace_id(std::string_view text);

// Signing intents of the private records, read from the command argument "intent" with unknown
// members refused.
struct ReadStateIntent {
    std::string slot;
    std::uint64_t created_at = 0;
    json::Value blob;
    static json::Result<ReadStateIntent> read(const json::Value& v);
};
struct ThreadFollowsIntent {
    std::string slot;
    std::uint64_t created_at = 0;
    json::Value payload;
    static json::Result<ThreadFollowsIntent> read(const json::Value& v);
};

// Length of UTF-8 text in UTF-16 code units, as the web UI counts it.
std::size_t utf16_length(std::string_view text);

}  // namespace identity
