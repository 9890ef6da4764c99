#include <corvel_serving/frontend/generation/service_estimator.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvel_serving::frontend::generation {

namespace sat = corvel_scheduler::saturating;
namespace services = corvel_scheduler::services;
using corvel_inference_api::errors::InferenceErrorKind;

GenerationQueuedVozuReservation::GenerationQueuedVozuReservation(
    GenerationQueuedVozuReservation&& o) noexcept
    : estimator_(std::move(o.estimator_)),
      prompt_tokens_(o.prompt_tokens_),
      decode_tokens_(o.decode_tokens_),
      counted_(std::exchange(o.counted_, false)) {}

GenerationQueuedVozuReservation::~GenerationQueuedVozuReservation() {
    if (estimator_ && counted_) estimator_->subtract_queued(prompt_tokens_, decode_tokens_);
}

GenerationActiveVozuReservation::GenerationActiveVozuReservation(
    GenerationActiveVozuReservation&& o) noexcept
    : estimator_(std::move(o.estimator_)),
      prompt_tokens_(o.prompt_tokens_),
      decode_tokens_(o.decode_tokens_) {}

GenerationActiveVozuReservation::~GenerationActiveVozuReservation() {
    if (estimator_) estimator_->subtract_active(prompt_tokens_, decode_tokens_);
}

std::shared_ptr<GenerationServiceEstimator> GenerationServiceEstimator::create(
    size_t generation_concurrency) {
    return std::shared_ptr<GenerationServiceEstimator>(
        new GenerationServiceEstimator(std::max<uint64_t>(generation_concurrency, 1)));
}

void GenerationServiceEstimator::subtract_active(uint64_t prompt, uint64_t decode) {
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned()) return;
    counters_.active_prompt = sat::sub(counters_.active_prompt, prompt);
    counters_.active_decode = sat::sub(counters_.active_decode, decode);
}

void GenerationServiceEstimator::subtract_queued(uint64_t prompt, uint64_t decode) {
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned()) return;
    counters_.queued_prompt = sat::sub(counters_.queued_prompt, prompt);
    counters_.queued_decode = sat::sub(counters_.queued_decode, decode);
}

GenerationActiveVozuReservation GenerationServiceEstimator::start_active(uint64_t prompt_tokens,
                                                                         uint64_t decode_tokens) {
    {
        PoisonableMutex::Guard g(lock_);
        if (!g.poisoned()) {
            counters_.active_prompt = sat::add(counters_.active_prompt, prompt_tokens);
            counters_.active_decode = sat::add(counters_.active_decode, decode_tokens);
        }
    }
    return GenerationActiveVozuReservation(shared_from_this(), prompt_tokens, decode_tokens);
}

std::optional<double> conservative_ms_per_token(std::optional<double> smoothed,
                                                const std::deque<double>& recent) {
    const size_t n = recent.size();
    if (n == 0) return smoothed;
    std::vector<double> sorted(recent.begin(), recent.end());
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    const size_t rank = (95 * n + 99) / 100;
    const double p95 = sorted[rank == 0 ? 0 : rank - 1];
    return smoothed ? std::max(*smoothed, p95) : p95;
}

std::optional<double> GenerationServiceEstimator::predict_locked() const {
    const auto prefill = conservative_ms_per_token(prefill_ewma_, prefill_recent_);
    const auto decode = conservative_ms_per_token(decode_ewma_, decode_recent_);
    if (!prefill && !decode) return std::nullopt;
    const double prompt =
        static_cast<double>(sat::add(counters_.active_prompt, counters_.queued_prompt));
    const double generated =
        static_cast<double>(sat::add(counters_.active_decode, counters_.queued_decode));
    return (prompt * prefill.value_or(0) + generated * decode.value_or(0))
           / static_cast<double>(std::max<uint64_t>(lanes_.load(), 1));
}

std::variant<GenerationQueuedVozuReservation, double> GenerationServiceEstimator::reserve_queued(
    uint64_t prompt_tokens, uint64_t decode_tokens, std::chrono::nanoseconds timeout) {
    {
        PoisonableMutex::Guard g(lock_);
        if (!g.poisoned()) {
            if (timeout.count() != 0) {
                const double timeout_ms = services::duration_ms(timeout);
                if (auto predicted = predict_locked(); predicted && *predicted > timeout_ms)
                    return *predicted;
            }
            counters_.queued_prompt = sat::add(counters_.queued_prompt, prompt_tokens);
            counters_.queued_decode = sat::add(counters_.queued_decode, decode_tokens);
            return GenerationQueuedVozuReservation(shared_from_this(), prompt_tokens, decode_tokens,
                                                   true);
        }
    }
    return GenerationQueuedVozuReservation(shared_from_this(), prompt_tokens, decode_tokens, false);
}

