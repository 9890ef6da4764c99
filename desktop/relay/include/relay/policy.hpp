// What the relay client checks before it signs or sends a user's event: the signing policy for
// events signed from the page, ownership of an already signed event, signature claims, and the
// reminder rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "identity/host.hpp"
#include "identity/key.hpp"
#include "identity/templates.hpp"
#include "relay/url.hpp"
#include "support/async/task.hpp"
#include "support/json.hpp"

namespace relay {

namespace json = support::json;

inline constexpr std::string_view kUnsupportedEvent =
    "This event is not supported by the packaged relay connection";
inline constexpr std::string_view kInvalidOutgoingSignature = "Invalid outgoing signature";
inline constexpr std::string_view kInvalidReminder = "Invalid reminder";

// The signing policy for events that the user signs from the page. The community must be a
// relay origin (its sentences pass through). Kinds admitted without rules of their own, and
// deletions (kind 5: two-element tags; an "a" address must be 30177:<key>:<identifier>), are
// signed; every other kind is refused. Kinds that the policy admits under rules of their own
// (channel creation, workflows, huddles, ...) are refused until their rules are part of the
// policy.
Outcome<void> validate_event(std::string_view community, const identity::EventTemplate& t);

// The event is a correctly signed event of the user (the identity host's sentence when the key
// cannot be read, else kInvalidOutgoingSignature).
support::async::Task<Outcome<void>> verify_owned_event(const identity::IdentityHost& host,
                                                       const json::Value& event);

// One claim: "id" (32 bytes hex) signed by "pubkey" (x-only key hex) with "sig" (64 bytes hex).
struct SignatureClaim {
    std::string id, pubkey, sig;
    static json::Result<SignatureClaim> read(const json::Value& v);
};
// Whether the BIP-340 signature of the id verifies; decoding failures are false.
bool signs(const SignatureClaim& claim);

// Awaits one borrow of the identity host ("Identity operation could not complete" when the
// work ends without an answer).
template <class T, class Start>
support::async::Task<Outcome<T>> borrow(Start start);

namespace channel_writes {

inline constexpr std::string_view kInvalidLifecycle = "Invalid channel lifecycle command";

// The unsigned event as a template when `route` admits its kind: "channel-details" (9002),
// "identity-archive" (9035, 9036), "channel-lifecycle" (9002, 9008, 9021, 9022, 41012),
// "member-administration" (9000, 9001, 9050); else kInvalidLifecycle. Tag rules per route are
// not part of this check yet.
Outcome<identity::EventTemplate> validate(std::string_view route, const json::Value& event);
// The previous owner of an ownership hand-over (kind 9000, exactly three tags, the second
// ["p", new owner, "owner"], the third ["p", previous owner, "admin"], two different keys of
// 64 lower-case hex digits); nothing for any other event.
std::optional<std::string> ownership_transfer(const identity::EventTemplate& t);

}  // namespace channel_writes

namespace reminders {

// The content is an object of "note", "target" and "status" only, its "status" is `status`, a
// "note" has at most 4,096 UTF-16 units, and either a "target" (64-digit hex "eventId" and
// "authorPubkey", a "channelId" of 1 to 256 bytes, a "preview" of at most 1,024 UTF-16 units)
// or a non-empty "note" is present.
Outcome<void> validate_content(const json::Value& content, std::string_view status);
// "pending" (["d", id], ["not_before", n]) or "closed" (["d", id], ["expiration", n]).
std::optional<std::string> tag_status(const json::Value& tags);
// The content's status when it agrees with the tag status.
std::optional<std::string> status_matches(std::string_view tag_status, const json::Value& content);
// {"eventId", "content"} of the user's own reminder event that opens and validates.
std::optional<json::Value> decrypt(const identity::Key& key, std::string_view viewer,
                                   const json::Value& event);

}  // namespace reminders

}  // namespace relay

#include "relay/borrow.inl"
