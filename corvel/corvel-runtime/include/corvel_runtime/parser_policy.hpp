// Which categories of parsed native log events are forwarded, from the configured parser mode
// and what the runtime already reports as structured events.
#pragma once

#include <corvel_runtime/devices.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel_runtime::logging::parser_policy {

enum class LifecycleLogParserMode : uint8_t { Auto, Enabled, Disabled };

inline constexpr uint8_t kFullMask = 63;

// Bit of a category ("backend" 1, "model" 2, "memory" 4, "kv_cache" 8, "tokenizer" 16); none
// for "runtime" and any other text.
std::optional<uint8_t> category_mask(std::string_view category);

struct NativeLogParserPolicy {
    uint8_t category_mask = kFullMask;
    static NativeLogParserPolicy make(LifecycleLogParserMode mode,
                                      const capability_probe::CapabilityReport& report);
};

// Stores the policy's mask into the process-wide forwarding mask.
void configure_native_log_parser(const NativeLogParserPolicy& policy);
uint8_t native_log_forwarding_mask();

}  // namespace corvel_runtime::logging::parser_policy
