// What serving reports about each generation to a lifecycle ingress (start, committed tokens,
// end) and the generation receipt it builds afterwards: the generated tokens with their commit
// times, a BLAKE3 digest of the prompt token ids, the session's canonical position and,
// optionally, a digest of the session's full state. Reporting never fails a generation: a
// refused report only raises a counter.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <corvel_runtime/error.hpp>

#include <support/digest.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::generation_receipt {

using corvel_inference_api::errors::InferenceError;
using SharedTokens = std::shared_ptr<const std::vector<int32_t>>;
using RequestIdBytes = std::array<uint8_t, 16>;
// Monotonic time since the generation's ids were created.
using GenerationTime = std::chrono::nanoseconds;

inline constexpr uint8_t kFinishStop = 0;
inline constexpr uint8_t kFinishLength = 1;
inline constexpr uint8_t kFinishCancelled = 2;
inline constexpr uint8_t kFinishUnset = 255;

// Microseconds, saturating at the largest u64.
uint64_t micros(GenerationTime time);

struct GenerationStart {
    SharedTokens prompt_token_ids;
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    std::optional<std::string> agent_session;
    std::optional<RequestIdBytes> request_id;
};
struct TokensCommitted {
    std::vector<int32_t> tokens;
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    uint64_t committed = 0;
};
struct Aborted {
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
};
struct Finished {
    std::optional<uint64_t> first_commit_us;
    std::optional<uint64_t> last_commit_us;
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    uint64_t prompt_token_count = 0;
    uint64_t committed = 0;
    uint8_t finish_reason = kFinishLength;
};

struct GenerationReceipt {
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    std::optional<std::string> agent_session;
    std::optional<RequestIdBytes> request_id;
    SharedTokens prompt_token_ids;
    uint64_t prompt_token_count = 0;
    support::Digest32 token_ids_digest{};
    std::vector<int32_t> generated_token_ids;
    std::vector<uint64_t> token_times_us;
    std::optional<uint64_t> first_token_time_us;
    uint64_t model_generation_time_us = 0;
    uint64_t canonical_session_position = 0;
    std::optional<std::pair<support::Digest32, uint64_t>> state_digest;
    uint8_t finish_reason = kFinishLength;
};

using GenerationLifecycleObservation =
    std::variant<GenerationStart, TokensCommitted, Aborted, Finished, GenerationReceipt>;

class GenerationLifecycleIngress {
  public:
    virtual ~GenerationLifecycleIngress() = default;
    // A refusal is not retried.
    virtual std::expected<void, std::string> try_submit(GenerationLifecycleObservation o) = 0;
    virtual uint64_t delivery_failures() const = 0;
    virtual void receipt_unavailable(uint64_t request_wire_id, uint64_t session_wire_id) = 0;
};
using SharedIngress = std::shared_ptr<GenerationLifecycleIngress>;
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Fans each report out to several ingresses; the first refusal is the answer.
class CompositeGenerationLifecycleIngress final : public GenerationLifecycleIngress {
  public:
    explicit CompositeGenerationLifecycleIngress(std::vector<SharedIngress> ingresses)
        : ingresses_(std::move(ingresses)) {}
    std::expected<void, std::string> try_submit(GenerationLifecycleObservation o) override;
    uint64_t delivery_failures() const override;
    void receipt_unavailable(uint64_t request_wire_id, uint64_t session_wire_id) override;

  private:
    std::vector<SharedIngress> ingresses_;
};

struct GenerationLifecycleConfig {
    SharedIngress ingress;
    SharedCounter delivery_failures;
    static GenerationLifecycleConfig from_ingress(SharedIngress ingress);
    // Submits, counting a refusal.
    void submit(GenerationLifecycleObservation o) const;
};

class GenerationReceiptObservation;

struct GenerationReceiptConfig {
    SharedIngress ingress;
    SharedCounter delivery_failures;
    SharedCounter observation_failures;
    bool include_state_digest = false;

