// The binary stage messages that stage 0 and the stage servers exchange over TCP: the message
// with its kind and fixed state header, the sampling settings a configure-generation message
// carries, the statistics every reply carries upstream, and the reply kind. The byte layout is
// the codec's (codec.hpp); both ends share these types, so the field meanings bind both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel_protocol/binary/activation.hpp"
#include "corvel_protocol/binary/error.hpp"
#include "corvel_protocol/config.hpp"
#include "support/encoding.hpp"

namespace corvel_protocol::binary::types {

using config::StageActivationCodec;

inline constexpr std::uint32_t kStateVersion = 17;

enum class WireMessageKind : std::int32_t {
    PrefillEmbd = 1,
    DecodeEmbd = 2,
    Stop = 3,
    PrefillFinalEmbd = 4,
    DecodeReplayEmbd = 5,
    DecodeReplayFinalEmbd = 6,
    StateImport = 7,
    DecodeReadout = 8,
    DecodeLightCtx = 9,
    StateExport = 13,
    ConfigureGeneration = 14,
    ProbePrefill = 15,
    RestorePrefill = 16,
    TryRestorePrefill = 17,
    TryRestorePrefillDecode = 18,
    TrimSession = 19,
    PredictionReturnOpen = 20,
    VerifyWindow = 21,
    RetireVerifyWindow = 22,
    DiscardStaleWindows = 23,
    PrefillReadout = 24,
};

// "unknown stage message kind" for 10 to 12 and every number outside 1 to 24.
Result<WireMessageKind> message_kind_from_i32(std::int32_t number);
std::string_view name(WireMessageKind kind);

enum class WireReplyKind : std::int32_t {
    Ack = 1,
    PredictedToken = 2,
    PredictedTokens = 3,
    TokenScores = 4,
};

// "unknown stage reply kind" outside 1 to 4.
Result<WireReplyKind> reply_kind_from_i32(std::int32_t number);
std::string_view name(WireReplyKind kind);

// Bits of the state header's `flags`.
namespace flag {
inline constexpr std::uint32_t kFinal = 1u << 0;
inline constexpr std::uint32_t kLightContext = 1u << 1;
inline constexpr std::uint32_t kSamplingBlock = 1u << 3;
inline constexpr std::uint32_t kChatMetadataBlock = 1u << 5;
inline constexpr std::uint32_t kNativeMtpCountShift = 8;
inline constexpr std::uint32_t kNativeMtpCountMask = 0xFu << 8;
inline constexpr std::uint32_t kNativeMtpCountPresent = 1u << 12;
inline constexpr std::uint32_t kVerifyKeepsDraft = 1u << 13;
inline constexpr std::uint32_t kDeferDFlashDraft = 1u << 15;
inline constexpr std::uint32_t kDFlashUnattended = 1u << 16;
}  // namespace flag

// Ten 32-bit words, in this order on the wire.
struct StageStateHeader {
    std::uint32_t version = kStateVersion;
    std::int32_t prompt_index = 0;
    std::int32_t state_code = 0;  // 1 prefill, 2 decode, 3 replay, 4 light-context decode
    std::uint32_t flags = 0;
    std::int32_t checkpoint_generation = 0;
    std::int32_t prompt_token_count = 0;
    std::int32_t decode_step = -1;
    std::int32_t current_token = -1;
    std::int32_t source_stage_index = -1;  // -1: the message carries no activation frame
    StageActivationCodec activation_codec = StageActivationCodec::RawF32V1;

