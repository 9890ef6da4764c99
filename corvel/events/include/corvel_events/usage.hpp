#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace corvel_events::usage {

// Token usage of one request; every count is optional.
struct TokenUsage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> cached_prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;

    bool operator==(const TokenUsage&) const = default;

    // Compact object of the present counts, in field order ("{}" when none is present).
    void write_json(support::json::Writer& w) const;
    std::string to_json() const;
    // An object with the keys in any order (null or missing: absent; unknown keys ignored;
    // a repeated key refused) or a four-element array in field order.
    static support::json::Result<TokenUsage> read_json(const support::json::Value& v);
};

}  // namespace corvel_events::usage
