#include <gtest/gtest.h>

#include <corvel_runtime/parser_policy.hpp>

namespace {

using namespace corvel_runtime::logging::parser_policy;
using corvel_runtime::capability_probe::CapabilityReport;

TEST(NativeLogParserPolicy, MaskFromModeAndCapabilities) {
    const uint64_t reporter = CORVEL_FEATURE_RUNTIME_EVENT_REPORTER;
    const struct {
        LifecycleLogParserMode mode;
        uint64_t features;
        uint8_t mask;
    } cases[] = {
        {LifecycleLogParserMode::Enabled, reporter | CORVEL_FEATURE_KV_EVENTS, 63},
        {LifecycleLogParserMode::Disabled, 0, 0},
        {LifecycleLogParserMode::Auto, reporter | CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2, 43},
        {LifecycleLogParserMode::Auto,
         CORVEL_FEATURE_KV_EVENTS | CORVEL_FEATURE_DEVICE_EVENTS | CORVEL_FEATURE_RUNTIME_EVENTS
             | CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2,
         63},
        {LifecycleLogParserMode::Auto, reporter | CORVEL_FEATURE_KV_EVENTS, 55},
        {LifecycleLogParserMode::Auto, reporter | CORVEL_FEATURE_DEVICE_EVENTS, 62},
        {LifecycleLogParserMode::Auto,
         reporter | CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2 | CORVEL_FEATURE_RUNTIME_EVENTS, 41},
        {LifecycleLogParserMode::Auto, reporter | CORVEL_FEATURE_RUNTIME_EVENTS, 63},
        {LifecycleLogParserMode::Auto,
         reporter | CORVEL_FEATURE_KV_EVENTS | CORVEL_FEATURE_DEVICE_EVENTS
             | CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2 | CORVEL_FEATURE_RUNTIME_EVENTS,
         32},
    };
    for (const auto& c : cases) {
        CapabilityReport report;
        report.enabled_features = c.features;
        const auto policy = NativeLogParserPolicy::make(c.mode, report);
        EXPECT_EQ(policy.category_mask, c.mask) << std::hex << c.features;
        configure_native_log_parser(policy);
        EXPECT_EQ(native_log_forwarding_mask(), c.mask);
    }
    configure_native_log_parser({0});
}

TEST(NativeLogParserPolicy, CategoryBits) {
    const struct {
        const char* name;
        std::optional<uint8_t> bit;
    } cases[] = {{"backend", 1},          {"model", 2},      {"memory", 4},
                 {"kv_cache", 8},         {"tokenizer", 16}, {"runtime", std::nullopt},
                 {"Model", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(category_mask(c.name), c.bit) << c.name;
}

}  // namespace
