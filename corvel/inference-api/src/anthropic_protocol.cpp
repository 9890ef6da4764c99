#include "corvel_inference_api/anthropic/protocol.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::anthropic::protocol {

namespace {

template <class T>
json::Result<T> union_failure(const json::Value& v, std::string_view name) {
    return std::unexpected(
        json::Error::custom("data did not match any variant of untagged enum " + std::string(name))
            .at(v));
}

json::Result<AnthropicTextContent> read_text_block(const json::Value& v) {
    AnthropicTextContent b;
    json::ObjectReader r(v, "struct AnthropicTextContent");
    r.required("type", b.type);
    r.optional("text", b.text);
    ZZ_RETURN_IF_ERROR(r.finish());
    b.extra = detail::unknown_members(v.as_object(), {"type", "text"});
    return b;
}

json::Result<AnthropicToolUseContent> read_tool_use_block(const json::Value& v) {
    AnthropicToolUseContent b;
    json::ObjectReader r(v, "struct AnthropicToolUseContent");
    r.required("type", b.type);
    r.required("id", b.id);
    r.required("name", b.name);
    r.required("input", b.input);
    ZZ_RETURN_IF_ERROR(r.finish());
    b.extra = detail::unknown_members(v.as_object(), {"type", "id", "name", "input"});
    return b;
}

json::Result<AnthropicToolResultContent> read_tool_result_block(const json::Value& v) {
    AnthropicToolResultContent b;
    json::ObjectReader r(v, "struct AnthropicToolResultContent");
    r.required("type", b.type);
    r.required("tool_use_id", b.tool_use_id);
    r.optional("content", b.content);
    // Only true or false: an explicit null is refused.
    r.defaulted("is_error", b.is_error,
                [](const json::Value& flag) -> json::Result<std::optional<bool>> {
                    ZZ_ASSIGN_OR_RETURN(auto value, json::decode<bool>(flag));
                    return std::optional<bool>(value);
                });
    ZZ_RETURN_IF_ERROR(r.finish());
    b.extra =
        detail::unknown_members(v.as_object(), {"type", "tool_use_id", "content", "is_error"});
    return b;
}

json::Result<AnthropicContentBlock> read_block(const json::Value& v) {
    auto type = v["type"].get_string();
    if (v.is_object() && type == "text") {
        ZZ_ASSIGN_OR_RETURN(auto b, read_text_block(v));
        return AnthropicContentBlock{std::move(b)};
    }
    if (v.is_object() && type == "tool_use") {
        ZZ_ASSIGN_OR_RETURN(auto b, read_tool_use_block(v));
        return AnthropicContentBlock{std::move(b)};
    }
    if (v.is_object() && type == "tool_result") {
        ZZ_ASSIGN_OR_RETURN(auto b, read_tool_result_block(v));
        return AnthropicContentBlock{std::move(b)};
    }
    return AnthropicContentBlock{v};
}

json::Result<AnthropicMessageContent> read_content(const json::Value& v) {
    if (auto s = v.get_string()) return AnthropicMessageContent{std::string(*s)};
    if (const json::Array* items = v.get_array()) {
        std::vector<AnthropicContentBlock> blocks;
        for (const auto& item : *items) {
            auto block = read_block(item);
            if (!block) return union_failure<AnthropicMessageContent>(v, "AnthropicMessageContent");
            blocks.push_back(std::move(*block));
        }
        return AnthropicMessageContent{std::move(blocks)};
    }
    return union_failure<AnthropicMessageContent>(v, "AnthropicMessageContent");
}

json::Result<AnthropicMessage> read_message(const json::Value& v) {
    AnthropicMessage m;
    if (const json::Array* items = v.get_array()) {
        ZZ_RETURN_IF_ERROR(detail::check_positional_length(v, 2, 2, "struct AnthropicMessage"));
        auto role = json::decode<std::string>((*items)[0]);
        if (!role) return std::unexpected(role.error().at((*items)[0]));
        ZZ_ASSIGN_OR_RETURN(auto content, read_content((*items)[1]));
        return AnthropicMessage{std::move(*role), std::move(content)};
    }
    json::ObjectReader r(v, "struct AnthropicMessage", json::Unknown::deny);
    r.required("role", m.role);
    r.required("content", m.content, read_content);
    ZZ_RETURN_IF_ERROR(r.finish());
    return m;
}

json::Result<std::vector<AnthropicMessage>> read_messages(const json::Value& v) {
    return json::decode_array<AnthropicMessage>(v, read_message);
}

json::Result<AnthropicSystemBlock> read_system_block(const json::Value& v) {
    AnthropicSystemBlock b;
    json::ObjectReader r(v, "struct AnthropicSystemBlock");
    r.required("type", b.type);
    r.optional("text", b.text);
    ZZ_RETURN_IF_ERROR(r.finish());
    b.extra = detail::unknown_members(v.as_object(), {"type", "text"});
    return b;
}

json::Result<AnthropicSystemPrompt> read_system(const json::Value& v) {
    if (auto s = v.get_string()) return AnthropicSystemPrompt{std::string(*s)};
    if (const json::Array* items = v.get_array()) {
        std::vector<AnthropicSystemBlock> blocks;
        for (const auto& item : *items) {
            auto block = read_system_block(item);
            if (!block) return union_failure<AnthropicSystemPrompt>(v, "AnthropicSystemPrompt");
            blocks.push_back(std::move(*block));
        }
        return AnthropicSystemPrompt{std::move(blocks)};
    }
    return union_failure<AnthropicSystemPrompt>(v, "AnthropicSystemPrompt");
}

json::Result<AnthropicToolDefinition> read_tool(const json::Value& v) {
    AnthropicToolDefinition t;
    json::ObjectReader r(v, "struct AnthropicToolDefinition");
    r.required("name", t.name);
    r.optional("description", t.description);
    r.optional("input_schema", t.input_schema);
    ZZ_RETURN_IF_ERROR(r.finish());
    t.extra = detail::unknown_members(v.as_object(), {"name", "description", "input_schema"});
    return t;
}

json::Result<std::vector<AnthropicToolDefinition>> read_tools(const json::Value& v) {
    return json::decode_array<AnthropicToolDefinition>(v, read_tool);
}

json::Result<AnthropicToolChoice> read_tool_choice(const json::Value& v) {
    AnthropicToolChoice c;
    json::ObjectReader r(v, "struct AnthropicToolChoice");
    r.required("type", c.type);
    r.optional("name", c.name);
    ZZ_RETURN_IF_ERROR(r.finish());
    c.extra = detail::unknown_members(v.as_object(), {"type", "name"});
    return c;
}

json::Result<AnthropicMetadata> read_metadata(const json::Value& v) {
    AnthropicMetadata m;
    json::ObjectReader r(v, "struct AnthropicMetadata");
    r.optional("user_id", m.user_id);
    ZZ_RETURN_IF_ERROR(r.finish());
    m.extra = detail::unknown_members(v.as_object(), {"user_id"});
    return m;
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v,
                         bool omit) {
    if (v) {
        w.member(key, *v);
    } else if (!omit) {
        w.key(key).null();
    }
}

void write_message_fields(json::Writer& w, const std::string& id, const std::string& model) {
    w.member("id", id).member("type", "message").member("role", "assistant").member("model", model);
}

void write_tail(json::Writer& w, const std::optional<std::string>& stop_reason,
                const std::optional<json::Value>& stop_sequence, const AnthropicUsage& usage) {
    write_optional_text(w, "stop_reason", stop_reason, true);
    w.key("stop_sequence");
    if (stop_sequence) {
        w.value(*stop_sequence);
    } else {
        w.null();
    }
    w.key("usage");
    usage.write_json(w);
}

void write_error_message(json::Writer& w, const AnthropicErrorMessage& e) {
    w.begin_object().member("type", e.type).member("message", e.message).end_object();
}

}  // namespace

