// The `[[models]]` rows and the `[defaults]` table: their raw and effective records, the fold of
// the legacy flat keys, profile defaults and profile ids, and the managed-model records that
// provider rows become for plugins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnet_config/hardware.hpp"
#include "tarnet_config/model_fit.hpp"
#include "tarnet_config/record_values.hpp"
#include "tarnet_config/request_defaults.hpp"
#include "tarnet_config/stage_sections.hpp"

namespace tarnet_config::managed_models {

using model::ReadResult;
using model::Value;

enum class ModelLoadPolicy { Startup, OnDemand };  // "startup", "on_demand"

// When a model is loaded and how long it stays.
struct ModelLifecycle {
    ModelLoadPolicy load = ModelLoadPolicy::Startup;
    std::uint64_t idle_timeout_secs = 0;
    bool prefetch = true;
    bool operator==(const ModelLifecycle&) const = default;
    bool is_default() const { return *this == ModelLifecycle{}; }
    // ModelLifecycle { load: Startup, idle_timeout_secs: 0, prefetch: true }
    std::string debug() const;
};

// Where a model's files come from.
struct ModelSource {
    std::optional<std::string> local_dir;
    std::optional<std::string> repo;
    std::optional<std::string> revision;
    bool operator==(const ModelSource&) const = default;
    std::string debug() const;
};

// A model that a plugin serves for the node.
struct ManagedModelConfig {
    std::string model;
    std::string provider;
    std::string variant = "fp32";
    std::map<std::string, Value> options;
    std::map<std::string, Value> request_defaults;
    ModelLifecycle lifecycle;
    ModelSource source;
    bool operator==(const ManagedModelConfig&) const = default;
};

// The variant of a provider row that names none.
std::string default_variant();

// The launch-environment value that carries one plugin's managed models as JSON text.
inline constexpr std::string_view kPluginModelsEnv = "TARNET_PLUGIN_MODELS";

// Compact JSON text of a list: every record with all seven keys.
std::expected<std::string, std::string> write_managed_model_list(
    const std::vector<ManagedModelConfig>& list);
// The JSON text of a list read back; errors carry the reader's message.
std::expected<std::vector<ManagedModelConfig>, std::string> read_managed_model_list(
    std::string_view text);

}  // namespace tarnet_config::managed_models

namespace tarnet_config::model {

using managed_models::ModelLifecycle;
using managed_models::ModelSource;

struct ModelConfigDefaults;

// A `[[models]]` row as written, before its flat keys fold into their sections.
struct RawModelConfigEntry {
    std::string model;
    std::optional<std::string> provider;
    std::optional<std::string> variant;
    std::map<std::string, Value> options;
    ModelLifecycle lifecycle;
    ModelSource source;
    std::optional<std::string> mmproj;
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::string> gpu_id;
    std::optional<std::uint64_t> parallel;
    std::optional<std::string> cache_type_k;
    std::optional<std::string> cache_type_v;
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> ubatch;
    std::optional<FlashAttentionType> flash_attention;
    std::optional<ModelFitConfig> model_fit;
    std::optional<HardwareConfig> hardware;
    std::optional<ThroughputConfig> throughput;
    std::optional<ModelTopologyConfig> topology;
    std::optional<CorvelConfig> corvel;
    std::optional<SpeculativeConfig> speculative;
    std::optional<Value> request_defaults;  // held unread until the provider is known
    std::optional<MultimodalConfig> multimodal;
    std::optional<AdvancedConfig> advanced;
    std::map<std::string, Value> unknown_fields;  // keys no field takes, for diagnostics
};

// The effective model entry.
struct ModelConfigEntry {
    std::string model;
    std::optional<std::string> provider;
    std::optional<std::string> variant;
    std::map<std::string, Value> options;
    std::map<std::string, Value> provider_request_defaults;
    ModelLifecycle lifecycle;
    ModelSource source;
    // Effective flat values, read back from the merged sections.
    std::optional<std::string> mmproj;
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::string> gpu_id;
    std::optional<std::uint64_t> parallel;
    std::optional<std::string> cache_type_k;
    std::optional<std::string> cache_type_v;
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> ubatch;
    std::optional<FlashAttentionType> flash_attention;
    std::optional<ModelFitConfig> model_fit;
    std::optional<HardwareConfig> hardware;
    std::optional<ThroughputConfig> throughput;
    std::optional<ModelTopologyConfig> topology;
    std::optional<CorvelConfig> corvel;
    std::optional<SpeculativeConfig> speculative;
    std::optional<RequestDefaultsConfig> request_defaults;
    std::optional<MultimodalConfig> multimodal;
    std::optional<AdvancedConfig> advanced;
    bool gpu_id_from_legacy_shim = false;  // the row gave the flat `gpu_id`
    bool operator==(const ModelConfigEntry&) const = default;

    static ModelConfigEntry from_raw(RawModelConfigEntry raw);

    // The entry with the defaults laid under its own values (model fit, hardware, throughput,
    // the corvel source policy and the topology); a provider entry comes back unchanged.
    ModelConfigEntry with_profile_defaults(const ModelConfigDefaults* defaults) const;
    // The profile id: empty for the default profile, else 8 lower-case hexadecimal digits.
    std::string derived_profile() const;
    // The record handed to the plugin that serves a provider row; nothing for other rows.
    std::optional<managed_models::ManagedModelConfig> managed_model_config() const;

