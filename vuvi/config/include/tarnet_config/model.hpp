// The node configuration record (`VuviConfig`), its root sections and shared value types.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "tarnet_config/model_entries.hpp"
#include "tarnet_config/plugins.hpp"
#include "tarnet_config/record_values.hpp"
#include "tarnet_config/value.hpp"

namespace tarnet_config::model {

// ---- socket addresses ----

struct SocketAddr {
    bool v6 = false;
    std::uint8_t bytes[16] = {};  // v4 uses the first four
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 zone written "%<id>"; 0 means none

    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    bool is_loopback() const;
    bool is_unspecified() const;
    bool operator==(const SocketAddr& o) const;
};

// ---- root sections owned here ----

struct OwnerControlConfig {
    std::optional<SocketAddr> bind;
    std::optional<SocketAddr> advertise_addr;
    bool operator==(const OwnerControlConfig&) const = default;
};

struct VuviRequirementsConfig {
    bool require_signed_gossip = false;
    std::optional<std::string> min_node_version;
    std::optional<std::string> max_node_version;
    std::optional<std::uint32_t> min_protocol_version;
    std::optional<std::uint32_t> max_protocol_version;
    bool require_release_attestation = false;
    std::vector<std::string> release_signer_keys;
    bool operator==(const VuviRequirementsConfig&) const = default;
};

struct TelemetryMetricsConfig {
    std::optional<std::string> endpoint;
    bool operator==(const TelemetryMetricsConfig&) const = default;
};

struct TelemetryConfig {
    std::optional<bool> enabled;
    std::optional<std::string> service_name;
    std::optional<std::string> endpoint;
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> export_interval_secs;
    std::optional<std::uint64_t> queue_size;
    bool prompt_shape_metrics = false;
    TelemetryMetricsConfig metrics;
    bool operator==(const TelemetryConfig&) const = default;
    // Header values may hold credentials, so they are left out.
    std::string debug() const;
};

struct AnalyticsConfig {
    std::optional<bool> enabled;
    bool operator==(const AnalyticsConfig&) const = default;
};

struct UpdatesConfig {
    std::optional<bool> check;
    std::optional<bool> check_override;  // environment only; never read or written
    bool operator==(const UpdatesConfig&) const = default;
    // The check is skipped exactly when the deciding value is false; absent means check.
    bool should_check() const { return check_override.value_or(check.value_or(true)); }
};

// ---- the GPU, logging and runtime sections ----

// How the node puts its local models on its GPUs.
struct GpuConfig {
    enum class Assignment { Auto, Pinned };
    Assignment assignment = Assignment::Auto;
    std::optional<std::uint64_t> parallel;
    std::optional<bool> host_ram_offload;  // unset counts as false
    bool operator==(const GpuConfig&) const = default;
};
std::string_view debug_name(GpuConfig::Assignment a);  // Auto, Pinned

struct LoggingArtifactConfig {
    enum class CaptureMode { MetadataOnly, RedactedArtifacts };
    CaptureMode capture_mode = CaptureMode::MetadataOnly;
    std::uint64_t byte_limit_bytes = 262144;
    std::uint64_t aggregate_limit_bytes = 8388608;
    bool operator==(const LoggingArtifactConfig&) const = default;
};

struct LoggingWebhookConfig {
    bool enabled = false;
    std::optional<std::string> url;
    std::uint32_t max_attempts = 3;
    std::uint64_t timeout_secs = 15;
    std::uint64_t dead_letter_retention_secs = 259200;
    bool operator==(const LoggingWebhookConfig&) const = default;
};

struct AuditConfig {
    std::optional<bool> enabled;
    std::optional<std::string> log_path;
    std::optional<std::string> log_format;
    std::optional<std::string> log_level;
    std::optional<std::uint64_t> max_file_size_mb;
    std::optional<std::uint64_t> max_files;
    bool operator==(const AuditConfig&) const = default;
};

struct LoggingConfig {
    bool enabled = true;
    std::optional<std::string> application_state_root;
    std::uint64_t summary_line_limit = 2048;
    std::uint64_t event_buffer_size = 10000;
    std::uint64_t retention_ttl_secs = 129600;
    std::uint64_t retention_max_rows = 100000;
    std::uint32_t replay_capacity = 128;
    std::uint32_t queue_capacity = 4096;
    LoggingArtifactConfig artifact;
    std::uint64_t export_limit_bytes = 5242880;
    std::uint64_t cleanup_cadence_secs = 3600;
    LoggingWebhookConfig webhook;
    AuditConfig audit;
    bool operator==(const LoggingConfig&) const = default;
};

enum class LifecycleLogParserMode { Auto, Enabled, Disabled };
std::string_view to_string(LifecycleLogParserMode m);  // "auto", "enabled", "disabled"

struct RuntimeActivityConfig {
    enum class Response { PauseRemote, PauseAll, ReducePriority };
    enum class Advertisement { None, AvailabilityOnly, CoarseState, PrivateCoarseState };
    bool enabled = false;
    std::uint64_t idle_after_secs = 300;
    std::uint64_t poll_interval_secs = 5;
    std::uint64_t resume_debounce_secs = 30;
    Response response = Response::PauseRemote;
    Advertisement advertisement = Advertisement::CoarseState;
    bool operator==(const RuntimeActivityConfig&) const = default;
};

struct NativeRuntimeConfig {
    std::optional<std::string> vuvi_version;
    std::optional<std::string> corvel_abi;
    std::optional<std::string> selection;
    std::optional<bool> download;
    std::optional<bool> download_override;  // environment only
    bool operator==(const NativeRuntimeConfig&) const = default;
    // The environment's decision when it made one, else the file's; downloading by default.
    bool download_allowed() const { return download_override.value_or(download.value_or(true)); }
};

struct KvDiskTierConfig {
    enum class Mode { Off, Auto, Fixed };
    enum class Codec { Native, CacheGen };
    std::optional<Mode> mode;
    std::optional<std::string> directory;
    std::optional<std::uint64_t> budget_mib;
    std::optional<std::uint64_t> minimum_free_mib;
    Codec codec = Codec::Native;
    bool operator==(const KvDiskTierConfig&) const = default;
};

struct RuntimeKvCacheConfig {
    KvDiskTierConfig disk;
    bool operator==(const RuntimeKvCacheConfig&) const = default;
};

struct RuntimeConfig {
    enum class Mode { Client, Serve, OnDemand };
    enum class StartupFailurePolicy { BestEffort, FailFast };
    bool debug = false;
    bool listen_all = false;
    Mode mode = Mode::Serve;
    StartupFailurePolicy startup_failure_policy = StartupFailurePolicy::BestEffort;
    LifecycleLogParserMode lifecycle_log_parser = LifecycleLogParserMode::Auto;
    ConfigValueSource lifecycle_log_parser_source = ConfigValueSource::Default;  // runtime only
    std::optional<LifecycleLogParserMode> lifecycle_log_parser_override;         // runtime only
    std::uint64_t drain_timeout_secs = 30;
    std::uint64_t drain_timeout_max_secs = 300;
    RuntimeActivityConfig activity;
    bool reconcile_model_targets = false;
    bool reconcile_model_target_demand_upgrades = false;
    NativeRuntimeConfig native_runtime;
    RuntimeKvCacheConfig kv_cache;
    std::uint64_t model_target_demand_upgrade_min_requests = 2;
    std::uint64_t model_target_demand_upgrade_max_age_secs = 3600;
    bool operator==(const RuntimeConfig&) const = default;

