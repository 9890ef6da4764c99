// The `[logging]`, `[gpu]` neighbours' records and the `[runtime]` table: read leniently (a key a
// table does not define is skipped), from a table or a positional array.
#include <fmt/format.h>

#include <cstdlib>

#include "section_codecs.hpp"

namespace tarnet_config::model {

namespace codec {

const std::vector<Field<LoggingArtifactConfig>>& RecordInfo<LoggingArtifactConfig>::fields() {
    using R = LoggingArtifactConfig;
    static const std::vector<Field<R>> f = {
        val("capture_mode", &R::capture_mode),
        val("byte_limit_bytes", &R::byte_limit_bytes),
        val("aggregate_limit_bytes", &R::aggregate_limit_bytes),
    };
    return f;
}

const std::vector<Field<LoggingWebhookConfig>>& RecordInfo<LoggingWebhookConfig>::fields() {
    using R = LoggingWebhookConfig;
    static const std::vector<Field<R>> f = {
        val("enabled", &R::enabled),
        opt("url", &R::url),
        val("max_attempts", &R::max_attempts),
        val("timeout_secs", &R::timeout_secs),
        val("dead_letter_retention_secs", &R::dead_letter_retention_secs),
    };
    return f;
}

const std::vector<Field<AuditConfig>>& RecordInfo<AuditConfig>::fields() {
    using R = AuditConfig;
    static const std::vector<Field<R>> f = {
        opt("enabled", &R::enabled),
        opt("log_path", &R::log_path),
        opt("log_format", &R::log_format),
        opt("log_level", &R::log_level),
        opt("max_file_size_mb", &R::max_file_size_mb),
        opt("max_files", &R::max_files),
    };
    return f;
}

const std::vector<Field<LoggingConfig>>& RecordInfo<LoggingConfig>::fields() {
    using R = LoggingConfig;
    static const std::vector<Field<R>> f = {
        val("enabled", &R::enabled),
        opt("application_state_root", &R::application_state_root),
        val("summary_line_limit", &R::summary_line_limit),
        val("event_buffer_size", &R::event_buffer_size),
        val("retention_ttl_secs", &R::retention_ttl_secs),
        val("retention_max_rows", &R::retention_max_rows),
        val("replay_capacity", &R::replay_capacity),
        val("queue_capacity", &R::queue_capacity),
        val("artifact", &R::artifact),
        val("export_limit_bytes", &R::export_limit_bytes),
        val("cleanup_cadence_secs", &R::cleanup_cadence_secs),
        val("webhook", &R::webhook),
        val("audit", &R::audit),
    };
    return f;
}

const std::vector<Field<RuntimeActivityConfig>>& RecordInfo<RuntimeActivityConfig>::fields() {
    using R = RuntimeActivityConfig;
    static const std::vector<Field<R>> f = {
        val("enabled", &R::enabled),
        val("idle_after_secs", &R::idle_after_secs),
        val("poll_interval_secs", &R::poll_interval_secs),
        val("resume_debounce_secs", &R::resume_debounce_secs),
        val("response", &R::response),
        val("advertisement", &R::advertisement),
    };
    return f;
}

const std::vector<Field<NativeRuntimeConfig>>& RecordInfo<NativeRuntimeConfig>::fields() {
    using R = NativeRuntimeConfig;
    static const std::vector<Field<R>> f = {
        opt("vuvi_version", &R::vuvi_version),
        opt("corvel_abi", &R::corvel_abi),
        opt("selection", &R::selection),
        opt("download", &R::download),
    };
    return f;
}

const std::vector<Field<KvDiskTierConfig>>& RecordInfo<KvDiskTierConfig>::fields() {
    using R = KvDiskTierConfig;
    static const std::vector<Field<R>> f = {
        opt("mode", &R::mode),
        opt("directory", &R::directory),
        opt("budget_mib", &R::budget_mib),
        opt("minimum_free_mib", &R::minimum_free_mib),
        val("codec", &R::codec),
    };
    return f;
}

const std::vector<Field<RuntimeKvCacheConfig>>& RecordInfo<RuntimeKvCacheConfig>::fields() {
    using R = RuntimeKvCacheConfig;
    static const std::vector<Field<R>> f = {val("disk", &R::disk)};
    return f;
}

const std::vector<Field<RuntimeConfig>>& RecordInfo<RuntimeConfig>::fields() {
    using R = RuntimeConfig;
    static const std::vector<Field<R>> f = {
        val("debug", &R::debug),
        val("listen_all", &R::listen_all),
        val("mode", &R::mode),
        val("startup_failure_policy", &R::startup_failure_policy),
        val("lifecycle_log_parser", &R::lifecycle_log_parser),
        val("drain_timeout_secs", &R::drain_timeout_secs),
        val("drain_timeout_max_secs", &R::drain_timeout_max_secs),
        val("activity", &R::activity),
        val("reconcile_model_targets", &R::reconcile_model_targets),
        val("reconcile_model_target_demand_upgrades", &R::reconcile_model_target_demand_upgrades),
        val("native_runtime", &R::native_runtime),
        val("kv_cache", &R::kv_cache),
        val("model_target_demand_upgrade_min_requests",
            &R::model_target_demand_upgrade_min_requests),
        val("model_target_demand_upgrade_max_age_secs",
            &R::model_target_demand_upgrade_max_age_secs),
    };
    return f;
}

}  // namespace codec

RuntimeConfig::EffectiveParserMode RuntimeConfig::effective_lifecycle_log_parser() const {
    if (lifecycle_log_parser_override)
        return {*lifecycle_log_parser_override, ConfigValueSource::Env};
    return {lifecycle_log_parser, lifecycle_log_parser_source};
}

std::optional<std::filesystem::path> logging_application_state_root(
    const LoggingConfig& logging, const std::optional<std::string>& data_dir,
    const std::optional<std::filesystem::path>& home) {
    if (!logging.enabled) return std::nullopt;
    if (logging.application_state_root)
        return std::filesystem::path(*logging.application_state_root);
    if (data_dir && !data_dir->empty()) return std::filesystem::path(*data_dir) / "logging";
    if (home) return *home / ".tarnet" / "logging";
    return std::filesystem::path("/tmp/tarnet/logging");
}

AuditStartupOptions audit_startup_options(const LoggingConfig& logging,
                                          std::optional<std::filesystem::path> preset_path) {
    const auto& a = logging.audit;
    AuditStartupOptions o;
    constexpr std::uint64_t kMiB = 1048576;
    if (a.max_file_size_mb)
        o.rotate_bytes =
            *a.max_file_size_mb > UINT64_MAX / kMiB ? UINT64_MAX : *a.max_file_size_mb * kMiB;
    else
        o.rotate_bytes = 100 * kMiB;
    o.max_files = a.max_files.value_or(10);
    o.path = std::move(preset_path);
    bool enabled = logging.enabled && (a.enabled ? *a.enabled : a.log_path.has_value());
    if (!o.path && enabled && a.log_path) {
        o.path = std::filesystem::path(*a.log_path);
        const std::string level = a.log_level.value_or("");
        if (level == "warn")
            o.min_level = AuditStartupOptions::Level::Warning;
        else if (level == "error")
            o.min_level = AuditStartupOptions::Level::Error;
        else if (level == "critical")
            o.min_level = AuditStartupOptions::Level::Critical;
    }
    return o;
}

}  // namespace tarnet_config::model
