// Responses objects from chat completions, the numbered stream events, the replay of a finished
// object as events, and streamed chat chunks read from JSON text.
#include <chrono>
#include <limits>
#include <utility>

#include "corvel_inference_api/responses.hpp"
#include "json_util.hpp"

namespace corvel_inference_api::responses {

namespace {
using errors::InferenceError;

std::int64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : secs;
}

json::Value empty_array() {
    return json::Value(json::Array{});
}

json::Value output_text_part(std::string_view text) {
    json::Object p;
    p.insert_or_assign("type", "output_text");
    p.insert_or_assign("text", text);
    p.insert_or_assign("annotations", empty_array());
    return json::Value(std::move(p));
}

json::Value message_item(std::string_view id, std::string_view status, json::Array content) {
    json::Object item;
    item.insert_or_assign("id", id);
    item.insert_or_assign("type", "message");
    item.insert_or_assign("status", status);
    item.insert_or_assign("role", "assistant");
    item.insert_or_assign("content", json::Value(std::move(content)));
    return json::Value(std::move(item));
}

json::Object event(std::string_view type, std::int32_t seq) {
    json::Object e;
    e.insert_or_assign("type", type);
    e.insert_or_assign("sequence_number", seq);
    return e;
}

void text_position(json::Object& e, std::string_view item_id) {
    e.insert_or_assign("item_id", item_id);
    e.insert_or_assign("output_index", 0);
    e.insert_or_assign("content_index", 0);
}

json::Value optional_count(const std::optional<std::uint64_t>& n) {
    return n ? json::Value(*n) : json::Value();
}

}  // namespace

// ---- Output translation ---------------------------------------------------------------------

std::string chat_completion_message_text(const json::Value& message) {
    const json::Value& content = message["content"];
    if (auto s = content.get_string()) return std::string(*s);
    std::string out;
    if (const json::Array* parts = content.get_array())
        for (const auto& p : *parts)
            if (auto t = p["text"].get_string()) out.append(*t);
    return out;
}

std::optional<json::Value> response_function_call_item(const json::Value& call,
                                                       std::size_t position, std::int64_t created) {
    if (!call.is_object()) return std::nullopt;
    const std::string suffix = std::to_string(created) + "_" + std::to_string(position);
    json::Object item;
    item.insert_or_assign("id", "fc_" + suffix);
    item.insert_or_assign("type", "function_call");
    item.insert_or_assign("status", "completed");
    auto id = call["id"].get_string();
    item.insert_or_assign("call_id", id ? std::string(*id) : "call_" + suffix);
    const json::Value& function = call["function"];
    std::string name = "tool";
    if (auto n = function["name"].get_string()) {
        name = *n;
    } else if (auto own = call["name"].get_string()) {
        name = *own;
    }
    item.insert_or_assign("name", name);
    const json::Value* arguments = function.find("arguments");
    const json::Object* function_object = function.get_object();
    if (!arguments || !function_object || function_object->empty())
        arguments = call.find("arguments");
    std::string text;
    if (arguments)
        text = arguments->is_string() ? std::string(arguments->as_string())
                                      : json::to_string(*arguments);
    item.insert_or_assign("arguments", text);
    return json::Value(std::move(item));
}

std::vector<json::Value> response_function_call_items(const json::Array& tool_calls,
                                                      std::int64_t created) {
    std::vector<json::Value> items;
    for (std::size_t i = 0; i < tool_calls.size(); ++i)
        if (auto item = response_function_call_item(tool_calls[i], i, created))
            items.push_back(std::move(*item));
    return items;
}

json::Value chat_usage_to_responses_usage(const json::Value& usage) {
    auto member = [&](std::string_view key) {
        const json::Value* v = usage.find(key);
        return v ? *v : json::Value();
    };
    json::Object details;
    const json::Value* cached = usage["prompt_tokens_details"].find("cached_tokens");
    details.insert_or_assign("cached_tokens", cached ? *cached : json::Value());
    json::Object out;
    out.insert_or_assign("input_tokens", member("prompt_tokens"));
    out.insert_or_assign("output_tokens", member("completion_tokens"));
    out.insert_or_assign("total_tokens", member("total_tokens"));
    out.insert_or_assign("input_tokens_details", json::Value(std::move(details)));
    return json::Value(std::move(out));
}

