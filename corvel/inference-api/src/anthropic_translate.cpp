#include "corvel_inference_api/anthropic/translate.hpp"

#include <algorithm>

#include "corvel_inference_api/anthropic/validation.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::anthropic::translate {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;
using generation::content::GenerationMessage;
using generation::content::MessageContent;
using generation::content::MessageContentPart;
using generation::request::GenerationRequest;
using namespace protocol;

std::unexpected<InferenceError> refuse(std::string message) {
    return std::unexpected(InferenceError::invalid_value(message));
}

std::string join_lines(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += '\n';
        out += texts[i];
    }
    return out;
}

GenerationMessage text_message(std::string role, std::string text) {
    return GenerationMessage{std::move(role), MessageContent{std::move(text)}, {}};
}

void push_text_part(std::vector<std::string>& texts, std::string text) {
    if (!text.empty()) texts.push_back(std::move(text));
}

MessageContentPart text_part(std::string text) {
    return MessageContentPart{"text", std::move(text), {}};
}

std::string system_text(const AnthropicSystemPrompt& system) {
    if (const auto* blocks = system.blocks()) {
        std::vector<std::string> texts;
        for (const auto& b : *blocks)
            if (b.text && !b.text->empty()) texts.push_back(*b.text);
        return join_lines(texts);
    }
    return std::get<std::string>(system.shape);
}

std::string inline_system_text(const AnthropicMessageContent& content) {
    if (const auto* blocks = content.blocks()) {
        std::vector<std::string> texts;
        for (const auto& b : *blocks)
            if (const auto* t = std::get_if<AnthropicTextContent>(&b.block);
                t && t->text && !t->text->empty())
                texts.push_back(*t->text);
        return join_lines(texts);
    }
    return std::get<std::string>(content.shape);
}

errors::Result<MessageContentPart> image_part(const json::Value& block) {
    if (block["type"].get_string() != std::optional<std::string_view>("image"))
        return refuse("unsupported Anthropic content block");
    const json::Object* o = block.get_object();
    for (const auto& [key, value] : *o)
        if (key != "type" && key != "source") return refuse("unsupported image field");
    const json::Value& source = block["source"];
    const json::Object* s = source.get_object();
    if (!s) return refuse("unsupported image source field");
    for (const auto& [key, value] : *s)
        if (key != "type" && key != "url" && key != "media_type" && key != "data")
            return refuse("unsupported image source field");
    std::string url;
    auto type = source["type"].get_string();
    if (type == "base64" && source["media_type"].is_string() && source["data"].is_string()) {
        url = "data:" + std::string(source["media_type"].as_string()) + ";base64,"
              + std::string(source["data"].as_string());
    } else if (type == "url" && source["url"].is_string() && !source["url"].as_string().empty()) {
        url = std::string(source["url"].as_string());
    } else {
        return refuse("image source requires url or base64 media_type/data");
    }
    MessageContentPart part{"image_url", std::nullopt, {}};
    json::Object image;
    image.insert_or_assign("url", url);
    part.extra.insert_or_assign("image_url", json::Value(std::move(image)));
    return part;
}