json::Result<AnthropicMessagesRequest> AnthropicMessagesRequest::read_json(const json::Value& v) {
    AnthropicMessagesRequest q;
    json::ObjectReader r(v, "struct AnthropicMessagesRequest");
    r.required("model", q.model);
    r.required("messages", q.messages, read_messages);
    r.required("max_tokens", q.max_tokens);
    r.defaulted("stream", q.stream);
    r.optional("system", q.system, read_system);
    r.optional("temperature", q.temperature, detail::decode_f32);
    r.optional("top_p", q.top_p, detail::decode_f32);
    r.optional("top_k", q.top_k);
    r.optional("stop_sequences", q.stop_sequences);
    r.optional("tools", q.tools, read_tools);
    r.optional("tool_choice", q.tool_choice, read_tool_choice);
    r.optional("metadata", q.metadata, read_metadata);
    ZZ_RETURN_IF_ERROR(r.finish());
    q.extra = detail::unknown_members(
        v.as_object(), {"model", "messages", "max_tokens", "stream", "system", "temperature",
                        "top_p", "top_k", "stop_sequences", "tools", "tool_choice", "metadata"});
    return q;
}

json::Result<AnthropicMessagesRequest> AnthropicMessagesRequest::from_json_text(
    std::string_view text) {
    return json_body::read_text(text, read_json);
}