json::Value usage_to_responses_usage(const common::Usage& usage) {
    json::Object details;
    details.insert_or_assign("cached_tokens", usage.prompt_tokens_details ? json::Value(
                                                  usage.prompt_tokens_details->cached_tokens)
                                                                          : json::Value());
    json::Object out;
    out.insert_or_assign("input_tokens", usage.prompt_tokens);
    out.insert_or_assign("output_tokens", usage.completion_tokens);
    out.insert_or_assign("total_tokens", usage.total_tokens);
    out.insert_or_assign("input_tokens_details", json::Value(std::move(details)));
    return json::Value(std::move(out));
}

void apply_agent_compat_response_defaults(json::Object& r, std::int64_t created_at) {
    const json::Value* status = r.find("status");
    bool completed = !status || !status->is_string() || status->as_string() == "completed";
    insert_absent(r, "background", false);
    insert_absent(r, "completed_at", completed ? json::Value(created_at) : json::Value());
    for (std::string_view key : {"conversation", "error", "incomplete_details", "instructions",
                                 "max_output_tokens", "max_tool_calls"})
        insert_absent(r, key, json::Value());
    insert_absent(r, "metadata", json::Value::object());
    insert_absent(r, "parallel_tool_calls", true);
    for (std::string_view key :
         {"previous_response_id", "prompt", "prompt_cache_key", "prompt_cache_retention"})
        insert_absent(r, key, json::Value());
    json::Object reasoning;
    reasoning.insert_or_assign("effort", json::Value());
    reasoning.insert_or_assign("summary", json::Value());
    insert_absent(r, "reasoning", json::Value(std::move(reasoning)));
    for (std::string_view key : {"safety_identifier", "service_tier", "temperature"})
        insert_absent(r, key, json::Value());
    json::Object format;
    format.insert_or_assign("type", "text");
    json::Object text;
    text.insert_or_assign("format", json::Value(std::move(format)));
    insert_absent(r, "text", json::Value(std::move(text)));
    insert_absent(r, "tool_choice", "auto");
    insert_absent(r, "tools", empty_array());
    insert_absent(r, "top_logprobs", json::Value());
    insert_absent(r, "top_p", json::Value());
    insert_absent(r, "truncation", "disabled");
    insert_absent(r, "usage", json::Value());
    insert_absent(r, "user", json::Value());
}

errors::Result<std::string> translate_chat_completion_value_to_responses(const json::Value& chat) {
    auto id = chat["id"].get_string();
    std::int64_t created = now_secs();
    if (auto c = chat["created"].get_i64(); c && chat["created"].is_integer()) created = *c;
    auto model = chat["model"].get_string();

    const json::Value* choice = nullptr;
    if (const json::Array* choices = chat["choices"].get_array(); choices && !choices->empty())
        choice = &choices->front();
    json::Value message;
    if (choice && choice->find("message")) {
        message = (*choice)["message"];
    } else {
        json::Object m;
        m.insert_or_assign("role", "assistant");
        m.insert_or_assign("content", "");
        message = json::Value(std::move(m));
    }
    std::string text = chat_completion_message_text(message);
    json::Value finish_reason;
    if (choice)
        if (const json::Value* f = choice->find("finish_reason")) finish_reason = *f;
    std::optional<json::Value> logprobs;
    if (choice)
        if (const json::Value* l = choice->find("logprobs"); l && !l->is_null()) logprobs = *l;
    json::Value usage;
    if (const json::Value* u = chat.find("usage")) usage = chat_usage_to_responses_usage(*u);

    json::Array calls;
    if (const json::Array* tool_calls = std::as_const(message)["tool_calls"].get_array())
        for (auto& item : response_function_call_items(*tool_calls, created))
            calls.push_back(std::move(item));

    json::Array output;
    if (!text.empty() || calls.empty()) {
        json::Value text_part = output_text_part(text);
        if (logprobs) text_part.as_object().insert_or_assign("logprobs", *logprobs);
        json::Object item;
        item.insert_or_assign("id", "msg_" + std::to_string(created));
        item.insert_or_assign("type", "message");
        item.insert_or_assign("status", "completed");
        auto role = std::as_const(message)["role"].get_string();
        item.insert_or_assign("role", role ? *role : std::string_view("assistant"));
        item.insert_or_assign("content", json::Value(json::Array{std::move(text_part)}));
        output.emplace_back(std::move(item));
    }
    for (auto& call : calls)
        output.push_back(std::move(call));

    json::Object r;
    r.insert_or_assign("id", id ? *id : std::string_view("resp_tarnet"));
    r.insert_or_assign("object", "response");
    r.insert_or_assign("created_at", created);
    r.insert_or_assign("status", "completed");
    r.insert_or_assign("error", json::Value());
    r.insert_or_assign("incomplete_details", json::Value());
    r.insert_or_assign("model", model ? *model : std::string_view("unknown"));
    r.insert_or_assign("output", json::Value(std::move(output)));
    r.insert_or_assign("output_text", text);
    r.insert_or_assign("finish_reason", std::move(finish_reason));
    r.insert_or_assign("usage", std::move(usage));
    apply_agent_compat_response_defaults(r, created);
    return json::to_string(json::Value(std::move(r)));
}

