#include <array>

#include "corvel_inference_api/common/usage.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::common {

namespace {
constexpr std::array<std::string_view, 4> kFinishReasons = {"stop", "length", "tool_calls",
                                                            "content_filter"};
}

void Usage::write_json(json::Writer& w) const {
    w.begin_object()
        .member("prompt_tokens", prompt_tokens)
        .member("completion_tokens", completion_tokens)
        .member("total_tokens", total_tokens);
    if (prompt_tokens_details) {
        w.key("prompt_tokens_details").begin_object();
        w.member("cached_tokens", prompt_tokens_details->cached_tokens).end_object();
    }
    w.end_object();
}

std::string Usage::to_json() const {
    return detail::json_text(*this);
}

json::Value Usage::to_value() const {
    return detail::json_value(*this);
}

std::string_view finish_reason_name(FinishReason reason) {
    return kFinishReasons[static_cast<std::size_t>(reason)];
}

json::Result<FinishReason> read_finish_reason(const json::Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto index, detail::decode_variant(v, kFinishReasons));
    return static_cast<FinishReason>(index);
}

void StreamOptions::write_json(json::Writer& w) const {
    w.begin_object().member("include_usage", include_usage);
    detail::write_members(w, extra, {"include_usage"});
    w.end_object();
}

json::Value StreamOptions::to_value() const {
    json::Object o = extra;
    o.insert_or_assign("include_usage",
                       include_usage ? json::Value(*include_usage) : json::Value());
    return json::Value(std::move(o));
}

json::Result<StreamOptions> StreamOptions::read_json(const json::Value& v) {
    StreamOptions options;
    json::ObjectReader reader(v, "struct StreamOptions");
    reader.optional("include_usage", options.include_usage);
    ZZ_RETURN_IF_ERROR(reader.finish());
    options.extra = detail::unknown_members(v.as_object(), {"include_usage"});
    return options;
}

std::string completion_id(std::string_view prefix) {
    return completion_id(prefix, std::chrono::system_clock::now());
}

std::string completion_id(std::string_view prefix, std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::string out(prefix);
    out += '-';
    out += std::to_string(ms < 0 ? 0 : ms);
    return out;
}

std::uint64_t now_unix_secs() {
    return unix_secs(std::chrono::system_clock::now());
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point now) {
    std::int64_t s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

errors::Result<std::optional<std::uint32_t>> optional_u32_field(const json::Object& object,
                                                                std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    if (auto n = detail::as_u32(*v)) return std::optional<std::uint32_t>(*n);
    return std::unexpected(
        errors::InferenceError::invalid_value(std::string(key) + " must be an integer"));
}

}  // namespace corvel_inference_api::common
