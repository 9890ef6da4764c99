// Generated from stage.proto by support/tools/gen_messages.py; do not edit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "support/protobuf.hpp"

namespace corvel_protocol::proto {

enum class StageLoadMode : std::int32_t {
    unspecified = 0,
    runtime_slice = 1,
    layer_package = 2,
    artifact_slice = 3,
};

enum class FlashAttention : std::int32_t {
    unspecified = 0,
    auto_ = 1,
    disabled = 2,
    enabled = 3,
};

enum class SourceResolution : std::int32_t {
    unspecified = 0,
    normal = 1,
    local_required = 2,
};

enum class ActivationCodec : std::int32_t {
    unspecified = 0,
    raw_f32_v1 = 1,
    f16_rne_v1 = 2,
    bf16_rne_v1 = 3,
    s8_row_f32_rne_v1 = 4,
    fp8_e4m3_row_f32_rne_v1 = 5,
    fp8_e4m3_block32_e8m0_rne_v1 = 6,
    fp8_e5m2_row_f32_rne_v1 = 7,
};

enum class ActivationCodecPolicy : std::int32_t {
    unspecified = 0,
    fixed = 1,
    auto_lossless_v1 = 2,
};

enum class StageState : std::int32_t {
    unspecified = 0,
    starting = 1,
    ready = 2,
    stopping = 3,
    stopped = 4,
    failed = 5,
};

enum class SourceModelKind : std::int32_t {
    unknown = 0,
    layer_package = 1,
    plain_gguf = 2,
    split_gguf = 3,
};

enum class StageAdmissionSidecarKind : std::int32_t {
    unspecified = 0,
    mmproj = 1,
};

struct LayerRange {
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;

    bool operator==(const LayerRange&) const = default;
    static constexpr std::string_view proto_name = "LayerRange";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("layer_start", &LayerRange::layer_start),
            pb::field<2, K::uint32>("layer_end", &LayerRange::layer_end),
        };
    }
};

struct StageDevice {
    std::string backend_device;
    std::optional<std::string> stable_id;
    std::optional<std::uint64_t> index;
    std::optional<std::uint64_t> vram_bytes;

    bool operator==(const StageDevice&) const = default;
    static constexpr std::string_view proto_name = "StageDevice";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("backend_device", &StageDevice::backend_device),
            pb::field<2, K::string>("stable_id", &StageDevice::stable_id),
            pb::field<3, K::uint64>("index", &StageDevice::index),
            pb::field<4, K::uint64>("vram_bytes", &StageDevice::vram_bytes),
        };
    }
};

struct StagePeer {
    std::string stage_id;
    std::uint32_t stage_index = 0;
    std::string endpoint;
    std::optional<support::Bytes> node_id;

    bool operator==(const StagePeer&) const = default;
    static constexpr std::string_view proto_name = "StagePeer";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("stage_id", &StagePeer::stage_id),
            pb::field<2, K::uint32>("stage_index", &StagePeer::stage_index),
            pb::field<3, K::string>("endpoint", &StagePeer::endpoint),
            pb::field<4, K::bytes>("node_id", &StagePeer::node_id),
        };
    }
};

struct StageTopologyStage {
    std::string stage_id;
    std::uint32_t stage_index = 0;
    support::Bytes node_id;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::string bind_addr;

    bool operator==(const StageTopologyStage&) const = default;
    static constexpr std::string_view proto_name = "StageTopologyStage";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("stage_id", &StageTopologyStage::stage_id),
            pb::field<2, K::uint32>("stage_index", &StageTopologyStage::stage_index),
            pb::field<3, K::bytes>("node_id", &StageTopologyStage::node_id),
            pb::field<4, K::uint32>("layer_start", &StageTopologyStage::layer_start),
            pb::field<5, K::uint32>("layer_end", &StageTopologyStage::layer_end),
            pb::field<6, K::string>("bind_addr", &StageTopologyStage::bind_addr),
        };
    }
};

struct StageDFlashDraftSource {
    std::string repo;
    std::string revision;
    std::string file;
    std::string sha256;
    std::uint64_t bytes = 0;

    bool operator==(const StageDFlashDraftSource&) const = default;
    static constexpr std::string_view proto_name = "StageDFlashDraftSource";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("repo", &StageDFlashDraftSource::repo),
            pb::field<2, K::string>("revision", &StageDFlashDraftSource::revision),
            pb::field<3, K::string>("file", &StageDFlashDraftSource::file),
            pb::field<4, K::string>("sha256", &StageDFlashDraftSource::sha256),
            pb::field<5, K::uint64>("bytes", &StageDFlashDraftSource::bytes),
        };
    }
};

struct StageDFlashPlan {
    std::vector<std::uint32_t> target_layers;
    std::optional<std::string> draft_model_path;
    std::optional<std::uint32_t> max_draft_tokens;
    std::optional<std::int32_t> draft_n_gpu_layers;
    std::optional<StageDFlashDraftSource> draft_source;
    std::optional<std::string> draft_device;
    std::optional<std::string> feature_encoding;

