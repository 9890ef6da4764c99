#include "tarnet_config/env_overrides.hpp"

#include <cstdlib>

#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace tarnet_config::env_overrides {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// "1" disables (false), "0" enables (true).
std::expected<std::optional<bool>, std::string> switch_value(const char* name) {
    auto v = env(name);
    if (!v) return std::optional<bool>{};
    if (*v == "1") return std::optional<bool>(false);
    if (*v == "0") return std::optional<bool>(true);
    return std::unexpected(std::string("invalid ") + name + "; expected 1 or 0");
}

}  // namespace

std::expected<ResolvedParserMode, std::string> resolve_lifecycle_log_parser_override(
    model::LifecycleLogParserMode file_mode, ConfigValueSource file_source,
    std::optional<std::string_view> value) {
    using M = model::LifecycleLogParserMode;
    if (!value) return ResolvedParserMode{file_mode, file_source};
    if (support::utf8::is_valid(*value)) {
        if (*value == "auto") return ResolvedParserMode{M::Auto, ConfigValueSource::Env};
        if (*value == "enabled") return ResolvedParserMode{M::Enabled, ConfigValueSource::Env};
        if (*value == "disabled") return ResolvedParserMode{M::Disabled, ConfigValueSource::Env};
    }
    return std::unexpected(
        std::string("invalid TARNET_LIFECYCLE_LOG_PARSER; expected auto, enabled, or disabled"));
}

std::expected<void, std::string> apply_env_overrides(model::VuviConfig& config) {
    if (auto v = env("TARNET_LIFECYCLE_LOG_PARSER")) {
        ZZ_ASSIGN_OR_RETURN(auto r, resolve_lifecycle_log_parser_override(
                                        config.runtime.lifecycle_log_parser,
                                        config.runtime.lifecycle_log_parser_source, *v));
        config.runtime.lifecycle_log_parser_override = r.mode;
    }
    ZZ_ASSIGN_OR_RETURN(auto update, switch_value("TARNET_NO_UPDATE_CHECK"));
    if (update) config.updates.check_override = *update;
    ZZ_ASSIGN_OR_RETURN(auto download, switch_value("TARNET_NO_RUNTIME_DOWNLOAD"));
    if (download) config.runtime.native_runtime.download_override = *download;
    return {};
}

std::expected<bool, std::string> benchmark_tune_trial_enabled() {
    auto v = env("TARNET_BENCHMARK_TUNE_TRIAL");
    if (!v) return false;
    if (*v == "1") return true;
    if (*v == "0") return false;
    return std::unexpected(std::string("invalid TARNET_BENCHMARK_TUNE_TRIAL; expected 1 or 0"));
}

std::expected<std::optional<EventSystemTrialMode>, std::string> resolve_event_system_trial_mode(
    bool trial_enabled, std::optional<std::string_view> value) {
    if (!value) return std::optional<EventSystemTrialMode>{};
    if (!trial_enabled)
        return std::unexpected(
            std::string("TARNET_EVENT_SYSTEM_TRIAL_MODE requires TARNET_BENCHMARK_TUNE_TRIAL=1"));
    if (*value == "production") return std::optional(EventSystemTrialMode::Production);
    if (*value == "event-disabled") return std::optional(EventSystemTrialMode::EventDisabled);
    if (*value == "off") return std::optional(EventSystemTrialMode::Off);
    return std::unexpected(std::string(
        "invalid TARNET_EVENT_SYSTEM_TRIAL_MODE; expected production, event-disabled, or off"));
}

std::expected<std::optional<EventSystemTrialMode>, std::string> event_system_trial_mode() {
    ZZ_ASSIGN_OR_RETURN(auto enabled, benchmark_tune_trial_enabled());
    auto v = env("TARNET_EVENT_SYSTEM_TRIAL_MODE");
    return resolve_event_system_trial_mode(enabled,
                                           v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::expected<bool, std::string> event_system_off() {
    ZZ_ASSIGN_OR_RETURN(auto m, event_system_trial_mode());
    return m == EventSystemTrialMode::Off;
}

std::expected<bool, std::string> event_system_progress_diagnostic_bypass_enabled() {
    ZZ_ASSIGN_OR_RETURN(auto m, event_system_trial_mode());
    return m == EventSystemTrialMode::EventDisabled;
}

}  // namespace tarnet_config::env_overrides
