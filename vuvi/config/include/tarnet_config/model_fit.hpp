// The `model_fit` section (with its `prefix_cache` table) and the locked `topology` section of a
// model entry and of `[defaults]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnet_config/record_values.hpp"

namespace tarnet_config::model {

// Flash attention, read and written as "auto", "disabled" or "enabled".
enum class FlashAttentionType { Auto, Disabled, Enabled };
std::string_view to_string(FlashAttentionType f);
std::string_view debug_name(FlashAttentionType f);  // Auto, Disabled, Enabled

struct PrefixCacheConfig {
    std::optional<bool> enabled;
    std::optional<std::uint32_t> max_entries;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint32_t> min_tokens;
    std::optional<std::uint32_t> shared_stride_tokens;
    std::optional<std::uint32_t> shared_record_limit;
    bool operator==(const PrefixCacheConfig&) const = default;
    // PrefixCacheConfig { enabled: Some(true), max_entries: None, ... }
    std::string debug() const;
};

struct ModelFitConfig {
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> ubatch;
    std::optional<std::string> cache_type_k;
    std::optional<std::string> cache_type_v;
    std::optional<BoolOrAuto> kv_offload;
    std::optional<BoolOrAuto> kv_unified;
    std::optional<std::uint64_t> cache_ram_mib;
    std::optional<std::uint32_t> cache_idle_slots;
    std::optional<BoolOrAuto> prompt_cache;
    std::optional<PrefixCacheConfig> prefix_cache;
    std::optional<std::uint32_t> keep_tokens;
    std::optional<BoolOrAuto> context_shift;
    std::optional<bool> swa_full;
    std::optional<std::uint32_t> checkpoint_interval;
    std::optional<std::uint32_t> checkpoint_count;
    std::optional<std::string> lookup_cache_static;
    std::optional<std::string> lookup_cache_dynamic;
    std::optional<FlashAttentionType> flash_attention;
    bool operator==(const ModelFitConfig&) const = default;
};

// The only topology mode: the configured stages are used exactly as configured.
enum class ModelTopologyMode { Locked };

// The node that runs a stage, by its vuvi endpoint id or by its host name.
struct ModelTopologyNodeSelector {
    std::optional<std::string> endpoint_id;
    std::optional<std::string> hostname;
    bool operator==(const ModelTopologyNodeSelector&) const = default;
    std::string debug() const;
};

// One pipeline stage over the half-open layer range [layer_start, layer_end).
struct ModelTopologyStageConfig {
    ModelTopologyNodeSelector node;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    bool operator==(const ModelTopologyStageConfig&) const = default;
    std::string debug() const;
};

struct ModelTopologyConfig {
    std::optional<ModelTopologyMode> mode;
    std::optional<std::string> manifest_sha256;
    std::optional<std::vector<ModelTopologyStageConfig>> stages;
    bool operator==(const ModelTopologyConfig&) const = default;
    std::string debug() const;
};

}  // namespace tarnet_config::model
