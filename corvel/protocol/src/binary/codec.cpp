#include "corvel_protocol/binary/codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace corvel_protocol::binary::codec {

static_assert(std::endian::native == std::endian::little,
              "sideband values and statistics are written straight from memory");

using types::StageSamplingConfig;
using types::WireMessageKind;
namespace flag = types::flag;

namespace {

// Appends little-endian values to a buffer.
struct Appender {
    support::Bytes& out;
    void u32(std::uint32_t v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

// Reads little-endian values from a stream.
struct Reader {
    ByteSource& in;
    Result<std::uint32_t> u32() {
        std::uint32_t v = 0;
        ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(&v), 4}));
        return v;
    }
    Result<std::int32_t> i32() {
        ZZ_ASSIGN_OR_RETURN(std::uint32_t v, u32());
        return static_cast<std::int32_t>(v);
    }
    Result<float> f32() {
        ZZ_ASSIGN_OR_RETURN(std::uint32_t v, u32());
        return std::bit_cast<float>(v);
    }
    Result<std::uint64_t> u64() {
        std::uint64_t v = 0;
        ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(&v), 8}));
        return v;
    }
    // `count` values of four bytes, in pieces of at most 4,096, into a list of that size.
    Result<std::vector<std::int32_t>> i32_values(std::uint64_t count) {
        std::vector<std::int32_t> values(count);
        auto* bytes = reinterpret_cast<std::uint8_t*>(values.data());
        for (std::uint64_t done = 0; done < count;) {
            std::uint64_t piece = std::min<std::uint64_t>(4096, count - done);
            ZZ_RETURN_IF_ERROR(read_exact(in, {bytes + done * 4, piece * 4}));
            done += piece;
        }
        return values;
    }
    // Exactly `count` bytes. Without a budget the buffer grows with what actually arrives.
    Result<support::Bytes> bytes(std::uint64_t count, bool admitted) {
        support::Bytes out;
        if (admitted) {
            out.resize(count);
            ZZ_RETURN_IF_ERROR(read_exact(in, out));
            return out;
        }
        constexpr std::uint64_t kFirstPiece = 1 << 20;
        std::uint64_t have = 0;
        while (have < count) {
            std::uint64_t next = std::min(count, std::max(kFirstPiece, have * 2));
            out.resize(next);
            ZZ_RETURN_IF_ERROR(read_exact(in, std::span(out.data() + have, next - have)));
            have = next;
        }
        return out;
    }
};

bool activationless(WireMessageKind kind, std::int32_t source_stage_index) {
    return kind == WireMessageKind::StateImport || source_stage_index < 0
           || kind == WireMessageKind::Stop || kind == WireMessageKind::ProbePrefill
           || kind == WireMessageKind::RestorePrefill || kind == WireMessageKind::TryRestorePrefill;
}

Status check_strings(const std::vector<std::string>& list, std::size_t max) {
    for (std::size_t i = 0; i < list.size() && i < max; ++i) {
        if (list[i].size() > kMaxSamplingStringBytes) {
            return std::unexpected(invalid_data("sampling string exceeds maximum length"));
        }
    }
    return {};
}

void append_strings(Appender& a, const std::vector<std::string>& list, std::size_t max) {
    std::size_t n = std::min(list.size(), max);
    a.u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        a.u32(static_cast<std::uint32_t>(list[i].size()));
        a.raw(list[i].data(), list[i].size());
    }
}