    bool operator==(const StageDFlashPlan&) const = default;
    static constexpr std::string_view proto_name = "StageDFlashPlan";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("target_layers", &StageDFlashPlan::target_layers),
            pb::field<2, K::string>("draft_model_path", &StageDFlashPlan::draft_model_path),
            pb::field<3, K::uint32>("max_draft_tokens", &StageDFlashPlan::max_draft_tokens),
            pb::field<4, K::int32>("draft_n_gpu_layers", &StageDFlashPlan::draft_n_gpu_layers),
            pb::field<5, K::message>("draft_source", &StageDFlashPlan::draft_source),
            pb::field<6, K::string>("draft_device", &StageDFlashPlan::draft_device),
            pb::field<7, K::string>("feature_encoding", &StageDFlashPlan::feature_encoding),
        };
    }
};

struct StageLoadRuntimeSettings {
    std::optional<bool> repack;
    std::optional<bool> op_offload;
    std::optional<bool> no_host_buffer;
    std::optional<bool> check_tensors;
    std::optional<bool> direct_io;
    std::optional<std::uint32_t> main_gpu;
    std::optional<std::int32_t> split_mode;
    std::optional<bool> kv_offload;
    std::optional<bool> kv_unified;
    std::optional<bool> swa_full;
    std::optional<std::uint32_t> cache_idle_slots;
    ActivationCodecPolicy activation_codec_policy = ActivationCodecPolicy{};
    std::optional<bool> cpu_moe;
    std::optional<std::uint32_t> n_cpu_moe;

    bool operator==(const StageLoadRuntimeSettings&) const = default;
    static constexpr std::string_view proto_name = "StageLoadRuntimeSettings";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::boolean>("repack", &StageLoadRuntimeSettings::repack),
            pb::field<2, K::boolean>("op_offload", &StageLoadRuntimeSettings::op_offload),
            pb::field<3, K::boolean>("no_host_buffer", &StageLoadRuntimeSettings::no_host_buffer),
            pb::field<4, K::boolean>("check_tensors", &StageLoadRuntimeSettings::check_tensors),
            pb::field<5, K::boolean>("direct_io", &StageLoadRuntimeSettings::direct_io),
            pb::field<6, K::uint32>("main_gpu", &StageLoadRuntimeSettings::main_gpu),
            pb::field<7, K::int32>("split_mode", &StageLoadRuntimeSettings::split_mode),
            pb::field<8, K::boolean>("kv_offload", &StageLoadRuntimeSettings::kv_offload),
            pb::field<9, K::boolean>("kv_unified", &StageLoadRuntimeSettings::kv_unified),
            pb::field<10, K::boolean>("swa_full", &StageLoadRuntimeSettings::swa_full),
            pb::field<11, K::uint32>("cache_idle_slots",
                                     &StageLoadRuntimeSettings::cache_idle_slots),
            pb::field<12, K::enumeration>("activation_codec_policy",
                                          &StageLoadRuntimeSettings::activation_codec_policy),
            pb::field<13, K::boolean>("cpu_moe", &StageLoadRuntimeSettings::cpu_moe),
            pb::field<14, K::uint32>("n_cpu_moe", &StageLoadRuntimeSettings::n_cpu_moe),
        };
    }
};

struct StageAdmissionSidecar {
    StageAdmissionSidecarKind kind = StageAdmissionSidecarKind{};
    std::string artifact_id;
    std::optional<std::string> name;

    bool operator==(const StageAdmissionSidecar&) const = default;
    static constexpr std::string_view proto_name = "StageAdmissionSidecar";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::enumeration>("kind", &StageAdmissionSidecar::kind),
            pb::field<2, K::string>("artifact_id", &StageAdmissionSidecar::artifact_id),
            pb::field<3, K::string>("name", &StageAdmissionSidecar::name),
        };
    }
};

struct StageAdmissionProfile {
    std::string profile_id;
    std::string graph_identity;
    std::string profile_identity;
    std::string slice_identity;
    std::string source_snapshot_identity;
    std::string graph_configuration_id;
    std::string backend_id;
    std::vector<std::string> activation_imports;
    std::vector<std::string> activation_exports;
    std::vector<std::string> activation_import_bindings;
    std::vector<std::string> activation_export_bindings;

