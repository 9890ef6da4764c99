#include "corvel_inference_api/completions.hpp"

#include "corvel_inference_api/common/agent_session.hpp"
#include "corvel_inference_api/json_body.hpp"
#include "json_util.hpp"
#include "request_fields.hpp"
#include "support/propagate.hpp"
#include "support/text.hpp"

namespace corvel_inference_api::completions {

namespace {
using errors::InferenceError;
using errors::InferenceErrorKind;

constexpr std::string_view kKnownKeys[] = {
    "model",
    "prompt",
    "stream",
    "max_tokens",
    "temperature",
    "top_p",
    "n",
    "best_of",
    "suffix",
    "echo",
    "logprobs",
    "presence_penalty",
    "frequency_penalty",
    "logit_bias",
    "user",
    "stop",
    "seed",
    "reasoning",
    "reasoning_effort",
    "prompt_cache_key",
    "prompt_cache_retention",
    "stream_options",
};

std::string join_ids(const std::vector<std::int32_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(ids[i]);
    }
    return out;
}

void write_choice(json::Writer& w, const CompletionChoice& c) {
    w.begin_object().member("text", c.text).member("index", c.index).member("logprobs", c.logprobs);
    w.key("finish_reason");
    if (c.finish_reason) {
        w.value(common::finish_reason_name(*c.finish_reason));
    } else {
        w.null();
    }
    w.end_object();
}

CompletionChunk fresh_chunk(std::string model) {
    CompletionChunk c;
    c.id = common::completion_id("cmpl");
    c.created = common::now_unix_secs();
    c.model = std::move(model);
    return c;
}
}  // namespace

CompletionPrompt CompletionPrompt::read_json(const json::Value& v) {
    if (auto s = v.get_string()) return {std::string(*s)};
    if (auto list = detail::string_list(v)) return {std::move(*list)};
    if (auto ids = detail::token_ids(v)) return {std::move(*ids)};
    if (auto lists = detail::token_id_lists(v)) return {std::move(*lists)};
    return {v};
}

bool CompletionPrompt::is_empty() const {
    return std::visit(
        [](const auto& p) -> bool {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Text>) {
                return support::is_blank(p);
            } else if constexpr (std::is_same_v<T, TextList>) {
                for (const auto& s : p)
                    if (!support::is_blank(s)) return false;
                return true;
            } else if constexpr (std::is_same_v<T, TokenIds>) {
                return p.empty();
            } else if constexpr (std::is_same_v<T, TokenIdLists>) {
                for (const auto& ids : p)
                    if (!ids.empty()) return false;
                return true;
            } else {
                return true;
            }
        },
        shape);
}

std::string CompletionPrompt::text_lossy() const {
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Text>) {
                return p;
            } else if constexpr (std::is_same_v<T, TextList>) {
                std::string out;
                for (std::size_t i = 0; i < p.size(); ++i)
                    out += (i ? "\n" : "") + p[i];
                return out;
            } else if constexpr (std::is_same_v<T, TokenIds>) {
                return join_ids(p);
            } else if constexpr (std::is_same_v<T, TokenIdLists>) {
                std::string out;
                for (std::size_t i = 0; i < p.size(); ++i)
                    out += (i ? "\n" : "") + join_ids(p[i]);
                return out;
            } else {
                return json::to_string(p);
            }
        },
        shape);
}

void CompletionPrompt::write_json(json::Writer& w) const {
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Text>) {
                w.value(p);
            } else if constexpr (std::is_same_v<T, TextList> || std::is_same_v<T, TokenIds>) {
                w.begin_array();
                for (const auto& item : p)
                    w.value(item);
                w.end_array();
            } else if constexpr (std::is_same_v<T, TokenIdLists>) {
                w.begin_array();
                for (const auto& ids : p) {
                    w.begin_array();
                    for (auto id : ids)
                        w.value(id);
                    w.end_array();
                }
                w.end_array();
            } else {
                w.value(p);
            }
        },
        shape);
}

json::Result<CompletionRequest> CompletionRequest::read_json(const json::Value& v) {
    CompletionRequest r;
    json::ObjectReader reader(v, "struct CompletionRequest");
    reader.required("model", r.model);
    reader.required("prompt", r.prompt, [](const json::Value& p) -> json::Result<CompletionPrompt> {
        return CompletionPrompt::read_json(p);
    });
    reader.defaulted("stream", r.stream);
    reader.optional("max_tokens", r.max_tokens);
    reader.optional("temperature", r.temperature, detail::decode_f32);
    reader.optional("top_p", r.top_p, detail::decode_f32);
    reader.optional("n", r.n);
    reader.optional("best_of", r.best_of);
    reader.optional("suffix", r.suffix);
    reader.optional("echo", r.echo);
    reader.optional("logprobs", r.logprobs);
    reader.optional("presence_penalty", r.presence_penalty, detail::decode_f32);
    reader.optional("frequency_penalty", r.frequency_penalty, detail::decode_f32);
    reader.optional("logit_bias", r.logit_bias, detail::decode_map);
    detail::read_request_tail(reader, r);
    ZZ_RETURN_IF_ERROR(reader.finish());
    r.extra = detail::unknown_members(v.as_object(), kKnownKeys);
    return r;
}

