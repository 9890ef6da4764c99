// The identity of every output-changing sampling setting, so that a cached replay is used only
// by a generation whose output would be the same.
#pragma once

#include <corvel_runtime/types.hpp>

#include <support/digest.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvel_serving::frontend::sampling_cache_key {

// Appends one field record: the label's length (u64 LE), the label, the value's length, the
// value.
void update_bytes(support::Sha256& hash, std::span<const uint8_t> label,
                  std::span<const uint8_t> value);

// 64 lower-case hexadecimal digits of SHA-256 over the labelled fields.
std::string sampling_semantic_fingerprint(const corvel_runtime::types::SamplingConfig& sampling,
                                          std::optional<std::string_view> chat_metadata);

// "Unrestricted", "Explicit(0)", "Capped(4096)", "Resolved(-1)".
std::string reasoning_budget_debug(const corvel_runtime::types::ReasoningBudget& budget);

}  // namespace corvel_serving::frontend::sampling_cache_key
