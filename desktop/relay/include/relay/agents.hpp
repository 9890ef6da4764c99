// The user's key at work for the user's agents in a community: the owner's statement that an
// agent belongs to the community's relay, the owner's permission to read an agent's harness
// log there, and the opening of a telemetry frame an agent sent to the user.
#pragma once

#include <string>
#include <string_view>

#include "identity/key.hpp"
#include "relay/commands.hpp"

namespace relay {

inline constexpr std::string_view kInvalidCommunity = "Invalid community";
inline constexpr std::string_view kResolutionRequired =
    "Explicit owner community resolution required";
inline constexpr std::string_view kLogUnavailable = "Log authorization unavailable";
inline constexpr std::string_view kInvalidAgentEnvelope = "Invalid agent envelope";
inline constexpr std::string_view kInvalidEncryptedEnvelope = "Invalid encrypted agent envelope";
inline constexpr std::string_view kInvalidObserverEnvelope = "Invalid observer envelope";
inline constexpr std::string_view kInvalidObserverFrame = "Invalid observer frame";
inline constexpr std::string_view kInvalidClock = "Invalid clock";
inline constexpr std::string_view kInvalidIdentity = "Invalid identity";

// "wss://host[:port]" of a community origin.
Outcome<std::string> relay_text(std::string_view community);

// BIP-340 signature of SHA-256(message) without auxiliary randomness (one key and one message
// always give the same signature), as 128 hex digits.
Outcome<std::string> deterministic_signature(const identity::Key& key, std::string_view message);

// Opens an agent's kind-44200 (archived) or 24200 (live telemetry) envelope to the user at
// `now`: {"id", "agent", "createdAt", "plaintext"}. `allow_old` widens the age window from 300
// seconds to 90 days.
Outcome<json::Value> decode_archive(const identity::Key& key, std::string_view viewer,
                                    const json::Value& event, bool allow_old, std::int64_t now);

namespace commands {

// "community", "target" ({"pubkey", "owner", "confirmed"}): the signed resolution.
Answer relay_agent_resolve(Services s, json::Value args);
// "community", "target" ({"id", "pubkey", "relayUrl", "nonce"}): the harness-log signature.
Answer relay_agent_log_proof(Services s, json::Value args);
// "community", "event" (a kind-24200 envelope): the opened frame.
Answer relay_agent_observer(Services s, json::Value args);

}  // namespace commands

}  // namespace relay