void append_sampling(Appender& a, const StageSamplingConfig& s) {
    a.u32(s.flags);
    a.u32(s.seed);
    a.f32(s.temperature);
    a.f32(s.top_p);
    a.i32(s.top_k);
    a.f32(s.min_p);
    a.f32(s.presence_penalty);
    a.f32(s.frequency_penalty);
    a.f32(s.repeat_penalty);
    a.i32(s.penalty_last_n);
    std::size_t biases = std::min(s.logit_bias.size(), kMaxLogitBias);
    a.u32(static_cast<std::uint32_t>(biases));
    for (std::size_t i = 0; i < biases; ++i) {
        a.i32(s.logit_bias[i].token);
        a.f32(s.logit_bias[i].bias);
    }
    for (float f : {s.typical_p, s.top_nsigma, s.dynatemp_range, s.dynatemp_exponent,
                    s.dry_multiplier, s.dry_base})
        a.f32(f);
    a.i32(s.dry_allowed_length);
    a.i32(s.dry_penalty_last_n);
    append_strings(a, s.dry_sequence_breakers, kMaxDrySequenceBreakers);
    a.f32(s.xtc_probability);
    a.f32(s.xtc_threshold);
    a.i32(s.mirostat_mode);
    a.f32(s.mirostat_entropy);
    a.f32(s.mirostat_learning_rate);
    append_strings(a, s.samplers, kMaxSamplers);
    a.i32(s.reasoning_budget);
    a.u32(s.ignore_eos ? 1 : 0);
}

const char* const kSamplingBudgetText = "sampling config exceeds frame budget";

Result<std::vector<std::string>> read_strings(Reader& r, std::size_t max,
                                              std::optional<std::uint64_t> budget,
                                              std::uint64_t& consumed) {
    ZZ_ASSIGN_OR_RETURN(std::uint32_t count, r.u32());
    if (count > max) return std::unexpected(invalid_data("sampling string count exceeds maximum"));
    ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, 4ull * count, kSamplingBudgetText));
    std::vector<std::string> list;
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ZZ_ASSIGN_OR_RETURN(std::uint32_t len, r.u32());
        if (len > kMaxSamplingStringBytes) {
            return std::unexpected(invalid_data("sampling string exceeds maximum length"));
        }
        ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, len, kSamplingBudgetText));
        std::string s(len, '\0');
        ZZ_RETURN_IF_ERROR(read_exact(r.in, {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}));
        if (!support::utf8::is_valid(s)) {
            return std::unexpected(invalid_data("sampling string is not UTF-8"));
        }
        list.push_back(std::move(s));
    }
    return list;
}

Result<StageSamplingConfig> read_sampling(Reader& r, std::optional<std::uint64_t> budget,
                                          std::uint64_t& consumed) {
    ZZ_RETURN_IF_ERROR(
        admit_frame_bytes(budget, consumed, kSamplingFixedBytes, kSamplingBudgetText));
    StageSamplingConfig s;
    ZZ_ASSIGN_OR_RETURN(s.flags, r.u32());
    ZZ_ASSIGN_OR_RETURN(s.seed, r.u32());
    ZZ_ASSIGN_OR_RETURN(s.temperature, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.top_p, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.top_k, r.i32());
    ZZ_ASSIGN_OR_RETURN(s.min_p, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.presence_penalty, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.frequency_penalty, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.repeat_penalty, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.penalty_last_n, r.i32());
    ZZ_ASSIGN_OR_RETURN(std::uint32_t biases, r.u32());
    if (biases > kMaxLogitBias) {
        return std::unexpected(invalid_data("logit bias count exceeds maximum"));
    }
    ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, 8ull * biases, kSamplingBudgetText));
    s.logit_bias.resize(biases);
    for (auto& entry : s.logit_bias) {
        ZZ_ASSIGN_OR_RETURN(entry.token, r.i32());
        ZZ_ASSIGN_OR_RETURN(entry.bias, r.f32());
    }
    for (float* f : {&s.typical_p, &s.top_nsigma, &s.dynatemp_range, &s.dynatemp_exponent,
                     &s.dry_multiplier, &s.dry_base}) {
        ZZ_ASSIGN_OR_RETURN(*f, r.f32());
    }
    ZZ_ASSIGN_OR_RETURN(s.dry_allowed_length, r.i32());
    ZZ_ASSIGN_OR_RETURN(s.dry_penalty_last_n, r.i32());
    ZZ_ASSIGN_OR_RETURN(s.dry_sequence_breakers,
                        read_strings(r, kMaxDrySequenceBreakers, budget, consumed));
    ZZ_ASSIGN_OR_RETURN(s.xtc_probability, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.xtc_threshold, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.mirostat_mode, r.i32());
    ZZ_ASSIGN_OR_RETURN(s.mirostat_entropy, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.mirostat_learning_rate, r.f32());
    ZZ_ASSIGN_OR_RETURN(s.samplers, read_strings(r, kMaxSamplers, budget, consumed));
    ZZ_ASSIGN_OR_RETURN(s.reasoning_budget, r.i32());
    ZZ_ASSIGN_OR_RETURN(std::uint32_t ignore, r.u32());
    s.ignore_eos = ignore != 0;
    return s;
}