    // The row as a TOML value table (unset keys and sections absent).
    Table to_table(WriteForm form) const;
};

struct RawModelConfigDefaults {
    std::optional<ModelFitConfig> model_fit;
    std::optional<HardwareConfig> hardware;
    std::optional<ThroughputConfig> throughput;
    std::optional<ModelTopologyConfig> topology;
    std::optional<CorvelConfig> corvel;
    std::optional<SpeculativeConfig> speculative;
    std::optional<RequestDefaultsConfig> request_defaults;
    std::optional<MultimodalConfig> multimodal;
    std::optional<AdvancedConfig> advanced;
    std::optional<std::string> mmproj;
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::string> gpu_id;
    std::optional<std::uint64_t> parallel;
    std::optional<std::string> cache_type_k;
    std::optional<std::string> cache_type_v;
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> ubatch;
    std::optional<FlashAttentionType> flash_attention;
};

// The effective `[defaults]`: nine optional sections, no flat key.
struct ModelConfigDefaults {
    std::optional<ModelFitConfig> model_fit;
    std::optional<HardwareConfig> hardware;
    std::optional<ThroughputConfig> throughput;
    std::optional<ModelTopologyConfig> topology;
    std::optional<CorvelConfig> corvel;
    std::optional<SpeculativeConfig> speculative;
    std::optional<RequestDefaultsConfig> request_defaults;
    std::optional<MultimodalConfig> multimodal;
    std::optional<AdvancedConfig> advanced;
    bool operator==(const ModelConfigDefaults&) const = default;

    static ModelConfigDefaults from_raw(RawModelConfigDefaults raw);
    Table to_table(WriteForm form) const;
};

// ---- readers ----

// One row (`json`: the value came from a JSON configuration).
ReadResult<RawModelConfigEntry> read_raw_model_entry(const Value& row, bool json = false);
ReadResult<ModelConfigEntry> read_model_entry(const Value& row, bool json = false);
ReadResult<std::vector<ModelConfigEntry>> read_model_entries(const Value& list, bool json = false);
ReadResult<ModelConfigDefaults> read_model_defaults(const Value& v, bool json = false);

// ---- folds of the flat keys (the section's own setting wins; an all-unset result is none) ----

std::optional<ModelFitConfig> merge_model_fit(std::optional<ModelFitConfig> section,
                                              std::optional<std::uint32_t> ctx_size,
                                              std::optional<std::string> cache_type_k,
                                              std::optional<std::string> cache_type_v,
                                              std::optional<std::uint32_t> batch,
                                              std::optional<std::uint32_t> ubatch,
                                              std::optional<FlashAttentionType> flash_attention);
std::optional<HardwareConfig> merge_hardware(std::optional<HardwareConfig> section,
                                             std::optional<std::string> device,
                                             std::optional<std::string> mmproj,
                                             std::optional<BoolOrAuto> mmproj_offload);
std::optional<ThroughputConfig> merge_throughput(std::optional<ThroughputConfig> section,
                                                 std::optional<std::uint64_t> parallel);
// The row's topology laid over the defaults' topology, key by key (stages replace as a whole).
std::optional<ModelTopologyConfig> merge_model_topology(const ModelTopologyConfig* defaults,
                                                        const ModelTopologyConfig* row);

namespace profile::defaults {
// Each fills the keys the entry leaves unset from the defaults' section of the same name.
void merge_model_fit(ModelConfigEntry& entry, const ModelConfigDefaults& defaults);
void merge_hardware(ModelConfigEntry& entry, const ModelConfigDefaults& defaults);
void merge_throughput(ModelConfigEntry& entry, const ModelConfigDefaults& defaults);
}  // namespace profile::defaults

namespace profile {
void write_effective_fit_profile(std::string& text, const ModelConfigEntry& entry);
void write_effective_hardware_profile(std::string& text, const ModelConfigEntry& entry);
void write_effective_throughput_profile(std::string& text, const ModelConfigEntry& entry);
void write_effective_topology_profile(std::string& text, const ModelConfigEntry& entry);
// SipHash-1-3 with a zero key over the text's length (8 bytes, little-endian) and the text.
std::uint64_t profile_hash(std::string_view text);
}  // namespace profile

// The name a row is served under: its alias (else the defaults' alias, else its model),
// trimmed, followed by "#" and the profile id when that is not empty.
std::string served_model_name(const ModelConfigEntry& entry, const ModelConfigDefaults* defaults);

}  // namespace tarnet_config::model

namespace tarnet_config::managed_models {

// The managed-model list of one plugin: the provider rows naming exactly that plugin, in row
// order, with a relative `local_dir` made absolute against `base_directory`.
std::expected<std::string, std::string> plugin_models_text(
    const std::vector<model::ModelConfigEntry>& rows, std::string_view plugin_name,
    const std::filesystem::path& base_directory);
// The list a plugin's launch environment carries: none is an empty list, anything that does not
// read is "invalid managed model configuration" over the reader's message.
std::expected<std::vector<ManagedModelConfig>, std::string> plugin_models_from_environment(
    const std::map<std::string, std::string>& launch_environment);

}  // namespace tarnet_config::managed_models