    bool operator==(const StageAdmissionProfile&) const = default;
    static constexpr std::string_view proto_name = "StageAdmissionProfile";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("profile_id", &StageAdmissionProfile::profile_id),
            pb::field<2, K::string>("graph_identity", &StageAdmissionProfile::graph_identity),
            pb::field<3, K::string>("profile_identity", &StageAdmissionProfile::profile_identity),
            pb::field<4, K::string>("slice_identity", &StageAdmissionProfile::slice_identity),
            pb::field<5, K::string>("source_snapshot_identity",
                                    &StageAdmissionProfile::source_snapshot_identity),
            pb::field<6, K::string>("graph_configuration_id",
                                    &StageAdmissionProfile::graph_configuration_id),
            pb::field<7, K::string>("backend_id", &StageAdmissionProfile::backend_id),
            pb::field<8, K::string>("activation_imports",
                                    &StageAdmissionProfile::activation_imports),
            pb::field<9, K::string>("activation_exports",
                                    &StageAdmissionProfile::activation_exports),
            pb::field<10, K::string>("activation_import_bindings",
                                     &StageAdmissionProfile::activation_import_bindings),
            pb::field<11, K::string>("activation_export_bindings",
                                     &StageAdmissionProfile::activation_export_bindings),
        };
    }
};

struct StageAdmissionDescriptor {
    std::uint32_t version = 0;
    std::string package_id;
    std::string plan_id;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::vector<std::string> resident_tensor_ids;
    std::vector<StageAdmissionSidecar> sidecars;
    std::vector<StageAdmissionProfile> profiles;
    std::string execution_contract;
    std::string kv_graph_state;

    bool operator==(const StageAdmissionDescriptor&) const = default;
    static constexpr std::string_view proto_name = "StageAdmissionDescriptor";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("version", &StageAdmissionDescriptor::version),
            pb::field<2, K::string>("package_id", &StageAdmissionDescriptor::package_id),
            pb::field<3, K::string>("plan_id", &StageAdmissionDescriptor::plan_id),
            pb::field<4, K::uint32>("layer_start", &StageAdmissionDescriptor::layer_start),
            pb::field<5, K::uint32>("layer_end", &StageAdmissionDescriptor::layer_end),
            pb::field<6, K::string>("resident_tensor_ids",
                                    &StageAdmissionDescriptor::resident_tensor_ids),
            pb::field<7, K::message>("sidecars", &StageAdmissionDescriptor::sidecars),
            pb::field<8, K::message>("profiles", &StageAdmissionDescriptor::profiles),
            pb::field<9, K::string>("execution_contract",
                                    &StageAdmissionDescriptor::execution_contract),
            pb::field<10, K::string>("kv_graph_state", &StageAdmissionDescriptor::kv_graph_state),
        };
    }
};

struct StageAdmissionAdmitted {
    std::optional<StageAdmissionDescriptor> descriptor;

    bool operator==(const StageAdmissionAdmitted&) const = default;
    static constexpr std::string_view proto_name = "StageAdmissionAdmitted";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::message>("descriptor", &StageAdmissionAdmitted::descriptor),
        };
    }
};

struct ActivationPartDescriptor {
    support::Bytes identity;
    std::uint32_t ggml_type = 0;
    std::uint32_t rank = 0;
    std::int32_t token_axis = 0;
    std::uint32_t flags = 0;
    std::vector<std::int64_t> dimensions;
    std::vector<std::uint64_t> byte_strides;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_bytes = 0;

    bool operator==(const ActivationPartDescriptor&) const = default;
    static constexpr std::string_view proto_name = "ActivationPartDescriptor";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::bytes>("identity", &ActivationPartDescriptor::identity),
            pb::field<2, K::uint32>("ggml_type", &ActivationPartDescriptor::ggml_type),
            pb::field<3, K::uint32>("rank", &ActivationPartDescriptor::rank),
            pb::field<4, K::sint32>("token_axis", &ActivationPartDescriptor::token_axis),
            pb::field<5, K::uint32>("flags", &ActivationPartDescriptor::flags),
            pb::field<6, K::int64>("dimensions", &ActivationPartDescriptor::dimensions),
            pb::field<7, K::uint64>("byte_strides", &ActivationPartDescriptor::byte_strides),
            pb::field<8, K::uint64>("payload_offset", &ActivationPartDescriptor::payload_offset),
            pb::field<9, K::uint64>("payload_bytes", &ActivationPartDescriptor::payload_bytes),
        };
    }
};

struct ActivationBoundaryDescriptor {
    std::uint32_t version = 0;
    support::Bytes frontier_identity;
    std::vector<ActivationPartDescriptor> parts;

    bool operator==(const ActivationBoundaryDescriptor&) const = default;
    static constexpr std::string_view proto_name = "ActivationBoundaryDescriptor";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("version", &ActivationBoundaryDescriptor::version),
            pb::field<2, K::bytes>("frontier_identity",
                                   &ActivationBoundaryDescriptor::frontier_identity),
            pb::field<3, K::message>("parts", &ActivationBoundaryDescriptor::parts),
        };
    }
};

