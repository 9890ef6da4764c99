// The keys that the chat and text completion requests share, read and written the same way.
#pragma once

#include "corvel_inference_api/common/reasoning.hpp"
#include "corvel_inference_api/common/stop.hpp"
#include "corvel_inference_api/common/usage.hpp"
#include "json_util.hpp"

#include <type_traits>

namespace corvel_inference_api::detail {

// "user" through "stream_options", the last eight keys of both requests.
template <class Request>
void read_request_tail(json::ObjectReader& reader, Request& r) {
    reader.optional("user", r.user);
    reader.optional("stop", r.stop, common::StopSequence::read_json);
    reader.optional("seed", r.seed);
    reader.optional("reasoning", r.reasoning, common::ReasoningConfig::read_json);
    reader.optional("reasoning_effort", r.reasoning_effort, common::read_reasoning_effort);
    reader.optional("prompt_cache_key", r.prompt_cache_key);
    reader.optional("prompt_cache_retention", r.prompt_cache_retention,
                    common::read_prompt_cache_retention);
    reader.optional("stream_options", r.stream_options, common::StreamOptions::read_json);
}

template <class T, class F>
void write_or_null(json::Writer& w, std::string_view key, const std::optional<T>& v, F&& write) {
    w.key(key);
    if (v) {
        write(*v);
    } else {
        w.null();
    }
}

inline void write_map_or_null(json::Writer& w, std::string_view key,
                              const std::optional<json::Object>& map) {
    write_or_null(w, key, map, [&](const json::Object& m) {
        w.begin_object();
        write_members(w, m);
        w.end_object();
    });
}

template <class Request>
void write_request_tail(json::Writer& w, const Request& r) {
    w.member("user", r.user);
    write_or_null(w, "stop", r.stop, [&](const common::StopSequence& s) { s.write_json(w); });
    w.member("seed", r.seed);
    write_or_null(w, "reasoning", r.reasoning,
                  [&](const common::ReasoningConfig& c) { c.write_json(w); });
    write_or_null(w, "reasoning_effort", r.reasoning_effort,
                  [&](common::ReasoningEffort e) { w.value(common::reasoning_effort_name(e)); });
    w.member("prompt_cache_key", r.prompt_cache_key);
    write_or_null(
        w, "prompt_cache_retention", r.prompt_cache_retention,
        [&](common::PromptCacheRetention p) { w.value(common::prompt_cache_retention_name(p)); });
    write_or_null(w, "stream_options", r.stream_options,
                  [&](const common::StreamOptions& s) { s.write_json(w); });
}

// The opening members of every answer and chunk: "id", "object", "created", "model".
inline void write_answer_head(json::Writer& w, std::string_view id, std::string_view object,
                              std::uint64_t created, std::string_view model) {
    w.member("id", id).member("object", object).member("created", created).member("model", model);
}

// "timings" when the backend reported figures, keys in order.
inline void write_timings(json::Writer& w, const std::optional<json::Object>& timings) {
    if (!timings) return;
    w.key("timings").begin_object();
    write_members(w, *timings);
    w.end_object();
}

// A complete answer or a chunk of the chat and text completion endpoints: head, choices, usage
// (always for an answer, when present for a chunk), timings.
template <class Answer, class WriteChoice>
void write_answer(json::Writer& w, const Answer& answer, std::string_view object,
                  WriteChoice&& write_choice) {
    w.begin_object();
    write_answer_head(w, answer.id, object, answer.created, answer.model);
    w.key("choices").begin_array();
    for (const auto& c : answer.choices)
        write_choice(w, c);
    w.end_array();
    if constexpr (std::is_same_v<std::decay_t<decltype(answer.usage)>, common::Usage>) {
        w.key("usage");
        answer.usage.write_json(w);
    } else if (answer.usage) {
        w.key("usage");
        answer.usage->write_json(w);
    }
    write_timings(w, answer.timings);
    w.end_object();
}

}  // namespace corvel_inference_api::detail
