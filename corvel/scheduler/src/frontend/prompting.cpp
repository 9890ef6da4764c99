#include <corvel_serving/frontend/generation/execution.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/tool_emulation.hpp>
#include <corvel_serving/frontend/util.hpp>
#include <corvel_serving/grammar_bounds.hpp>

#include <corvel_inference_api/generation/content.hpp>

#include <chrono>

namespace corvel_serving::frontend::prompting {

namespace parsing = generation::parsing;
namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;

namespace {

std::string compact_json(const json::Value& value) {
    std::string out;
    out.reserve(128);
    json::write(out, value);
    return out;
}

// A shared reference on the loaded model, taken under the lock and used after it.
services::StageModelReader model_reader(services::SharedRuntime& runtime) {
    auto guard = services::lock_runtime(runtime);
    return guard->reader();
}

}  // namespace

std::expected<RenderedChatPrompt, InferenceError> render_chat_prompt(
    services::SharedRuntime& runtime, const GenerationRequest& request,
    const ChatTemplateOptions& options, std::string_view media_marker,
    const std::optional<std::vector<GenerationMessage>>& messages_override, bool include_tools) {
    const auto& messages = messages_override ? *messages_override : request.messages;
    RenderedChatPrompt out;
    json::Array values;
    values.reserve(messages.size());
    for (const auto& message : messages) {
        auto value = parsing::chat_message_generation_value(message, media_marker, out.media);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    const std::string messages_json = compact_json(json::Value(std::move(values)));

    request::ChatTemplateJsonOptions native;
    if (include_tools) {
        if (auto tools = parsing::effective_tools_for_choice(request.tools, request.tool_choice))
            native.tools_json = compact_json(*tools);
        if (request.tool_choice) native.tool_choice_json = compact_json(*request.tool_choice);
    }
    native.chat_template_kwargs = options.chat_template_kwargs;
    native.chat_template = options.chat_template;
    native.grammar = options.grammar;
    native.json_schema = options.json_schema;
    request::set_render_flags(native,
                              {.add_generation_prompt = options.add_generation_prompt,
                               .parallel_tool_calls = request.parallel_tool_calls.value_or(true),
                               .jinja = options.jinja,
                               .skip_chat_parsing = options.skip_chat_parsing});
    native.enable_thinking = options.enable_thinking;
    native.reasoning_format = options.reasoning_format;

    const auto reader = model_reader(runtime);
    auto rendered = reader.apply_chat_template_json(messages_json, native);
    if (!rendered) return std::unexpected(util::openai_backend_error(rendered.error()));
    if (auto problem = grammar_bounds::check_chat_metadata_grammar(rendered->metadata))
        return std::unexpected(InferenceError::invalid_value(*problem));
    out.prompt = std::move(rendered->prompt);
    out.metadata = std::move(rendered->metadata);
    return out;
}

std::expected<PreparedGenerationPrompt, InferenceError> prepare_chat_prompt(
    const StageOpenAiBackend& backend, const GenerationRequest& request,
    const ChatTemplateOptions& options) {
    const std::string marker = [&] {
        auto guard = services::lock_runtime(*backend.runtime);
        return guard->media_marker();
    }();
    auto& runtime = *backend.runtime;
    auto kept = render_chat_prompt(runtime, request, options, marker, std::nullopt, true);
    if (!kept) return std::unexpected(std::move(kept.error()));
    bool include_tools = true;
    std::optional<std::vector<GenerationMessage>> messages;

    const bool has_tools =
        request.tools && !(request.tools->is_array() && request.tools->as_array().empty());
    const bool choice_none = request.tool_choice && request.tool_choice->is_string()
                             && request.tool_choice->as_string() == "none";
    if (has_tools && !choice_none && tool_emulation::should_emulate_tool_calls(kept->metadata)) {
        if (auto instruction = tool_emulation::build_emulation_instruction(*request.tools)) {
            messages =
                tool_emulation::rewrite_history_for_emulation(request.messages, *instruction);
            include_tools = false;
            auto emulated = render_chat_prompt(runtime, request, options, marker, messages, false);
            if (!emulated) return std::unexpected(std::move(emulated.error()));
            kept = std::move(emulated);
        }
    }

    PreparedGenerationPrompt out;
    if (backend.kv && backend.kv->payload() == services::StagePrefixCachePayload::KvRecurrent
        && kept->media.empty() && options.add_generation_prompt) {
        auto history_options = options;
        history_options.add_generation_prompt = false;
        // A failed history render only costs the prefix reuse.
        if (auto history = render_chat_prompt(runtime, request, history_options, marker, messages,
                                              include_tools))
            out.history_prompt = std::move(history->prompt);
    }
    out.prompt = std::move(kept->prompt);
    out.media = std::move(kept->media);
    out.metadata = std::move(kept->metadata);
    return out;
}

support::async::JoinHandle<std::expected<PreparedGenerationPrompt, InferenceError>>
prepare_chat_prompt_offloaded(const StageOpenAiBackend& backend, GenerationRequest request,
                              ChatTemplateOptions options,
                              corvel_inference_api::backend::InferenceRequestContext context) {
    return generation::execution::run_blocking_generation_worker(
        backend.async, std::move(context), generation::execution::NoGuard{},
        [backend, request = std::move(request),
         options = std::move(options)](const generation::execution::CancellationToken&) {
            return prepare_chat_prompt(backend, request, options);
        });
}

std::expected<std::vector<int32_t>, InferenceError> tokenize_with_options(
    services::SharedRuntime& runtime, std::string_view text, bool add_special) {
    const auto reader = model_reader(runtime);
    auto tokens = reader.tokenize(text, add_special);
    if (!tokens) return std::unexpected(util::openai_backend_error(tokens.error()));
    return std::move(*tokens);
}

std::expected<PreparedTextPrompt, InferenceError> prepare_text_prompt(
    const StageOpenAiBackend& backend, std::string_view prompt,
    const GenerationTokenLimit& token_limit, const InferenceGenerationIds& ids) {
    const uint64_t start_unix_ns = services::unix_now_ns();
    const auto start = std::chrono::steady_clock::now();
    auto tokens = tokenize_with_options(*backend.runtime, prompt, true);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    auto attributes = services::openai_identity_attrs(backend, backend.mode.label(), ids);
    attributes.insert_or_assign("rorov_avido.prompt_chars", json::Value(uint64_t{prompt.size()}));
    attributes.insert_or_assign("rorov_avido.prompt_token_count",
                                json::Value(uint64_t{tokens->size()}));
    backend.emit_openai_phase("stage.openai_tokenize", start, start_unix_ns, std::move(attributes));
    if (tokens->empty())
        return std::unexpected(InferenceError::invalid_value("prompt produced no tokens"));
    auto limit = token_limit.resolve(tokens->size(), backend.context_size);
    if (!limit) return std::unexpected(std::move(limit.error()));
    return PreparedTextPrompt{std::move(*tokens), *limit};
}

ParsedChatMessage parse_emulated_chat_output(std::string_view text,
                                             const GenerationRequest& request, bool partial) {
    const auto allowed = parsing::request_allowed_tool_names(request);
    std::string visible;
    if (partial) {
        visible = tool_emulation::partial_emulation_text(text);
        text = visible;
    }
    auto split = tool_emulation::parse_emulated_tool_calls(text, allowed);
    ParsedChatMessage out;
    out.content = std::move(split.content);
    if (partial || split.calls.empty()) return out;
    if (request.parallel_tool_calls == false) split.calls.resize(1);
    corvel_inference_api::generation::content::ensure_tool_call_ids(split.calls);
    out.tool_calls = support::json::Value(std::move(split.calls));
    return out;
}

}  // namespace corvel_serving::frontend::prompting
