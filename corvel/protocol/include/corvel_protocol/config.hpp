// Stage setting values and the in-memory configuration of one stage.
//
// The three setting values are shared by the node configuration, the stage configuration, the
// load-stage message and the cache identities: `FlashAttentionType`, the fixed activation codec
// `StageActivationCodec` and its `StageActivationCodecPolicy`. Each has a variant order (its
// identifier), a text form and a debugging name (the variant name). In the stage-control
// protobuf messages and on the binary stage wire each travels as its identifier plus one.
//
// `StageConfig` is built once per stage load, shared read-only by every thread of the stage and
// copied field by field (nothing is shared between copies).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace corvel_protocol::config {

// ---- setting values ----------------------------------------------------------------------

enum class FlashAttentionType : std::uint8_t { Auto, Disabled, Enabled };

enum class StageActivationCodec : std::uint8_t {
    RawF32V1,
    F16RneV1,
    Bf16RneV1,
    S8RowF32RneV1,
    Fp8E4m3RowF32RneV1,
    Fp8E4m3Block32E8m0RneV1,
    Fp8E5m2RowF32RneV1,
};
inline constexpr std::size_t kActivationCodecCount = 7;

enum class StageActivationCodecPolicy : std::uint8_t { Fixed, AutoLosslessV1 };

enum class LoadMode : std::uint8_t { RuntimeSlice, LayerPackage, ArtifactSlice };

// "auto", "disabled", "enabled".
std::string_view text(FlashAttentionType value);
// "Auto", "Disabled", "Enabled".
std::string_view variant_name(FlashAttentionType value);
// The codec name used wherever a codec is named in text, e.g. "fp8-e4m3-row-f32-rne-v1".
std::string_view codec_name(StageActivationCodec codec);
std::string_view variant_name(StageActivationCodec codec);
// "fixed", "auto-lossless-v1".
std::string_view text(StageActivationCodecPolicy policy);
std::string_view variant_name(StageActivationCodecPolicy policy);
// "runtime-slice", "layer-package", "artifact-slice".
std::string_view text(LoadMode mode);
std::string_view variant_name(LoadMode mode);

inline constexpr std::uint32_t identifier(StageActivationCodec codec) {
    return static_cast<std::uint32_t>(codec);
}
// The codec of identifier 0 to 6.
std::optional<StageActivationCodec> codec_from_identifier(std::uint32_t id);
// The value as it travels (identifier plus one) and back; numbers outside the range give none.
inline constexpr std::int32_t wire_number(StageActivationCodec codec) {
    return static_cast<std::int32_t>(codec) + 1;
}
std::optional<StageActivationCodec> codec_from_wire(std::int64_t number);
inline constexpr std::int32_t wire_number(StageActivationCodecPolicy policy) {
    return static_cast<std::int32_t>(policy) + 1;
}
std::optional<StageActivationCodecPolicy> policy_from_wire(std::int64_t number);
inline constexpr std::int32_t wire_number(FlashAttentionType value) {
    return static_cast<std::int32_t>(value) + 1;
}
// 2 reads as disabled, 3 as enabled, anything else as auto.
FlashAttentionType flash_attention_from_wire(std::int64_t number);
inline constexpr std::int32_t wire_number(LoadMode mode) {
    return static_cast<std::int32_t>(mode) + 1;
}
std::optional<LoadMode> load_mode_from_wire(std::int64_t number);

// Reads the text form, compared exactly ("Auto" and "on" are refused): "unknown variant `on`,
// expected one of `auto`, `disabled`, `enabled`". TOML readers use it on the string value.
std::expected<FlashAttentionType, std::string> parse_flash_attention(std::string_view text);

// JSON: a text form, or a one-key object naming a variant ({"enabled": null}). Anything else is
// "invalid type: ..., expected enum FlashAttentionType". Optional settings read null as absent
// through Decode<std::optional<FlashAttentionType>>.
support::json::Result<FlashAttentionType> read_flash_attention(const support::json::Value& v);
void write_json(support::json::Writer& w, FlashAttentionType value);

// ---- stage configuration -------------------------------------------------------------------

// The device a stage runs on.
struct StageDevice {
    std::string backend_device;  // the runtime's device name; never empty when selected
    std::optional<std::string> stable_id;
    std::optional<std::uint64_t> index;
    std::optional<std::uint64_t> vram_bytes;
    friend bool operator==(const StageDevice&, const StageDevice&) = default;
};

// A neighbouring stage.
struct PeerConfig {
    std::string stage_id;
    std::string endpoint;
    std::uint32_t stage_index = 0;
    bool persistent_lane = false;  // connections are opened as pre-connected persistent lanes
    friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// Where expert tensors stay in host memory.
struct HostExpertLayers {
    enum class Mode : std::uint8_t { Disabled, All, UpTo };
    Mode mode = Mode::Disabled;
    std::optional<std::uint32_t> bound;  // UpTo: global layers below it; none counts as 0

    // The stage's share (start, end) of the placement, clipped to [layer_start, layer_end).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> for_stage(std::uint32_t layer_start,
                                                                     std::uint32_t layer_end) const;
    friend bool operator==(const HostExpertLayers&, const HostExpertLayers&) = default;
};

// 0 disabled, 1 record, 2 lookup and record, 3 correctness.
enum class StageKvMode : std::uint8_t { Disabled, Record, LookupRecord, Correctness };

