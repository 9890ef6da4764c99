// One decode sequence on a stage model: prefill, decode, verify, sampling and read-outs.
// A session holds no reference to its model; its owner keeps the model alive longer.
#pragma once

#include <corvel_runtime/activation.hpp>
#include <corvel_runtime/error.hpp>
#include <corvel_runtime/kv_pages.hpp>
#include <corvel_runtime/types.hpp>

#include <corvel_ffi/abi.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvel_runtime::native_mtp {
// Tokens the runtime drafted with its multi-token-prediction head (1 to 8).
struct NativeMtpDraft {
    std::vector<int32_t> tokens;
    int64_t draft_metric = 0;
    friend bool operator==(const NativeMtpDraft&, const NativeMtpDraft&) = default;
};
// A draft only when the record reports one with at least one token; at most 8 are kept.
std::optional<NativeMtpDraft> draft_from_raw(const corvel_native_mtp_draft& raw);
}  // namespace corvel_runtime::native_mtp

namespace corvel_runtime::session {

using activation::ActivationDesc;
using activation::ActivationFrame;
using native_mtp::NativeMtpDraft;
using types::SamplingConfig;

struct TokenLogprobs {
    int32_t token = 0;
    float logprob = 0.0f;
    std::vector<std::pair<int32_t, float>> top_logprobs;
};

struct VerifyRollbackCounts {
    uint64_t first = 0;
    uint64_t second = 0;
};

using TokenSignal = corvel_token_signal;
using GenerationSignalWindow = corvel_signal_window;

// Output of a frame call before conversion: the filled record and the payload bytes.
struct RawFrameOutput {
    corvel_activation_desc desc{};
    std::vector<uint8_t> payload;
    int32_t token = -1;
};

struct RuntimeKvPage {
    kv_pages::RuntimeKvPageDesc desc;
    std::vector<uint8_t> bytes;
};

struct VerifyRawOutput {
    std::vector<int32_t> verified;
    std::vector<uint8_t> payload;
    std::optional<NativeMtpDraft> draft;
    corvel_activation_desc desc{};
};

class StageSession {
  public:
    StageSession(corvel_session* handle, bool terminal_stage, bool dense)
        : handle_(handle), terminal_stage_(terminal_stage), dense_(dense) {}
    StageSession(StageSession&& other) noexcept;
    StageSession& operator=(StageSession&& other) noexcept;
    StageSession(const StageSession&) = delete;
    StageSession& operator=(const StageSession&) = delete;
    ~StageSession();

    corvel_session* handle() const { return handle_; }
    uint64_t token_count() const { return token_count_; }
    bool terminal_stage() const { return terminal_stage_; }
    bool dense() const { return dense_; }

    error::Result<int32_t> decode_step(int32_t token);
    error::Result<int32_t> decode_step_sampled(int32_t token, const SamplingConfig* sampling);
    error::Result<std::pair<int32_t, std::optional<NativeMtpDraft>>> decode_step_sampled_mtp(
        int32_t token, const SamplingConfig* sampling, size_t draft_max);
    error::Result<int32_t> sample_current(const SamplingConfig* sampling);

    error::Result<void> prefill_chunk(std::span<const int32_t> tokens);
    error::Result<void> prefill_chunked(std::span<const int32_t> tokens);
    error::Result<RawFrameOutput> prefill_chunk_frame_raw(std::span<const int32_t> tokens,
                                                          std::span<const int32_t> positions,
                                                          const ActivationFrame* frame,
                                                          size_t capacity);
    error::Result<ActivationFrame> prefill_chunk_frame_with_positions(
        std::span<const int32_t> tokens, std::span<const int32_t> positions,
        const ActivationFrame* frame, size_t capacity);
    error::Result<RawFrameOutput> prefill_chunk_frame_sampled_raw(
        std::span<const int32_t> tokens, std::span<const int32_t> positions,
        const SamplingConfig* sampling, const ActivationFrame* frame, size_t capacity);
    error::Result<std::pair<int32_t, ActivationFrame>> prefill_chunk_frame_sampled_with_positions(
        std::span<const int32_t> tokens, std::span<const int32_t> positions,
        const SamplingConfig* sampling, const ActivationFrame* frame, size_t capacity);

    error::Result<RawFrameOutput> decode_step_frame_raw(int32_t token,
                                                        const SamplingConfig* sampling,
                                                        const ActivationFrame* frame,
                                                        size_t capacity);
    error::Result<std::pair<int32_t, ActivationFrame>> decode_step_frame_sampled(
        int32_t token, const SamplingConfig* sampling, const ActivationFrame* frame,
        size_t capacity);
    error::Result<std::pair<std::optional<NativeMtpDraft>, RawFrameOutput>>
    decode_step_frame_mtp_raw(int32_t token, const SamplingConfig* sampling,
                              const ActivationFrame* frame, size_t capacity, size_t draft_max);