struct LoadStage {
    std::string topology_id;
    std::string run_id;
    std::string model_id;
    std::string backend;
    std::string package_ref;
    std::string manifest_sha256;
    std::string stage_id;
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::optional<std::string> model_path;
    std::optional<StageDevice> selected_device;
    std::string bind_addr;
    std::uint32_t ctx_size = 0;
    std::int32_t n_gpu_layers = 0;
    std::string cache_type_k;
    std::string cache_type_v;
    std::uint64_t shutdown_generation = 0;
    StageLoadMode load_mode = StageLoadMode{};
    std::optional<StagePeer> upstream;
    std::optional<StagePeer> downstream;
    std::optional<std::string> projector_path;
    std::uint32_t lane_count = 0;
    std::optional<std::uint32_t> n_batch;
    std::optional<std::uint32_t> n_ubatch;
    FlashAttention flash_attn_type = FlashAttention{};
    std::optional<std::uint64_t> source_model_bytes;
    std::uint64_t coordinator_term = 0;
    std::optional<std::string> coordinator_id;
    std::uint64_t lease_until_unix_ms = 0;
    std::optional<bool> native_mtp_enabled;
    std::optional<bool> mmap;
    std::optional<bool> mlock;
    std::optional<bool> projector_use_gpu;
    std::optional<std::string> media_marker;
    std::optional<std::uint32_t> image_min_tokens;
    std::optional<std::uint32_t> image_max_tokens;
    std::optional<std::uint32_t> batch_max_tokens;
    std::int32_t glm_dsa_policy = 0;
    std::optional<std::uint32_t> generation_signal_window;
    std::optional<StageLoadRuntimeSettings> runtime_settings;
    bool continuous_batching = false;
    std::optional<std::string> source_model_sha256;
    SourceResolution source_resolution_policy = SourceResolution{};
    std::optional<std::string> runtime_profile;
    std::optional<StageAdmissionDescriptor> admission;
    std::string participant_set_hash;
    std::string topology_hash;
    ActivationCodec activation_codec = ActivationCodec{};
    ActivationCodecPolicy activation_codec_policy = ActivationCodecPolicy{};
    std::vector<StageTopologyStage> topology_stages;
    std::optional<std::string> split_certification;
    std::optional<bool> last_stage_decode_batch;
    std::optional<StageDFlashPlan> dflash;

    bool operator==(const LoadStage&) const = default;
    static constexpr std::string_view proto_name = "LoadStage";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("topology_id", &LoadStage::topology_id),
            pb::field<2, K::string>("run_id", &LoadStage::run_id),
            pb::field<3, K::string>("model_id", &LoadStage::model_id),
            pb::field<4, K::string>("backend", &LoadStage::backend),
            pb::field<5, K::string>("package_ref", &LoadStage::package_ref),
            pb::field<6, K::string>("manifest_sha256", &LoadStage::manifest_sha256),
            pb::field<7, K::string>("stage_id", &LoadStage::stage_id),
            pb::field<8, K::uint32>("stage_index", &LoadStage::stage_index),
            pb::field<9, K::uint32>("layer_start", &LoadStage::layer_start),
            pb::field<10, K::uint32>("layer_end", &LoadStage::layer_end),
            pb::field<11, K::string>("model_path", &LoadStage::model_path),
            pb::field<12, K::message>("selected_device", &LoadStage::selected_device),
            pb::field<13, K::string>("bind_addr", &LoadStage::bind_addr),
            pb::field<14, K::uint32>("ctx_size", &LoadStage::ctx_size),
            pb::field<15, K::int32>("n_gpu_layers", &LoadStage::n_gpu_layers),
            pb::field<16, K::string>("cache_type_k", &LoadStage::cache_type_k),
            pb::field<17, K::string>("cache_type_v", &LoadStage::cache_type_v),
            pb::field<18, K::uint64>("shutdown_generation", &LoadStage::shutdown_generation),
            pb::field<19, K::enumeration>("load_mode", &LoadStage::load_mode),
            pb::field<20, K::message>("upstream", &LoadStage::upstream),
            pb::field<21, K::message>("downstream", &LoadStage::downstream),
            pb::field<22, K::string>("projector_path", &LoadStage::projector_path),
            pb::field<23, K::uint32>("lane_count", &LoadStage::lane_count),
            pb::field<24, K::uint32>("n_batch", &LoadStage::n_batch),
            pb::field<25, K::uint32>("n_ubatch", &LoadStage::n_ubatch),
            pb::field<26, K::enumeration>("flash_attn_type", &LoadStage::flash_attn_type),
            pb::field<27, K::uint64>("source_model_bytes", &LoadStage::source_model_bytes),
            pb::field<28, K::uint64>("coordinator_term", &LoadStage::coordinator_term),
            pb::field<29, K::string>("coordinator_id", &LoadStage::coordinator_id),
            pb::field<30, K::uint64>("lease_until_unix_ms", &LoadStage::lease_until_unix_ms),
            pb::field<31, K::boolean>("native_mtp_enabled", &LoadStage::native_mtp_enabled),
            pb::field<32, K::boolean>("mmap", &LoadStage::mmap),
            pb::field<33, K::boolean>("mlock", &LoadStage::mlock),
            pb::field<34, K::boolean>("projector_use_gpu", &LoadStage::projector_use_gpu),
            pb::field<35, K::string>("media_marker", &LoadStage::media_marker),
            pb::field<36, K::uint32>("image_min_tokens", &LoadStage::image_min_tokens),
            pb::field<37, K::uint32>("image_max_tokens", &LoadStage::image_max_tokens),
            pb::field<38, K::uint32>("batch_max_tokens", &LoadStage::batch_max_tokens),
            pb::field<39, K::int32>("glm_dsa_policy", &LoadStage::glm_dsa_policy),
            pb::field<40, K::uint32>("generation_signal_window",
                                     &LoadStage::generation_signal_window),
            pb::field<41, K::message>("runtime_settings", &LoadStage::runtime_settings),
            pb::field<42, K::boolean>("continuous_batching", &LoadStage::continuous_batching),
            pb::field<43, K::string>("source_model_sha256", &LoadStage::source_model_sha256),
            pb::field<44, K::enumeration>("source_resolution_policy",
                                          &LoadStage::source_resolution_policy),
            pb::field<45, K::string>("runtime_profile", &LoadStage::runtime_profile),
            pb::field<46, K::message>("admission", &LoadStage::admission),
            pb::field<47, K::string>("participant_set_hash", &LoadStage::participant_set_hash),
            pb::field<48, K::string>("topology_hash", &LoadStage::topology_hash),
            pb::field<49, K::enumeration>("activation_codec", &LoadStage::activation_codec),
            pb::field<50, K::enumeration>("activation_codec_policy",
                                          &LoadStage::activation_codec_policy),
            pb::field<51, K::message>("topology_stages", &LoadStage::topology_stages),
            pb::field<52, K::string>("split_certification", &LoadStage::split_certification),
            pb::field<53, K::boolean>("last_stage_decode_batch",
                                      &LoadStage::last_stage_decode_batch),
            pb::field<54, K::message>("dflash", &LoadStage::dflash),
        };
    }
};

