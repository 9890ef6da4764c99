// Stop sequences and the prompt-cache retention choice of chat and text completion requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace corvel_inference_api::common {
namespace json = support::json;

// One stop string or a list of them; the shape the client sent is kept for writing back.
struct StopSequence {
    std::variant<std::string, std::vector<std::string>> shape;

    bool operator==(const StopSequence&) const = default;
    [[nodiscard]] bool is_single() const { return shape.index() == 0; }
    // Exactly one text gives the single shape, any other count the list shape.
    static StopSequence from_values(std::vector<std::string> values);
    // The sequences in order.
    [[nodiscard]] std::vector<std::string_view> values() const;

    void write_json(json::Writer& w) const;
    [[nodiscard]] json::Value to_value() const;
    // A string, else an array of strings; anything else fails with "data did not match any
    // variant of untagged enum StopSequence".
    static json::Result<StopSequence> read_json(const json::Value& v);
};

enum class PromptCacheRetention : std::uint8_t { InMemory, Hours24 };

std::string_view prompt_cache_retention_name(PromptCacheRetention retention);  // "24h"
json::Result<PromptCacheRetention> read_prompt_cache_retention(const json::Value& v);

}  // namespace corvel_inference_api::common
