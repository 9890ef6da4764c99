#include "corvel_inference_api/realtime/config.hpp"

#include <fmt/format.h>

namespace corvel_inference_api::realtime {

namespace json = support::json;

namespace {

// A hint member: a non-empty text sets it, anything else clears it.
void read_hint(const json::Value& holder, std::string_view key, std::optional<std::string>& hint) {
    const json::Value* value = holder.find(key);
    if (!value) return;
    auto text = value->get_string();
    if (text && !text->empty())
        hint = std::string(*text);
    else
        hint.reset();
}

// A bounded number member: absent or null keeps `current`.
std::expected<double, std::string> bounded(const json::Value& holder, std::string_view key,
                                           double current, double low, double high) {
    const json::Value* value = holder.find(key);
    if (!value || value->is_null()) return current;
    auto number = value->get_f64();
    if (!number || *number < low || *number > high)
        return std::unexpected(
            fmt::format("turn_detection.{} must be a number from {} to {}", key, low, high));
    return *number;
}

const json::Value* member_or(const json::Value& first, std::string_view key,
                             const json::Value& second, std::string_view second_key) {
    if (const json::Value* v = first.find(key)) return v;
    return second.find(second_key);
}

}  // namespace

RealtimeTranscriptionConfig RealtimeTranscriptionConfig::for_model(std::string model) {
    RealtimeTranscriptionConfig config;
    config.model = std::move(model);
    return config;
}

std::expected<std::uint32_t, std::string> input_rate(const json::Value& format) {
    if (format.get_string() == "pcm16") return 24000u;
    if (format.is_object() && format["type"].get_string() == "audio/pcm") {
        const json::Value* rate = format.find("rate");
        if (!rate || rate->is_null()) return 24000u;
        auto hz = rate->is_integer() ? rate->get_u64() : std::nullopt;
        if (!hz || *hz < 8000 || *hz > 96000)
            return std::unexpected(
                std::string("audio input rate must be an integer from 8000 to 96000 Hz"));
        return static_cast<std::uint32_t>(*hz);
    }
    return std::unexpected(
        fmt::format("unsupported input audio format {}; send pcm16 (16-bit little-endian mono)",
                    json::to_string(format)));
}

std::expected<RealtimeTranscriptionConfig, std::string> apply_session_update(
    RealtimeTranscriptionConfig config, const json::Value& session) {
    const json::Value* nested = session.find("audio");
    nested = nested ? nested->find("input") : nullptr;
    const json::Value& input = nested ? *nested : session;

    const json::Value* transcription =
        member_or(input, "transcription", session, "input_audio_transcription");
    if (transcription && !transcription->is_null()) {
        if (auto model = (*transcription)["model"].get_string()) config.model = std::string(*model);
        read_hint(*transcription, "language", config.language);
        read_hint(*transcription, "prompt", config.prompt);
        if (const json::Value* step = transcription->find("step_ms")) {
            if (step->is_null()) {
                config.step_ms.reset();
            } else {
                auto ms = step->is_integer() ? step->get_u64() : std::nullopt;
                if (!ms || *ms < 200 || *ms > 5000)
                    return std::unexpected(
                        std::string("transcription.step_ms must be an integer from 200 to 5000"));
                config.step_ms = static_cast<std::uint32_t>(*ms);
            }
        }
        if (const json::Value* tentative = transcription->find("tentative")) {
            auto flag = tentative->get_bool();
            if (!flag)
                return std::unexpected(
                    std::string("transcription.tentative must be true or false"));
            config.tentative = *flag;
        }
    }

    if (const json::Value* format = member_or(input, "format", session, "input_audio_format")) {
        auto rate = input_rate(*format);
        if (!rate) return std::unexpected(std::move(rate.error()));
        config.input_rate = *rate;
    }

    const json::Value* turn = member_or(input, "turn_detection", session, "turn_detection");
    if (!turn) return config;
    if (turn->is_null()) {
        config.turn_detection.reset();
        return config;
    }
    if (auto kind = (*turn)["type"].get_string();
        kind && *kind != "server_vad" && *kind != "semantic_vad")
        return std::unexpected("unsupported turn_detection type "
                               + json::to_string(json::Value(*kind)));
    const TurnDetection start = config.turn_detection.value_or(TurnDetection{});
    auto threshold = bounded(*turn, "threshold", start.threshold, 0, 1);
    if (!threshold) return std::unexpected(std::move(threshold.error()));
    auto padding = bounded(*turn, "prefix_padding_ms", start.prefix_padding_ms, 0, 5000);
    if (!padding) return std::unexpected(std::move(padding.error()));
    auto silence = bounded(*turn, "silence_duration_ms", start.silence_duration_ms, 100, 30000);
    if (!silence) return std::unexpected(std::move(silence.error()));
    config.turn_detection =
        TurnDetection{static_cast<float>(*threshold), static_cast<std::uint32_t>(*padding),
                      static_cast<std::uint32_t>(*silence)};
    return config;
}

}  // namespace corvel_inference_api::realtime
