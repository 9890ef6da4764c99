#include <corvel_serving/frontend/generation/parsing.hpp>
#include <corvel_serving/frontend/generation/request_defaults.hpp>
#include <corvel_serving/frontend/prompting.hpp>
#include <corvel_serving/frontend/tool_emulation.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <corvel_inference_api/common/usage.hpp>

#include <cmath>
#include <limits>

namespace corvel_serving::frontend::generation::parsing {

using corvel_inference_api::common::FinishReason;
using corvel_inference_api::common::PromptTokensDetails;
using corvel_inference_api::common::Usage;
using corvel_inference_api::generation::content::ensure_tool_call_ids;
using corvel_inference_api::generation::response::GenerationChoice;
using corvel_runtime::native::ReasoningFormat;

NativeChatParser native_chat_parser(services::StageModelReader reader) {
    return [reader = std::move(reader)](std::string_view text, std::string_view metadata,
                                        bool partial) {
        return reader.parse_chat_response_json(text, metadata, partial);
    };
}

bool has_active_tools(const GenerationRequest& request) {
    if (!request.tools) return false;
    if (request.tools->is_array() && request.tools->as_array().empty()) return false;
    if (request.tool_choice && request.tool_choice->is_string()
        && request.tool_choice->as_string() == "none")
        return false;
    return true;
}

namespace {

bool single_call(const GenerationRequest& request) {
    return request.parallel_tool_calls == false;
}

std::optional<std::string> non_empty_string(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

// The name of a tool element: its "function"'s "name" when that exists, else its own.
std::optional<std::string_view> tool_name(const json::Value& tool) {
    const json::Value* function = tool.find("function");
    const json::Value* name = function != nullptr && function->find("name") != nullptr
                                  ? function->find("name")
                                  : tool.find("name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    return name->as_string();
}

json::Value logprob_value(const std::optional<float>& lp) {
    if (!lp || !std::isfinite(*lp)) return json::Value();
    return json::Value(static_cast<double>(*lp));
}

json::Value byte_array(const std::vector<uint8_t>& bytes) {
    json::Array a;
    a.reserve(bytes.size());
    for (uint8_t b : bytes)
        a.emplace_back(b);
    return json::Value(std::move(a));
}

Usage usage_of(const GeneratedText& g) {
    Usage u;
    u.prompt_tokens = g.prompt_tokens;
    u.completion_tokens = g.completion_tokens;
    const uint64_t total = uint64_t{g.prompt_tokens} + g.completion_tokens;
    u.total_tokens =
        static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    u.prompt_tokens_details = PromptTokensDetails{g.cached_prompt_tokens};
    return u;
}

}  // namespace

std::expected<std::optional<ParsedChatMessage>, InferenceError> parse_chat_output_with_reader(
    const NativeChatParser& parser, std::string_view text, const GenerationRequest& request,
    std::string_view chat_metadata, bool partial) {
    if (auto meta = json::parse(chat_metadata)) {
        if (const json::Value* skip = meta->find("skip_chat_parsing");
            skip != nullptr && skip->is_bool() && skip->as_bool())
            return ParsedChatMessage{std::string(text), std::nullopt, std::nullopt};
    }
    if (!has_active_tools(request)
        || tool_emulation::template_supports_native_tool_calls(chat_metadata)) {
        auto answer = parser(text, chat_metadata, partial);
        if (!answer) return std::unexpected(util::openai_backend_error(answer.error()));
        return parsed_chat_message_from_json(*answer, request);
    }
    return prompting::parse_emulated_chat_output(text, request, partial);
}

std::expected<std::optional<ParsedChatMessage>, InferenceError> parse_chat_output_with_reader(
    const services::StageModelReader& reader, std::string_view text,
    const GenerationRequest& request, std::string_view chat_metadata, bool partial) {
    return parse_chat_output_with_reader(native_chat_parser(reader), text, request, chat_metadata,
                                         partial);
}

std::optional<ParsedChatMessage> parsed_chat_message_from_json(std::string_view json_text,
                                                               const GenerationRequest& request) {
    auto value = json::parse(json_text);
    if (!value) return std::nullopt;
    ParsedChatMessage out;
    if (has_active_tools(request)) {
        const auto allowed = request_allowed_tool_names(request);
        std::vector<json::Value> calls;
        if (const json::Value* list = value->find("tool_calls");
            list != nullptr && list->is_array()) {
            for (const json::Value& call : list->as_array()) {
                if (!call.is_object()) continue;
                const json::Value* function = call.find("function");
                if (function == nullptr || !function->is_object()) continue;
                const json::Value* name = function->find("name");
                if (name == nullptr || !name->is_string()) continue;
                if (!allowed.empty()
                    && std::find(allowed.begin(), allowed.end(), name->as_string())
                           == allowed.end())
                    continue;
                calls.push_back(call);
                if (single_call(request)) break;
            }
        }
        if (!calls.empty()) {
            ensure_tool_call_ids(calls);
            out.tool_calls = json::Value(std::move(calls));
        }
    }
    out.content = non_empty_string(*value, "content");
    out.reasoning_content = non_empty_string(*value, "reasoning_content");
    return out;
}

bool chat_output_parser_required(const GenerationRequest& request,
                                 const request::ChatTemplateOptions& options) {
    if (has_active_tools(request)) return true;
    return options.reasoning_format != ReasoningFormat::None;
}

std::optional<ParsedChatMessage> apply_reasoning_visibility(
    std::optional<ParsedChatMessage> message, const request::ChatTemplateOptions& options) {
    if (message
        && (options.reasoning_format == ReasoningFormat::None
            || options.reasoning_format == ReasoningFormat::Hidden))
        message->reasoning_content.reset();
    return message;
}

std::optional<std::string> tool_choice_function_name(const json::Value& tool_choice) {
    if (tool_choice.is_object()) {
        const json::Value* function = tool_choice.find("function");
        const json::Value* name = function != nullptr && function->find("name") != nullptr
                                      ? function->find("name")
                                      : tool_choice.find("name");
        if (name == nullptr || !name->is_string()) return std::nullopt;
        return std::string(name->as_string());
    }
    if (tool_choice.is_string()) {
        const std::string_view s = tool_choice.as_string();
        if (s == "auto" || s == "none" || s == "required") return std::nullopt;
        return std::string(s);
    }
    return std::nullopt;
}

std::vector<std::string> request_allowed_tool_names(const GenerationRequest& request) {
    if (request.tool_choice) {
        if (auto name = tool_choice_function_name(*request.tool_choice)) return {std::move(*name)};
    }
    std::vector<std::string> names;
    if (request.tools && request.tools->is_array()) {
        for (const json::Value& tool : request.tools->as_array()) {
            if (auto name = tool_name(tool)) names.emplace_back(*name);
        }
    }
    return names;
}

std::optional<json::Value> effective_tools_for_choice(
    const std::optional<json::Value>& tools, const std::optional<json::Value>& tool_choice) {
    if (!tools) return std::nullopt;
    if (tool_choice && tools->is_array()) {
        if (auto wanted = tool_choice_function_name(*tool_choice)) {
            json::Array matching;
            for (const json::Value& tool : tools->as_array()) {
                if (tool_name(tool) == std::string_view(*wanted)) matching.push_back(tool);
            }
            if (!matching.empty()) return json::Value(std::move(matching));
        }
    }
    return *tools;
}

// ---- responses ------------------------------------------------------------------------------

std::optional<json::Value> chat_logprobs(const GeneratedText& generated) {
    if (!generated.logprobs) return std::nullopt;
    auto entry = [](const std::string& text, const std::optional<float>& lp,
                    const std::vector<uint8_t>& bytes) {
        json::Object o;
        o.insert_or_assign("token", json::Value(text));
        o.insert_or_assign("logprob", logprob_value(lp));
        o.insert_or_assign("bytes", byte_array(bytes));
        return o;
    };
    json::Array content;
    for (const GeneratedTokenLogprob& t : *generated.logprobs) {
        json::Object o = entry(t.text, t.logprob, t.bytes);
        json::Array top;
        for (const GeneratedLogprobCandidate& c : t.top)
            top.emplace_back(entry(c.text, c.logprob, c.bytes));
        o.insert_or_assign("top_logprobs", json::Value(std::move(top)));
        content.emplace_back(std::move(o));
    }
    json::Object out;
    out.insert_or_assign("content", json::Value(std::move(content)));
    out.insert_or_assign("refusal", json::Value());
    return json::Value(std::move(out));
}

GenerationResponse generation_response_from_generated_text(
    std::string model, const GeneratedText& generated, std::optional<ParsedChatMessage> parsed) {
    if (!parsed) {
        auto response =
            GenerationResponse::new_with_reason(std::move(model), generated.text,
                                                usage_of(generated), generated.finish_reason)
                .with_timings(generated.timings());
        if (!response.choices.empty()) response.choices.front().logprobs = chat_logprobs(generated);
        return response;
    }
    GenerationResponse response;
    response.id = corvel_inference_api::common::completion_id("chatcmpl");
    response.created = corvel_inference_api::common::now_unix_secs();
    response.model = std::move(model);
    GenerationChoice choice;
    choice.index = 0;
    choice.finish_reason = parsed->tool_calls ? FinishReason::ToolCalls : generated.finish_reason;
    choice.logprobs = chat_logprobs(generated);
    choice.message.content = std::move(parsed->content);
    choice.message.reasoning_content = std::move(parsed->reasoning_content);
    choice.message.tool_calls = std::move(parsed->tool_calls);
    response.choices.push_back(std::move(choice));
    response.usage = usage_of(generated);
    response.timings = generated.timings();
    return response;
}

CompletionResponse completion_response_from_generated_text(std::string model,
                                                           const GeneratedText& generated) {
    auto response =
        CompletionResponse::new_with_reason(std::move(model), generated.text, usage_of(generated),
                                            generated.finish_reason)
            .with_timings(generated.timings());
    if (!response.choices.empty() && generated.logprobs) {
        json::Array tokens, token_logprobs, top_logprobs;
        for (const GeneratedTokenLogprob& t : *generated.logprobs) {
            tokens.emplace_back(t.text);
            token_logprobs.push_back(logprob_value(t.logprob));
            json::Object top;
            for (const GeneratedLogprobCandidate& c : t.top) {
                if (!top.contains(c.text)) top.insert_or_assign(c.text, logprob_value(c.logprob));
            }
            top_logprobs.emplace_back(std::move(top));
        }
        json::Object lp;
        lp.insert_or_assign("tokens", json::Value(std::move(tokens)));
        lp.insert_or_assign("token_logprobs", json::Value(std::move(token_logprobs)));
        lp.insert_or_assign("top_logprobs", json::Value(std::move(top_logprobs)));
        response.choices.front().logprobs = json::Value(std::move(lp));
    }
    return response;
}

std::string strip_default_revision(std::string_view id) {
    constexpr std::string_view kMain = "@main";
    const size_t at = id.find(kMain);
    if (at == std::string_view::npos) return std::string(id);
    const size_t after = at + kMain.size();
    if (after == id.size() || id[after] == ':')
        return std::string(id.substr(0, at)) + std::string(id.substr(after));
    return std::string(id);
}

std::expected<void, InferenceError> ensure_requested_model(std::string_view served,
                                                           std::string_view requested) {
    if (served == requested) return {};
    if (strip_default_revision(served) == strip_default_revision(requested)) return {};
    return std::unexpected(InferenceError::model_not_found(requested));
}

std::expected<json::Value, InferenceError> chat_message_generation_value(
    const GenerationMessage& message, std::string_view media_marker,
    std::vector<services::MediaInput>& media) {
    json::Value value = message.to_value();
    if (message.content && !(message.content->raw() && message.content->raw()->is_null())) {
        auto text = message_content_to_generation_text(*message.content, media_marker, media);
        if (!text) return std::unexpected(std::move(text.error()));
        if (value.is_object()) value.as_object().insert_or_assign("content", json::Value(*text));
    }
    return value;
}

void attrs_insert_prefill_chunk_policy(json::Object& a, const prefill::PrefillChunkPolicy& policy,
                                       size_t smallest_chunk, size_t largest_chunk) {
    using Kind = prefill::PrefillChunkPolicy::Kind;
    a.insert_or_assign("rorov_avido.prefill_chunk_size", json::Value(policy.chunk_size));
    a.insert_or_assign("rorov_avido.prefill_chunk_policy", json::Value(policy.label()));
    if (policy.kind == Kind::AdaptiveRamp) {
        a.insert_or_assign("rorov_avido.prefill_adaptive_start", json::Value(policy.start));
        a.insert_or_assign("rorov_avido.prefill_adaptive_step", json::Value(policy.step));
        a.insert_or_assign("rorov_avido.prefill_adaptive_max", json::Value(policy.max));
        a.insert_or_assign("rorov_avido.prefill_adaptive_target_ms", json::Value(policy.target_ms));
    } else if (policy.kind == Kind::Schedule && policy.schedule) {
        a.insert_or_assign("rorov_avido.prefill_chunk_schedule",
                           json::Value(policy.schedule->label()));
    }
    if (smallest_chunk != std::numeric_limits<size_t>::max()) {
        a.insert_or_assign("rorov_avido.prefill_min_chunk_size", json::Value(smallest_chunk));
        a.insert_or_assign("rorov_avido.prefill_max_chunk_size", json::Value(largest_chunk));
    }
}

}  // namespace corvel_serving::frontend::generation::parsing
