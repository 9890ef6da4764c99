// The Responses API served through chat completions: request bodies rewritten into chat bodies
// (and told how the answer must be translated back), chat answers turned into Responses objects,
// the numbered stream events and their per-stream state, a finished Responses object replayed
// as events, and streamed chat chunks read from their JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "corvel_inference_api/errors.hpp"
#include "support/json.hpp"

namespace corvel_inference_api::responses {
namespace json = support::json;

// ---- Request normalisation ------------------------------------------------------------------

// How a chat answer must be translated back to the client.
enum class CompatResponseAdapter : std::uint8_t {
    None,
    OpenAiResponsesJson,
    OpenAiResponsesStream,
    AnthropicMessagesJson,
    AnthropicMessagesStream,
};

struct NormalizedCompatRequest {
    std::optional<std::string> rewritten_path;   // with the query; none when the path stays
    std::optional<std::string> conversation_id;  // what a Responses body named in "conversation"
    bool body_changed = false;
    CompatResponseAdapter response_adapter = CompatResponseAdapter::None;
    bool operator==(const NormalizedCompatRequest&) const = default;
};

// Rewrites `body` in place into a chat completion body for "/v1/messages" and "/v1/responses",
// folds the output-length and reasoning compatibility fields for chat completions, and moves
// the output-length fields on every other path. On an error the body may be partly rewritten.
errors::Result<NormalizedCompatRequest> normalize_openai_compat_request(std::string_view path,
                                                                        json::Value& body);
// A cheap test on raw bytes: must this body be parsed and normalised at all?
bool request_body_requires_json_normalization(std::string_view path, std::string_view body);
// "/v1/chat/completions", with everything after the first "?" of `path` kept.
std::string rewrite_path_preserving_query(std::string_view path);
// A string (also empty), or an object's string "id", else its string "conversation_id".
std::optional<std::string> responses_conversation_id(const json::Value& value);
// Inserts only when the key is absent.
void insert_absent(json::Object& object, std::string_view key, json::Value value);

namespace tools {
// Responses function tools (flat "name") and an object "tool_choice" in the chat form; true when
// anything was rewritten. Only function tools pass.
errors::Result<bool> normalize(json::Object& body);
// One tool or tool choice checked and, when flat, rewritten in place; errors carry `param`.
errors::Result<bool> normalize_function(json::Value& tool, std::string_view param);
}  // namespace tools

// ---- Input translation ----------------------------------------------------------------------

errors::Result<std::vector<json::Value>> translate_responses_input_to_messages(
    const json::Value& input);
errors::Result<json::Value> translate_responses_input_message(const json::Value& item);
errors::Result<json::Value> translate_responses_message_content(const json::Value& content);
errors::Result<json::Value> translate_responses_content_item(const json::Value& block);
json::Value collapse_blocks_if_text_only(std::vector<json::Value> parts);
// A string: {"url": value}; an object: a copy; anything else: {"url": fallback} or nothing.
std::optional<json::Object> object_or_url_container(const json::Value* value,
                                                    std::optional<std::string_view> fallback_url);
// A conversation with "function_call" and "function_call_output" items as chat messages.
errors::Result<std::vector<json::Value>> translate_responses_conversation_items(
    const json::Array& items);

// ---- Output translation ---------------------------------------------------------------------

// The Responses object of a finished chat completion, as compact JSON text.
errors::Result<std::string> translate_chat_completion_value_to_responses(const json::Value& chat);
errors::Result<std::string> translate_chat_completion_to_responses(std::string_view body);
errors::Result<json::Value> translate_chat_completion_response_to_responses(
    const chat::ChatCompletionResponse& response);
// Adds every default member the object lacks; never changes a member it has.
void apply_agent_compat_response_defaults(json::Object& response, std::int64_t created_at);
json::Value chat_usage_to_responses_usage(const json::Value& usage);
json::Value usage_to_responses_usage(const common::Usage& usage);
// The "content" string, or the concatenated "text" strings of a content array.
std::string chat_completion_message_text(const json::Value& message);
// One "function_call" output item from one element of a message's "tool_calls".
std::optional<json::Value> response_function_call_item(const json::Value& call,
                                                       std::size_t position, std::int64_t created);
// The "function_call" items of a message's "tool_calls", in order; elements that are not
// objects are skipped but keep their position in the item ids.
std::vector<json::Value> response_function_call_items(const json::Array& tool_calls,
                                                      std::int64_t created);

// ---- Stream state and events ----------------------------------------------------------------

struct ResponseSseState {
    std::string response_id;  // "resp_{created_at}"
    std::string message_id;   // "msg_{created_at}"
    std::string model;
    std::string text;
    std::optional<json::Value> usage;
    // The streamed tool calls, merged by their "index": {"id","type","function":{"name",
    // "arguments"}} with the name and the arguments put together from their fragments.
    json::Array tool_calls;
    std::int64_t created_at = 0;
    std::int32_t sequence_number = 0;
    bool created_emitted = false;
    bool item_started = false;
    bool finished = false;