errors::Result<std::string> translate_chat_completion_to_responses(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return std::unexpected(InferenceError::invalid_value("parse chat completion response body: "
                                                             + parsed.error().to_string()));
    return translate_chat_completion_value_to_responses(*parsed);
}

errors::Result<json::Value> translate_chat_completion_response_to_responses(
    const chat::ChatCompletionResponse& response) {
    auto text = translate_chat_completion_value_to_responses(response.to_value());
    if (!text) return std::unexpected(text.error());
    auto value = json::parse(*text);
    if (!value)
        return std::unexpected(InferenceError::internal("parse translated responses response: "
                                                        + value.error().to_string()));
    return std::move(*value);
}

// ---- Stream state and events ----------------------------------------------------------------

ResponseSseState ResponseSseState::create(std::string model) {
    return create(std::move(model), now_secs());
}

ResponseSseState ResponseSseState::create(std::string model, std::int64_t created_at) {
    ResponseSseState s;
    s.response_id = "resp_" + std::to_string(created_at);
    s.message_id = "msg_" + std::to_string(created_at);
    s.model = std::move(model);
    s.created_at = created_at;
    return s;
}

std::int32_t ResponseSseState::next_sequence_number() {
    if (sequence_number < std::numeric_limits<std::int32_t>::max()) ++sequence_number;
    return sequence_number;
}

json::Value responses_stream_created_event_with_sequence(std::string_view model,
                                                         std::int64_t created_at,
                                                         std::int32_t seq) {
    json::Object response;
    response.insert_or_assign("id", "resp_" + std::to_string(created_at));
    response.insert_or_assign("object", "response");
    response.insert_or_assign("created_at", created_at);
    response.insert_or_assign("status", "in_progress");
    response.insert_or_assign("model", model);
    response.insert_or_assign("output", empty_array());
    response.insert_or_assign("output_text", "");
    apply_agent_compat_response_defaults(response, created_at);
    json::Object e = event("response.created", seq);
    e.insert_or_assign("response", json::Value(std::move(response)));
    return json::Value(std::move(e));
}

json::Value responses_stream_created_event(std::string_view model, std::int64_t created_at) {
    return responses_stream_created_event_with_sequence(model, created_at, 0);
}

json::Value responses_stream_output_item_added_event(std::string_view item_id, std::int32_t seq) {
    json::Object e = event("response.output_item.added", seq);
    e.insert_or_assign("output_index", 0);
    e.insert_or_assign("item", message_item(item_id, "in_progress", {}));
    return json::Value(std::move(e));
}

json::Value responses_stream_content_part_added_event(std::string_view item_id, std::int32_t seq) {
    json::Object e = event("response.content_part.added", seq);
    text_position(e, item_id);
    e.insert_or_assign("part", output_text_part(""));
    return json::Value(std::move(e));
}

json::Value responses_stream_delta_event_with_logprobs_and_sequence(
    std::string_view item_id, std::string_view delta, const std::optional<json::Value>& logprobs,
    std::int32_t seq) {
    json::Object e = event("response.output_text.delta", seq);
    text_position(e, item_id);
    e.insert_or_assign("delta", delta);
    if (logprobs) e.insert_or_assign("logprobs", *logprobs);
    return json::Value(std::move(e));
}

json::Value responses_stream_reasoning_delta_event_with_sequence(std::string_view item_id,
                                                                 std::string_view delta,
                                                                 std::int32_t seq) {
    json::Object e = event("response.reasoning_text.delta", seq);
    text_position(e, item_id);
    e.insert_or_assign("delta", delta);
    return json::Value(std::move(e));
}