// Checks a frame the writer is about to send, or a reader received, against its message.
Result<activation::FrameFacts> check_carried_frame(std::span<const std::uint8_t> wire,
                                                   StageActivationCodec codec,
                                                   std::int32_t token_count,
                                                   std::int32_t source_stage_index) {
    ZZ_ASSIGN_OR_RETURN(auto facts, activation::check_activation_frame(wire, codec));
    ZZ_RETURN_IF_ERROR(validate_activation_frame_header(facts.token_count, facts.producer_stage,
                                                        token_count, source_stage_index));
    return facts;
}

// Small pieces go out in the head buffer; larger ones are written from where they lie.
constexpr std::size_t kGatherLimit = 16 * 1024;

}  // namespace

Status admit_frame_bytes(std::optional<std::uint64_t> budget, std::uint64_t& consumed,
                         std::uint64_t bytes, std::string_view text) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(consumed, bytes, &next)) next = UINT64_MAX;
    if (budget && next > *budget) return std::unexpected(invalid_data(text));
    consumed = next;
    return {};
}

Status validate_activation_frame_header(std::uint32_t frame_token_count,
                                        std::uint32_t frame_producer_stage,
                                        std::int32_t token_count, std::int32_t source_stage_index) {
    if (token_count < 0 || static_cast<std::uint32_t>(token_count) != frame_token_count) {
        return std::unexpected(
            invalid_data("activation frame token count does not match stage message"));
    }
    if (static_cast<std::int64_t>(frame_producer_stage) != source_stage_index) {
        return std::unexpected(
            invalid_data("activation frame producer does not match stage message"));
    }
    return {};
}

// ---- writing a message ---------------------------------------------------------------------