    // Stores min(count, 15) in bits 8 to 11 and sets bit 12; other bits are kept.
    void set_native_mtp_draft_tokens(std::uint32_t count);
    friend bool operator==(const StageStateHeader&, const StageStateHeader&) = default;
};

struct LogitBias {
    std::int32_t token = 0;
    float bias = 0;
    friend bool operator==(const LogitBias&, const LogitBias&) = default;
};

struct StageSamplingConfig {
    std::vector<LogitBias> logit_bias;
    std::vector<std::string> dry_sequence_breakers = {"\n", ":", "\"", "*"};
    std::vector<std::string> samplers = {"penalties", "dry",       "top_n_sigma",
                                         "top_k",     "typical_p", "top_p",
                                         "min_p",     "xtc",       "temperature"};
    std::uint32_t flags = 0;  // bit 0 sampling enabled, bit 1 ignore end of sequence
    std::uint32_t seed = 0;
    float temperature = 1.0f;
    float top_p = 1.0f;
    std::int32_t top_k = 0;
    float min_p = 0.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float repeat_penalty = 1.0f;
    std::int32_t penalty_last_n = 64;
    float typical_p = 1.0f;
    float top_nsigma = -1.0f;
    float dynatemp_range = 0.0f;
    float dynatemp_exponent = 1.0f;
    float dry_multiplier = 0.0f;
    float dry_base = 1.75f;
    std::int32_t dry_allowed_length = 2;
    std::int32_t dry_penalty_last_n = 64;
    float xtc_probability = 0.0f;
    float xtc_threshold = 0.1f;
    std::int32_t mirostat_mode = 0;
    float mirostat_entropy = 5.0f;
    float mirostat_learning_rate = 0.1f;
    std::int32_t reasoning_budget = -1;  // tokens; -1 none
    bool ignore_eos = false;
    friend bool operator==(const StageSamplingConfig&, const StageSamplingConfig&) = default;
};

// 34 signed 64-bit words, sent verbatim in every reply; each word merges by its rule.
struct StageReplyStats {
    static constexpr std::size_t kWords = 34;
    std::array<std::int64_t, kWords> words{};

    // Word indexes (byte offset / 8).
    enum Word : std::size_t {
        kv_lookup_hits,
        kv_lookup_misses,
        kv_lookup_errors,
        kv_imported_pages,
        kv_imported_tokens,
        kv_committed_pages,
        kv_recorded_bytes,
        kv_hit_stage_mask,
        kv_record_stage_mask,
        compute_us,
        aux_sum_1,
        aux_sum_2,
        verify_compute_us,
        verify_window_count,
        verify_message_count,
        verify_token_count,
        verify_max_tokens,
        prefill_edge_write_us_max,
        prefill_edge_wait_us_max,
        prefill_edge_total_us_max,
        prefill_edge_stage_index,
        prefill_edge_detail,
        prefill_edge_observation_count,
        prefill_compute_us,
        prefill_compute_stage_index,
        prefill_compute_token_count,
        prefill_compute_observation_count,
        aux_max_1,
        aux_max_2,
        aux_max_3,
        aux_max_4,
        aux_max_5,
        aux_max_6,
        aux_max_7,
    };

    std::int64_t& operator[](Word w) { return words[w]; }
    std::int64_t operator[](Word w) const { return words[w]; }

    void observe_prefill_compute(std::uint32_t stage_index, std::int64_t compute_us,
                                 std::uint64_t token_count);
    void observe_prefill_edge_transport(std::uint32_t stage_index, std::int64_t write_us,
                                        std::int64_t wait_us, std::uint64_t detail);
    void merge(const StageReplyStats& other);
    friend bool operator==(const StageReplyStats&, const StageReplyStats&) = default;
};

struct StageWireMessage {
    std::vector<std::int32_t> tokens;
    std::vector<std::int32_t> positions;
    support::Bytes activation;  // an encoded activation frame, or empty
    support::Bytes state_import_bytes;
    std::vector<std::int32_t> selected_tokens;
    std::optional<StageSamplingConfig> sampling;
    std::optional<std::string> chat_sampling_metadata;
    StageStateHeader state;
    std::uint64_t request_id = 0;
    std::uint64_t session_id = 0;
    WireMessageKind kind = WireMessageKind::PrefillEmbd;
    std::int32_t pos_start = 0;
    std::int32_t token_count = 0;

    static StageWireMessage stop_with_identity(std::uint64_t request_id, std::uint64_t session_id);
    static StageWireMessage configure_generation(std::uint64_t request_id, std::uint64_t session_id,
                                                 std::int32_t prompt_token_count,
                                                 std::optional<StageSamplingConfig> sampling,
                                                 std::optional<std::string> chat_sampling_metadata);

    // The frame size in bytes (saturating); exact whenever the lists respect the wire limits.
    std::uint64_t estimated_wire_bytes() const;
    // None for an empty `activation`; otherwise moves the bytes out (leaving `activation` empty
    // on every outcome) and decodes them as a RawF32V1 frame.
    Result<std::optional<activation::StageActivationFrame>> take_activation_frame();
    friend bool operator==(const StageWireMessage&, const StageWireMessage&) = default;
};

}  // namespace corvel_protocol::binary::types
