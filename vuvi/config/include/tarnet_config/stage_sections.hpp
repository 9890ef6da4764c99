// The speculative-decoding, stage-serving (`corvel`), multimodal and advanced sections of a
// model entry and of `[defaults]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarnet_config/record_values.hpp"

namespace tarnet_config::model {

struct SpeculativeConfig {
    std::optional<std::string> strategy;
    std::optional<std::string> mode;
    // A model identifier, or a local file path when it came from the legacy `draft_model_path`.
    std::optional<std::string> draft_model;
    std::optional<std::string> draft_hf_repo;
    std::optional<std::string> draft_hf_file;
    std::optional<std::string> draft_selection_policy;
    std::optional<std::string> pairing_fault;
    std::optional<std::uint32_t> draft_max_tokens;
    std::optional<std::uint32_t> draft_min_tokens;
    std::optional<double> draft_acceptance_threshold;
    std::optional<double> draft_split_probability;
    std::optional<std::int32_t> draft_gpu_layers;
    std::optional<std::string> draft_device;
    std::optional<std::uint64_t> draft_threads;
    std::optional<std::string> draft_cache_type_k;
    std::optional<std::string> draft_cache_type_v;
    std::optional<std::uint32_t> ngram_min;
    std::optional<std::uint32_t> ngram_max;
    std::optional<std::uint32_t> ngram_max_proposal_tokens;
    std::optional<std::string> ngram_proposer;
    std::optional<std::uint32_t> extension_max_tokens;
    std::optional<std::uint32_t> native_mtp_reject_cooldown_tokens;
    std::optional<bool> native_mtp_suppress_cooldown_drafts;
    std::optional<std::uint32_t> native_mtp_suppress_cooldown_draft_limit;
    std::optional<std::uint32_t> verify_window_min_tokens;
    std::optional<std::uint32_t> verify_window_max_tokens;
    std::optional<std::uint32_t> verify_window_pipeline_depth;
    std::optional<IntegerOrString> verify_window_runahead_tokens;
    std::optional<std::string> ngram_fallback;
    std::optional<BoolOrAuto> gate;
    std::optional<std::uint64_t> gate_min_window_s;
    std::optional<std::uint64_t> gate_min_requests;
    std::optional<double> gate_decisive_margin;
    std::optional<std::uint64_t> gate_cooldown_s;
    std::optional<BoolOrAuto> spec_default;
    bool legacy_draft_model_path_used = false;
    bool operator==(const SpeculativeConfig&) const = default;

    // Field by field: the first of the three sections that sets a field gives it.
    static SpeculativeConfig with_precedence(const SpeculativeConfig* first,
                                             const SpeculativeConfig* second,
                                             const SpeculativeConfig* third);
};

struct CorvelConfig {
    std::optional<std::string> stage_model_path;
    std::optional<std::string> source_policy;
    std::optional<std::string> stage_role;
    std::optional<std::string> stage_topology;
    std::optional<std::string> binary_stage_transport;
    std::optional<Value> openai_frontend_mode;
    std::optional<std::uint64_t> lifecycle_startup_timeout_ms;
    std::optional<std::uint64_t> lifecycle_health_interval_ms;
    std::optional<std::string> prefill_chunking;
    std::optional<std::uint32_t> prefill_chunk_size;
    std::optional<std::string> prefill_chunk_schedule;
    std::optional<std::string> activation_codec;
    bool operator==(const CorvelConfig&) const = default;
};

struct MultimodalConfig {
    std::optional<std::string> mmproj;
    std::optional<std::string> mmproj_url;
    std::optional<BoolOrAuto> mmproj_offload;
    std::optional<std::uint32_t> image_min_tokens;
    std::optional<std::uint32_t> image_max_tokens;
    std::optional<std::string> image_marker;  // retired; refused by validation
    std::optional<std::string> media_marker;
    std::optional<std::uint32_t> batch_max_tokens;
    std::optional<std::string> glm_dsa_policy;
    std::optional<std::uint32_t> generation_signal_window;
    std::optional<Value> embeddings;  // reserved; refused by validation
    std::optional<Value> reranking;
    std::optional<Value> pooling;
    std::optional<Value> vocoder;
    bool operator==(const MultimodalConfig&) const = default;
};

// The legacy flat `mmproj` of an entry or of `[defaults]` fills the section's `mmproj` when the
// section leaves it unset; a section that sets nothing is no section.
std::optional<MultimodalConfig> merge_multimodal(std::optional<MultimodalConfig> section,
                                                 std::optional<std::string> flat_mmproj);

struct AdvancedServerConfig {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<bool> reuse_port;
    std::optional<std::uint64_t> timeout;
    std::optional<bool> metrics;
    std::optional<bool> slots;
    std::optional<bool> props;
    std::optional<std::string> alias;  // the only key a stored configuration may set
    std::optional<std::string> api_prefix;
    bool operator==(const AdvancedServerConfig&) const = default;
};

struct AdvancedConfig {
    std::optional<AdvancedServerConfig> server;
    bool operator==(const AdvancedConfig&) const = default;
};

}  // namespace tarnet_config::model