Status write_stage_message(ByteSink& out, const StageWireMessage& m) {
    if (m.estimated_wire_bytes() > kFrameBudgetBytes) {
        return std::unexpected(invalid_input("stage message exceeds frame budget"));
    }
    const bool readout = m.kind == WireMessageKind::PrefillReadout;
    if (readout) {
        if (m.sampling || m.chat_sampling_metadata || m.pos_start < 0 || m.token_count <= 0
            || static_cast<std::uint64_t>(m.token_count) != m.tokens.size()) {
            return std::unexpected(invalid_input("invalid causal readout message"));
        }
    } else if (!m.selected_tokens.empty()) {
        return std::unexpected(invalid_input("selected tokens require a readout message"));
    }
    if (m.tokens.size() > kMaxSidebandValues) {
        return std::unexpected(invalid_input("too many tokens"));
    }
    if (m.positions.size() > kMaxSidebandValues) {
        return std::unexpected(invalid_input("too many position sideband values"));
    }
    const bool no_frame = activationless(m.kind, m.state.source_stage_index);
    if (no_frame) {
        if (!m.activation.empty()) {
            return std::unexpected(
                invalid_input("activationless stage message contains activation payload"));
        }
    } else {
        if (m.activation.size() > kMaxActivationPayloadBytes) {
            return std::unexpected(invalid_input("activation payload byte count exceeds maximum"));
        }
        ZZ_RETURN_IF_ERROR(check_carried_frame(m.activation, m.state.activation_codec,
                                               m.token_count, m.state.source_stage_index));
    }
    if (m.sampling) {
        ZZ_RETURN_IF_ERROR(
            check_strings(m.sampling->dry_sequence_breakers, kMaxDrySequenceBreakers));
        ZZ_RETURN_IF_ERROR(check_strings(m.sampling->samplers, kMaxSamplers));
    }
    if (m.chat_sampling_metadata && m.chat_sampling_metadata->size() > kMaxChatMetadataBytes) {
        return std::unexpected(invalid_input("chat sampling metadata is too large"));
    }
    if (readout) ZZ_RETURN_IF_ERROR(readout::check_tokens(m.selected_tokens));
    const bool state_import = m.kind == WireMessageKind::StateImport;
    if (state_import) {
        if (m.token_count < 0
            || static_cast<std::uint64_t>(m.token_count) != m.state_import_bytes.size()) {
            return std::unexpected(invalid_input("state import raw byte count mismatch"));
        }
        if (m.state_import_bytes.size() > kMaxStateImportBytes) {
            return std::unexpected(invalid_input("state import raw byte count exceeds maximum"));
        }
    }
    // A Stop frame ends after its blocks, so its sidebands are always sent empty.
    const bool stop = m.kind == WireMessageKind::Stop;
    const std::size_t token_values = stop ? 0 : m.tokens.size();
    const std::size_t position_values = stop ? 0 : m.positions.size();

    support::Bytes head;
    head.reserve(kFixedPartBytes + 256);
    Appender a{head};
    std::uint32_t flags = m.state.flags & ~(flag::kSamplingBlock | flag::kChatMetadataBlock);
    if (m.sampling) flags |= flag::kSamplingBlock;
    if (m.chat_sampling_metadata) flags |= flag::kChatMetadataBlock;
    a.i32(static_cast<std::int32_t>(m.kind));
    a.i32(m.pos_start);
    a.i32(m.token_count);
    a.u32(static_cast<std::uint32_t>(token_values));
    a.u32(static_cast<std::uint32_t>(position_values));
    a.u32(m.state.version);
    a.i32(m.state.prompt_index);
    a.i32(m.state.state_code);
    a.u32(flags);
    a.i32(m.state.checkpoint_generation);
    a.i32(m.state.prompt_token_count);
    a.i32(m.state.decode_step);
    a.i32(m.state.current_token);
    a.i32(m.state.source_stage_index);
    a.i32(config::wire_number(m.state.activation_codec));
    a.u32(no_frame ? 0 : static_cast<std::uint32_t>(m.activation.size()));
    a.u64(m.request_id);
    a.u64(m.session_id);
    if (m.sampling) append_sampling(a, *m.sampling);
    if (m.chat_sampling_metadata) {
        a.u32(static_cast<std::uint32_t>(m.chat_sampling_metadata->size()));
        a.raw(m.chat_sampling_metadata->data(), m.chat_sampling_metadata->size());
    }
    if (readout) readout::append_tokens(head, m.selected_tokens);
    if (state_import) {
        if (m.state_import_bytes.size() <= kGatherLimit) {
            a.bytes(m.state_import_bytes);
            return write_all(out, head);
        }
        ZZ_RETURN_IF_ERROR(write_all(out, head));
        return write_all(out, m.state_import_bytes);
    }
    if (stop) return write_all(out, head);

    std::span<const std::uint8_t> tokens(reinterpret_cast<const std::uint8_t*>(m.tokens.data()),
                                         token_values * 4);
    std::span<const std::uint8_t> positions(
        reinterpret_cast<const std::uint8_t*>(m.positions.data()), position_values * 4);
    std::span<const std::uint8_t> payload =
        no_frame ? std::span<const std::uint8_t>{} : std::span(m.activation);
    for (auto piece : {tokens, positions, payload}) {
        if (piece.empty()) continue;
        if (head.size() + piece.size() <= kGatherLimit) {
            a.bytes(piece);
        } else {
            ZZ_RETURN_IF_ERROR(write_all(out, head));
            head.clear();
            ZZ_RETURN_IF_ERROR(write_all(out, piece));
        }
    }
    return write_all(out, head);
}

// ---- reading a message -------------------------------------------------------------------