errors::Result<GenerationMessage> tool_result_content(const AnthropicToolResultContent& block) {
    std::vector<MessageContentPart> parts;
    if (block.is_error == true) parts.push_back(text_part("tool error:"));
    if (block.content && !block.content->is_null()) {
        const json::Value& content = *block.content;
        if (auto s = content.get_string()) {
            parts.push_back(text_part(std::string(*s)));
        } else if (const json::Array* items = content.get_array()) {
            for (const auto& item : *items) {
                if (item["type"].get_string() == std::optional<std::string_view>("text")) {
                    for (const auto& [key, value] : item.as_object())
                        if (key != "type" && key != "text")
                            return refuse("unsupported tool_result text field");
                    auto text = item["text"].get_string();
                    if (!text) return refuse("tool_result text is required");
                    parts.push_back(text_part(std::string(*text)));
                } else {
                    ZZ_ASSIGN_OR_RETURN(auto image, image_part(item));
                    parts.push_back(std::move(image));
                }
            }
        } else {
            return refuse("tool_result content must be text or content blocks");
        }
    }
    GenerationMessage message{"tool", std::nullopt, {}};
    bool all_text = std::ranges::all_of(parts, [](const auto& p) { return p.type == "text"; });
    if (all_text) {
        std::vector<std::string> texts;
        for (auto& p : parts)
            texts.push_back(*p.text);
        message.content = MessageContent{join_lines(texts)};
    } else {
        message.content = MessageContent{std::move(parts)};
    }
    message.extra.insert_or_assign("tool_call_id", block.tool_use_id);
    return message;
}

// Appends the messages that one user or assistant message with blocks becomes.
errors::Status convert_blocks(const AnthropicMessage& message,
                              const std::vector<AnthropicContentBlock>& blocks,
                              std::vector<GenerationMessage>& out) {
    const bool assistant = message.role == "assistant";
    std::vector<std::string> texts;
    std::vector<MessageContentPart> parts;
    json::Array tool_calls;
    std::vector<GenerationMessage> tool_messages;
    for (const auto& b : blocks) {
        if (const auto* text = std::get_if<AnthropicTextContent>(&b.block)) {
            if (text->text && !text->text->empty()) {
                texts.push_back(*text->text);
                parts.push_back(text_part(*text->text));
            }
        } else if (const auto* use = std::get_if<AnthropicToolUseContent>(&b.block)) {
            json::Object function;
            function.insert_or_assign("name", use->name);
            function.insert_or_assign("arguments", json::to_string(use->input));
            json::Object call;
            call.insert_or_assign("id", use->id);
            call.insert_or_assign("type", "function");
            call.insert_or_assign("function", json::Value(std::move(function)));
            tool_calls.emplace_back(std::move(call));
        } else if (const auto* result = std::get_if<AnthropicToolResultContent>(&b.block)) {
            ZZ_ASSIGN_OR_RETURN(auto tool, tool_result_content(*result));
            tool_messages.push_back(std::move(tool));
        } else {
            const json::Value& other = *b.opaque();
            auto type = other["type"].get_string();
            if (assistant && (type == "thinking" || type == "redacted_thinking")) continue;
            ZZ_ASSIGN_OR_RETURN(auto image, image_part(other));
            parts.push_back(std::move(image));
        }
    }
    if (assistant) {
        GenerationMessage m{"assistant", std::nullopt, {}};
        if (!texts.empty()) m.content = MessageContent{join_lines(texts)};
        if (!tool_calls.empty())
            m.extra.insert_or_assign("tool_calls", json::Value(std::move(tool_calls)));
        out.push_back(std::move(m));
        return {};
    }
    bool had_tool_results = !tool_messages.empty();
    for (auto& t : tool_messages)
        out.push_back(std::move(t));
    bool all_text = std::ranges::all_of(parts, [](const auto& p) { return p.type == "text"; });
    if (!parts.empty()) {
        if (all_text) {
            if (!texts.empty()) out.push_back(text_message("user", join_lines(texts)));
        } else {
            out.push_back(GenerationMessage{"user", MessageContent{std::move(parts)}, {}});
        }
    } else if (!had_tool_results) {
        return refuse("messages: user message has no content");
    }
    return {};
}

errors::Result<json::Value> translate_tools(const std::vector<AnthropicToolDefinition>& tools) {
    json::Array out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& t = tools[i];
        if (support::is_blank(t.name))
            return refuse("tools[" + std::to_string(i) + "].name must be a non-empty string");
        json::Object function;
        function.insert_or_assign("name", t.name);
        if (t.description) function.insert_or_assign("description", *t.description);
        function.insert_or_assign("parameters",
                                  t.input_schema ? *t.input_schema : json::Value::object());
        json::Object tool;
        tool.insert_or_assign("type", "function");
        tool.insert_or_assign("function", json::Value(std::move(function)));
        out.emplace_back(std::move(tool));
    }
    return json::Value(std::move(out));
}