struct StopStage {
    std::string topology_id;
    std::string run_id;
    std::string stage_id;
    std::uint64_t shutdown_generation = 0;
    std::uint64_t coordinator_term = 0;

    bool operator==(const StopStage&) const = default;
    static constexpr std::string_view proto_name = "StopStage";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("topology_id", &StopStage::topology_id),
            pb::field<2, K::string>("run_id", &StopStage::run_id),
            pb::field<3, K::string>("stage_id", &StopStage::stage_id),
            pb::field<4, K::uint64>("shutdown_generation", &StopStage::shutdown_generation),
            pb::field<5, K::uint64>("coordinator_term", &StopStage::coordinator_term),
        };
    }
};

struct GetStageStatus {
    std::optional<std::string> topology_id;
    std::optional<std::string> run_id;
    std::optional<std::string> stage_id;

    bool operator==(const GetStageStatus&) const = default;
    static constexpr std::string_view proto_name = "GetStageStatus";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("topology_id", &GetStageStatus::topology_id),
            pb::field<2, K::string>("run_id", &GetStageStatus::run_id),
            pb::field<3, K::string>("stage_id", &GetStageStatus::stage_id),
        };
    }
};

struct GetLayerInventory {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::optional<std::string> expected_source_model_sha256;
    SourceResolution source_resolution_policy = SourceResolution{};
    std::optional<std::string> runtime_profile;

    bool operator==(const GetLayerInventory&) const = default;
    static constexpr std::string_view proto_name = "GetLayerInventory";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_id", &GetLayerInventory::model_id),
            pb::field<2, K::string>("package_ref", &GetLayerInventory::package_ref),
            pb::field<3, K::string>("manifest_sha256", &GetLayerInventory::manifest_sha256),
            pb::field<4, K::string>("expected_source_model_sha256",
                                    &GetLayerInventory::expected_source_model_sha256),
            pb::field<5, K::enumeration>("source_resolution_policy",
                                         &GetLayerInventory::source_resolution_policy),
            pb::field<6, K::string>("runtime_profile", &GetLayerInventory::runtime_profile),
        };
    }
};

struct ClaimCoordinator {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::string topology_id;
    std::string run_id;
    std::string coordinator_id;
    std::uint64_t coordinator_term = 0;
    std::string participant_set_hash;
    std::string topology_hash;
    std::uint64_t lease_until_unix_ms = 0;

    bool operator==(const ClaimCoordinator&) const = default;
    static constexpr std::string_view proto_name = "ClaimCoordinator";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_id", &ClaimCoordinator::model_id),
            pb::field<2, K::string>("package_ref", &ClaimCoordinator::package_ref),
            pb::field<3, K::string>("manifest_sha256", &ClaimCoordinator::manifest_sha256),
            pb::field<4, K::string>("topology_id", &ClaimCoordinator::topology_id),
            pb::field<5, K::string>("run_id", &ClaimCoordinator::run_id),
            pb::field<6, K::string>("coordinator_id", &ClaimCoordinator::coordinator_id),
            pb::field<7, K::uint64>("coordinator_term", &ClaimCoordinator::coordinator_term),
            pb::field<8, K::string>("participant_set_hash",
                                    &ClaimCoordinator::participant_set_hash),
            pb::field<9, K::string>("topology_hash", &ClaimCoordinator::topology_hash),
            pb::field<10, K::uint64>("lease_until_unix_ms", &ClaimCoordinator::lease_until_unix_ms),
        };
    }
};