json::Value responses_stream_text_done_event_with_sequence(std::string_view item_id,
                                                           std::string_view text,
                                                           std::int32_t seq) {
    json::Object e = event("response.output_text.done", seq);
    text_position(e, item_id);
    e.insert_or_assign("text", text);
    return json::Value(std::move(e));
}

json::Value responses_stream_content_part_done_event(std::string_view item_id,
                                                     std::string_view text, std::int32_t seq) {
    json::Object e = event("response.content_part.done", seq);
    text_position(e, item_id);
    e.insert_or_assign("part", output_text_part(text));
    return json::Value(std::move(e));
}

json::Value responses_stream_output_item_done_event(std::string_view item_id, std::string_view text,
                                                    std::int32_t seq) {
    json::Object e = event("response.output_item.done", seq);
    e.insert_or_assign("output_index", 0);
    e.insert_or_assign("item", message_item(item_id, "completed", {output_text_part(text)}));
    return json::Value(std::move(e));
}

json::Value responses_stream_completed_event_with_sequence(
    std::string_view response_id, std::int64_t created_at, std::string_view model,
    std::string_view item_id, std::string_view text, const std::optional<json::Value>& usage,
    std::int32_t seq) {
    json::Object response;
    response.insert_or_assign("id", response_id);
    response.insert_or_assign("object", "response");
    response.insert_or_assign("created_at", created_at);
    response.insert_or_assign("status", "completed");
    response.insert_or_assign("error", json::Value());
    response.insert_or_assign("incomplete_details", json::Value());
    response.insert_or_assign("model", model);
    response.insert_or_assign(
        "output",
        json::Value(json::Array{message_item(item_id, "completed", {output_text_part(text)})}));
    response.insert_or_assign("output_text", text);
    response.insert_or_assign("usage", usage ? *usage : json::Value());
    apply_agent_compat_response_defaults(response, created_at);
    json::Object e = event("response.completed", seq);
    e.insert_or_assign("response", json::Value(std::move(response)));
    return json::Value(std::move(e));
}

void merge_tool_call_fragments(json::Array& calls, const json::Value& fragments) {
    const json::Array* list = fragments.get_array();
    if (!list) return;
    for (const auto& fragment : *list) {
        const auto index = fragment["index"].get_u64().value_or(calls.size());
        json::Value* call = nullptr;
        for (auto& c : calls)
            if (c["index"].get_u64() == index) call = &c;
        if (!call) {
            json::Object fresh;
            fresh.insert_or_assign("index", index);
            fresh.insert_or_assign("type", "function");
            json::Object function;
            function.insert_or_assign("name", "");
            function.insert_or_assign("arguments", "");
            fresh.insert_or_assign("function", json::Value(std::move(function)));
            calls.emplace_back(std::move(fresh));
            call = &calls.back();
        }
        json::Object& target = call->as_object();
        if (auto id = fragment["id"].get_string()) target.insert_or_assign("id", *id);
        json::Object& function = target["function"].as_object();
        for (std::string_view key : {"name", "arguments"})
            if (auto piece = fragment["function"][key].get_string())
                function.insert_or_assign(key, std::string(function[key].get_string().value_or(""))
                                                   + std::string(*piece));
    }
}

std::vector<json::Value> responses_stream_function_call_events(ResponseSseState& state,
                                                               std::int32_t first_index,
                                                               std::vector<json::Value>& items) {
    std::vector<json::Value> out;
    items = response_function_call_items(state.tool_calls, state.created_at);
    std::int32_t index = first_index;
    for (const auto& item : items) {
        std::string item_id(item["id"].get_string().value_or(""));
        std::string arguments(item["arguments"].get_string().value_or(""));
        json::Value added_item = item;
        added_item.as_object().insert_or_assign("status", "in_progress");
        added_item.as_object().insert_or_assign("arguments", "");
        json::Object added = event("response.output_item.added", state.next_sequence_number());
        added.insert_or_assign("output_index", index);
        added.insert_or_assign("item", std::move(added_item));
        out.emplace_back(std::move(added));
        json::Object delta =
            event("response.function_call_arguments.delta", state.next_sequence_number());
        delta.insert_or_assign("item_id", item_id);
        delta.insert_or_assign("output_index", index);
        delta.insert_or_assign("delta", arguments);
        out.emplace_back(std::move(delta));
        json::Object done =
            event("response.function_call_arguments.done", state.next_sequence_number());
        done.insert_or_assign("item_id", item_id);
        done.insert_or_assign("output_index", index);
        done.insert_or_assign("arguments", arguments);
        out.emplace_back(std::move(done));
        json::Object item_done = event("response.output_item.done", state.next_sequence_number());
        item_done.insert_or_assign("output_index", index);
        item_done.insert_or_assign("item", item);
        out.emplace_back(std::move(item_done));
        ++index;
    }
    return out;
}

