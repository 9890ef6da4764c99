// The one way the application talks HTTP to a community's relay: `send` proves the user's
// identity with a signed HTTP authorisation event (kind 27235), adds the community's federated
// assertion when there is one, makes one bounded exchange through the process-wide relay HTTP
// client and reports refusals. `relay_info` fetches a relay's information document.
//
//   auto url = relay::request_url(community, "/events", "POST");
//   auto reply = co_await relay::send(*url, "POST", body, host, true, nullptr,
//                                     relay::kReplyLimit);
//
// Redirects are never followed; nothing is retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/host.hpp"
#include "relay/url.hpp"
#include "support/async/cancellation.hpp"
#include "support/async/task.hpp"
#include "support/json.hpp"

namespace relay {

namespace json = support::json;

inline constexpr std::string_view kClientUnavailable = "Relay network client is unavailable";
inline constexpr std::string_view kInvalidMethod = "Invalid relay method";
inline constexpr std::string_view kClockUnavailable = "System clock is unavailable";
inline constexpr std::string_view kCouldNotEncodeAuth = "Could not encode relay authentication";
inline constexpr std::string_view kNotConfirmed = "Relay request could not be confirmed";
inline constexpr std::string_view kTooLarge = "Relay response is too large";
inline constexpr std::string_view kInterrupted = "Relay response was interrupted";
inline constexpr std::string_view kNotUtf8 = "Relay response is not UTF-8";
inline constexpr std::string_view kAuthorizationChanged = "Federated authorization changed";
inline constexpr std::string_view kWriteUnconfirmed =
    "Write result could not be confirmed; it may have completed. Inspect the existing operation "
    "before retrying.";
inline constexpr std::string_view kDiscoveryFailed = "Community discovery failed";
inline constexpr std::string_view kInvalidInformation = "Invalid community information";

// The largest serialised authorisation event.
inline constexpr std::size_t kAuthEventBound = 65536;
// The relay information document's limit.
inline constexpr std::size_t kInformationLimit = 1024 * 1024;

// What a completed exchange yields, whatever its status.
struct RelayResponse {
    std::uint16_t status = 0;
    // At most "content-type", "retry-after" and "server-timing", with plain visible ASCII values.
    std::map<std::string, std::string> headers;
    std::string body;  // valid UTF-8

    // {"status", "headers", "body"}.
    [[nodiscard]] json::Value to_json() const;
};

// ---- the process-wide relay HTTP client ------------------------------------------------------

struct ClientConfig {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // For the one path that waits on model providers.
    std::chrono::milliseconds model_connections_timeout = std::chrono::seconds(120);
    // PEM certificates trusted besides the system's (a private deployment's own authority).
    std::string extra_ca_pem;
};

// Stores "Wendle/<version>" as the user agent; only the first call counts, and only before the
// client exists ("Wendle" otherwise).
void set_user_agent(std::string_view version);
// Creates the process-wide client with `config` unless it exists; false when it already did
// (its configuration stays) or creation failed. Without a call, the first use creates it with
// the defaults.
bool configure_client(const ClientConfig& config);

// ---- federated identity ----------------------------------------------------------------------

struct Assertion {
    std::string token;  // sent as "Nostr-Federated-Identity"
};

// What the federated identity offers for one relay request.
struct Authorization {
    std::string origin;
    std::optional<Assertion> assertion;
    // "Federated sign-in is required" or "Federated identity is not configured for this
    // community": reported instead of a 401 reply.
    std::optional<std::string> note;
};

// The federated sign-in state, as relay exchanges use it.
class FederatedIdentity {
  public:
    virtual ~FederatedIdentity() = default;
    virtual support::async::Task<Outcome<Authorization>> evidence(
        const identity::IdentityHost& host, const Url& url) = 0;
    virtual support::async::Task<Outcome<void>> admit_authorization(
        const identity::IdentityHost& host, const Authorization& authorization) = 0;
    // Fires when the session under which the assertion was minted changes.
    virtual Outcome<support::async::CancellationToken> authorization_cancellation(
        const Authorization& authorization) = 0;
    // Whether the authorization is still current for the signed-in user after the exchange;
    // the failure sentence depends on `write`.
    virtual Outcome<void> admit_response(const Authorization& authorization, bool write) = 0;
    virtual void reject_assertion(const Assertion& assertion) = 0;
};

// The federated sign-in state of an application with no federated identity service configured:
// no session exists, so no assertion is ever offered; requests carry only the user's own
// authorisation, and a relay that wants federated sign-in answers 401, which reaches the page
// as a "sign-in" refusal.
class NoFederatedSignIn final : public FederatedIdentity {
  public:
    support::async::Task<Outcome<Authorization>> evidence(const identity::IdentityHost& host,
                                                          const Url& url) override;
    support::async::Task<Outcome<void>> admit_authorization(
        const identity::IdentityHost& host, const Authorization& authorization) override;
    Outcome<support::async::CancellationToken> authorization_cancellation(
        const Authorization& authorization) override;
    Outcome<void> admit_response(const Authorization& authorization, bool write) override;
    void reject_assertion(const Assertion& assertion) override;
};

// ---- exchanges -------------------------------------------------------------------------------

// One exchange. `authorised`: sign the request with an authorisation event, attach the body and
// consult `federated` (may be null); otherwise an anonymous read that sends neither. Bodies over
// `reply_limit` bytes are refused. Abandoning the task abandons the request (a write may still
// have happened).
support::async::Task<Outcome<RelayResponse>> send(Url url, std::string method,
                                                  std::optional<std::string> body,
                                                  const identity::IdentityHost& host,
                                                  bool authorised, FederatedIdentity* federated,
                                                  std::size_t reply_limit);

// The relay information document of a community (any JSON value).
support::async::Task<Outcome<json::Value>> relay_info(std::string community);

// The unsigned authorisation event for one request: kind 27235 at `created_at`, empty content,
// tags "u" (the URL), "method", "payload" (SHA-256 of the body, only with a body) and "nonce"
// (a fresh version-4 UUID).
identity::EventTemplate authorization_template(const Url& url, std::string_view method,
                                               const std::optional<std::string>& body,
                                               std::uint64_t created_at);

// Whether the request counts as a write: every method but exactly "GET", except the paths
// "/gifs/search" and "/query".
bool is_write(std::string_view method, const Url& url);

}  // namespace relay
