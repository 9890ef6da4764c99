#include <corvel_runtime/parser_policy.hpp>

#include <atomic>

namespace corvel_runtime::logging::parser_policy {

namespace {
std::atomic<uint8_t>& forwarding_mask() {
    static std::atomic<uint8_t> mask{0};
    return mask;
}
bool has(const capability_probe::CapabilityReport& r, uint64_t feature) {
    return (r.enabled_features & feature) != 0;
}
}  // namespace

std::optional<uint8_t> category_mask(std::string_view category) {
    if (category == "backend") return 1;
    if (category == "model") return 2;
    if (category == "memory") return 4;
    if (category == "kv_cache") return 8;
    if (category == "tokenizer") return 16;
    return std::nullopt;
}

NativeLogParserPolicy NativeLogParserPolicy::make(
    LifecycleLogParserMode mode, const capability_probe::CapabilityReport& report) {
    switch (mode) {
        case LifecycleLogParserMode::Enabled:
            return {kFullMask};
        case LifecycleLogParserMode::Disabled:
            return {0};
        case LifecycleLogParserMode::Auto:
            break;
    }
    if (!has(report, CORVEL_FEATURE_RUNTIME_EVENT_REPORTER)) return {kFullMask};
    // Categories the runtime reports as structured events are not parsed out of its log too.
    uint8_t mask = kFullMask;
    if (has(report, CORVEL_FEATURE_KV_EVENTS)) mask &= static_cast<uint8_t>(~8u);
    if (has(report, CORVEL_FEATURE_DEVICE_EVENTS)) mask &= static_cast<uint8_t>(~1u);
    if (has(report, CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2)) {
        mask &= static_cast<uint8_t>(~(4u | 16u));
        if (has(report, CORVEL_FEATURE_RUNTIME_EVENTS)) mask &= static_cast<uint8_t>(~2u);
    }
    return {mask};
}

void configure_native_log_parser(const NativeLogParserPolicy& policy) {
    forwarding_mask().store(policy.category_mask, std::memory_order_relaxed);
}

uint8_t native_log_forwarding_mask() {
    return forwarding_mask().load(std::memory_order_relaxed);
}

}  // namespace corvel_runtime::logging::parser_policy
