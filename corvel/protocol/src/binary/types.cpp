#include "corvel_protocol/binary/types.hpp"

#include <algorithm>
#include <limits>

#include "support/propagate.hpp"

namespace corvel_protocol::binary::types {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::int64_t sat_add_i64(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? kI64Max : std::numeric_limits<std::int64_t>::min();
}

std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t capped(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

}  // namespace

Result<WireMessageKind> message_kind_from_i32(std::int32_t n) {
    if ((n >= 1 && n <= 9) || (n >= 13 && n <= 24)) return static_cast<WireMessageKind>(n);
    return std::unexpected(invalid_data("unknown stage message kind"));
}

std::string_view name(WireMessageKind kind) {
    switch (kind) {
        case WireMessageKind::PrefillEmbd:
            return "PrefillEmbd";
        case WireMessageKind::DecodeEmbd:
            return "DecodeEmbd";
        case WireMessageKind::Stop:
            return "Stop";
        case WireMessageKind::PrefillFinalEmbd:
            return "PrefillFinalEmbd";
        case WireMessageKind::DecodeReplayEmbd:
            return "DecodeReplayEmbd";
        case WireMessageKind::DecodeReplayFinalEmbd:
            return "DecodeReplayFinalEmbd";
        case WireMessageKind::StateImport:
            return "StateImport";
        case WireMessageKind::DecodeReadout:
            return "DecodeReadout";
        case WireMessageKind::DecodeLightCtx:
            return "DecodeLightCtx";
        case WireMessageKind::StateExport:
            return "StateExport";
        case WireMessageKind::ConfigureGeneration:
            return "ConfigureGeneration";
        case WireMessageKind::ProbePrefill:
            return "ProbePrefill";
        case WireMessageKind::RestorePrefill:
            return "RestorePrefill";
        case WireMessageKind::TryRestorePrefill:
            return "TryRestorePrefill";
        case WireMessageKind::TryRestorePrefillDecode:
            return "TryRestorePrefillDecode";
        case WireMessageKind::TrimSession:
            return "TrimSession";
        case WireMessageKind::PredictionReturnOpen:
            return "PredictionReturnOpen";
        case WireMessageKind::VerifyWindow:
            return "VerifyWindow";
        case WireMessageKind::RetireVerifyWindow:
            return "RetireVerifyWindow";
        case WireMessageKind::DiscardStaleWindows:
            return "DiscardStaleWindows";
        case WireMessageKind::PrefillReadout:
            return "PrefillReadout";
    }
    return "?";
}

Result<WireReplyKind> reply_kind_from_i32(std::int32_t n) {
    if (n >= 1 && n <= 4) return static_cast<WireReplyKind>(n);
    return std::unexpected(invalid_data("unknown stage reply kind"));
}

std::string_view name(WireReplyKind kind) {
    switch (kind) {
        case WireReplyKind::Ack:
            return "Ack";
        case WireReplyKind::PredictedToken:
            return "PredictedToken";
        case WireReplyKind::PredictedTokens:
            return "PredictedTokens";
        case WireReplyKind::TokenScores:
            return "TokenScores";
    }
    return "?";
}

void StageStateHeader::set_native_mtp_draft_tokens(std::uint32_t count) {
    flags &= ~flag::kNativeMtpCountMask;
    flags |= (std::min(count, 15u) << flag::kNativeMtpCountShift) | flag::kNativeMtpCountPresent;
}

void StageReplyStats::observe_prefill_compute(std::uint32_t stage_index, std::int64_t us,
                                              std::uint64_t token_count) {
    std::int64_t count = capped(token_count == 0 ? 1 : token_count);
    auto& best_us = words[prefill_compute_us];
    auto& best_count = words[prefill_compute_token_count];
    if (us > 0
        && (best_us <= 0 || best_count <= 0 || count > best_count
            || (count == best_count && us > best_us))) {
        best_us = us;
        words[prefill_compute_stage_index] = stage_index;
        best_count = count;
    }
    words[prefill_compute_observation_count] =
        sat_add_i64(words[prefill_compute_observation_count], 1);
}

void StageReplyStats::observe_prefill_edge_transport(std::uint32_t stage_index,
                                                     std::int64_t write_us, std::int64_t wait_us,
                                                     std::uint64_t detail) {
    write_us = std::max<std::int64_t>(write_us, 0);
    wait_us = std::max<std::int64_t>(wait_us, 0);
    words[prefill_edge_write_us_max] = std::max(words[prefill_edge_write_us_max], write_us);
    words[prefill_edge_wait_us_max] = std::max(words[prefill_edge_wait_us_max], wait_us);
    std::int64_t total = sat_add_i64(write_us, wait_us);
    if (total > words[prefill_edge_total_us_max]) {
        words[prefill_edge_total_us_max] = total;
        words[prefill_edge_stage_index] = stage_index;
        words[prefill_edge_detail] = capped(detail);
    }
    words[prefill_edge_observation_count] = sat_add_i64(words[prefill_edge_observation_count], 1);
}

void StageReplyStats::merge(const StageReplyStats& o) {
    for (Word w :
         {kv_lookup_hits, kv_lookup_misses, kv_lookup_errors, kv_imported_pages, kv_imported_tokens,
          kv_committed_pages, kv_recorded_bytes, compute_us, aux_sum_1, aux_sum_2,
          verify_compute_us, verify_window_count, verify_message_count, verify_token_count,
          prefill_edge_observation_count, prefill_compute_observation_count}) {
        words[w] = wrap_add(words[w], o.words[w]);
    }
    words[kv_hit_stage_mask] |= o.words[kv_hit_stage_mask];
    words[kv_record_stage_mask] |= o.words[kv_record_stage_mask];
    for (Word w : {verify_max_tokens, prefill_edge_write_us_max, prefill_edge_wait_us_max,
                   aux_max_1, aux_max_2, aux_max_3, aux_max_4, aux_max_5, aux_max_6, aux_max_7}) {
        words[w] = std::max(words[w], o.words[w]);
    }
    if (o.words[prefill_edge_total_us_max] > words[prefill_edge_total_us_max]) {
        words[prefill_edge_total_us_max] = o.words[prefill_edge_total_us_max];
        words[prefill_edge_stage_index] = o.words[prefill_edge_stage_index];
        words[prefill_edge_detail] = o.words[prefill_edge_detail];
    }
    const std::int64_t our_us = words[prefill_compute_us];
    const std::int64_t our_count = words[prefill_compute_token_count];
    const std::int64_t their_us = o.words[prefill_compute_us];
    const std::int64_t their_count = o.words[prefill_compute_token_count];
    if (their_us > 0 && their_count > 0
        && (our_us <= 0 || our_count <= 0 || their_count > our_count
            || (their_count == our_count && their_us > our_us))) {
        words[prefill_compute_us] = their_us;
        words[prefill_compute_stage_index] = o.words[prefill_compute_stage_index];
        words[prefill_compute_token_count] = their_count;
    }
}

StageWireMessage StageWireMessage::stop_with_identity(std::uint64_t request_id,
                                                      std::uint64_t session_id) {
    StageWireMessage m;
    m.kind = WireMessageKind::Stop;
    m.request_id = request_id;
    m.session_id = session_id;
    m.state =
        StageStateHeader{kStateVersion, 0, 2, 0, 0, 0, -1, -1, -1, StageActivationCodec::RawF32V1};
    return m;
}

StageWireMessage StageWireMessage::configure_generation(std::uint64_t request_id,
                                                        std::uint64_t session_id,
                                                        std::int32_t prompt_token_count,
                                                        std::optional<StageSamplingConfig> sampling,
                                                        std::optional<std::string> metadata) {
    StageWireMessage m;
    m.kind = WireMessageKind::ConfigureGeneration;
    m.request_id = request_id;
    m.session_id = session_id;
    m.sampling = std::move(sampling);
    m.chat_sampling_metadata = std::move(metadata);
    m.state = StageStateHeader{kStateVersion,      0,  1,  0,  0,
                               prompt_token_count, -1, -1, -1, StageActivationCodec::RawF32V1};
    return m;
}

std::uint64_t StageWireMessage::estimated_wire_bytes() const {
    std::uint64_t n = 80;
    if (sampling) {
        n = sat_add(n, 112);
        n = sat_add(n, 8 * std::min<std::uint64_t>(sampling->logit_bias.size(), 256));
        auto strings = [&](const std::vector<std::string>& list, std::size_t max) {
            for (std::size_t i = 0; i < list.size() && i < max; ++i)
                n = sat_add(n, sat_add(4, list[i].size()));
        };
        strings(sampling->dry_sequence_breakers, 8);
        strings(sampling->samplers, 16);
    }
    if (chat_sampling_metadata) n = sat_add(n, sat_add(4, chat_sampling_metadata->size()));
    if (kind == WireMessageKind::StateImport) {
        n = sat_add(n, state_import_bytes.size());
    } else {
        n = sat_add(n, sat_add(4 * static_cast<std::uint64_t>(tokens.size()),
                               4 * static_cast<std::uint64_t>(positions.size())));
        n = sat_add(n, activation.size());
        if (kind == WireMessageKind::PrefillReadout) {
            n = sat_add(n, sat_add(4, 4 * static_cast<std::uint64_t>(selected_tokens.size())));
        }
    }
    return n;
}

Result<std::optional<activation::StageActivationFrame>> StageWireMessage::take_activation_frame() {
    if (activation.empty()) return std::optional<activation::StageActivationFrame>{};
    support::Bytes bytes = std::move(activation);
    activation = {};
    ZZ_ASSIGN_OR_RETURN(auto frame,
                        activation::decode_activation_frame(bytes, StageActivationCodec::RawF32V1));
    return std::optional<activation::StageActivationFrame>(std::move(frame));
}

}  // namespace corvel_protocol::binary::types