struct StageIdle {
    bool operator==(const StageIdle&) const = default;
    static constexpr std::string_view proto_name = "StageIdle";
    static constexpr auto proto_fields() { return std::tuple{}; }
};

struct StageDFlashDraftStatus {
    std::vector<std::uint32_t> target_layers;
    std::optional<std::uint32_t> context_window;
    std::vector<std::string> feature_encodings;

    bool operator==(const StageDFlashDraftStatus&) const = default;
    static constexpr std::string_view proto_name = "StageDFlashDraftStatus";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("target_layers", &StageDFlashDraftStatus::target_layers),
            pb::field<2, K::uint32>("context_window", &StageDFlashDraftStatus::context_window),
            pb::field<3, K::string>("feature_encodings",
                                    &StageDFlashDraftStatus::feature_encodings),
        };
    }
};

struct StageStatus {
    std::string topology_id;
    std::string run_id;
    std::string model_id;
    std::string backend;
    std::string stage_id;
    std::uint32_t stage_index = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    StageState state = StageState{};
    std::string bind_addr;
    std::optional<std::string> error;
    std::uint64_t shutdown_generation = 0;
    std::optional<StageDevice> selected_device;
    std::uint32_t ctx_size = 0;
    std::optional<std::string> package_ref;
    std::optional<std::string> manifest_sha256;
    std::optional<std::string> source_model_path;
    std::optional<std::string> source_model_sha256;
    std::optional<std::uint64_t> source_model_bytes;
    std::optional<std::string> materialized_path;
    std::optional<bool> materialized_pinned;
    std::optional<std::string> projector_path;
    std::uint32_t lane_count = 0;
    std::optional<std::uint32_t> n_batch;
    std::optional<std::uint32_t> n_ubatch;
    FlashAttention flash_attn_type = FlashAttention{};
    std::uint64_t coordinator_term = 0;
    std::optional<std::string> coordinator_id;
    std::uint64_t lease_until_unix_ms = 0;
    std::optional<ActivationBoundaryDescriptor> input_activation_boundary;
    std::optional<ActivationBoundaryDescriptor> output_activation_boundary;
    ActivationCodec activation_codec = ActivationCodec{};
    ActivationCodecPolicy activation_codec_policy = ActivationCodecPolicy{};
    std::variant<std::monostate, StageIdle, StageAdmissionAdmitted> admission_state;
    static constexpr std::size_t admission_state_idle = 1;
    static constexpr std::size_t admission_state_admitted = 2;
    std::optional<std::string> split_certification;
    std::uint64_t compute_busy_nanos = 0;
    std::uint64_t compute_operations = 0;
    std::optional<StageDFlashDraftStatus> dflash_draft;
    std::uint64_t compute_decode_tokens = 0;

    bool operator==(const StageStatus&) const = default;
    static constexpr std::string_view proto_name = "StageStatus";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("topology_id", &StageStatus::topology_id),
            pb::field<2, K::string>("run_id", &StageStatus::run_id),
            pb::field<3, K::string>("model_id", &StageStatus::model_id),
            pb::field<4, K::string>("backend", &StageStatus::backend),
            pb::field<5, K::string>("stage_id", &StageStatus::stage_id),
            pb::field<6, K::uint32>("stage_index", &StageStatus::stage_index),
            pb::field<7, K::uint32>("layer_start", &StageStatus::layer_start),
            pb::field<8, K::uint32>("layer_end", &StageStatus::layer_end),
            pb::field<9, K::enumeration>("state", &StageStatus::state),
            pb::field<10, K::string>("bind_addr", &StageStatus::bind_addr),
            pb::field<11, K::string>("error", &StageStatus::error),
            pb::field<12, K::uint64>("shutdown_generation", &StageStatus::shutdown_generation),
            pb::field<13, K::message>("selected_device", &StageStatus::selected_device),
            pb::field<14, K::uint32>("ctx_size", &StageStatus::ctx_size),
            pb::field<15, K::string>("package_ref", &StageStatus::package_ref),
            pb::field<16, K::string>("manifest_sha256", &StageStatus::manifest_sha256),
            pb::field<17, K::string>("source_model_path", &StageStatus::source_model_path),
            pb::field<18, K::string>("source_model_sha256", &StageStatus::source_model_sha256),
            pb::field<19, K::uint64>("source_model_bytes", &StageStatus::source_model_bytes),
            pb::field<20, K::string>("materialized_path", &StageStatus::materialized_path),
            pb::field<21, K::boolean>("materialized_pinned", &StageStatus::materialized_pinned),
            pb::field<22, K::string>("projector_path", &StageStatus::projector_path),
            pb::field<23, K::uint32>("lane_count", &StageStatus::lane_count),
            pb::field<24, K::uint32>("n_batch", &StageStatus::n_batch),
            pb::field<25, K::uint32>("n_ubatch", &StageStatus::n_ubatch),
            pb::field<26, K::enumeration>("flash_attn_type", &StageStatus::flash_attn_type),
            pb::field<27, K::uint64>("coordinator_term", &StageStatus::coordinator_term),
            pb::field<28, K::string>("coordinator_id", &StageStatus::coordinator_id),
            pb::field<29, K::uint64>("lease_until_unix_ms", &StageStatus::lease_until_unix_ms),
            pb::field<30, K::message>("input_activation_boundary",
                                      &StageStatus::input_activation_boundary),
            pb::field<31, K::message>("output_activation_boundary",
                                      &StageStatus::output_activation_boundary),
            pb::field<32, K::enumeration>("activation_codec", &StageStatus::activation_codec),
            pb::field<33, K::enumeration>("activation_codec_policy",
                                          &StageStatus::activation_codec_policy),
            pb::oneof("admission_state", &StageStatus::admission_state,
                      pb::alt<34, K::message>("idle"), pb::alt<35, K::message>("admitted")),
            pb::field<36, K::string>("split_certification", &StageStatus::split_certification),
            pb::field<37, K::uint64>("compute_busy_nanos", &StageStatus::compute_busy_nanos),
            pb::field<38, K::uint64>("compute_operations", &StageStatus::compute_operations),
            pb::field<39, K::message>("dflash_draft", &StageStatus::dflash_draft),
            pb::field<40, K::uint64>("compute_decode_tokens", &StageStatus::compute_decode_tokens),
        };
    }
};

