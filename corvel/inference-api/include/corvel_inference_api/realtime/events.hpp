// The server events of a realtime transcription connection: numbered event identifiers, item
// identifiers sharing the session's digits, the error event, the session echo and the events
// built from a backend transcription session's outputs. Builders only build JSON; sending is the
// caller's business. One `Events` is shared by a connection and its output pump.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvel_inference_api/realtime/config.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::realtime {

// What a backend transcription session reports; items are numbered by the session.
namespace output {
struct SpeechStarted {
    std::uint64_t item;
    std::uint64_t start_ms;
};
struct SpeechStopped {
    std::uint64_t item;
    std::uint64_t end_ms;
};
struct Committed {
    std::uint64_t item;
};
struct Delta {
    std::uint64_t item;
    std::string text;
};
struct Completed {
    std::uint64_t item;
    std::string text;
};
struct Tentative {
    std::uint64_t item;
    std::string text;
};
struct CommitEmpty {};
struct Error {
    std::string message;
};
}  // namespace output
using RealtimeOutput =
    std::variant<output::SpeechStarted, output::SpeechStopped, output::Committed, output::Delta,
                 output::Completed, output::Tentative, output::CommitEmpty, output::Error>;

class Events {
  public:
    // Draws the session's random identifier.
    Events();

    [[nodiscard]] const std::string& session_id() const { return session_id_; }  // "sess_{32 hex}"
    [[nodiscard]] std::string item_id(std::uint64_t item) const;  // "item_{12 hex}_{n}"

    // {"type": name, "event_id": "event_{n}"} plus the payload's members.
    support::json::Value event(std::string_view name, const support::json::Value& payload);
    support::json::Value error(std::string_view kind, std::string_view message);
    support::json::Value output(const RealtimeOutput& out);
    // The session echo: flat for "transcription_session.*", nested after a plain
    // "session.update"; only the id while no configuration exists.
    support::json::Value session_event(std::string_view name,
                                       const std::optional<RealtimeTranscriptionConfig>& config,
                                       bool plain_session_update);

  private:
    std::string session_id_;
    std::string item_prefix_;
    std::mutex lock_;
    std::optional<std::string> previous_item_;
    std::uint64_t last_event_ = 0;
};

}  // namespace corvel_inference_api::realtime
