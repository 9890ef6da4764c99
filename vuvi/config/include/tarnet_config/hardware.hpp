// The `hardware` and `throughput` sections of a model entry and of `[defaults]`, and the split
// of one model across devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnet_config/record_values.hpp"
#include "tarnet_types/runtime.hpp"

namespace tarnet_config::model {

using tarnet_types::runtime::ModelRuntimeKind;

// How one model is split across devices: per-device ratios, or a text kept as written.
struct TensorSplitConfig {
    std::variant<std::vector<double>, std::string> value;  // Ratios, String
    bool operator==(const TensorSplitConfig&) const = default;
    // Ratios([3.0, 1.0]) or String("3,1").
    std::string debug() const;
};

struct HardwareConfig {
    std::optional<ModelRuntimeKind> model_runtime;
    std::optional<std::string> device;
    std::optional<IntegerOrString> gpu_layers;
    std::optional<std::uint32_t> stage_layer_start;
    std::optional<std::uint32_t> stage_layer_end;
    std::optional<std::string> placement;
    std::optional<TensorSplitConfig> tensor_split;
    std::optional<std::string> split_mode;
    std::optional<std::uint32_t> main_gpu;
    std::optional<BoolOrAuto> cpu_moe;
    std::optional<std::uint32_t> n_cpu_moe;
    std::optional<Value> rpc_backend;
    std::optional<std::uint64_t> fit_target_mib;
    std::optional<double> safety_margin_gb;
    std::optional<BoolOrAuto> fit_context;
    std::optional<std::string> model_path;
    std::optional<std::string> hf_repo;
    std::optional<std::string> hf_file;
    std::optional<std::string> mmproj;
    std::optional<BoolOrAuto> mmproj_offload;
    std::vector<std::string> lora_adapters;
    std::vector<std::string> control_vectors;
    std::optional<bool> check_tensors;
    std::optional<std::string> checkpoint_quantization;
    std::optional<std::string> checkpoint_imatrix;
    std::optional<BoolOrAuto> mmap;
    std::optional<bool> use_mmap_prefetch;
    std::optional<bool> use_mmap_buffer;
    std::optional<bool> mlock;
    std::optional<bool> direct_io;
    std::optional<bool> repack;
    std::optional<bool> op_offload;
    std::optional<bool> no_host_buffer;
    std::optional<BoolOrAuto> warmup;
    bool operator==(const HardwareConfig&) const = default;
};

struct ThroughputConfig {
    std::optional<std::uint64_t> parallel;
    std::optional<BoolOrAuto> continuous_batching;
    std::optional<std::uint32_t> pipeline_decode_groups;
    std::optional<BoolOrAuto> last_stage_decode_batch;
    std::optional<std::uint64_t> threads;
    std::optional<std::uint64_t> threads_batch;
    std::optional<std::uint64_t> threads_http;
    std::optional<IntegerOrString> priority;
    std::optional<BoolOrString> poll;
    std::optional<StringOrStringList> cpu_affinity;
    std::optional<std::string> numa;
    std::optional<double> slot_prompt_similarity;
    std::optional<std::uint64_t> sleep_idle_seconds;
    std::optional<std::string> tuning_profile;
    bool operator==(const ThroughputConfig&) const = default;
};

// A named tuning preset's fallbacks for what the keys leave open.
struct TuningPreset {
    std::uint64_t request_slots;
    std::string continuous_batching;  // "true", "false" or "auto"
    std::uint32_t batch;
    std::uint32_t ubatch;
};
// "throughput" and "saver" by exact name; any other text (and none) gives the balanced values.
TuningPreset tuning_preset(std::string_view name);

}  // namespace tarnet_config::model