Result<StageWireMessage> read_stage_message_inner(ByteSource& in, StageActivationCodec configured,
                                                  std::optional<StageActivationCodecPolicy> policy,
                                                  std::optional<std::uint64_t> budget) {
    Reader r{in};
    StageWireMessage m;
    ZZ_ASSIGN_OR_RETURN(std::int32_t kind_number, r.i32());
    ZZ_ASSIGN_OR_RETURN(m.kind, types::message_kind_from_i32(kind_number));

    std::uint8_t rest[kFixedPartBytes - 4];
    ZZ_RETURN_IF_ERROR(read_exact(in, rest));
    auto word = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, rest + offset - 4, 4);
        return v;
    };
    auto sword = [&](std::size_t offset) { return static_cast<std::int32_t>(word(offset)); };
    m.pos_start = sword(4);
    m.token_count = sword(8);
    const std::int32_t token_values = sword(12);
    const std::int32_t position_values = sword(16);
    m.state.version = word(20);
    m.state.prompt_index = sword(24);
    m.state.state_code = sword(28);
    m.state.flags = word(32);
    m.state.checkpoint_generation = sword(36);
    m.state.prompt_token_count = sword(40);
    m.state.decode_step = sword(44);
    m.state.current_token = sword(48);
    m.state.source_stage_index = sword(52);
    auto codec = config::codec_from_wire(sword(56));
    if (!codec) return std::unexpected(invalid_data("unknown stage activation codec"));
    m.state.activation_codec = *codec;
    if (m.state.version != types::kStateVersion) {
        return std::unexpected(invalid_data("unsupported stage state version"));
    }
    ZZ_ASSIGN_OR_RETURN(std::uint64_t payload_count,
                        checked_i32_len(sword(60), kMaxActivationPayloadBytes,
                                        "negative activation payload byte count",
                                        "activation payload byte count exceeds maximum"));
    std::memcpy(&m.request_id, rest + 64 - 4, 8);
    std::memcpy(&m.session_id, rest + 72 - 4, 8);
    std::uint64_t consumed = kFixedPartBytes;

    const bool no_frame = activationless(m.kind, m.state.source_stage_index);
    if (no_frame) {
        if (payload_count != 0) {
            return std::unexpected(
                invalid_data("activationless stage message contains activation payload"));
        }
    } else if (policy) {
        bool ok = *policy == StageActivationCodecPolicy::Fixed
                      ? *codec == configured
                      : configured == StageActivationCodec::RawF32V1
                            && (*codec == StageActivationCodec::RawF32V1
                                || *codec == StageActivationCodec::F16RneV1
                                || *codec == StageActivationCodec::Bf16RneV1);
        if (!ok) return std::unexpected(invalid_data("stage activation codec mismatch"));
    }
    ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, payload_count,
                                         "activation payload byte count exceeds frame budget"));

    if (m.state.flags & flag::kSamplingBlock) {
        ZZ_ASSIGN_OR_RETURN(m.sampling, read_sampling(r, budget, consumed));
    }
    if (m.state.flags & flag::kChatMetadataBlock) {
        ZZ_ASSIGN_OR_RETURN(std::uint32_t len, r.u32());
        ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, std::uint64_t{len} + 4,
                                             "chat sampling metadata length exceeds frame budget"));
        if (len > kMaxChatMetadataBytes) {
            return std::unexpected(invalid_data("chat sampling metadata length exceeds maximum"));
        }
        std::string text(len, '\0');
        ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(text.data()), len}));
        if (!support::utf8::is_valid(text)) {
            return std::unexpected(invalid_data("chat sampling metadata is not UTF-8"));
        }
        m.chat_sampling_metadata = std::move(text);
    }
    if (m.kind == WireMessageKind::Stop) return m;
    if (m.kind == WireMessageKind::PrefillReadout) {
        if ((m.state.flags & flag::kSamplingBlock) || token_values != m.token_count
            || m.token_count <= 0 || m.chat_sampling_metadata || m.pos_start < 0) {
            return std::unexpected(invalid_data("invalid causal readout message"));
        }
        ZZ_ASSIGN_OR_RETURN(m.selected_tokens, readout::read_tokens(in));
    }
    if (token_values < 0 || m.token_count < 0 || position_values < 0) {
        return std::unexpected(invalid_data("negative wire count"));
    }
    if (static_cast<std::uint64_t>(token_values) > kMaxSidebandValues) {
        return std::unexpected(invalid_data("token sideband count exceeds maximum"));
    }
    if (static_cast<std::uint64_t>(position_values) > kMaxSidebandValues) {
        return std::unexpected(invalid_data("position sideband count exceeds maximum"));
    }
    ZZ_RETURN_IF_ERROR(admit_frame_bytes(
        budget, consumed, 4 * (static_cast<std::uint64_t>(token_values) + position_values),
        "sideband value count exceeds frame budget"));
    if (m.kind == WireMessageKind::StateImport) {
        auto raw = static_cast<std::uint64_t>(m.token_count);
        if (raw > kMaxStateImportBytes) {
            return std::unexpected(invalid_data("state import byte count exceeds maximum"));
        }
        ZZ_RETURN_IF_ERROR(admit_frame_bytes(budget, consumed, raw,
                                             "state import byte count exceeds frame budget"));
        ZZ_ASSIGN_OR_RETURN(m.state_import_bytes, r.bytes(raw, budget.has_value()));
        return m;
    }
    ZZ_ASSIGN_OR_RETURN(m.tokens, r.i32_values(static_cast<std::uint64_t>(token_values)));
    ZZ_ASSIGN_OR_RETURN(m.positions, r.i32_values(static_cast<std::uint64_t>(position_values)));
    ZZ_ASSIGN_OR_RETURN(support::Bytes payload, r.bytes(payload_count, budget.has_value()));
    if (!payload.empty()) {
        if (*codec == StageActivationCodec::RawF32V1) {
            ZZ_RETURN_IF_ERROR(
                check_carried_frame(payload, *codec, m.token_count, m.state.source_stage_index));
            m.activation = std::move(payload);
        } else {
            activation::FrameFacts facts;
            ZZ_ASSIGN_OR_RETURN(m.activation, activation::transcode_to_raw_activation_frame(
                                                  payload, *codec, &facts));
            ZZ_RETURN_IF_ERROR(validate_activation_frame_header(facts.token_count,
                                                                facts.producer_stage, m.token_count,
                                                                m.state.source_stage_index));
        }
    }
    return m;
}