errors::Result<json::Value> translate_tool_choice(const AnthropicToolChoice& choice) {
    if (choice.type == "auto") return json::Value("auto");
    if (choice.type == "any") return json::Value("required");
    if (choice.type == "none") return json::Value("none");
    if (choice.type == "tool") {
        if (!choice.name) return refuse("tool_choice.type `tool` requires tool_choice.name");
        json::Object function;
        function.insert_or_assign("name", *choice.name);
        json::Object out;
        out.insert_or_assign("type", "function");
        out.insert_or_assign("function", json::Value(std::move(function)));
        return json::Value(std::move(out));
    }
    return refuse("tool_choice.type must be `auto`, `any`, or `tool`; got `" + choice.type + "`");
}

bool has_cache_marker(const AnthropicMessagesRequest& request) {
    if (request.system)
        if (const auto* blocks = request.system->blocks())
            for (const auto& b : *blocks)
                if (b.extra.contains("cache_control")) return true;
    for (const auto& m : request.messages)
        if (const auto* blocks = m.content.blocks())
            for (const auto& b : *blocks)
                if (const auto* t = std::get_if<AnthropicTextContent>(&b.block);
                    t && t->extra.contains("cache_control"))
                    return true;
    if (request.tools)
        for (const auto& t : *request.tools)
            if (t.extra.contains("cache_control")) return true;
    return false;
}

// Takes a key out of a map.
std::optional<json::Value> take(json::Object& map, std::string_view key) {
    json::Value* v = map.find(key);
    if (!v) return std::nullopt;
    json::Value out = std::move(*v);
    map.erase(key);
    return out;
}

AnthropicMessagesStreamEvent stream_event(auto e) {
    return AnthropicMessagesStreamEvent{std::move(e)};
}
}  // namespace

