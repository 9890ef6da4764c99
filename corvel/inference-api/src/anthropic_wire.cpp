#include "corvel_inference_api/anthropic/wire.hpp"

#include <algorithm>

#include "corvel_inference_api/chat.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::anthropic::wire {

namespace {
using errors::InferenceError;

std::uint32_t count(const json::Value& v) {
    if (!v.is_u64()) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.as_u64(), 0xffffffffull));
}

// Missing or null: no reason; anything else must read as a finish reason.
errors::Result<std::optional<common::FinishReason>> finish_reason(const json::Value& v) {
    if (v.is_null()) return std::optional<common::FinishReason>{};
    auto reason = common::read_finish_reason(v);
    if (!reason) return std::unexpected(InferenceError::internal(reason.error().message));
    return std::optional<common::FinishReason>(*reason);
}

std::string string_or(const json::Value& v, std::string_view fallback) {
    if (auto s = v.get_string()) return std::string(*s);
    return std::string(fallback);
}
}  // namespace

common::Usage usage(const json::Value& value) {
    common::Usage u;
    u.prompt_tokens = count(value["prompt_tokens"]);
    u.completion_tokens = count(value["completion_tokens"]);
    std::uint64_t total = std::uint64_t{u.prompt_tokens} + u.completion_tokens;
    u.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xffffffffull));
    if (value["prompt_tokens_details"]["cached_tokens"].is_u64())
        u.prompt_tokens_details =
            common::PromptTokensDetails{count(value["prompt_tokens_details"]["cached_tokens"])};
    return u;
}

errors::Result<json::Value> translate_chat_value(const json::Value& value) {
    if (value.find("error")) return translate::translate_stream_error_body(value).to_value();
    const json::Array* choices = value["choices"].get_array();
    if (!choices || choices->empty())
        return std::unexpected(InferenceError::internal("upstream completion has no choices"));
    const json::Value& first = choices->front();
    ZZ_ASSIGN_OR_RETURN(auto reason, finish_reason(first["finish_reason"]));
    auto response = chat::ChatCompletionResponse::create(string_or(value["model"], ""),
                                                         string_or(first["message"]["content"], ""),
                                                         usage(value["usage"]));
    response.id = string_or(value["id"], "upstream");
    response.choices[0].finish_reason = reason;
    if (const json::Value* calls = first["message"].find("tool_calls"))
        response.choices[0].message.tool_calls = *calls;
    ZZ_ASSIGN_OR_RETURN(auto messages,
                        translate::messages_response_from_generation(
                            generation::response::GenerationResponse::from(std::move(response))));
    return messages.to_value();
}

errors::Result<std::vector<AnthropicMessagesStreamEvent>> MessagesWireStream::push(
    std::string_view data) {
    std::vector<AnthropicMessagesStreamEvent> out;
    if (finished_) return out;
    if (data == "[DONE]") {
        finished_ = true;
        if (!started_) {
            out.push_back(translate::message_start_event("upstream", ""));
            started_ = true;
        }
        auto closing = assembler_.finish(std::nullopt);
        out.insert(out.end(), closing.begin(), closing.end());
        return out;
    }
    auto parsed = json::parse(data);
    if (!parsed) return std::unexpected(InferenceError::internal(parsed.error().to_string()));
    const json::Value& value = *parsed;
    if (value.find("error")) {
        assembler_.close();
        finished_ = true;
        out.push_back(translate::translate_stream_error_body(value));
        return out;
    }
    std::string model = string_or(value["model"], "");
    if (!started_) {
        out.push_back(translate::message_start_event(string_or(value["id"], "upstream"), model));
        started_ = true;
    }
    chat::ChatCompletionChunk chunk;
    chunk.model = model;
    if (const json::Array* choices = value["choices"].get_array()) {
        for (const json::Value& c : *choices) {
            chat::ChatCompletionChunkChoice choice;
            choice.index = c["index"].is_u64() ? count(c["index"]) : 0;
            choice.delta.role = c["delta"]["role"].is_string();
            if (auto content = c["delta"]["content"].get_string())
                choice.delta.content = std::string(*content);
            if (const json::Value* calls = c["delta"].find("tool_calls"))
                choice.delta.tool_calls = *calls;
            ZZ_ASSIGN_OR_RETURN(auto reason, finish_reason(c["finish_reason"]));
            choice.finish_reason = reason;
            chunk.choices.push_back(std::move(choice));
        }
    }
    if (value["usage"].is_object()) chunk.usage = usage(value["usage"]);
    auto events = assembler_.absorb(generation::response::GenerationEvent::from(std::move(chunk)));
    out.insert(out.end(), events.begin(), events.end());
    return out;
}

std::vector<AnthropicMessagesStreamEvent> MessagesWireStream::truncated() {
    if (finished_) return {};
    assembler_.close();
    finished_ = true;
    json::Object error;
    error.insert_or_assign("message", "upstream stream ended before completion");
    json::Object body;
    body.insert_or_assign("error", json::Value(std::move(error)));
    return {translate::translate_stream_error_body(json::Value(std::move(body)))};
}

errors::Result<std::vector<AnthropicMessagesStreamEvent>> completion_events(
    const json::Value& value) {
    MessagesWireStream stream;
    if (value.find("error")) return stream.push(json::to_string(value));
    const json::Array* choices = value["choices"].get_array();
    const json::Value first = choices && !choices->empty() ? choices->front() : json::Value();
    json::Value message = first.find("message") ? first["message"] : json::Value();
    if (json::Value* calls = message.find("tool_calls"); calls && calls->is_array()) {
        auto& list = calls->as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].is_null()) list[i] = json::Value::object();
            // Elements that are neither objects nor null stay as they are, without an index.
            if (json::Object* o = list[i].get_object())
                o->insert_or_assign("index", static_cast<std::uint64_t>(i));
        }
    }
    json::Object choice = json::Object::ordered();
    choice.insert_or_assign("index", 0);
    choice.insert_or_assign("delta", std::move(message));
    choice.insert_or_assign("finish_reason", first["finish_reason"]);
    json::Object chunk = json::Object::ordered();
    chunk.insert_or_assign("id", value["id"]);
    chunk.insert_or_assign("model", value["model"]);
    chunk.insert_or_assign("usage", value["usage"]);
    chunk.insert_or_assign("choices", json::Value(json::Array{json::Value(std::move(choice))}));
    auto events = stream.push(json::to_string(json::Value(std::move(chunk))));
    if (!events) return events;
    auto closing = stream.push("[DONE]");
    if (!closing) return closing;
    events->insert(events->end(), closing->begin(), closing->end());
    return events;
}

}  // namespace corvel_inference_api::anthropic::wire