struct StageStatusList {
    std::vector<StageStatus> statuses;

    bool operator==(const StageStatusList&) const = default;
    static constexpr std::string_view proto_name = "StageStatusList";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::message>("statuses", &StageStatusList::statuses),
        };
    }
};

struct StageReady {
    bool accepted = false;
    std::optional<StageStatus> status;
    std::optional<std::string> error;

    bool operator==(const StageReady&) const = default;
    static constexpr std::string_view proto_name = "StageReady";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::boolean>("accepted", &StageReady::accepted),
            pb::field<2, K::message>("status", &StageReady::status),
            pb::field<3, K::string>("error", &StageReady::error),
        };
    }
};

struct LayerInventory {
    std::string model_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::uint32_t layer_count = 0;
    std::vector<LayerRange> ready_ranges;
    std::vector<LayerRange> available_ranges;
    std::vector<LayerRange> missing_ranges;
    std::optional<std::string> source_model_path;
    std::optional<std::uint64_t> source_model_bytes;
    SourceModelKind source_model_kind = SourceModelKind{};
    std::optional<std::string> source_model_sha256;
    std::optional<bool> content_addressed_local_source;

    bool operator==(const LayerInventory&) const = default;
    static constexpr std::string_view proto_name = "LayerInventory";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::string>("model_id", &LayerInventory::model_id),
            pb::field<2, K::string>("package_ref", &LayerInventory::package_ref),
            pb::field<3, K::string>("manifest_sha256", &LayerInventory::manifest_sha256),
            pb::field<4, K::uint32>("layer_count", &LayerInventory::layer_count),
            pb::field<5, K::message>("ready_ranges", &LayerInventory::ready_ranges),
            pb::field<6, K::message>("available_ranges", &LayerInventory::available_ranges),
            pb::field<7, K::message>("missing_ranges", &LayerInventory::missing_ranges),
            pb::field<8, K::string>("source_model_path", &LayerInventory::source_model_path),
            pb::field<9, K::uint64>("source_model_bytes", &LayerInventory::source_model_bytes),
            pb::field<10, K::enumeration>("source_model_kind", &LayerInventory::source_model_kind),
            pb::field<11, K::string>("source_model_sha256", &LayerInventory::source_model_sha256),
            pb::field<12, K::boolean>("content_addressed_local_source",
                                      &LayerInventory::content_addressed_local_source),
        };
    }
};

struct CoordinatorClaimAccepted {
    bool accepted = false;
    std::optional<ClaimCoordinator> claim;
    std::optional<std::string> error;

    bool operator==(const CoordinatorClaimAccepted&) const = default;
    static constexpr std::string_view proto_name = "CoordinatorClaimAccepted";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::boolean>("accepted", &CoordinatorClaimAccepted::accepted),
            pb::field<2, K::message>("claim", &CoordinatorClaimAccepted::claim),
            pb::field<3, K::string>("error", &CoordinatorClaimAccepted::error),
        };
    }
};

struct StageTransportOpen {
    std::uint32_t gen = 0;
    support::Bytes requester_id;
    std::string topology_id;
    std::string run_id;
    std::string stage_id;