json::Result<AnthropicCountTokensRequest> AnthropicCountTokensRequest::read_json(
    const json::Value& v) {
    AnthropicCountTokensRequest q;
    json::ObjectReader r(v, "struct AnthropicCountTokensRequest");
    r.required("model", q.model);
    r.required("messages", q.messages, read_messages);
    r.optional("system", q.system, read_system);
    r.optional("tools", q.tools, read_tools);
    r.optional("tool_choice", q.tool_choice, read_tool_choice);
    ZZ_RETURN_IF_ERROR(r.finish());
    q.extra = detail::unknown_members(v.as_object(),
                                      {"model", "messages", "system", "tools", "tool_choice"});
    return q;
}

json::Result<AnthropicCountTokensRequest> AnthropicCountTokensRequest::from_json_text(
    std::string_view text) {
    return json_body::read_text(text, read_json);
}

AnthropicMessagesRequest AnthropicCountTokensRequest::into_messages_request() && {
    AnthropicMessagesRequest q;
    q.model = std::move(model);
    q.messages = std::move(messages);
    q.max_tokens = 1;
    q.stream = false;
    q.system = std::move(system);
    q.tools = std::move(tools);
    q.tool_choice = std::move(tool_choice);
    q.extra = std::move(extra);
    return q;
}

void AnthropicUsage::write_json(json::Writer& w) const {
    w.begin_object().member("input_tokens", input_tokens).member("output_tokens", output_tokens);
    w.member_if("cache_read_input_tokens", cache_read_input_tokens);
    w.end_object();
}

void AnthropicResponseBlock::write_json(json::Writer& w) const {
    w.begin_object();
    if (const auto* text = std::get_if<AnthropicTextBlock>(&block)) {
        w.member("type", "text").member("text", text->text);
    } else {
        const auto& tool = std::get<AnthropicToolUseBlock>(block);
        w.member("type", "tool_use").member("id", tool.id).member("name", tool.name);
        w.member("input", tool.input);
    }
    w.end_object();
}

void AnthropicMessagesResponse::write_json(json::Writer& w) const {
    w.begin_object();
    write_message_fields(w, id, model);
    w.key("content").begin_array();
    for (const auto& block : content)
        block.write_json(w);
    w.end_array();
    write_tail(w, stop_reason, stop_sequence, usage);
    w.end_object();
}

std::string AnthropicMessagesResponse::to_json() const {
    return detail::json_text(*this);
}

json::Value AnthropicMessagesResponse::to_value() const {
    return detail::json_value(*this);
}

std::string AnthropicError::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("type", "error").key("error");
    write_error_message(w, error);
    w.end_object();
    return out;
}

std::string_view AnthropicMessagesStreamEvent::type() const {
    constexpr std::string_view kTypes[] = {"message_start",
                                           "content_block_start",
                                           "content_block_delta",
                                           "content_block_stop",
                                           "message_delta",
                                           "message_stop",
                                           "ping",
                                           "error"};
    return kTypes[event.index()];
}

void AnthropicMessagesStreamEvent::write_json(json::Writer& w) const {
    w.begin_object().member("type", type());
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MessageStartEvent>) {
                w.key("message").begin_object();
                write_message_fields(w, e.message.id, e.message.model);
                w.key("content").begin_array().end_array();
                write_tail(w, e.message.stop_reason, e.message.stop_sequence, e.message.usage);
                w.end_object();
            } else if constexpr (std::is_same_v<T, ContentBlockStartEvent>) {
                w.member("index", e.index).key("content_block");
                e.content_block.write_json(w);
            } else if constexpr (std::is_same_v<T, ContentBlockDeltaEvent>) {
                w.member("index", e.index).key("delta").begin_object();
                if (const auto* text = std::get_if<AnthropicTextDelta>(&e.delta.delta)) {
                    w.member("type", "text_delta").member("text", text->text);
                } else {
                    w.member("type", "input_json_delta")
                        .member("partial_json",
                                std::get<AnthropicInputJsonDelta>(e.delta.delta).partial_json);
                }
                w.end_object();
            } else if constexpr (std::is_same_v<T, ContentBlockStopEvent>) {
                w.member("index", e.index);
            } else if constexpr (std::is_same_v<T, MessageDeltaEvent>) {
                w.key("delta").begin_object();
                write_optional_text(w, "stop_reason", e.delta.stop_reason, true);
                w.key("stop_sequence");
                if (e.delta.stop_sequence) {
                    w.value(*e.delta.stop_sequence);
                } else {
                    w.null();
                }
                w.end_object().key("usage");
                e.usage.write_json(w);
            } else if constexpr (std::is_same_v<T, ErrorEvent>) {
                w.key("error");
                write_error_message(w, e.error);
            }
        },
        event);
    w.end_object();
}

std::string AnthropicMessagesStreamEvent::to_json() const {
    return detail::json_text(*this);
}

json::Value AnthropicMessagesStreamEvent::to_value() const {
    return detail::json_value(*this);
}

}  // namespace corvel_inference_api::anthropic::protocol