errors::Result<GenerationRequest> messages_request_to_generation(AnthropicMessagesRequest request) {
    if (support::is_blank(request.model)) return refuse("model is required");
    if (request.messages.empty()) return refuse("messages: at least one message is required");
    ZZ_RETURN_IF_ERROR(validation::validate_request(request));

    GenerationRequest g;
    json::Object& extra = request.extra;
    if (request.top_k) extra.insert_or_assign("top_k", *request.top_k);
    if (request.tool_choice)
        if (const json::Value* d = request.tool_choice->extra.find("disable_parallel_tool_use");
            d && d->is_bool())
            g.parallel_tool_calls = !d->as_bool();

    std::optional<json::Value> output_config = take(extra, "output_config");
    std::optional<common::ReasoningEffort> effort;
    if (output_config && output_config->is_object())
        if (const json::Value* e = output_config->find("effort")) {
            auto read = common::read_reasoning_effort(*e);
            if (!read) return refuse("unsupported output_config.effort");
            effort = *read;
        }

    bool thinking_on = false;
    if (auto thinking = take(extra, "thinking")) {
        auto type = (*thinking)["type"].get_string();
        if (!type) return refuse("thinking.type is required");
        common::ReasoningConfig reasoning;
        if (*type == "enabled") {
            reasoning.enabled = true;
            const json::Value& budget = (*thinking)["budget_tokens"];
            if (budget.is_u64()) reasoning.max_tokens = static_cast<std::uint32_t>(budget.as_u64());
            thinking_on = true;
        } else if (*type == "adaptive") {
            reasoning.enabled = true;
            thinking_on = true;
        } else if (*type == "disabled") {
            reasoning.enabled = false;
            reasoning.effort = common::ReasoningEffort::None;
        } else {
            return refuse("unsupported thinking.type");
        }
        g.reasoning = std::move(reasoning);
    }
    if (effort) {
        g.reasoning_effort = effort;
    } else if (thinking_on) {
        g.reasoning_effort = common::ReasoningEffort::High;
    }
    take(extra, "context_management");

    if (output_config && output_config->is_object())
        if (const json::Value* format = output_config->find("format")) {
            const json::Object* f = format->get_object();
            bool ok = f && std::ranges::all_of(*f, [](const json::Member& m) {
                          return m.key == "type" || m.key == "schema";
                      });
            ok = ok
                 && (*format)["type"].get_string() == std::optional<std::string_view>("json_schema")
                 && (*format)["schema"].is_object();
            if (!ok) return refuse("output_config.format requires a json_schema object");
            json::Object schema;
            schema.insert_or_assign("name", "anthropic_output");
            schema.insert_or_assign("strict", true);
            schema.insert_or_assign("schema", (*format)["schema"]);
            json::Object response_format;
            response_format.insert_or_assign("type", "json_schema");
            response_format.insert_or_assign("json_schema", json::Value(std::move(schema)));
            g.response_format = json::Value(std::move(response_format));
        }

    if (auto key = take(extra, "prompt_cache_key")) {
        auto s = key->get_string();
        if (!s) return refuse("prompt_cache_key must be a string");
        g.prompt_cache_key = std::string(*s);
    }
    if (auto retention = take(extra, "prompt_cache_retention")) {
        auto read = common::read_prompt_cache_retention(*retention);
        if (!read) return refuse("unsupported prompt_cache_retention");
        g.prompt_cache_retention = *read;
    } else if (has_cache_marker(request)) {
        g.prompt_cache_retention = common::PromptCacheRetention::InMemory;
    }

    std::vector<std::string> system_texts;
    if (request.system) push_text_part(system_texts, system_text(*request.system));
    std::vector<GenerationMessage> messages;
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto& m = request.messages[i];
        if (m.role == "system") {
            push_text_part(system_texts, inline_system_text(m.content));
        } else if (m.role == "user" || m.role == "assistant") {
            if (const auto* text = std::get_if<std::string>(&m.content.shape)) {
                if (!text->empty()) messages.push_back(text_message(m.role, *text));
            } else {
                ZZ_RETURN_IF_ERROR(convert_blocks(m, *m.content.blocks(), messages));
            }
        } else {
            return refuse("messages[" + std::to_string(i)
                          + "]: role must be `user` or `assistant`, got `" + m.role + "`");
        }
    }
    if (std::string system = join_lines(system_texts); !system.empty())
        messages.insert(messages.begin(), text_message("system", std::move(system)));

    if (request.tools) {
        ZZ_ASSIGN_OR_RETURN(auto tools, translate_tools(*request.tools));
        g.tools = std::move(tools);
    }
    if (request.tool_choice) {
        ZZ_ASSIGN_OR_RETURN(auto choice, translate_tool_choice(*request.tool_choice));
        g.tool_choice = std::move(choice);
    }

    g.model = std::move(request.model);
    g.messages = std::move(messages);
    g.stream = request.stream;
    if (request.stream) g.stream_options = common::StreamOptions{true, {}};
    g.max_completion_tokens = request.max_tokens;
    g.temperature = request.temperature;
    g.top_p = request.top_p;
    if (request.stop_sequences)
        g.stop = common::StopSequence::from_values(std::move(*request.stop_sequences));
    if (request.metadata) g.user = request.metadata->user_id;
    g.extra = std::move(extra);
    return g;
}

std::string_view stop_reason_for(const std::optional<common::FinishReason>& reason) {
    if (!reason) return "end_turn";
    switch (*reason) {
        case common::FinishReason::Stop:
            return "end_turn";
        case common::FinishReason::Length:
            return "max_tokens";
        case common::FinishReason::ToolCalls:
            return "tool_use";
        case common::FinishReason::ContentFilter:
            break;
    }
    return "refusal";
}

