// What the scheduler needs of the stage protocol: the stage configuration fields it reads and
// the binary stage message records it passes through. Only these fields are modelled here;
// the stage protocol's own component holds the full records.
#pragma once

#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/session.hpp>
#include <corvel_runtime/types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel_scheduler::services {

// The next stage of a split model.
struct DownstreamEntry {
    std::string host;  // address or name of the next stage's binary stage server
    uint16_t port = 0;
    // The next stage takes the opening word "SPLN" as a persistent lane
    // (capability "persistent-lane-marker").
    bool persistent_lane_marker = false;
    std::string endpoint() const { return host + ":" + std::to_string(port); }
};

struct StageConfig {
    std::string run_id;
    std::string model_id;
    std::string topology_id;
    std::string stage_id;
    uint32_t stage_index = 0;
    uint32_t layer_start = 0;
    uint32_t layer_end = 0;  // exclusive
    std::string load_mode = "runtime-slice";
    // Model files, tried in this order when the scheduler looks for recurrent state.
    std::optional<std::string> model_path;
    std::optional<std::string> source_model_path;
    std::optional<std::string> package_model_path;
    std::optional<uint32_t> n_batch;
    std::optional<uint32_t> n_ubatch;
    // A stage that both imports and exports activations computes one micro-batch at a time.
    std::vector<std::string> activation_import_identities;
    std::vector<std::string> activation_export_identities;
    std::optional<DownstreamEntry> downstream;
};

enum class WireMessageKind : uint8_t {
    DecodeEmbd = 2,
    DecodeReplayEmbd = 5,
    DecodeReplayFinalEmbd = 6,
    DecodeReadout = 8,
    DecodeLightCtx = 9,
    VerifyWindow = 21,
    PrefillReadout = 24,
};

// Ten 32-bit fields; the sixth carries the prompt token count of configure-generation and
// restore messages.
struct StageStateHeader {
    std::array<int32_t, 10> fields{};
    int32_t prompt_token_count() const { return fields[5]; }
};

// Sampler settings as a stage message carries them; `config.enabled` is their enabled bit.
struct StageSamplingConfig {
    corvel_runtime::types::SamplingConfig config;
};

using StageNativeMtpDraft = corvel_runtime::native_mtp::NativeMtpDraft;

struct StageWireMessage {
    WireMessageKind kind = WireMessageKind::DecodeEmbd;
    std::vector<int32_t> tokens;
    int32_t pos_start = 0;
    int32_t token_count = 0;
    StageStateHeader state;
    std::optional<StageSamplingConfig> sampling;
    std::optional<std::string> chat_sampling_metadata;
    std::optional<corvel_runtime::activation::ActivationFrame> activation;
};

// Timing statistics carried back in stage replies.
struct StageReplyStats {
    int64_t prefill_compute_us_max = 0;
    uint64_t prefill_compute_stage = 0;
    int64_t prefill_compute_tokens = 0;
    int64_t edge_transport_us_max_first = 0;
    int64_t edge_transport_us_max_second = 0;
    int64_t edge_total_us_max = 0;
    uint64_t edge_total_stage = 0;
    uint64_t edge_total_bytes = 0;
    int64_t edge_observations = 0;
    friend bool operator==(const StageReplyStats&, const StageReplyStats&) = default;
};

// An error of kind "invalid data" carrying `message`.
inline corvel_runtime::error::Error invalid_data(std::string message) {
    return corvel_runtime::error::Error(std::move(message));
}

}  // namespace corvel_scheduler::services
