// Complete and streamed generation results, as a backend returns them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/common/usage.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::chat {
struct ChatCompletionResponse;
struct ChatCompletionChunk;
}  // namespace corvel_inference_api::chat

namespace corvel_inference_api::generation::response {
namespace json = support::json;

// The capsule a hook made for a finished exchange; travels to the route, never into a body.
struct CapsuleMarker {
    std::string capsule_id;
    std::string client_nonce;
    bool operator==(const CapsuleMarker&) const = default;
};

// Usable as an HTTP header value: not empty, no control byte but the tab, no DEL.
bool capsule_id_is_valid(std::string_view id);

struct GeneratedMessage {
    // The role is always "assistant".
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<json::Value> tool_calls;
    bool operator==(const GeneratedMessage&) const = default;
};

struct GenerationChoice {
    std::uint32_t index = 0;
    GeneratedMessage message;
    std::optional<json::Value> logprobs;
    std::optional<common::FinishReason> finish_reason;
    bool operator==(const GenerationChoice&) const = default;
};

struct GenerationResponse {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<GenerationChoice> choices;
    common::Usage usage;
    std::optional<json::Object> timings;
    std::optional<CapsuleMarker> capsule_marker;
    std::optional<std::string> exchange_id;

    bool operator==(const GenerationResponse&) const = default;

    // One choice holding `content` as the assistant's text; a fresh "chatcmpl-{ms}" id.
    static GenerationResponse new_with_reason(std::string model, std::string content,
                                              common::Usage usage,
                                              std::optional<common::FinishReason> finish_reason);
    GenerationResponse with_timings(std::optional<json::Object> new_timings) &&;
    // Moves every field over; "object" is dropped.
    static GenerationResponse from(chat::ChatCompletionResponse&& response);
};

// The delta of a streamed choice; "role" is "assistant" when set.
struct GenerationDelta {
    bool role = false;
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<json::Value> tool_calls;
    bool operator==(const GenerationDelta&) const = default;
};

struct GenerationEventChoice {
    std::uint32_t index = 0;
    GenerationDelta delta;
    std::optional<json::Value> logprobs;
    std::optional<common::FinishReason> finish_reason;
    bool operator==(const GenerationEventChoice&) const = default;
};

struct GenerationEvent {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
    std::vector<GenerationEventChoice> choices;
    std::optional<common::Usage> usage;
    std::optional<json::Object> timings;

    bool operator==(const GenerationEvent&) const = default;

    // A text delta (present even when empty).
    static GenerationEvent delta(std::string_view model, std::string_view content);
    // An empty delta carrying the finish reason.
    static GenerationEvent done_with_reason(std::string model,
                                            std::optional<common::FinishReason> finish_reason);
    // No choices; the usage and the backend's figures.
    static GenerationEvent usage_with_timings(std::string model, common::Usage usage,
                                              std::optional<json::Object> timings);
    static GenerationEvent from(chat::ChatCompletionChunk&& chunk);
};

}  // namespace corvel_inference_api::generation::response
