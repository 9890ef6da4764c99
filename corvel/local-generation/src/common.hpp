// Small helpers every part of the local decode loop shares.
#pragma once

#include <corvel_inference_api/errors.hpp>

#include <cstdint>
#include <string_view>

namespace corvel_serving::frontend::local_common {

// The decode loop's own failures: 502, "server_error", "service_unavailable".
inline corvel_inference_api::errors::InferenceError unavailable(std::string_view message) {
    return corvel_inference_api::errors::InferenceError::from_kind(
        502, corvel_inference_api::errors::InferenceErrorKind::ServiceUnavailable, message);
}

// Counters saturate instead of wrapping.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace corvel_serving::frontend::local_common
