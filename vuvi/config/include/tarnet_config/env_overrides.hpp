// Settings forced from the process environment, and the event-system trial switches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarnet_config/model.hpp"

namespace tarnet_config::env_overrides {

enum class EventSystemTrialMode { Production, EventDisabled, Off };

// TARNET_LIFECYCLE_LOG_PARSER, TARNET_NO_UPDATE_CHECK, TARNET_NO_RUNTIME_DOWNLOAD, in this order;
// the first invalid value stops with its message (earlier overrides stay applied).
std::expected<void, std::string> apply_env_overrides(model::VuviConfig& config);

struct ResolvedParserMode {
    model::LifecycleLogParserMode mode;
    ConfigValueSource source;
};
std::expected<ResolvedParserMode, std::string> resolve_lifecycle_log_parser_override(
    model::LifecycleLogParserMode file_mode, ConfigValueSource file_source,
    std::optional<std::string_view> value);

std::expected<bool, std::string> benchmark_tune_trial_enabled();
std::expected<std::optional<EventSystemTrialMode>, std::string> event_system_trial_mode();
std::expected<std::optional<EventSystemTrialMode>, std::string> resolve_event_system_trial_mode(
    bool trial_enabled, std::optional<std::string_view> value);
std::expected<bool, std::string> event_system_off();
std::expected<bool, std::string> event_system_progress_diagnostic_bypass_enabled();

}  // namespace tarnet_config::env_overrides
