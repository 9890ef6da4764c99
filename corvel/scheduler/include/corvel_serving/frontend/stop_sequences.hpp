// The request-time check of a client's stop sequences.
#pragma once

#include <corvel_inference_api/common/stop.hpp>
#include <corvel_inference_api/errors.hpp>

#include <expected>
#include <optional>

namespace corvel_serving::frontend::stop_sequences {

inline constexpr size_t kMaxStopSequences = 64;
inline constexpr size_t kMaxStopSequenceBytes = 1024;

// At most 64 sequences of at most 1024 bytes each; empty strings pass.
std::expected<void, corvel_inference_api::errors::InferenceError> validate_stop_sequences(
    const std::optional<corvel_inference_api::common::StopSequence>& stop);

}  // namespace corvel_serving::frontend::stop_sequences
