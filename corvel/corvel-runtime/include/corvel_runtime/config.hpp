// Settings of one model open and their checked conversion into the native record.
#pragma once

#include <corvel_runtime/checkpoint.hpp>
#include <corvel_runtime/error.hpp>

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel_runtime::config {

enum class FlashAttentionType : int32_t { Auto = -1, Disabled = 0, Enabled = 1 };
enum class LoadMode : int32_t { RuntimeSlice = 0, LayerPackage = 1, ArtifactSlice = 2 };
enum class MtpSource : int32_t { Disabled = 0, Integrated = 1, External = 2 };

std::string_view variant_name(FlashAttentionType v);
std::string_view variant_name(LoadMode v);
std::string_view variant_name(MtpSource v);

struct RuntimeConfig {
    uint32_t stage_index = 0;
    uint32_t layer_start = 0;
    uint32_t layer_end = 0;
    uint32_t ctx_size = 0;
    uint32_t lane_count = 0;
    std::optional<uint32_t> n_batch;
    std::optional<uint32_t> n_ubatch;
    std::optional<uint32_t> n_threads;
    std::optional<uint32_t> n_threads_batch;
    int32_t n_gpu_layers = 0;
    std::optional<uint32_t> main_gpu;
    std::optional<std::string> selected_backend_device;
    uint32_t cache_type_k = 1;
    uint32_t cache_type_v = 1;
    FlashAttentionType flash_attn = FlashAttentionType::Auto;
    LoadMode load_mode = LoadMode::RuntimeSlice;
    MtpSource mtp_source = MtpSource::Disabled;
    std::optional<bool> mmap;
    bool mlock = false;
    bool repack = true;
    std::optional<std::pair<uint32_t, uint32_t>> host_expert_layers;
    std::vector<std::string> resident_tensor_names;
    std::string resident_tensor_binding_identity;
    std::vector<std::string> activation_import_identities;
    std::vector<std::string> activation_import_bindings;
    std::vector<std::string> activation_export_identities;
    std::vector<std::string> activation_export_bindings;
    checkpoint::CheckpointQuantization checkpoint_quantization =
        checkpoint::CheckpointQuantization::Preserve;
    std::optional<std::string> checkpoint_imatrix;
    std::optional<std::string> checkpoint_imatrix_sha256;
    std::optional<std::string> projector_path;
    std::optional<std::string> media_marker;
    std::optional<bool> projector_use_gpu;
    std::optional<uint32_t> image_min_tokens;
    std::optional<uint32_t> image_max_tokens;
    std::optional<uint32_t> batch_max_tokens;
    bool preset_block = false;
    bool load_flag_a = false;
    bool load_flag_b = false;
    bool load_flag_c = false;
    std::optional<bool> tri_state_1;
    std::optional<bool> tri_state_2;
    std::optional<bool> tri_state_3;
    std::optional<bool> tri_state_4;
    uint8_t shifted_mode = 0;
    int32_t passthrough_value = 0;

    class RawParts;
    // Validates and converts; the record points into the returned parts.
    error::Result<std::unique_ptr<RawParts>> as_raw() const;
    // One line for the model-open log notes.
    std::string native_log_summary() const;

    // True when this stage reads token ids rather than imported activations.
    bool source_stage() const {
        return resident_tensor_names.empty() || activation_import_identities.empty();
    }
    // True when this stage produces logits rather than exported activations.
    bool terminal_stage() const {
        return resident_tensor_names.empty() || activation_export_identities.empty();
    }
};

// Owns the C strings and pointer arrays the native record points into. Kept behind a pointer so
// the record's pointers stay valid until the native call that receives it has returned.
class RuntimeConfig::RawParts {
  public:
    const corvel_runtime_config& record() const { return record_; }

  private:
    friend struct RuntimeConfig;
    struct List {
        std::vector<std::string> strings;
        std::vector<const char*> pointers;
        const char* const* data() const { return pointers.empty() ? nullptr : pointers.data(); }
    };
    List resident, imports, import_bindings, exports, export_bindings;
    std::string binding_identity;
    std::optional<std::string> backend_device;
    corvel_runtime_config record_{};
};
using RawRuntimeConfigParts = RuntimeConfig::RawParts;

// KV cache type name to its native code: "" / "f16" -> 1, "q8_0" / "q8" -> 8, "q4_0" / "q4" -> 2.
error::Result<uint32_t> parse_cache_type(std::string_view text);

}  // namespace corvel_runtime::config
