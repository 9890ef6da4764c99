#include <array>

#include "corvel_inference_api/common/stop.hpp"
#include "json_util.hpp"
#include "support/propagate.hpp"

namespace corvel_inference_api::common {

namespace {
constexpr std::array<std::string_view, 2> kRetentions = {"in_memory", "24h"};
}

StopSequence StopSequence::from_values(std::vector<std::string> values) {
    if (values.size() == 1) return StopSequence{std::move(values.front())};
    return StopSequence{std::move(values)};
}

std::vector<std::string_view> StopSequence::values() const {
    if (const auto* single = std::get_if<std::string>(&shape)) return {*single};
    const auto& list = std::get<std::vector<std::string>>(shape);
    return {list.begin(), list.end()};
}

void StopSequence::write_json(json::Writer& w) const {
    if (const auto* single = std::get_if<std::string>(&shape)) {
        w.value(*single);
        return;
    }
    w.begin_array();
    for (const auto& s : std::get<std::vector<std::string>>(shape))
        w.value(s);
    w.end_array();
}

json::Value StopSequence::to_value() const {
    if (const auto* single = std::get_if<std::string>(&shape)) return json::Value(*single);
    json::Array items;
    for (const auto& s : std::get<std::vector<std::string>>(shape))
        items.emplace_back(s);
    return json::Value(std::move(items));
}

json::Result<StopSequence> StopSequence::read_json(const json::Value& v) {
    if (auto s = v.get_string()) return StopSequence{std::string(*s)};
    if (auto list = detail::string_list(v)) return StopSequence{std::move(*list)};
    return std::unexpected(
        json::Error::custom("data did not match any variant of untagged enum StopSequence").at(v));
}

std::string_view prompt_cache_retention_name(PromptCacheRetention retention) {
    return kRetentions[static_cast<std::size_t>(retention)];
}

json::Result<PromptCacheRetention> read_prompt_cache_retention(const json::Value& v) {
    ZZ_ASSIGN_OR_RETURN(auto index, detail::decode_variant(v, kRetentions));
    return static_cast<PromptCacheRetention>(index);
}

}  // namespace corvel_inference_api::common