GenerationActiveVozuReservation GenerationServiceEstimator::promote(
    GenerationQueuedVozuReservation queued) {
    {
        PoisonableMutex::Guard g(lock_);
        if (!g.poisoned()) {
            counters_.queued_prompt = sat::sub(counters_.queued_prompt, queued.prompt_tokens_);
            counters_.queued_decode = sat::sub(counters_.queued_decode, queued.decode_tokens_);
            counters_.active_prompt = sat::add(counters_.active_prompt, queued.prompt_tokens_);
            counters_.active_decode = sat::add(counters_.active_decode, queued.decode_tokens_);
        }
    }
    queued.counted_ = false;
    return GenerationActiveVozuReservation(shared_from_this(), queued.prompt_tokens_,
                                           queued.decode_tokens_);
}

void GenerationServiceEstimator::observe_completed(uint64_t prompt_tokens, uint64_t decode_tokens,
                                                   double prefill_ms, double decode_ms) {
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned()) return;
    auto learn = [](uint64_t tokens, double ms, std::optional<double>& ewma,
                    std::deque<double>& recent) {
        if (tokens == 0 || !std::isfinite(ms) || ms <= 0) return;
        const double sample = ms / static_cast<double>(tokens);
        ewma = ewma ? 0.25 * sample + 0.75 * *ewma : sample;
        if (recent.size() >= kRecentSamples) recent.pop_front();
        recent.push_back(sample);
    };
    learn(prompt_tokens, prefill_ms, prefill_ewma_, prefill_recent_);
    learn(decode_tokens, decode_ms, decode_ewma_, decode_recent_);
}

std::optional<double> GenerationServiceEstimator::predicted_wait_ms() {
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned()) return std::nullopt;
    return predict_locked();
}

std::optional<double> GenerationServiceEstimator::estimated_prefill_ms(uint64_t prompt_tokens) {
    PoisonableMutex::Guard g(lock_);
    if (g.poisoned() || !prefill_ewma_) return std::nullopt;
    const double estimate = static_cast<double>(prompt_tokens) * *prefill_ewma_;
    if (!std::isfinite(estimate) || estimate < 0) return std::nullopt;
    return estimate;
}

GenerationServiceEstimator::Counters GenerationServiceEstimator::counters() {
    PoisonableMutex::Guard g(lock_);
    return counters_;
}

InferenceError generation_predicted_wait_error(std::chrono::nanoseconds timeout,
                                               double predicted_ms) {
    const double timeout_secs = services::duration_ms(timeout) / 1000.0;
    auto e = InferenceError::from_kind(
        429, InferenceErrorKind::RateLimitExceeded,
        fmt::format("predicted generation wait {:.3f} seconds exceeds the {:.3f}-second "
                    "admission timeout",
                    predicted_ms / 1000.0, timeout_secs));
    e.retry_after_secs = 1;
    return e;
}

std::expected<uint32_t, InferenceError> GenerationTokenLimit::resolve(
    uint64_t prompt_tokens, uint64_t context_window) const {
    if (prompt_tokens > context_window)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::ContextLengthExceeded,
            fmt::format("requested prompt tokens ({}) exceed context window ({})", prompt_tokens,
                        context_window)));
    const uint64_t remaining =
        std::min<uint64_t>(context_window - prompt_tokens, std::numeric_limits<uint32_t>::max());
    if (kind == Kind::UntilContextFull) return static_cast<uint32_t>(remaining);
    return static_cast<uint32_t>(std::min<uint64_t>(limit, remaining));
}

services::RuntimeResult<void> prewarm_generation_sessions(services::SharedRuntime& runtime,
                                                          size_t generation_concurrency,
                                                          const services::Telemetry& telemetry,
                                                          const services::StageConfig& stage,
                                                          std::string_view event_name) {
    const uint64_t start_unix = services::unix_now_ns();
    const auto start = std::chrono::steady_clock::now();
    auto guard = services::lock_runtime(runtime);
    auto warmed = guard->warmup_generation_graph();
    if (!warmed) return std::unexpected(warmed.error());
    auto stats = guard->prewarm_idle_sessions(generation_concurrency);
    if (!stats) return std::unexpected(stats.error());
    if (telemetry.enabled()) {
        services::Attributes a = services::lifecycle_attrs(stage);
        a["rorov_avido.generation_concurrency"] = static_cast<uint64_t>(generation_concurrency);
        a["rorov_avido.lane_count"] = stats->lane_count;
        a["rorov_avido.runtime_sessions_active"] = stats->active_sessions;
        a["rorov_avido.runtime_sessions_idle"] = stats->idle_sessions;
        a["rorov_avido.generation_graph_warmed"] = *warmed;
        a["rorov_avido.elapsed_ms"] =
            services::duration_ms(std::chrono::steady_clock::now() - start);
        const uint64_t end = std::max(services::unix_now_ns(), start_unix + 1);
        telemetry.enqueue(event_name, std::move(a), start_unix, end);
    }
    return {};
}

}  // namespace corvel_serving::frontend::generation