// ---- Replay of a finished response ----------------------------------------------------------

std::string response_item_text(const json::Value& item) {
    std::string out;
    if (const json::Array* parts = item["content"].get_array())
        for (const auto& p : *parts)
            if (auto t = p["text"].get_string()) out.append(*t);
    return out;
}

std::vector<json::Value> responses_stream_events_for_response(const json::Value& response) {
    std::vector<json::Value> out;
    json::Array items;
    if (const json::Array* output = response["output"].get_array()) items = *output;

    json::Value created_response = response;
    if (json::Object* o = created_response.get_object()) {
        o->insert_or_assign("status", "in_progress");
        o->insert_or_assign("output", empty_array());
        o->insert_or_assign("output_text", "");
    }
    json::Object created = event("response.created", 0);
    created.insert_or_assign("response", std::move(created_response));
    out.emplace_back(std::move(created));

    std::int32_t s = 1;
    std::int32_t index = 0;
    for (const auto& item : items) {
        auto id_text = item["id"].get_string();
        std::string item_id = id_text ? std::string(*id_text) : std::string();
        json::Value added_item = item;
        if (json::Object* o = added_item.get_object()) o->insert_or_assign("status", "in_progress");
        json::Object added = event("response.output_item.added", s);
        added.insert_or_assign("output_index", index);
        added.insert_or_assign("item", std::move(added_item));
        out.emplace_back(std::move(added));

        std::int32_t done_seq = 0;
        if (item["type"].get_string() == std::optional<std::string_view>("function_call")) {
            auto a = item["arguments"].get_string();
            std::string arguments = a ? std::string(*a) : std::string();
            json::Object delta = event("response.function_call_arguments.delta", s + 1);
            delta.insert_or_assign("item_id", item_id);
            delta.insert_or_assign("output_index", index);
            delta.insert_or_assign("delta", arguments);
            out.emplace_back(std::move(delta));
            json::Object done = event("response.function_call_arguments.done", s + 2);
            done.insert_or_assign("item_id", item_id);
            done.insert_or_assign("output_index", index);
            done.insert_or_assign("arguments", arguments);
            out.emplace_back(std::move(done));
            done_seq = s + 3;
        } else {
            std::string text = response_item_text(item);
            json::Object part_added = event("response.content_part.added", s + 1);
            part_added.insert_or_assign("item_id", item_id);
            part_added.insert_or_assign("output_index", index);
            part_added.insert_or_assign("content_index", 0);
            part_added.insert_or_assign("part", output_text_part(""));
            out.emplace_back(std::move(part_added));
            std::int32_t t = s + 2;
            if (!text.empty()) {
                json::Object delta = event("response.output_text.delta", s + 2);
                delta.insert_or_assign("item_id", item_id);
                delta.insert_or_assign("output_index", index);
                delta.insert_or_assign("content_index", 0);
                delta.insert_or_assign("delta", text);
                out.emplace_back(std::move(delta));
                t = s + 3;
            }
            json::Object text_done = event("response.output_text.done", t);
            text_done.insert_or_assign("item_id", item_id);
            text_done.insert_or_assign("output_index", index);
            text_done.insert_or_assign("content_index", 0);
            text_done.insert_or_assign("text", text);
            out.emplace_back(std::move(text_done));
            json::Object part_done = event("response.content_part.done", t + 1);
            part_done.insert_or_assign("item_id", item_id);
            part_done.insert_or_assign("output_index", index);
            part_done.insert_or_assign("content_index", 0);
            part_done.insert_or_assign("part", output_text_part(text));
            out.emplace_back(std::move(part_done));
            done_seq = t + 2;
        }
        json::Object item_done = event("response.output_item.done", done_seq);
        item_done.insert_or_assign("output_index", index);
        item_done.insert_or_assign("item", item);
        out.emplace_back(std::move(item_done));
        s = done_seq + 1;
        ++index;
    }
    json::Object completed = event("response.completed", s);
    completed.insert_or_assign("response", response);
    out.emplace_back(std::move(completed));
    return out;
}