    // Reads the clock once (whole seconds; 0 before the epoch).
    static ResponseSseState create(std::string model);
    static ResponseSseState create(std::string model, std::int64_t created_at);
    // Adds one, saturating at 2147483647, and returns the new number.
    std::int32_t next_sequence_number();
};

// Adds one chunk's "tool_calls" fragments to the calls gathered so far.
void merge_tool_call_fragments(json::Array& calls, const json::Value& fragments);
// The events of the streamed function-call items, numbered from `state`, starting at output
// index `first_index`; the items come back in `items`.
std::vector<json::Value> responses_stream_function_call_events(ResponseSseState& state,
                                                               std::int32_t first_index,
                                                               std::vector<json::Value>& items);

json::Value responses_stream_created_event_with_sequence(std::string_view model,
                                                         std::int64_t created_at, std::int32_t seq);
json::Value responses_stream_created_event(std::string_view model, std::int64_t created_at);
json::Value responses_stream_output_item_added_event(std::string_view item_id, std::int32_t seq);
json::Value responses_stream_content_part_added_event(std::string_view item_id, std::int32_t seq);
json::Value responses_stream_delta_event_with_logprobs_and_sequence(
    std::string_view item_id, std::string_view delta, const std::optional<json::Value>& logprobs,
    std::int32_t seq);
json::Value responses_stream_reasoning_delta_event_with_sequence(std::string_view item_id,
                                                                 std::string_view delta,
                                                                 std::int32_t seq);
json::Value responses_stream_text_done_event_with_sequence(std::string_view item_id,
                                                           std::string_view text, std::int32_t seq);
json::Value responses_stream_content_part_done_event(std::string_view item_id,
                                                     std::string_view text, std::int32_t seq);
json::Value responses_stream_output_item_done_event(std::string_view item_id, std::string_view text,
                                                    std::int32_t seq);
json::Value responses_stream_completed_event_with_sequence(
    std::string_view response_id, std::int64_t created_at, std::string_view model,
    std::string_view item_id, std::string_view text, const std::optional<json::Value>& usage,
    std::int32_t seq);

// Every event a streamed client expects for a finished Responses object, numbered from 0.
std::vector<json::Value> responses_stream_events_for_response(const json::Value& response);
// The "text" strings of an item's "content" parts, joined.
std::string response_item_text(const json::Value& item);

// ---- Streamed chat chunks -------------------------------------------------------------------

struct StreamPromptTokensDetails {
    std::optional<std::uint64_t> cached_tokens;
    json::Object extra;
    bool operator==(const StreamPromptTokensDetails&) const = default;
};
struct StreamUsage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;
    std::optional<StreamPromptTokensDetails> prompt_tokens_details;
    json::Object extra;
    bool operator==(const StreamUsage&) const = default;
};
struct ChatCompletionStreamDelta {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<json::Value> tool_calls;
    std::optional<std::string> role;
    json::Object extra;
    bool operator==(const ChatCompletionStreamDelta&) const = default;
};
struct ChatCompletionStreamChoice {
    std::optional<ChatCompletionStreamDelta> delta;
    std::optional<json::Value> logprobs;
    std::optional<std::string> finish_reason;
    json::Object extra;
    bool operator==(const ChatCompletionStreamChoice&) const = default;
};
struct ChatCompletionStreamChunk {
    std::optional<std::string> model;
    std::vector<ChatCompletionStreamChoice> choices;
    std::optional<StreamUsage> usage;
    json::Object extra;
    bool operator==(const ChatCompletionStreamChunk&) const = default;

    static json::Result<ChatCompletionStreamChunk> read_json(const json::Value& v);
};

// 400 invalid_value "parse chat stream chunk: {reader's error}" when the text does not read.
errors::Result<ChatCompletionStreamChunk> parse_chat_stream_chunk(std::string_view data);
json::Value stream_usage_to_responses_usage(const StreamUsage& usage);

}  // namespace corvel_inference_api::responses