// A stage's explicit KV cache settings; when absent the cache integration reads the
// environment. `cachegen` selects the lossy CacheGen codec for the disk tier.
struct StageKvCacheSettings {
    StageKvMode mode = StageKvMode::Disabled;
    std::uint64_t max_entries = 64;
    std::uint64_t max_bytes = 0;  // 0: no limit
    std::uint64_t min_tokens = 64;
    std::uint64_t shared_stride_tokens = 128;
    std::uint64_t shared_record_limit = 2;
    bool cachegen = false;
    friend bool operator==(const StageKvCacheSettings&, const StageKvCacheSettings&) = default;
};

struct StageConfig {
    // Identity and placement.
    std::string run_id;
    std::string topology_id;
    std::string model_id;
    std::string stage_id;
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;  // exclusive; a valid configuration has start < end
    LoadMode load_mode = LoadMode::RuntimeSlice;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> host_expert_layers;

    // Model files and device.
    std::optional<std::string> model_path;  // a package directory (or "hf://...") for LayerPackage
    std::optional<StageDevice> selected_device;
    std::optional<std::uint32_t> main_gpu;
    std::optional<std::string> checkpoint_quantization;  // absent means "preserve"

    // Multimodal projector; each absent value leaves the projector's own default.
    std::optional<std::string> projector_path;
    std::optional<bool> projector_use_gpu;
    std::optional<std::string> media_marker;
    std::optional<std::uint32_t> image_min_tokens;
    std::optional<std::uint32_t> image_max_tokens;
    std::optional<std::uint32_t> batch_max_tokens;

    // Native runtime sizing.
    std::uint32_t ctx_size = 0;
    std::uint32_t lane_count = 0;
    std::int32_t n_gpu_layers = 0;
    std::optional<std::uint32_t> n_batch;
    std::optional<std::uint32_t> n_ubatch;
    std::string cache_type_k;
    std::string cache_type_v;
    FlashAttentionType flash_attn_type = FlashAttentionType::Auto;
    bool mmap = false;
    bool mlock = false;
    std::optional<bool> repack;  // absent: the runtime decides

    // Network and neighbours.
    std::string bind_addr;
    std::optional<PeerConfig> upstream;
    std::optional<PeerConfig> downstream;  // absent on the last stage
    StageActivationCodec activation_codec = StageActivationCodec::RawF32V1;
    std::optional<StageActivationCodecPolicy> activation_codec_policy;  // absent acts as Fixed

    // From the admitted stage-load descriptor; handed to the native runtime unchanged.
    std::vector<std::string> resident_tensor_names;
    std::string resident_tensor_binding_identity;  // the activation frontier identity
    std::vector<std::string> activation_import_identities;
    std::vector<std::string> activation_import_bindings;
    std::vector<std::string> activation_export_identities;
    std::vector<std::string> activation_export_bindings;
    std::string execution_contract;

    // Further native runtime settings, handed to the runtime configuration unchanged: the
    // importance matrix of a checkpoint conversion and its digest, and nine one-byte switches.
    // The runtime record's generic slots take them in this order: preset block; load flags
    // a to c = no_host_buffer, check_tensors, direct_io; tri-states 1 to 4 = op_offload,
    // kv_offload, kv_unified, swa_full; the shifted mode = split_mode (0 none, n + 1 mode n).
    std::optional<std::string> checkpoint_imatrix;
    std::optional<std::string> checkpoint_imatrix_sha256;
    bool preset_block = false;
    bool no_host_buffer = false;
    bool check_tensors = false;
    bool direct_io = false;
    std::optional<bool> op_offload;
    std::optional<bool> kv_offload;
    std::optional<bool> kv_unified;
    std::optional<bool> swa_full;
    std::uint8_t split_mode = 0;

    // Carried for the stage load and serving path.
    std::uint64_t shutdown_generation = 0;
    std::uint64_t coordinator_term = 0;
    std::optional<std::string> load_request_json;  // the admitted load request, for reports
    std::vector<std::string> package_part_paths;   // package files to open instead of model_path
    std::optional<std::string> package_ref;
    std::optional<std::string> manifest_sha256;
    std::optional<std::string> source_model_sha256;
    std::optional<std::string> runtime_profile;
    std::optional<std::string> split_certification;
    std::optional<std::uint32_t> idle_session_limit;
    std::optional<std::uint32_t> generation_signal_window;
    bool continuous_batching = false;
    bool last_stage_decode_batch = false;  // the stage server batches decode steps itself

    std::optional<StageKvCacheSettings> kv_cache;

    friend bool operator==(const StageConfig&, const StageConfig&) = default;
};

// One stage of the split topology a stage server belongs to.
struct StageTopologyEntry {
    std::string stage_id;
    std::string endpoint;  // where the stage server listens, as in PeerConfig
    std::optional<std::string> node_id;
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    LoadMode load_mode = LoadMode::RuntimeSlice;
    friend bool operator==(const StageTopologyEntry&, const StageTopologyEntry&) = default;
};

struct StageTopology {
    std::string topology_id;
    std::string model_id;
    std::vector<StageTopologyEntry> stages;  // in stage order

    // The first entry of stage index 0: where predictions return to stage 0.
    const StageTopologyEntry* stage0() const;
    friend bool operator==(const StageTopology&, const StageTopology&) = default;
};

}  // namespace corvel_protocol::config

namespace support::json {
template <>
struct Decode<corvel_protocol::config::FlashAttentionType> {
    static Result<corvel_protocol::config::FlashAttentionType> decode(const Value& v) {
        return corvel_protocol::config::read_flash_attention(v);
    }
};
}  // namespace support::json
