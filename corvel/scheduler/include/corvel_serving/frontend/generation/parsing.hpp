// Both ends of a chat generation: generated text split into content, reasoning and tool calls
// (through the runtime's chat-output parser, or the tool-emulation reading), the rules about
// which tools a request may call, the responses built from a finished generation, the check of
// the requested model, and a chat message turned into a chat-template value.
#pragma once

#include <corvel_serving/frontend/generation/types.hpp>
#include <corvel_serving/frontend/prefill.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/completions.hpp>
#include <corvel_inference_api/errors.hpp>
#include <corvel_inference_api/generation/content.hpp>
#include <corvel_inference_api/generation/request.hpp>
#include <corvel_inference_api/generation/response.hpp>

#include <support/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::generation::parsing {

namespace json = support::json;
using corvel_inference_api::completions::CompletionResponse;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::content::GenerationMessage;
using corvel_inference_api::generation::request::GenerationRequest;
using corvel_inference_api::generation::response::GenerationResponse;

struct ParsedChatMessage {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<json::Value> tool_calls;  // an array; every call carries an id
    bool operator==(const ParsedChatMessage&) const = default;
};

// The runtime's chat-output parser: (text, chat metadata, partial) to a JSON message text.
using NativeChatParser = std::function<services::RuntimeResult<std::string>(
    std::string_view text, std::string_view metadata, bool partial)>;
// The parser of a loaded model.
NativeChatParser native_chat_parser(services::StageModelReader reader);

// Tools are active unless absent, an empty array, or tool_choice is the string "none".
bool has_active_tools(const GenerationRequest& request);

std::expected<std::optional<ParsedChatMessage>, InferenceError> parse_chat_output_with_reader(
    const NativeChatParser& parser, std::string_view text, const GenerationRequest& request,
    std::string_view chat_metadata, bool partial);
std::expected<std::optional<ParsedChatMessage>, InferenceError> parse_chat_output_with_reader(
    const services::StageModelReader& reader, std::string_view text,
    const GenerationRequest& request, std::string_view chat_metadata, bool partial);
std::optional<ParsedChatMessage> parsed_chat_message_from_json(std::string_view json_text,
                                                               const GenerationRequest& request);
bool chat_output_parser_required(const GenerationRequest& request,
                                 const request::ChatTemplateOptions& options);
std::optional<ParsedChatMessage> apply_reasoning_visibility(
    std::optional<ParsedChatMessage> message, const request::ChatTemplateOptions& options);

std::optional<std::string> tool_choice_function_name(const json::Value& tool_choice);
std::vector<std::string> request_allowed_tool_names(const GenerationRequest& request);
std::optional<json::Value> effective_tools_for_choice(
    const std::optional<json::Value>& tools, const std::optional<json::Value>& tool_choice);

// ---- responses ------------------------------------------------------------------------------

GenerationResponse generation_response_from_generated_text(std::string model,
                                                           const GeneratedText& generated,
                                                           std::optional<ParsedChatMessage> parsed);
CompletionResponse completion_response_from_generated_text(std::string model,
                                                           const GeneratedText& generated);
std::optional<json::Value> chat_logprobs(const GeneratedText& generated);
std::expected<void, InferenceError> ensure_requested_model(std::string_view served,
                                                           std::string_view requested);
std::string strip_default_revision(std::string_view id);
std::expected<json::Value, InferenceError> chat_message_generation_value(
    const GenerationMessage& message, std::string_view media_marker,
    std::vector<services::MediaInput>& media);

// ---- telemetry attributes -------------------------------------------------------------------

// The prefill chunk policy and, when a chunk was sent (smallest below the largest size_t), the
// smallest and largest chunk.
void attrs_insert_prefill_chunk_policy(json::Object& attributes,
                                       const prefill::PrefillChunkPolicy& policy,
                                       size_t smallest_chunk, size_t largest_chunk);

}  // namespace corvel_serving::frontend::generation::parsing
