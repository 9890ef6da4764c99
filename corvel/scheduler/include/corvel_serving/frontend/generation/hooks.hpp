// The hook policy's two chances to steer a running chat generation: once after the prompt is
// prefilled (the first token's uncertainty), and during decoding when a window of recent tokens
// drifts. Text the policy answers with is pushed into the decode session, and decoding goes on
// after it.
#pragma once

#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/hooks.hpp>

#include <support/async.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvel_serving::frontend::generation {

namespace parsing {
// The non-empty inject-text actions joined in order; nothing when there are none.
using corvel_inference_api::hooks::hook_injected_text;
}  // namespace parsing

// The first sampled token's uncertainty.
struct FirstTokenSignal {
    float entropy = 0;
    float margin = 0;
};

// A window of recent tokens as the drift trigger reads it.
struct WindowSignal {
    uint32_t window_tokens = 0;
    std::array<float, 4> statistics{};
    uint32_t ratio_count = 0;
    uint32_t event_count = 0;
};

// Owned by the decode loop, one per generation.
struct GenerationHookState {
    bool after_prefill_done = false;
    std::optional<uint64_t> last_mid_generation;  // generated-token count of the last firing
};

// The next decode input when hook text was injected; nothing to continue as usual.
std::expected<std::optional<int32_t>, InferenceError> maybe_run_generation_hooks(
    const services::StageOpenAiBackend& backend, const std::string& session_id,
    std::optional<services::GenerationRequest>& hook_request,
    const std::optional<support::async::Handle>& runtime, uint64_t generated_tokens,
    GenerationHookState& state, const std::optional<FirstTokenSignal>& first_token,
    const std::optional<WindowSignal>& window);

// Tokenizes `text` without special tokens; all but the last token are prefilled into the
// session, and the last is returned as the next decode input.
std::expected<std::optional<int32_t>, InferenceError> inject_hook_text_into_session(
    services::SharedRuntime& runtime, const std::string& session_id, const std::string& text);

}  // namespace corvel_serving::frontend::generation