    bool operator==(const StageTransportOpen&) const = default;
    static constexpr std::string_view proto_name = "StageTransportOpen";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &StageTransportOpen::gen),
            pb::field<2, K::bytes>("requester_id", &StageTransportOpen::requester_id),
            pb::field<3, K::string>("topology_id", &StageTransportOpen::topology_id),
            pb::field<4, K::string>("run_id", &StageTransportOpen::run_id),
            pb::field<5, K::string>("stage_id", &StageTransportOpen::stage_id),
        };
    }
};

struct StageControlRequest {
    std::uint32_t gen = 0;
    support::Bytes requester_id;
    std::variant<std::monostate, LoadStage, StopStage, GetStageStatus, GetLayerInventory,
                 ClaimCoordinator, LoadStage>
        command;
    static constexpr std::size_t command_load = 1;
    static constexpr std::size_t command_stop = 2;
    static constexpr std::size_t command_status = 3;
    static constexpr std::size_t command_inventory = 4;
    static constexpr std::size_t command_claim_coordinator = 5;
    static constexpr std::size_t command_load_local = 6;

    bool operator==(const StageControlRequest&) const = default;
    static constexpr std::string_view proto_name = "StageControlRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &StageControlRequest::gen),
            pb::field<2, K::bytes>("requester_id", &StageControlRequest::requester_id),
            pb::oneof("command", &StageControlRequest::command, pb::alt<3, K::message>("load"),
                      pb::alt<4, K::message>("stop"), pb::alt<5, K::message>("status"),
                      pb::alt<6, K::message>("inventory"),
                      pb::alt<7, K::message>("claim_coordinator"),
                      pb::alt<8, K::message>("load_local")),
        };
    }
};

struct StageControlResponse {
    std::uint32_t gen = 0;
    std::variant<std::monostate, StageReady, LayerInventory, StageStatusList,
                 CoordinatorClaimAccepted>
        response;
    static constexpr std::size_t response_ready = 1;
    static constexpr std::size_t response_inventory = 2;
    static constexpr std::size_t response_statuses = 3;
    static constexpr std::size_t response_claim_accepted = 4;

    bool operator==(const StageControlResponse&) const = default;
    static constexpr std::string_view proto_name = "StageControlResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &StageControlResponse::gen),
            pb::oneof("response", &StageControlResponse::response, pb::alt<2, K::message>("ready"),
                      pb::alt<3, K::message>("inventory"), pb::alt<4, K::message>("statuses"),
                      pb::alt<5, K::message>("claim_accepted")),
        };
    }
};

struct StageArtifactTransferRequest {
    std::uint32_t gen = 0;
    support::Bytes requester_id;
    std::string topology_id;
    std::string run_id;
    std::string stage_id;
    std::string package_ref;
    std::string manifest_sha256;
    std::string relative_path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256;

    bool operator==(const StageArtifactTransferRequest&) const = default;
    static constexpr std::string_view proto_name = "StageArtifactTransferRequest";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &StageArtifactTransferRequest::gen),
            pb::field<2, K::bytes>("requester_id", &StageArtifactTransferRequest::requester_id),
            pb::field<3, K::string>("topology_id", &StageArtifactTransferRequest::topology_id),
            pb::field<4, K::string>("run_id", &StageArtifactTransferRequest::run_id),
            pb::field<5, K::string>("stage_id", &StageArtifactTransferRequest::stage_id),
            pb::field<6, K::string>("package_ref", &StageArtifactTransferRequest::package_ref),
            pb::field<7, K::string>("manifest_sha256",
                                    &StageArtifactTransferRequest::manifest_sha256),
            pb::field<8, K::string>("relative_path", &StageArtifactTransferRequest::relative_path),
            pb::field<9, K::uint64>("offset", &StageArtifactTransferRequest::offset),
            pb::field<10, K::uint64>("expected_size", &StageArtifactTransferRequest::expected_size),
            pb::field<11, K::string>("expected_sha256",
                                     &StageArtifactTransferRequest::expected_sha256),
        };
    }
};

struct StageArtifactTransferResponse {
    std::uint32_t gen = 0;
    bool accepted = false;
    std::uint64_t total_size = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> error;

    bool operator==(const StageArtifactTransferResponse&) const = default;
    static constexpr std::string_view proto_name = "StageArtifactTransferResponse";
    static constexpr auto proto_fields() {
        namespace pb = support::protobuf;
        using K = pb::Kind;
        return std::tuple{
            pb::field<1, K::uint32>("gen", &StageArtifactTransferResponse::gen),
            pb::field<2, K::boolean>("accepted", &StageArtifactTransferResponse::accepted),
            pb::field<3, K::uint64>("total_size", &StageArtifactTransferResponse::total_size),
            pb::field<4, K::string>("sha256", &StageArtifactTransferResponse::sha256),
            pb::field<5, K::string>("error", &StageArtifactTransferResponse::error),
        };
    }
};

}  // namespace corvel_protocol::proto