// ---- replies -------------------------------------------------------------------------------

namespace {

void append_stats(support::Bytes& out, const StageReplyStats& stats) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(stats.words.data());
    out.insert(out.end(), p, p + kReplyStatsBytes);
}

}  // namespace

Status send_reply_message(ByteSink& out, const StageReply& reply) {
    if (reply.predicted_tokens.size() > kMaxPredictedTokens) {
        return std::unexpected(invalid_input("too many predicted tokens"));
    }
    const bool scores = reply.kind == WireReplyKind::TokenScores;
    if (scores) {
        if (!reply.predicted_tokens.empty() || reply.native_mtp_draft
            || reply.predicted_token != -1) {
            return std::unexpected(invalid_input("readout reply cannot contain generated tokens"));
        }
    } else if (!reply.scores.empty()) {
        return std::unexpected(invalid_input("scores require a readout reply"));
    }
    if (reply.native_mtp_draft && reply.native_mtp_draft->tokens.size() > kMaxPredictedTokens) {
        return std::unexpected(invalid_input("too many native MTP draft tokens"));
    }
    if (scores) ZZ_RETURN_IF_ERROR(readout::check_scores(reply.scores));

    support::Bytes frame;
    frame.reserve(20 + 4 * reply.predicted_tokens.size() + kReplyStatsBytes + 16);
    Appender a{frame};
    a.i32(static_cast<std::int32_t>(reply.kind));
    a.i32(reply.predicted_token);
    a.u32(static_cast<std::uint32_t>(reply.predicted_tokens.size()));
    a.raw(reply.predicted_tokens.data(), 4 * reply.predicted_tokens.size());
    a.i32(reply.window_id);
    std::uint32_t marker = reply.deferred_draft ? 0x100u : 0u;
    if (const auto& draft = reply.native_mtp_draft) {
        marker += draft->draft_flag ? 2 : 1;
        a.u32(marker);
        a.u32(static_cast<std::uint32_t>(draft->tokens.size()));
        a.raw(draft->tokens.data(), 4 * draft->tokens.size());
        a.u64(draft->trailing_value);
    } else {
        a.u32(marker);
    }
    append_stats(frame, reply.stats);
    if (scores) readout::append_scores(frame, reply.scores);
    return write_all(out, frame);
}

