#include <corvel_serving/frontend/stop_sequences.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::stop_sequences {

using corvel_inference_api::errors::InferenceError;

std::expected<void, InferenceError> validate_stop_sequences(
    const std::optional<corvel_inference_api::common::StopSequence>& stop) {
    if (!stop) return {};
    const auto values = stop->values();
    if (values.size() > kMaxStopSequences)
        return std::unexpected(InferenceError::invalid_value(
            fmt::format("stop supports at most {} sequences", kMaxStopSequences)));
    for (auto value : values) {
        if (value.size() > kMaxStopSequenceBytes)
            return std::unexpected(InferenceError::invalid_value(
                fmt::format("each stop sequence must be at most {} bytes", kMaxStopSequenceBytes)));
    }
    return {};
}

}  // namespace corvel_serving::frontend::stop_sequences