json::Result<CompletionRequest> CompletionRequest::from_json_text(std::string_view text) {
    return json_body::read_text(text, read_json);
}

void CompletionRequest::write_json(json::Writer& w) const {
    w.begin_object().member("model", model).key("prompt");
    prompt.write_json(w);
    w.member("stream", stream)
        .member("max_tokens", max_tokens)
        .member("temperature", temperature)
        .member("top_p", top_p)
        .member("n", n)
        .member("best_of", best_of)
        .member("suffix", suffix)
        .member("echo", echo)
        .member("logprobs", logprobs)
        .member("presence_penalty", presence_penalty)
        .member("frequency_penalty", frequency_penalty);
    detail::write_map_or_null(w, "logit_bias", logit_bias);
    detail::write_request_tail(w, *this);
    detail::write_members(w, extra, kKnownKeys);
    w.end_object();
}

std::string CompletionRequest::to_json() const {
    return detail::json_text(*this);
}

errors::Status CompletionRequest::validate() const {
    auto unsupported = [](std::string_view m) {
        return std::unexpected(
            InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, m));
    };
    if (support::is_blank(model))
        return std::unexpected(InferenceError::invalid_value("model is required"));
    if (max_tokens == 0u)
        return std::unexpected(
            InferenceError::invalid_value("max_tokens must be greater than zero"));
    if (n == 0u)
        return std::unexpected(InferenceError::invalid_value("n must be greater than zero"));
    if ((n && *n > 1) || (best_of && *best_of > 1))
        return unsupported("multiple choices are parsed but not yet implemented");
    if (suffix && !suffix->empty()) return unsupported("suffix is parsed but not yet implemented");
    if (echo == true) return unsupported("echo is parsed but not yet implemented");
    if (prompt.is_empty())
        return std::unexpected(InferenceError::invalid_value("prompt is required"));
    return {};
}

std::optional<std::string_view> CompletionRequest::agent_session() const {
    if (const json::Value* v = extra.find(common::kAgentSessionIdKey))
        if (auto s = v->get_string()) return *s;
    return std::nullopt;
}

CompletionResponse CompletionResponse::new_with_reason(
    std::string model, std::string text, common::Usage usage,
    std::optional<common::FinishReason> finish_reason) {
    CompletionResponse r;
    r.id = common::completion_id("cmpl");
    r.created = common::now_unix_secs();
    r.model = std::move(model);
    r.choices.push_back(CompletionChoice{std::move(text), 0, std::nullopt, finish_reason});
    r.usage = usage;
    return r;
}

CompletionResponse CompletionResponse::with_timings(std::optional<json::Object> new_timings) && {
    timings = std::move(new_timings);
    return std::move(*this);
}

void CompletionResponse::write_json(json::Writer& w) const {
    detail::write_answer(w, *this, "text_completion", write_choice);
}

std::string CompletionResponse::to_json() const {
    return detail::json_text(*this);
}

CompletionChunk CompletionChunk::delta(std::string model, std::string_view text) {
    CompletionChunk c = fresh_chunk(std::move(model));
    c.choices.push_back(CompletionChoice{std::string(text), 0, std::nullopt, std::nullopt});
    return c;
}

CompletionChunk CompletionChunk::done_with_reason(std::string model,
                                                  std::optional<common::FinishReason> reason) {
    CompletionChunk c = fresh_chunk(std::move(model));
    c.choices.push_back(CompletionChoice{"", 0, std::nullopt, reason});
    return c;
}

CompletionChunk CompletionChunk::usage_with_timings(std::string model, common::Usage usage,
                                                    std::optional<json::Object> timings) {
    CompletionChunk c = fresh_chunk(std::move(model));
    c.usage = usage;
    c.timings = std::move(timings);
    return c;
}

void CompletionChunk::write_json(json::Writer& w) const {
    detail::write_answer(w, *this, "text_completion", write_choice);
}

std::string CompletionChunk::to_json() const {
    return detail::json_text(*this);
}

}  // namespace corvel_inference_api::completions