Status send_reply_ack(ByteSink& out) {
    return send_reply_ack_with_stats(out, StageReplyStats{});
}

Status send_reply_ack_with_stats(ByteSink& out, const StageReplyStats& stats) {
    support::Bytes frame(20, 0);
    frame[0] = 1;
    append_stats(frame, stats);
    return write_all(out, frame);
}

Status write_reply_stats(ByteSink& out, const StageReplyStats& stats) {
    return write_all(out,
                     {reinterpret_cast<const std::uint8_t*>(stats.words.data()), kReplyStatsBytes});
}

Result<StageReplyStats> read_reply_stats(ByteSource& in) {
    StageReplyStats stats;
    ZZ_RETURN_IF_ERROR(
        read_exact(in, {reinterpret_cast<std::uint8_t*>(stats.words.data()), kReplyStatsBytes}));
    return stats;
}

Result<DraftMarker> read_native_mtp_draft(ByteSource& in) {
    Reader r{in};
    ZZ_ASSIGN_OR_RETURN(std::uint32_t marker, r.u32());
    DraftMarker out;
    out.deferred_draft = (marker & 0x100u) != 0;
    std::uint32_t rest = marker & ~0x100u;
    if (rest == 0) return out;
    if (rest != 1 && rest != 2) {
        return std::unexpected(invalid_data("unknown native MTP draft reply marker"));
    }
    ZZ_ASSIGN_OR_RETURN(std::int32_t count, r.i32());
    ZZ_ASSIGN_OR_RETURN(
        auto n, checked_i32_len(count, kMaxPredictedTokens, "negative native MTP draft token count",
                                "native MTP draft token count exceeds maximum"));
    StageNativeMtpDraft draft;
    draft.draft_flag = rest == 2;
    ZZ_ASSIGN_OR_RETURN(draft.tokens, r.i32_values(n));
    ZZ_ASSIGN_OR_RETURN(draft.trailing_value, r.u64());
    out.draft = std::move(draft);
    return out;
}

Result<StageReply> recv_reply(ByteSource& in) {
    Reader r{in};
    StageReply reply;
    ZZ_ASSIGN_OR_RETURN(std::int32_t kind, r.i32());
    ZZ_ASSIGN_OR_RETURN(reply.kind, types::reply_kind_from_i32(kind));
    ZZ_ASSIGN_OR_RETURN(reply.predicted_token, r.i32());
    ZZ_ASSIGN_OR_RETURN(std::int32_t count, r.i32());
    ZZ_ASSIGN_OR_RETURN(
        auto n, checked_i32_len(count, kMaxPredictedTokens, "negative predicted token count",
                                "predicted token count exceeds maximum"));
    ZZ_ASSIGN_OR_RETURN(reply.predicted_tokens, r.i32_values(n));
    ZZ_ASSIGN_OR_RETURN(reply.window_id, r.i32());
    ZZ_ASSIGN_OR_RETURN(DraftMarker marker, read_native_mtp_draft(in));
    reply.deferred_draft = marker.deferred_draft;
    reply.native_mtp_draft = std::move(marker.draft);
    ZZ_ASSIGN_OR_RETURN(reply.stats, read_reply_stats(in));
    if (reply.kind == WireReplyKind::TokenScores) {
        if (!reply.predicted_tokens.empty() || reply.predicted_token != -1
            || reply.native_mtp_draft) {
            return std::unexpected(invalid_data("readout reply contains generated tokens"));
        }
        ZZ_ASSIGN_OR_RETURN(reply.scores, readout::read_scores(in));
    }
    return reply;
}

