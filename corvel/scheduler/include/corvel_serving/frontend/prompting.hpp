// Chat prompts: a chat request rendered by the model's chat template (with emulated tools when
// the template cannot express them), a rendered prompt tokenized with its token limit, and the
// emulated reading of generated text.
#pragma once

#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/request.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/generation/request.hpp>

#include <support/async.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::prompting {

using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::generation::content::GenerationMessage;
using corvel_inference_api::generation::request::GenerationRequest;
using generation::parsing::ParsedChatMessage;
using request::ChatTemplateOptions;
using services::GenerationTokenLimit;
using services::InferenceGenerationIds;
using services::MediaInput;
using services::StageOpenAiBackend;

// One render of a conversation by the model's chat template.
struct RenderedChatPrompt {
    std::string prompt;
    std::vector<MediaInput> media;  // the messages' media parts, in message order
    std::string metadata;           // the template's JSON about constraining and parsing
};

// A chat request ready to generate from.
struct PreparedGenerationPrompt {
    std::string prompt;
    std::vector<MediaInput> media;
    std::optional<std::string> metadata;
    // The same conversation without the generation prompt: the reusable history of a
    // recurrent-state prefix cache.
    std::optional<std::string> history_prompt;
};

// A rendered prompt tokenized, with the number of tokens that may follow it.
struct PreparedTextPrompt {
    std::vector<int32_t> tokens;  // never empty
    uint32_t token_limit = 0;
};

// Renders the request's messages (or `messages_override`) with its tools when `include_tools`.
// The native render runs on a shared model reference, never under the runtime lock.
std::expected<RenderedChatPrompt, InferenceError> render_chat_prompt(
    services::SharedRuntime& runtime, const GenerationRequest& request,
    const ChatTemplateOptions& options, std::string_view media_marker,
    const std::optional<std::vector<GenerationMessage>>& messages_override, bool include_tools);

// The rendered prompt, re-rendered with emulated tools when the template cannot express tool
// calls, and with the history render a recurrent-state prefix cache needs.
std::expected<PreparedGenerationPrompt, InferenceError> prepare_chat_prompt(
    const StageOpenAiBackend& backend, const GenerationRequest& request,
    const ChatTemplateOptions& options);

// `prepare_chat_prompt` on the blocking pool; a failed task is a 502 "chat prompt preparation
// task failed: {}".
support::async::JoinHandle<std::expected<PreparedGenerationPrompt, InferenceError>>
prepare_chat_prompt_offloaded(const StageOpenAiBackend& backend, GenerationRequest request,
                              ChatTemplateOptions options,
                              corvel_inference_api::backend::InferenceRequestContext context);

std::expected<std::vector<int32_t>, InferenceError> tokenize_with_options(
    services::SharedRuntime& runtime, std::string_view text, bool add_special);

// Tokenizes the prompt (special tokens added) and resolves the token limit against the
// backend's context; emits the "stage.openai_tokenize" phase.
std::expected<PreparedTextPrompt, InferenceError> prepare_text_prompt(
    const StageOpenAiBackend& backend, std::string_view prompt,
    const GenerationTokenLimit& token_limit, const InferenceGenerationIds& ids);

// The tool-emulation reading: calls only in the final parse, content always.
ParsedChatMessage parse_emulated_chat_output(
    std::string_view text,
    const corvel_inference_api::generation::request::GenerationRequest& request, bool partial);

}  // namespace corvel_serving::frontend::prompting
