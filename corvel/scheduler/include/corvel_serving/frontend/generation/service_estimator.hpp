// The generation service estimator of one backend: milliseconds per prompt and per generated
// token, the running and waiting work, and the wait a newly queued generation would see. Also
// the resolution of a request's token limit and the prewarming of runtime sessions at start.
#pragma once

#include <corvel_serving/frontend/admission/token_budget.hpp>

#include <corvel_scheduler/services/runtime_host.hpp>
#include <corvel_scheduler/services/stage_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace corvel_serving::frontend::generation {

using admission::InferenceError;
using admission::PoisonableMutex;

class GenerationServiceEstimator;

// Work of a generation waiting in the admission queue.
class GenerationQueuedVozuReservation {
  public:
    GenerationQueuedVozuReservation(std::shared_ptr<GenerationServiceEstimator> e, uint64_t prompt,
                                    uint64_t decode, bool counted)
        : estimator_(std::move(e)),
          prompt_tokens_(prompt),
          decode_tokens_(decode),
          counted_(counted) {}
    GenerationQueuedVozuReservation(GenerationQueuedVozuReservation&& o) noexcept;
    GenerationQueuedVozuReservation& operator=(GenerationQueuedVozuReservation&&) = delete;
    ~GenerationQueuedVozuReservation();

  private:
    friend class GenerationServiceEstimator;
    std::shared_ptr<GenerationServiceEstimator> estimator_;
    uint64_t prompt_tokens_ = 0;
    uint64_t decode_tokens_ = 0;
    bool counted_ = false;
};

// Work of an admitted generation; dropping it always subtracts.
class GenerationActiveVozuReservation {
  public:
    GenerationActiveVozuReservation(std::shared_ptr<GenerationServiceEstimator> e, uint64_t prompt,
                                    uint64_t decode)
        : estimator_(std::move(e)), prompt_tokens_(prompt), decode_tokens_(decode) {}
    GenerationActiveVozuReservation(GenerationActiveVozuReservation&& o) noexcept;
    GenerationActiveVozuReservation& operator=(GenerationActiveVozuReservation&&) = delete;
    ~GenerationActiveVozuReservation();

  private:
    std::shared_ptr<GenerationServiceEstimator> estimator_;
    uint64_t prompt_tokens_ = 0;
    uint64_t decode_tokens_ = 0;
};

class GenerationServiceEstimator : public std::enable_shared_from_this<GenerationServiceEstimator> {
  public:
    static constexpr size_t kRecentSamples = 64;
    // `lanes` starts at max(concurrency, 1).
    static std::shared_ptr<GenerationServiceEstimator> create(size_t generation_concurrency);

    GenerationActiveVozuReservation start_active(uint64_t prompt_tokens, uint64_t decode_tokens);
    // The predicted wait in milliseconds instead of a reservation when it exceeds a non-zero
    // timeout.
    std::variant<GenerationQueuedVozuReservation, double> reserve_queued(
        uint64_t prompt_tokens, uint64_t decode_tokens, std::chrono::nanoseconds timeout);
    GenerationActiveVozuReservation promote(GenerationQueuedVozuReservation queued);
    void observe_completed(uint64_t prompt_tokens, uint64_t decode_tokens, double prefill_ms,
                           double decode_ms);
    std::optional<double> predicted_wait_ms();
    std::optional<double> estimated_prefill_ms(uint64_t prompt_tokens);

    void store_lanes(uint64_t lanes) { lanes_.store(std::max<uint64_t>(lanes, 1)); }
    uint64_t lanes() const { return lanes_.load(); }
    PoisonableMutex& state_lock() { return lock_; }

    struct Counters {
        uint64_t active_prompt = 0, active_decode = 0, queued_prompt = 0, queued_decode = 0;
    };
    Counters counters();

  private:
    friend class GenerationQueuedVozuReservation;
    friend class GenerationActiveVozuReservation;
    explicit GenerationServiceEstimator(uint64_t lanes) : lanes_(lanes) {}
    std::optional<double> predict_locked() const;
    void subtract_active(uint64_t prompt, uint64_t decode);
    void subtract_queued(uint64_t prompt, uint64_t decode);

    PoisonableMutex lock_;
    std::optional<double> prefill_ewma_;
    std::optional<double> decode_ewma_;
    std::deque<double> prefill_recent_;
    std::deque<double> decode_recent_;
    Counters counters_;
    std::atomic<uint64_t> lanes_;
};

// The larger of the smoothed rate and the nearest-rank 95th percentile of the recent samples.
std::optional<double> conservative_ms_per_token(std::optional<double> smoothed,
                                                const std::deque<double>& recent);
// 429 "predicted generation wait P seconds exceeds the T-second admission timeout".
InferenceError generation_predicted_wait_error(std::chrono::nanoseconds timeout,
                                               double predicted_ms);

// A request's limit on generated tokens.
struct GenerationTokenLimit {
    enum class Kind : uint8_t { MaxTokens, MaxCompletionTokens, UntilContextFull };
    Kind kind = Kind::UntilContextFull;
    uint32_t limit = 0;
    std::expected<uint32_t, InferenceError> resolve(uint64_t prompt_tokens,
                                                    uint64_t context_window) const;
};

// Warms the generation graph and opens idle lane sessions up to the concurrency, reporting the
// event `event_name` with the session counts.
corvel_scheduler::services::RuntimeResult<void> prewarm_generation_sessions(
    corvel_scheduler::services::SharedRuntime& runtime, size_t generation_concurrency,
    const corvel_scheduler::services::Telemetry& telemetry,
    const corvel_scheduler::services::StageConfig& stage, std::string_view event_name);

}  // namespace corvel_serving::frontend::generation
