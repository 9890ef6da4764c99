// The configuration of a realtime transcription session: the model, recognition hints, the
// client's audio rate and turn detection, and the merge of one client session update into it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace corvel_inference_api::realtime {

struct TurnDetection {
    float threshold = 0.5f;                   // 0 to 1
    std::uint32_t prefix_padding_ms = 300;    // 0 to 5000
    std::uint32_t silence_duration_ms = 500;  // 100 to 30000
    bool operator==(const TurnDetection&) const = default;
};

class RealtimeTranscriptionConfig {
  public:
    std::string model;                    // empty: no model chosen yet
    std::optional<std::string> language;  // never empty when present
    std::optional<std::string> prompt;    // never empty when present
    std::optional<TurnDetection> turn_detection = TurnDetection{};
    std::optional<std::uint32_t> step_ms;  // 200 to 5000
    std::uint32_t input_rate = 24000;      // 8000 to 96000 Hz
    bool tentative = false;

    // The defaults, for `model`.
    static RealtimeTranscriptionConfig for_model(std::string model);
    bool operator==(const RealtimeTranscriptionConfig&) const = default;
};

// The configuration with one update's "session" value merged in (nested "/audio/input" layout
// or flat layout), or the one-sentence reason it was refused; nothing of a refused update
// takes effect.
std::expected<RealtimeTranscriptionConfig, std::string> apply_session_update(
    RealtimeTranscriptionConfig config, const support::json::Value& session);
// "pcm16", or {"type": "audio/pcm", "rate": ...}.
std::expected<std::uint32_t, std::string> input_rate(const support::json::Value& format);

}  // namespace corvel_inference_api::realtime