    static GenerationReceiptConfig from_lifecycle_ingress(SharedIngress ingress);
    GenerationReceiptObservation observation(size_t limit) const;
    void begin(GenerationStart start) const;
    void submit(GenerationLifecycleObservation o) const;
};

class GenerationReceiptObservation {
  public:
    GenerationReceiptObservation(SharedCounter failures, size_t limit);
    void record_token(int32_t token, GenerationTime time);
    void mark_stop() { finish_reason_ = kFinishStop; }
    void mark_cancelled() {
        if (finish_reason_ == kFinishUnset) finish_reason_ = kFinishCancelled;
    }
    void set_model_generation_time(GenerationTime t) { model_generation_time_ = t; }

    bool valid() const { return valid_; }
    uint8_t finish_reason() const { return finish_reason_; }
    const std::vector<int32_t>& tokens() const { return tokens_; }
    const std::vector<GenerationTime>& times() const { return times_; }
    const std::optional<GenerationTime>& model_generation_time() const {
        return model_generation_time_;
    }

  private:
    std::vector<int32_t> tokens_;
    std::vector<GenerationTime> times_;
    std::optional<GenerationTime> model_generation_time_;
    SharedCounter failures_;
    size_t limit_;
    bool valid_ = true;
    uint8_t finish_reason_ = kFinishUnset;
};

// One generation's lifecycle reports. Dropping it unfinished reports Aborted.
class GenerationLifecycleState {
  public:
    GenerationLifecycleState(const std::optional<GenerationLifecycleConfig>& config,
                             uint64_t request_wire_id, uint64_t session_wire_id,
                             std::optional<std::string> agent_session,
                             std::optional<RequestIdBytes> request_id,
                             std::span<const int32_t> prompt_token_ids);
    GenerationLifecycleState(GenerationLifecycleState&& o) noexcept;
    GenerationLifecycleState& operator=(GenerationLifecycleState&&) = delete;
    GenerationLifecycleState(const GenerationLifecycleState&) = delete;
    ~GenerationLifecycleState();

    void commit(int32_t token, GenerationTime time);
    void finish(bool completed);
    void mark_stop();
    void mark_cancelled();
    bool has_ingress() const { return config_.has_value(); }
    uint8_t finish_reason() const { return finish_reason_; }
    uint64_t committed() const { return committed_; }

  private:
    std::optional<GenerationLifecycleConfig> config_;
    std::optional<uint64_t> first_commit_us_;
    std::optional<uint64_t> last_commit_us_;
    uint64_t request_wire_id_;
    uint64_t session_wire_id_;
    uint64_t prompt_token_count_ = 0;
    uint64_t committed_ = 0;
    uint8_t finish_reason_ = kFinishUnset;
};

// What the receipt reads of the runtime (the runtime state implements it).
class GenerationReceiptRuntime {
  public:
    virtual ~GenerationReceiptRuntime() = default;
    virtual corvel_runtime::error::Result<uint64_t> canonical_session_position(
        const std::string& session_id) = 0;
    virtual corvel_runtime::error::Result<std::vector<uint8_t>> export_full_state(
        const std::string& session_id) = 0;
};

struct FinishedGenerationObservation {
    GenerationReceiptObservation observation;
    GenerationReceiptConfig config;
    std::string session_id;
    SharedTokens prompt_token_ids;
    uint64_t request_wire_id = 0;
    uint64_t session_wire_id = 0;
    std::optional<std::string> agent_session;
    std::optional<RequestIdBytes> request_id;
};

// The token ids digest: BLAKE3 of the tag "corvel-generation-token-ids-v1\0", the count as
// u64 LE and each id as i32 LE.
support::Digest32 token_ids_digest(std::span<const int32_t> prompt_token_ids);

std::expected<GenerationReceipt, InferenceError> build_generation_receipt(
    GenerationReceiptRuntime& runtime, FinishedGenerationObservation finished);
void deliver_generation_receipt_outcome(const GenerationReceiptConfig& config,
                                        uint64_t request_wire_id, uint64_t session_wire_id,
                                        std::expected<GenerationReceipt, InferenceError> outcome);

}  // namespace corvel_serving::frontend::generation_receipt