AnthropicUsage anthropic_usage(const common::Usage& usage) {
    AnthropicUsage out{usage.prompt_tokens, usage.completion_tokens, std::nullopt};
    if (usage.prompt_tokens_details) {
        std::uint32_t cached =
            std::min(usage.prompt_tokens_details->cached_tokens, usage.prompt_tokens);
        out.cache_read_input_tokens = cached;
        out.input_tokens = usage.prompt_tokens - cached;
    }
    return out;
}

errors::Result<AnthropicMessagesResponse> messages_response_from_generation(
    const generation::response::GenerationResponse& response) {
    if (response.choices.empty())
        return std::unexpected(InferenceError::internal("chat completion response had no choices"));
    const auto& choice = response.choices.front();
    AnthropicMessagesResponse out;
    if (choice.message.content && !choice.message.content->empty())
        out.content.push_back({AnthropicTextBlock{*choice.message.content}});
    if (choice.message.tool_calls && choice.message.tool_calls->is_array()) {
        const auto& calls = choice.message.tool_calls->as_array();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string at = "tool_calls[" + std::to_string(i) + "]";
            const json::Value& call = calls[i];
            const json::Value* function = call.find("function");
            if (!function)
                return std::unexpected(
                    InferenceError::internal(at + " is missing its function object"));
            auto name = (*function)["name"].get_string();
            if (!name)
                return std::unexpected(InferenceError::internal(at + ".function.name is missing"));
            std::string id = call["id"].is_string() ? std::string(call["id"].as_string())
                                                    : "toolu_" + std::to_string(i);
            json::Value input = json::Value::object();
            if (const json::Value* arguments = function->find("arguments")) {
                if (auto text = arguments->get_string()) {
                    auto parsed = json::parse(*text);
                    if (!parsed)
                        return std::unexpected(
                            InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                                      "tool arguments are not valid JSON"));
                    input = std::move(*parsed);
                } else {
                    input = *arguments;
                }
                if (!input.is_object())
                    return std::unexpected(
                        InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                                  "tool arguments must be a JSON object"));
            }
            out.content.push_back(
                {AnthropicToolUseBlock{std::move(id), std::string(*name), std::move(input)}});
        }
    }
    if (out.content.empty()) out.content.push_back({AnthropicTextBlock{""}});
    out.id = "msg_" + response.id;
    out.model = response.model;
    out.stop_reason = std::string(stop_reason_for(choice.finish_reason));
    out.usage = anthropic_usage(response.usage);
    return out;
}

AnthropicMessagesStreamEvent message_start_event(std::string_view id, std::string_view model) {
    AnthropicMessageStart message;
    message.id = "msg_" + std::string(id);
    message.model = std::string(model);
    return stream_event(MessageStartEvent{std::move(message)});
}

AnthropicMessagesStreamEvent translate_stream_error_body(const json::Value& body) {
    const json::Value& error = body["error"];
    std::string message = error["message"].is_string() ? std::string(error["message"].as_string())
                                                       : "upstream request failed";
    std::string type = "api_error";
    if (auto t = error["type"].get_string();
        t
        && (*t == "invalid_request_error" || *t == "rate_limit_error" || *t == "overloaded_error"
            || *t == "timeout_error"))
        type = std::string(*t);
    return stream_event(ErrorEvent{{std::move(type), std::move(message)}});
}

