#include "corvel_inference_api/chat.hpp"
#include "json_util.hpp"
#include "request_fields.hpp"

namespace corvel_inference_api::chat {

namespace {
using generation::response::GenerationEvent;
using generation::response::GenerationResponse;

void write_finish_reason(json::Writer& w, const std::optional<common::FinishReason>& reason) {
    w.key("finish_reason");
    if (reason) {
        w.value(common::finish_reason_name(*reason));
    } else {
        w.null();
    }
}

void write_choice(json::Writer& w, const ChatCompletionChoice& c) {
    w.begin_object().member("index", c.index).key("message").begin_object();
    w.member("role", "assistant").member("content", c.message.content);
    w.member_if("reasoning_content", c.message.reasoning_content);
    w.member_if("tool_calls", c.message.tool_calls);
    w.end_object();
    w.member_if("logprobs", c.logprobs);
    write_finish_reason(w, c.finish_reason);
    w.end_object();
}

void write_chunk_choice(json::Writer& w, const ChatCompletionChunkChoice& c) {
    w.begin_object().member("index", c.index).key("delta").begin_object();
    if (c.delta.role) w.member("role", "assistant");
    w.member_if("content", c.delta.content);
    w.member_if("reasoning_content", c.delta.reasoning_content);
    w.member_if("tool_calls", c.delta.tool_calls);
    w.end_object();
    w.member_if("logprobs", c.logprobs);
    write_finish_reason(w, c.finish_reason);
    w.end_object();
}
}  // namespace

ChatCompletionResponse ChatCompletionResponse::from(GenerationResponse&& r) {
    return ChatCompletionResponse{std::move(r.id),
                                  r.created,
                                  std::move(r.model),
                                  std::move(r.choices),
                                  r.usage,
                                  std::move(r.timings),
                                  std::move(r.capsule_marker),
                                  std::move(r.exchange_id)};
}

ChatCompletionResponse ChatCompletionResponse::create(std::string_view model,
                                                      std::string_view content,
                                                      common::Usage usage) {
    return from(GenerationResponse::new_with_reason(std::string(model), std::string(content), usage,
                                                    common::FinishReason::Stop));
}

void ChatCompletionResponse::write_json(json::Writer& w) const {
    detail::write_answer(w, *this, "chat.completion", write_choice);
}

std::string ChatCompletionResponse::to_json() const {
    return detail::json_text(*this);
}

json::Value ChatCompletionResponse::to_value() const {
    return detail::json_value(*this);
}

ChatCompletionChunk ChatCompletionChunk::from(GenerationEvent&& e) {
    return ChatCompletionChunk{std::move(e.id),      e.created, std::move(e.model),
                               std::move(e.choices), e.usage,   std::move(e.timings)};
}

ChatCompletionChunk ChatCompletionChunk::role(std::string model) {
    ChatCompletionChunk c;
    c.id = common::completion_id("chatcmpl");
    c.created = common::now_unix_secs();
    c.model = std::move(model);
    ChatCompletionChunkChoice choice;
    choice.delta.role = true;
    c.choices.push_back(std::move(choice));
    return c;
}

void ChatCompletionChunk::write_json(json::Writer& w) const {
    detail::write_answer(w, *this, "chat.completion.chunk", write_chunk_choice);
}

std::string ChatCompletionChunk::to_json() const {
    return detail::json_text(*this);
}

json::Value ChatCompletionChunk::to_value() const {
    return detail::json_value(*this);
}

}  // namespace corvel_inference_api::chat

namespace corvel_inference_api::generation::response {

GenerationResponse GenerationResponse::from(chat::ChatCompletionResponse&& r) {
    return GenerationResponse{std::move(r.id),
                              r.created,
                              std::move(r.model),
                              std::move(r.choices),
                              r.usage,
                              std::move(r.timings),
                              std::move(r.capsule_marker),
                              std::move(r.exchange_id)};
}

GenerationEvent GenerationEvent::from(chat::ChatCompletionChunk&& c) {
    return GenerationEvent{std::move(c.id),      c.created, std::move(c.model),
                           std::move(c.choices), c.usage,   std::move(c.timings)};
}

}  // namespace corvel_inference_api::generation::response