// ---- Streamed chat chunks -------------------------------------------------------------------

namespace {

json::Result<StreamPromptTokensDetails> read_details(const json::Value& v) {
    StreamPromptTokensDetails d;
    json::ObjectReader r(v, "struct StreamPromptTokensDetails");
    r.optional("cached_tokens", d.cached_tokens);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    d.extra = detail::unknown_members(v.as_object(), {"cached_tokens"});
    return d;
}

json::Result<StreamUsage> read_usage(const json::Value& v) {
    StreamUsage u;
    json::ObjectReader r(v, "struct StreamUsage");
    r.optional("prompt_tokens", u.prompt_tokens);
    r.optional("completion_tokens", u.completion_tokens);
    r.optional("total_tokens", u.total_tokens);
    r.optional("prompt_tokens_details", u.prompt_tokens_details, read_details);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    u.extra = detail::unknown_members(v.as_object(), {"prompt_tokens", "completion_tokens",
                                                      "total_tokens", "prompt_tokens_details"});
    return u;
}

json::Result<ChatCompletionStreamDelta> read_delta(const json::Value& v) {
    ChatCompletionStreamDelta d;
    json::ObjectReader r(v, "struct ChatCompletionStreamDelta");
    r.optional("content", d.content);
    r.optional("reasoning_content", d.reasoning_content);
    r.optional("tool_calls", d.tool_calls);
    r.optional("role", d.role);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    d.extra = detail::unknown_members(v.as_object(),
                                      {"content", "reasoning_content", "tool_calls", "role"});
    return d;
}

json::Result<ChatCompletionStreamChoice> read_choice(const json::Value& v) {
    ChatCompletionStreamChoice c;
    json::ObjectReader r(v, "struct ChatCompletionStreamChoice");
    r.optional("delta", c.delta, read_delta);
    r.optional("logprobs", c.logprobs);
    r.optional("finish_reason", c.finish_reason);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    c.extra = detail::unknown_members(v.as_object(), {"delta", "logprobs", "finish_reason"});
    return c;
}

}  // namespace

json::Result<ChatCompletionStreamChunk> ChatCompletionStreamChunk::read_json(const json::Value& v) {
    ChatCompletionStreamChunk c;
    json::ObjectReader r(v, "struct ChatCompletionStreamChunk");
    r.optional("model", c.model);
    // Absent is an empty list; an explicit null is refused.
    r.defaulted("choices", c.choices, [](const json::Value& list) {
        return json::decode_array<ChatCompletionStreamChoice>(list, read_choice);
    });
    r.optional("usage", c.usage, read_usage);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    c.extra = detail::unknown_members(v.as_object(), {"model", "choices", "usage"});
    return c;
}

errors::Result<ChatCompletionStreamChunk> parse_chat_stream_chunk(std::string_view data) {
    auto value = json::parse(data);
    json::Result<ChatCompletionStreamChunk> chunk =
        value ? ChatCompletionStreamChunk::read_json(*value)
              : json::Result<ChatCompletionStreamChunk>(std::unexpected(value.error()));
    if (!chunk) {
        json::Error error = chunk.error();
        error.locate(data);
        return std::unexpected(
            InferenceError::invalid_value("parse chat stream chunk: " + error.to_string()));
    }
    return std::move(*chunk);
}

json::Value stream_usage_to_responses_usage(const StreamUsage& usage) {
    json::Object details;
    details.insert_or_assign("cached_tokens", usage.prompt_tokens_details ? optional_count(
                                                  usage.prompt_tokens_details->cached_tokens)
                                                                          : json::Value());
    json::Object out;
    out.insert_or_assign("input_tokens", optional_count(usage.prompt_tokens));
    out.insert_or_assign("output_tokens", optional_count(usage.completion_tokens));
    out.insert_or_assign("total_tokens", optional_count(usage.total_tokens));
    out.insert_or_assign("input_tokens_details", json::Value(std::move(details)));
    return json::Value(std::move(out));
}

}  // namespace corvel_inference_api::responses
