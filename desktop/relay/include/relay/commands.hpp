// The relay commands of the page as plain asynchronous functions: each takes the command's JSON
// arguments (camelCase keys) and its services and answers JSON or one sentence. The
// application's command router registers them under the names of the functions.
//
//   auto signed_event = co_await relay::commands::relay_sign(services, args);
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "identity/host.hpp"
#include "relay/client.hpp"
#include "relay/policy.hpp"
#include "support/async/cancellation.hpp"

namespace relay::commands {

using Answer = support::async::Task<Outcome<json::Value>>;

inline constexpr std::string_view kChannelCreationUnavailable = "Channel creation is unavailable";
inline constexpr std::string_view kOnlyAuthorDeletes = "Only the author can delete this event";
inline constexpr std::string_view kVerificationIncomplete =
    "Signature verification could not complete";
inline constexpr std::string_view kDecodeCapacity = "Reminder decode capacity exceeded";
inline constexpr std::string_view kInvalidReminders = "Invalid reminders";
inline constexpr std::string_view kInvalidBody = "Invalid relay request body";
inline constexpr std::string_view kChoosePeople = "Choose between one and eight other people.";
inline constexpr std::string_view kInvalidSidebarRecord = "Invalid sidebar record";
inline constexpr std::string_view kInvalidChannelRecipe = "Invalid channel recipe";
inline constexpr std::string_view kChannelOperationInvalid =
    "Agent enrollment or channel operation unavailable or invalid";
inline constexpr std::string_view kWritesNotCancellable = "Relay writes cannot be cancelled";
inline constexpr std::string_view kInvalidRead = "Invalid relay read";
inline constexpr std::string_view kReadsBusy = "Relay reads are busy";

inline constexpr std::size_t kRequestBodyLimit = 1024 * 1024;
inline constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

struct Services {
    std::shared_ptr<const identity::IdentityHost> host;
    FederatedIdentity* federated = nullptr;  // none when the application has no federated sign-in
    // The signing policy of `relay_sign`.
    std::function<Outcome<void>(std::string_view community, const identity::EventTemplate&)>
        policy = validate_event;
    // Whole seconds since the epoch, or a sentence.
    identity::IdentityHost::Clock clock = identity::IdentityHost::system_clock;
};

// ---- signing and verification ----------------------------------------------------------------

// "community", "event" (an unsigned event): the signed event.
Answer relay_sign(Services s, json::Value args);
// "claims" (array of {"id", "pubkey", "sig"}): one boolean per claim.
Answer relay_verify_signatures(Services s, json::Value args);

inline constexpr std::string_view kInvalidMemberAdministration =
    "Invalid member administration command";

// "community", "route", "event": a channel write signed under its route's rules.
Answer relay_channel_sign(Services s, json::Value args);

// ---- reminders -------------------------------------------------------------------------------

// "intent" ({"d", "createdAt", "notBefore" | "expiration", "content"}): the signed kind-30300
// reminder with its content sealed to the user's own key.
Answer relay_sign_reminder(Services s, json::Value args);
// "events": the user's reminders that open and validate, as {"eventId", "content"}.
Answer relay_decode_reminders(Services s, json::Value args);
// Admission of a reminder event posted to "/events".
support::async::Task<Outcome<void>> admit_reminder(const identity::IdentityHost& host,
                                                   json::Value event);

// ---- private records -------------------------------------------------------------------------

// "community", "intent" / "events": read state and thread follows.
Answer relay_sign_read_state(Services s, json::Value args);
Answer relay_decode_read_state(Services s, json::Value args);
Answer relay_sign_thread_follows(Services s, json::Value args);
Answer relay_decode_thread_follows(Services s, json::Value args);
// "coordinate", "payload", "createdAt" / "events": sidebar records.
Answer relay_sign_sidebar(Services s, json::Value args);
Answer relay_decode_sidebar(Services s, json::Value args);

// ---- the generic relay request ---------------------------------------------------------------

// Reads that the page can cancel by id, at most 64 at a time. A cancellation that arrives
// before its read starts is remembered (the latest 256 such ids).
class ReadTable {
  public:
    static constexpr std::size_t kMaxRunning = 64;
    static constexpr std::size_t kMaxRemembered = 256;
    struct CancelledBeforeStart {};
    // The read's cancellation token, CancelledBeforeStart, or "Upload is already in progress" /
    // "Uploads are busy".
    Outcome<std::variant<support::async::CancellationToken, CancelledBeforeStart>> start(
        const std::string& id);
    void finish(const std::string& id);
    void cancel(const std::string& id);

  private:
    std::mutex mutex_;
    std::map<std::string, support::async::CancellationToken> running_;
    std::deque<std::string> cancelled_;
};
// The process-wide table of cancellable relay reads.
ReadTable& read_cancels();

// 1 to 64 ASCII letters, digits and "-".
bool valid_read_id(std::string_view id);

// "community", "path", "method", "body" (optional), "id" (optional): the relay's answer as
// {"status", "headers", "body"}.
Answer relay_http(Services s, json::Value args);
// "id": cancels that read (or remembers the cancellation); null.
Outcome<json::Value> relay_http_cancel(const json::Value& args);

}  // namespace relay::commands
