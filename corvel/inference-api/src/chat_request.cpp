#include "corvel_inference_api/chat.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "request_fields.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::chat {

namespace {
using generation::request::GenerationRequest;

constexpr std::string_view kKnownKeys[] = {
    "model",
    "messages",
    "stream",
    "max_tokens",
    "max_completion_tokens",
    "temperature",
    "top_p",
    "n",
    "logprobs",
    "top_logprobs",
    "presence_penalty",
    "frequency_penalty",
    "logit_bias",
    "response_format",
    "tools",
    "tool_choice",
    "parallel_tool_calls",
    "user",
    "stop",
    "seed",
    "reasoning",
    "reasoning_effort",
    "prompt_cache_key",
    "prompt_cache_retention",
    "stream_options",
};

template <class T, class F>
json::Value optional_value(const std::optional<T>& v, F&& convert) {
    return v ? convert(*v) : json::Value();
}
}  // namespace

json::Result<ChatCompletionRequest> ChatCompletionRequest::read_json(const json::Value& v) {
    ChatCompletionRequest r;
    json::ObjectReader reader(v, "struct ChatCompletionRequest");
    reader.required("model", r.model);
    reader.defaulted("messages", r.messages, generation::content::read_messages);
    reader.defaulted("stream", r.stream);
    reader.optional("max_tokens", r.max_tokens);
    reader.optional("max_completion_tokens", r.max_completion_tokens);
    reader.optional("temperature", r.temperature, detail::decode_f32);
    reader.optional("top_p", r.top_p, detail::decode_f32);
    reader.optional("n", r.n);
    reader.optional("logprobs", r.logprobs);
    reader.optional("top_logprobs", r.top_logprobs);
    reader.optional("presence_penalty", r.presence_penalty, detail::decode_f32);
    reader.optional("frequency_penalty", r.frequency_penalty, detail::decode_f32);
    reader.optional("logit_bias", r.logit_bias, detail::decode_map);
    reader.optional("response_format", r.response_format);
    reader.optional("tools", r.tools);
    reader.optional("tool_choice", r.tool_choice);
    reader.optional("parallel_tool_calls", r.parallel_tool_calls);
    detail::read_request_tail(reader, r);
    ZZ_RETURN_IF_ERROR(reader.finish());
    r.extra = detail::unknown_members(v.as_object(), kKnownKeys);
    return r;
}

json::Result<ChatCompletionRequest> ChatCompletionRequest::from_json_text(std::string_view text) {
    return json_body::read_text(text, read_json);
}

std::string ChatCompletionRequest::to_json() const {
    return request_view::ChatCompletionRequestRef(*this).to_json();
}

json::Value ChatCompletionRequest::to_value() const {
    json::Object o = extra;
    auto put = [&](std::string_view key, json::Value v) { o.insert_or_assign(key, std::move(v)); };
    auto u = [](auto n) { return json::Value(n); };
    put("model", model);
    json::Array messages_value;
    for (const auto& m : messages)
        messages_value.push_back(m.to_value());
    put("messages", json::Value(std::move(messages_value)));
    put("stream", stream);
    put("max_tokens", optional_value(max_tokens, u));
    put("max_completion_tokens", optional_value(max_completion_tokens, u));
    put("temperature", detail::widened(temperature));
    put("top_p", detail::widened(top_p));
    put("n", optional_value(n, u));
    put("logprobs", optional_value(logprobs, u));
    put("top_logprobs", optional_value(top_logprobs, u));
    put("presence_penalty", detail::widened(presence_penalty));
    put("frequency_penalty", detail::widened(frequency_penalty));
    put("logit_bias",
        optional_value(logit_bias, [](const json::Object& m) { return json::Value(m); }));
    put("response_format", response_format.value_or(json::Value()));
    put("tools", tools.value_or(json::Value()));
    put("tool_choice", tool_choice.value_or(json::Value()));
    put("parallel_tool_calls", optional_value(parallel_tool_calls, u));
    put("user", optional_value(user, [](const std::string& s) { return json::Value(s); }));
    put("stop", optional_value(stop, [](const common::StopSequence& s) { return s.to_value(); }));
    put("seed", optional_value(seed, u));
    put("reasoning",
        optional_value(reasoning, [](const common::ReasoningConfig& c) { return c.to_value(); }));
    put("reasoning_effort", optional_value(reasoning_effort, [](common::ReasoningEffort e) {
            return json::Value(common::reasoning_effort_name(e));
        }));
    put("prompt_cache_key",
        optional_value(prompt_cache_key, [](const std::string& s) { return json::Value(s); }));
    put("prompt_cache_retention",
        optional_value(prompt_cache_retention, [](common::PromptCacheRetention p) {
            return json::Value(common::prompt_cache_retention_name(p));
        }));
    put("stream_options", optional_value(stream_options, [](const common::StreamOptions& s) {
            return s.to_value();
        }));
    return json::Value(std::move(o));
}

namespace request_view {

void ChatCompletionRequestRef::write_json(json::Writer& w) const {
    const GenerationRequest& r = request_;
    w.begin_object().member("model", r.model).key("messages");
    generation::content::write_messages(w, r.messages);
    w.member("stream", r.stream)
        .member("max_tokens", r.max_tokens)
        .member("max_completion_tokens", r.max_completion_tokens)
        .member("temperature", r.temperature)
        .member("top_p", r.top_p)
        .member("n", r.n)
        .member("logprobs", r.logprobs)
        .member("top_logprobs", r.top_logprobs)
        .member("presence_penalty", r.presence_penalty)
        .member("frequency_penalty", r.frequency_penalty);
    detail::write_map_or_null(w, "logit_bias", r.logit_bias);
    w.member("response_format", r.response_format)
        .member("tools", r.tools)
        .member("tool_choice", r.tool_choice)
        .member("parallel_tool_calls", r.parallel_tool_calls);
    detail::write_request_tail(w, r);
    detail::write_members(w, r.extra, kKnownKeys);
    w.end_object();
}

std::string ChatCompletionRequestRef::to_json() const {
    return detail::json_text(*this);
}

}  // namespace request_view

}  // namespace corvel_inference_api::chat