Status send_ready(ByteSink& out) {
    std::uint32_t word = kReadyWord;
    return write_all(out, {reinterpret_cast<const std::uint8_t*>(&word), 4});
}

Status recv_ready(ByteSource& in) {
    std::uint32_t word = 0;
    ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(&word), 4}));
    if (word != kReadyWord) return std::unexpected(invalid_data("stage ready magic mismatch"));
    return {};
}

}  // namespace corvel_protocol::binary::codec

namespace corvel_protocol::binary::readout {

Status check_tokens(const std::vector<std::int32_t>& tokens) {
    if (tokens.size() > kMaxReadoutTokens
        || std::ranges::any_of(tokens, [](std::int32_t t) { return t < 0; })) {
        return std::unexpected(invalid_input("invalid selected-token readout"));
    }
    return {};
}

Status check_scores(const std::vector<float>& scores) {
    if (scores.size() > kMaxReadoutTokens
        || std::ranges::any_of(scores, [](float s) { return !std::isfinite(s) || s > 0; })) {
        return std::unexpected(invalid_input("invalid readout log probabilities"));
    }
    return {};
}

void append_tokens(support::Bytes& out, const std::vector<std::int32_t>& tokens) {
    auto n = static_cast<std::uint32_t>(tokens.size());
    const auto* c = reinterpret_cast<const std::uint8_t*>(&n);
    out.insert(out.end(), c, c + 4);
    const auto* p = reinterpret_cast<const std::uint8_t*>(tokens.data());
    out.insert(out.end(), p, p + 4 * tokens.size());
}

void append_scores(support::Bytes& out, const std::vector<float>& scores) {
    auto n = static_cast<std::uint32_t>(scores.size());
    const auto* c = reinterpret_cast<const std::uint8_t*>(&n);
    out.insert(out.end(), c, c + 4);
    const auto* p = reinterpret_cast<const std::uint8_t*>(scores.data());
    out.insert(out.end(), p, p + 4 * scores.size());
}

Status write_tokens(ByteSink& out, const std::vector<std::int32_t>& tokens) {
    ZZ_RETURN_IF_ERROR(check_tokens(tokens));
    support::Bytes block;
    append_tokens(block, tokens);
    return write_all(out, block);
}

Status write_scores(ByteSink& out, const std::vector<float>& scores) {
    ZZ_RETURN_IF_ERROR(check_scores(scores));
    support::Bytes block;
    append_scores(block, scores);
    return write_all(out, block);
}

Result<std::vector<std::int32_t>> read_tokens(ByteSource& in) {
    std::uint32_t count = 0;
    ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(&count), 4}));
    if (count > kMaxReadoutTokens) return std::unexpected(invalid_data("invalid readout count"));
    std::vector<std::int32_t> tokens(count);
    ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(tokens.data()), 4 * count}));
    if (std::ranges::any_of(tokens, [](std::int32_t t) { return t < 0; })) {
        return std::unexpected(invalid_data("negative readout token"));
    }
    return tokens;
}

Result<std::vector<float>> read_scores(ByteSource& in) {
    std::uint32_t count = 0;
    ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(&count), 4}));
    if (count > kMaxReadoutTokens) return std::unexpected(invalid_data("invalid readout count"));
    std::vector<float> scores(count);
    ZZ_RETURN_IF_ERROR(read_exact(in, {reinterpret_cast<std::uint8_t*>(scores.data()), 4 * count}));
    if (std::ranges::any_of(scores, [](float s) { return !std::isfinite(s) || s > 0; })) {
        return std::unexpected(invalid_data("invalid readout log probability"));
    }
    return scores;
}

}  // namespace corvel_protocol::binary::readout
