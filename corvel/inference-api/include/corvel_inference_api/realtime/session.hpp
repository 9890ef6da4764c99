// The two queues between a realtime connection and a backend transcription session, what
// travels on them, and the carry that turns audio bytes into 16-bit samples across frames whose
// boundaries need not fall on sample boundaries.
//
// Both queues hold at most 256 entries; a full queue makes its sender wait, which gives
// back-pressure in both directions. A backend session runs on a thread of its own and uses the
// blocking forms (`blocking_recv`, `blocking_send`); the connection uses the awaitable ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvel_inference_api/realtime/config.hpp"
#include "corvel_inference_api/realtime/events.hpp"
#include "support/async/channel.hpp"

namespace corvel_inference_api::realtime {

// What a connection sends its backend session.
namespace input {
struct Audio {
    std::vector<std::int16_t> samples;  // never empty
};
struct Commit {};  // close the buffered audio as one item
struct Clear {};   // drop the buffered audio
struct Update {
    RealtimeTranscriptionConfig config;  // replaces the session's configuration
};
}  // namespace input
using RealtimeInput = std::variant<input::Audio, input::Commit, input::Clear, input::Update>;

inline constexpr std::size_t kSessionQueueCapacity = 256;

// What `InferenceBackend::realtime_transcription` hands the connection. The session's input
// ends once every input sender is gone; the backend closes the output (drops its sender) when
// the session has ended. A session dropped at once (a probe) is harmless.
class RealtimeTranscriptionSession {
  public:
    support::async::Sender<RealtimeInput> input;
    support::async::Receiver<RealtimeOutput> output;

    // The backend's ends of the two queues, for its session task.
    struct BackendEnds {
        support::async::Receiver<RealtimeInput> input;
        support::async::Sender<RealtimeOutput> output;
    };
    // Both queues, with room for 256 entries each.
    static std::pair<RealtimeTranscriptionSession, BackendEnds> channels();
};

// Little-endian 16-bit PCM from byte chunks; an odd byte waits for the next chunk.
struct PcmCarry {
    bool pending = false;
    std::uint8_t byte = 0;

    std::vector<std::int16_t> samples(std::string_view bytes);
    void clear() { pending = false; }
};

}  // namespace corvel_inference_api::realtime