    error::Result<VerifyRawOutput> verify_tokens_frame_raw(std::span<const int32_t> tokens,
                                                           const SamplingConfig* sampling,
                                                           const ActivationFrame* frame,
                                                           size_t capacity, size_t draft_max);
    error::Result<std::vector<int32_t>> verify_tokens_sampled(std::span<const int32_t> tokens,
                                                              const SamplingConfig* sampling);
    error::Result<std::pair<std::vector<int32_t>, std::optional<NativeMtpDraft>>>
    verify_tokens_sampled_mtp(std::span<const int32_t> tokens, const SamplingConfig* sampling,
                              size_t draft_max);

    error::Result<RawFrameOutput> copy_output_activation_frame_raw(size_t token_count,
                                                                   size_t capacity);
    error::Result<std::vector<TokenLogprobs>> take_token_logprobs();
    error::Result<void> configure_chat_sampling(std::string_view metadata, uint64_t value,
                                                const SamplingConfig* sampling);
    error::Result<std::vector<float>> embed(std::span<const int32_t> tokens, size_t dimensions);
    error::Result<std::pair<float, uint64_t>> rerank(std::string_view query,
                                                     std::string_view document);
    error::Result<int32_t> encode_prompt(std::span<const int32_t> tokens);
    error::Result<void> reset();
    error::Result<void> set_position(uint64_t position);
    error::Result<void> retire_verify_checkpoint(std::span<const int32_t> tokens);
    error::Result<VerifyRollbackCounts> verify_rollback_counts();
    error::Result<GenerationSignalWindow> signal_window(uint32_t window);
    error::Result<TokenSignal> last_token_signal();
    error::Result<uint64_t> memory_used_cells();
    error::Result<uint32_t> batch_size() const;
    error::Result<uint32_t> native_position() const;
    error::Result<int32_t> native_sequence_id() const;
    std::optional<std::pair<uint64_t, uint64_t>> graph_reuse_stats() const;

    // ---- state, KV pages and prefixes ----
    error::Result<uint64_t> kv_page_size(uint32_t layer_start, uint32_t layer_end,
                                         uint64_t token_start, uint64_t token_count);
    error::Result<kv_pages::RuntimeKvPageDesc> kv_page_layout(uint32_t layer_start,
                                                              uint32_t layer_end,
                                                              uint64_t token_start,
                                                              uint64_t token_count);
    error::Result<RuntimeKvPage> export_kv_page(uint32_t layer_start, uint32_t layer_end,
                                                uint64_t token_start, uint64_t token_count);
    error::Result<void> import_kv_page(const kv_pages::RuntimeKvPageDesc& desc,
                                       std::span<const uint8_t> bytes);
    error::Result<uint64_t> full_state_size(uint32_t layer_start, uint32_t layer_end);
    error::Result<std::vector<uint8_t>> export_full_state(uint32_t layer_start, uint32_t layer_end);
    error::Result<void> import_full_state_for_token_count(uint32_t layer_start, uint32_t layer_end,
                                                          std::span<const uint8_t> bytes,
                                                          uint64_t expected_token_count);
    error::Result<uint64_t> recurrent_state_size();
    error::Result<std::vector<uint8_t>> export_recurrent_state();
    error::Result<void> import_recurrent_state_for_token_count(std::span<const uint8_t> bytes,
                                                               uint64_t token_count);
    error::Result<void> save_prefix(int32_t sequence_id, uint64_t token_count);
    error::Result<void> restore_prefix(int32_t sequence_id, uint64_t second, uint64_t token_count);
    error::Result<void> drop_sequence(int32_t sequence_id);
    // Drops the KV cells past `token_count` (the rejected tail of a verify).
    error::Result<void> trim_session(uint64_t token_count);
    error::Result<void> restore_token_history(std::span<const int32_t> tokens);

    // Token count after a batched iteration fed this session (checked by the batch first).
    void set_token_count(uint64_t count) { token_count_ = count; }

  private:
    error::Result<void> add_tokens(uint64_t n);
    corvel_session* handle_ = nullptr;
    uint64_t token_count_ = 0;
    bool terminal_stage_ = true;
    bool dense_ = false;
};

// Frame from a filled record and its payload.
ActivationFrame frame_from_raw(const RawFrameOutput& raw);

}  // namespace corvel_runtime::session