    // The parser mode start-up uses: the environment's override with source Env when there is
    // one, else the configured mode with its source.
    struct EffectiveParserMode {
        LifecycleLogParserMode mode;
        ConfigValueSource source;
    };
    EffectiveParserMode effective_lifecycle_log_parser() const;
};

// Where the logging foundation keeps its database and artifacts: nothing when logging is off;
// else the configured root, else `logging` under TARNET_DATA_DIR (when set and not empty), else
// `.tarnet/logging` under the home directory, else "/tmp/tarnet/logging".
std::optional<std::filesystem::path> logging_application_state_root(
    const LoggingConfig& logging, const std::optional<std::string>& data_dir,
    const std::optional<std::filesystem::path>& home);

// What start-up makes of the audit keys: rotation size and file count always; the file and its
// minimum severity only when the options carry no path of their own and the configuration
// enables the audit file (an unset `enabled` counts as on when a path is set).
struct AuditStartupOptions {
    enum class Level { Informational, Warning, Error, Critical };
    std::optional<std::filesystem::path> path;
    Level min_level = Level::Informational;
    std::uint64_t rotate_bytes = 0;
    std::uint64_t max_files = 0;
};
AuditStartupOptions audit_startup_options(const LoggingConfig& logging,
                                          std::optional<std::filesystem::path> preset_path);

// Diagnostic (debug) texts: the record name and every field in record order.
std::string debug(const OwnerControlConfig& c);
std::string debug(const VuviRequirementsConfig& c);
std::string debug(const UpdatesConfig& c);
std::string debug(const AnalyticsConfig& c);
std::string debug(const ReservedObjectConfig& c);

struct VuviConfig {
    std::optional<std::filesystem::path> source_directory;  // never read or written
    std::optional<std::uint32_t> version;
    GpuConfig gpu;
    VuviRequirementsConfig vuvi_requirements;
    OwnerControlConfig owner_control;
    TelemetryConfig telemetry;
    AnalyticsConfig analytics;
    UpdatesConfig updates;
    LoggingConfig logging;
    std::optional<ModelConfigDefaults> defaults;
    RuntimeConfig runtime;
    std::vector<ModelConfigEntry> models;
    std::vector<PluginConfigEntry> plugins;  // document key "plugin"
    std::map<std::string, Value> extra;      // retained unknown root keys
    bool operator==(const VuviConfig&) const = default;

    // Readers; each leaves source_directory absent.
    static ReadResult<VuviConfig> from_toml_value(const Value& root);
    // Errors render as "TOML parse error at line L, column C" with the line, a caret and the
    // message prefixed by the dotted key path.
    static std::expected<VuviConfig, std::string> from_toml_text(std::string_view text);
    static ReadResult<VuviConfig> from_json_value(const Value& root);
    // JSON text sent to the management API (parsed with the support JSON reader).
    static ReadResult<VuviConfig> from_json_text(std::string_view text);

    // The document in declaration order (absent values left out, runtime-only fields never
    // written): the input of the TOML writer.
    Table to_toml_table() const;
    // JSON value tree: every key present (absent as null), object keys in byte order.
    Value to_json_value() const;
    // Compact JSON text in record order.
    std::string to_json_compact() const;
    // The JSON value tree as the support library's value (sorted-key objects).
    support::json::Value to_support_json() const;
};

}  // namespace tarnet_config::model
