// Small utilities most of the serving front end uses: stable wire ids, the mapping of runtime,
// media and I/O failures onto OpenAI-style errors, the stop strings of a generation and the
// end-of-generation question to the runtime.
#pragma once

#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/common/stop.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_protocol/binary/error.hpp>

#include <support/io_error.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::util {

using corvel_inference_api::errors::InferenceError;

// SHA-256 over the parts, each preceded by its length as u64 little-endian; the first eight
// digest bytes read little-endian, 0 replaced by 1. Pass a namespace label first.
uint64_t stable_wire_id(std::span<const std::string_view> parts);
inline uint64_t stable_wire_id(std::initializer_list<std::string_view> parts) {
    return stable_wire_id(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// 502 "server_error"/"service_unavailable" with the I/O error's text.
InferenceError openai_io_error(const corvel_protocol::binary::Error& error);
InferenceError openai_io_error(const support::IoError& error);
// 502 "server_error"/"service_unavailable" with the error's outermost message only.
InferenceError openai_backend_error(const services::RuntimeError& error);
InferenceError openai_backend_error(const services::BackendError& error);
// A refused media input is 400 "invalid_value" with the refusal's text; anything else as
// openai_backend_error.
InferenceError openai_media_error(const services::BackendError& error);

// The request's stop strings in order (empty ones included), then the non-empty strings of the
// chat metadata's "additional_stops" array; metadata that does not parse adds nothing.
std::vector<std::string> generation_stop_values(
    const std::optional<corvel_inference_api::common::StopSequence>& stop,
    std::optional<std::string_view> chat_metadata);

// The text before the earliest match of any non-empty stop string (the whole text when none
// matches).
std::string_view trim_at_stop(std::string_view text, std::span<const std::string> stops);

// Whether the loaded model ends generation at `token`; a runtime failure is a 502.
std::expected<bool, InferenceError> token_is_eog_with_runtime(services::SharedRuntime& runtime,
                                                              int32_t token);

}  // namespace corvel_serving::frontend::util
