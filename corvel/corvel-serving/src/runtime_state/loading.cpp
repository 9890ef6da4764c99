#include <corvel_serving/runtime_state/loading.hpp>

#include <corvel_runtime/checkpoint.hpp>
#include <corvel_runtime/model.hpp>

#include <fmt/core.h>

#include <limits>

namespace corvel_serving::runtime_state {

namespace cfg = corvel_runtime::config;
using corvel_runtime::error::Error;

namespace {

// The stage stores auto, disabled, enabled as 0, 1, 2; the runtime as -1, 0, 1.
cfg::FlashAttentionType flash_attention(corvel_protocol::config::FlashAttentionType t) {
    return static_cast<cfg::FlashAttentionType>(static_cast<int32_t>(t) - 1);
}

// Both number runtime slice, layer package and artifact slice 0, 1, 2.
cfg::LoadMode load_mode(corvel_protocol::config::LoadMode m) {
    return static_cast<cfg::LoadMode>(static_cast<int32_t>(m));
}

Result<std::optional<uint32_t>> thread_count(std::optional<uint64_t> n, std::string_view field,
                                             const std::string& stage_id) {
    if (!n) return std::optional<uint32_t>();
    if (*n > std::numeric_limits<uint32_t>::max())
        return std::unexpected(Error(fmt::format("{} exceeds u32 for {}", field, stage_id)));
    return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

std::string_view workload_name(corvel_runtime::native::ModelWorkload w) {
    switch (w) {
        case corvel_runtime::native::ModelWorkload::Embedding:
            return "embedding";
        case corvel_runtime::native::ModelWorkload::Rerank:
            return "rerank";
        case corvel_runtime::native::ModelWorkload::EncoderDecoder:
            return "encoder_decoder";
        case corvel_runtime::native::ModelWorkload::CausalGeneration:
            break;
    }
    return "causal_generation";
}

}  // namespace

Result<RuntimeConfig> runtime_config_from_stage_config(const StageConfig& stage,
                                                       const RuntimeOverrides& overrides) {
    auto k = cfg::parse_cache_type(stage.cache_type_k);
    if (!k) return std::unexpected(k.error().context("parse cache_type_k for " + stage.stage_id));
    auto v = cfg::parse_cache_type(stage.cache_type_v);
    if (!v) return std::unexpected(v.error().context("parse cache_type_v for " + stage.stage_id));
    auto threads = thread_count(overrides.threads, "n_threads", stage.stage_id);
    if (!threads) return std::unexpected(std::move(threads.error()));
    auto batch_threads = thread_count(overrides.batch_threads, "n_threads_batch", stage.stage_id);
    if (!batch_threads) return std::unexpected(std::move(batch_threads.error()));
    if (stage.host_expert_layers) {
        const auto [start, end] = *stage.host_expert_layers;
        if (end <= start || end - start > 4096)
            return std::unexpected(
                Error("host_expert_layers must contain between 1 and 4096 blocks"));
    }

    RuntimeConfig c;
    c.resident_tensor_names = stage.resident_tensor_names;
    c.resident_tensor_binding_identity = stage.resident_tensor_binding_identity;
    c.activation_import_identities = stage.activation_import_identities;
    c.activation_import_bindings = stage.activation_import_bindings;
    c.activation_export_identities = stage.activation_export_identities;
    c.activation_export_bindings = stage.activation_export_bindings;
    if (stage.selected_device) c.selected_backend_device = stage.selected_device->backend_device;
    c.projector_path = stage.projector_path;
    c.media_marker = stage.media_marker;
    c.projector_use_gpu = stage.projector_use_gpu;
    c.image_min_tokens = stage.image_min_tokens;
    c.image_max_tokens = stage.image_max_tokens;
    c.batch_max_tokens = stage.batch_max_tokens;
    c.n_batch = stage.n_batch;
    c.n_ubatch = stage.n_ubatch;
    c.n_threads = *threads;
    c.n_threads_batch = *batch_threads;
    c.main_gpu = stage.main_gpu;
    c.host_expert_layers = stage.host_expert_layers;
    c.flash_attn = flash_attention(stage.flash_attn_type);
    c.load_mode = load_mode(stage.load_mode);
    c.stage_index = stage.stage_index;
    c.layer_start = stage.layer_start;
    c.layer_end = stage.layer_end;
    c.ctx_size = stage.ctx_size;
    c.lane_count = stage.lane_count;
    c.n_gpu_layers = stage.n_gpu_layers;
    c.cache_type_k = *k;
    c.cache_type_v = *v;
    c.passthrough_value = overrides.passthrough_value;
    c.mmap = stage.mmap;
    c.mlock = stage.mlock;
    if (stage.repack) c.repack = *stage.repack;
    c.checkpoint_imatrix = stage.checkpoint_imatrix;
    c.checkpoint_imatrix_sha256 = stage.checkpoint_imatrix_sha256;
    c.preset_block = stage.preset_block;
    c.load_flag_a = stage.no_host_buffer;
    c.load_flag_b = stage.check_tensors;
    c.load_flag_c = stage.direct_io;
    c.tri_state_1 = stage.op_offload;
    c.tri_state_2 = stage.kv_offload;
    c.tri_state_3 = stage.kv_unified;
    c.tri_state_4 = stage.swa_full;
    c.shifted_mode = stage.split_mode;
    c.mtp_source = overrides.mtp_source;
    auto quantization = corvel_runtime::checkpoint::parse_checkpoint_quantization(
        stage.checkpoint_quantization.value_or("preserve"));
    if (!quantization)
        return std::unexpected(
            quantization.error().context("parse checkpoint_quantization for " + stage.stage_id));
    c.checkpoint_quantization = *quantization;
    return c;
}

Result<LoadedRuntime> runtime_from_loaded_model(const StageConfig& stage,
                                                corvel_runtime::native::StageModel model) {
    const bool unsplit = stage.layer_start == 0 && stage.resident_tensor_names.empty();
    if (!unsplit && model.supports_speech_synthesis())
        return std::unexpected(Error(
            "unsupported staged workload speech_synthesis: audio generation requires an unsplit "
            "full model"));
    auto info = model.workload_info();
    if (!info) return std::unexpected(std::move(info.error()));
    const auto workload =
        info->workload.value_or(corvel_runtime::native::ModelWorkload::CausalGeneration);
    uint32_t lanes = stage.lane_count;
    if (!unsplit && workload != corvel_runtime::native::ModelWorkload::CausalGeneration)
        return std::unexpected(Error(fmt::format(
            "unsupported staged workload {}: non-chat execution requires an unsplit full model",
            workload_name(workload))));
    if (unsplit && workload == corvel_runtime::native::ModelWorkload::EncoderDecoder)
        lanes = std::min<uint32_t>(lanes, 1);
    frontend::services::RuntimeState::Options options;
    options.media_marker = stage.media_marker;
    options.layer_start = stage.layer_start;
    options.layer_end = stage.layer_end;
    auto runtime = std::make_shared<frontend::services::SharedRuntime>(
        frontend::services::RuntimeState(std::move(model), std::move(options)));
    return LoadedRuntime{std::move(runtime), lanes};
}

Result<std::optional<LoadedRuntime>> load_runtime_with_overrides(
    const StageConfig& stage, const RuntimeOverrides& overrides) {
    if (stage.load_mode == corvel_protocol::config::LoadMode::LayerPackage)
        return std::unexpected(Error(
            "layer-package schema v1 is offline-only; split serving requires package-v2 graph "
            "admission"));
    auto config = runtime_config_from_stage_config(stage, overrides);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!stage.model_path) return std::optional<LoadedRuntime>();
    auto model = corvel_runtime::native::StageModel::open_path_with_optional_event_queue(
        *stage.model_path, *config);
    if (!model) return std::unexpected(std::move(model.error()));
    auto loaded = runtime_from_loaded_model(stage, std::move(*model));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::optional<LoadedRuntime>(std::move(*loaded));
}

}  // namespace corvel_serving::runtime_state