std::vector<AnthropicMessagesStreamEvent> MessagesStreamAssembler::absorb(
    const generation::response::GenerationEvent& event) {
    std::vector<AnthropicMessagesStreamEvent> out;
    if (closed_) return out;
    if (event.usage) usage_ = event.usage;
    if (event.choices.empty()) return out;
    const auto& choice = event.choices.front();
    if (choice.finish_reason) finish_reason_ = choice.finish_reason;

    if (choice.delta.content && !choice.delta.content->empty()) {
        if (!text_open_) {
            text_block_index_ = next_block_index_++;
            text_open_ = true;
            out.push_back(
                stream_event(ContentBlockStartEvent{text_block_index_, {AnthropicTextBlock{""}}}));
        }
        out.push_back(stream_event(ContentBlockDeltaEvent{
            text_block_index_, {AnthropicTextDelta{*choice.delta.content}}}));
    }

    if (choice.delta.tool_calls && choice.delta.tool_calls->is_array()) {
        for (const json::Value& element : choice.delta.tool_calls->as_array()) {
            const json::Value& index_value = element["index"];
            std::uint64_t index = index_value.is_u64() ? index_value.as_u64() : 0;
            if (text_open_) {
                out.push_back(stream_event(ContentBlockStopEvent{text_block_index_}));
                text_open_ = false;
            }
            auto [it, inserted] = tool_calls_.try_emplace(index);
            ToolCall& call = it->second;
            if (inserted) call.block_index = next_block_index_++;
            if (auto id = element["id"].get_string()) call.id += *id;
            const json::Value& function = element["function"];
            if (auto name = function["name"].get_string()) call.name += *name;
            if (auto arguments = function["arguments"].get_string())
                call.pending_arguments += *arguments;
            if (!call.started) {
                if (call.id.empty() || call.name.empty()) continue;
                call.started = true;
                out.push_back(stream_event(ContentBlockStartEvent{
                    call.block_index,
                    {AnthropicToolUseBlock{call.id, call.name, json::Value::object()}}}));
            }
            if (!call.pending_arguments.empty()) {
                out.push_back(stream_event(ContentBlockDeltaEvent{
                    call.block_index,
                    {AnthropicInputJsonDelta{std::move(call.pending_arguments)}}}));
                call.pending_arguments.clear();
            }
        }
    }
    return out;
}

std::vector<AnthropicMessagesStreamEvent> MessagesStreamAssembler::finish(
    std::optional<common::FinishReason> reason) {
    std::vector<AnthropicMessagesStreamEvent> out;
    if (closed_) return out;
    closed_ = true;
    if (text_open_) {
        out.push_back(stream_event(ContentBlockStopEvent{text_block_index_}));
        text_open_ = false;
    }
    for (const auto& [index, call] : tool_calls_) {
        if (!call.started) {
            json::Object error;
            error.insert_or_assign("message", "upstream tool call is missing id or name");
            json::Object body;
            body.insert_or_assign("error", json::Value(std::move(error)));
            return {translate_stream_error_body(json::Value(std::move(body)))};
        }
        out.push_back(stream_event(ContentBlockStopEvent{call.block_index}));
    }
    AnthropicMessageDelta delta;
    delta.stop_reason = std::string(stop_reason_for(reason ? reason : finish_reason_));
    out.push_back(stream_event(
        MessageDeltaEvent{std::move(delta), usage_ ? anthropic_usage(*usage_) : AnthropicUsage{}}));
    out.push_back(stream_event(MessageStopEvent{}));
    return out;
}

std::string_view AnthropicRejection::error_type_for(std::uint16_t status) {
    switch (status) {
        case 400:
        case 422:
            return "invalid_request_error";
        case 401:
        case 403:
            return "authentication_error";
        case 404:
            return "not_found_error";
        case 429:
            return "rate_limit_error";
        case 503:
            return "overloaded_error";
        default:
            return "api_error";
    }
}

http::Response AnthropicRejection::into_response() const {
    AnthropicError body{{std::string(error_type_for(error.status)), error.message}};
    return http::json_response(error.status, body.to_json());
}

std::string SseEvent::frame() const {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

SseEvent anthropic_event(const AnthropicMessagesStreamEvent& event) {
    return SseEvent{std::string(event.type()), event.to_json()};
}

}  // namespace corvel_inference_api::anthropic::translate
