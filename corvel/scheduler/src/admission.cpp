#include <corvel_serving/frontend/generation/admission.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <limits>

namespace corvel_serving::frontend::generation {

namespace sat = corvel_scheduler::saturating;
namespace services = corvel_scheduler::services;
using corvel_inference_api::errors::InferenceErrorKind;
using Clock = std::chrono::steady_clock;

std::shared_ptr<GenerationAdmission> GenerationAdmission::create(
    const GenerationAdmissionSettings& settings, services::Telemetry telemetry) {
    std::shared_ptr<GenerationAdmission> a(new GenerationAdmission());
    a->settings_ = settings;
    a->controller_ = GenerationConcurrencyController::create(
        settings.generation_concurrency, settings.adaptive, settings.adaptive_min_concurrency);
    a->estimator_ = GenerationServiceEstimator::create(settings.generation_concurrency);
    a->budget_ = admission::GenerationTokenBudget::create(settings.context_window);
    a->queue_capacity_ = settings.queue_capacity.value_or(
        default_generation_queue_capacity(settings.generation_concurrency));
    a->telemetry_ = std::move(telemetry);
    return a;
}

services::Attributes GenerationAdmission::start_attributes() const {
    services::Attributes a;
    a["rorov_avido.generation_concurrency"] =
        static_cast<uint64_t>(settings_.generation_concurrency);
    a["rorov_avido.adaptive_generation_concurrency"] = settings_.adaptive;
    if (settings_.adaptive)
        a["rorov_avido.adaptive_generation_min_concurrency"] =
            static_cast<uint64_t>(settings_.adaptive_min_concurrency);
    a["rorov_avido.generation_queue_capacity"] = static_cast<uint64_t>(queue_capacity_);
    a["rorov_avido.generation_admission_timeout_secs"] = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(settings_.admission_timeout).count());
    return a;
}

Result<GenerationAdmissionPermit> GenerationAdmission::acquire(
    uint64_t prompt_tokens, uint64_t max_tokens, GenerationAdmissionScheduling scheduling,
    const CancellationToken* cancellation) {
    const auto timeout = settings_.admission_timeout;
    const uint64_t timeout_secs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    std::optional<Clock::time_point> deadline;
    if (timeout.count() != 0) {
        const auto now = Clock::now();
        if (timeout > Clock::time_point::max() - now)
            return std::unexpected(
                InferenceError::from_kind(502, InferenceErrorKind::ServiceUnavailable,
                                          "generation admission deadline overflow"));
        deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
    }
    if (deadline && Clock::now() >= *deadline)
        return std::unexpected(generation_queue_timeout_error(timeout_secs));
    if (cancellation != nullptr && cancellation->is_cancelled())
        return std::unexpected(InferenceError::from_kind(499, InferenceErrorKind::RequestCancelled,
                                                         "request cancelled"));
    const uint32_t max32 =
        static_cast<uint32_t>(std::min<uint64_t>(max_tokens, std::numeric_limits<uint32_t>::max()));
    auto claimed = GenerationAdmissionQueue::claim_or_enqueue(
        controller_->queue(), controller_->lanes(), budget_, prompt_tokens, max32,
        std::move(scheduling), slots_, queue_capacity_);
    if (!claimed) return std::unexpected(std::move(claimed.error()));

    const uint64_t queued_total = controller_->queued_total();
    auto finish = [&](GenerationAdmissionResources resources,
                      GenerationActiveVozuReservation active, bool waited) {
        const bool queue_not_empty = controller_->queue()->waiting() > 0;
        const bool exhausted = controller_->lanes().available() == 0;
        return GenerationAdmissionPermit{std::move(resources.tokens),
                                         controller_->permit(std::move(resources.lane)),
                                         std::move(active),
                                         Clock::now(),
                                         waited ? controller_->queued_total() : queued_total,
                                         waited,
                                         queue_not_empty,
                                         exhausted};
    };
    if (auto* resources = std::get_if<GenerationAdmissionResources>(&*claimed)) {
        auto active = estimator_->start_active(prompt_tokens, max_tokens);
        return finish(std::move(*resources), std::move(active), false);
    }
    auto lease = std::move(std::get<GenerationAdmissionQueueLease>(*claimed));
    controller_->count_queued();
    estimator_->store_lanes(std::max<uint64_t>(controller_->limit(), 1));
    auto reserved = estimator_->reserve_queued(prompt_tokens, max_tokens, timeout);
    if (auto* predicted = std::get_if<double>(&reserved))
        return std::unexpected(generation_predicted_wait_error(timeout, *predicted));
    auto queued = std::move(std::get<GenerationQueuedVozuReservation>(reserved));
    auto resources = GenerationAdmissionQueueLease::acquire(std::move(lease), controller_->lanes(),
                                                            deadline, timeout, cancellation);
    if (!resources) return std::unexpected(std::move(resources.error()));
    auto active = estimator_->promote(std::move(queued));
    return finish(std::move(*resources), std::move(active), true);
}

std::optional<GenerationConcurrencyDecision> GenerationAdmission::observe_completed(
    const GenerationAdmissionPermit& permit, uint64_t prompt_tokens, uint64_t generated_tokens,
    uint64_t extra_evaluated_tokens, double prefill_ms, double decode_ms) {
    estimator_->observe_completed(prompt_tokens, generated_tokens, prefill_ms, decode_ms);
    GenerationConcurrencyObservation o;
    o.started_at = permit.admitted_at;
    o.tokens = sat::add(prompt_tokens, generated_tokens);
    o.hardware_tokens = sat::add(generated_tokens, extra_evaluated_tokens);
    o.elapsed_ms = prefill_ms + decode_ms;
    o.saturated = permit.waited_in_queue || permit.queue_not_empty
                  || controller_->queue()->waiting() > 0
                  || controller_->queued_total() != permit.queued_total_at_admission;
    o.lanes_exhausted = permit.lanes_exhausted;
    auto d = controller_->observe_completed(o);
    if (d) emit_generation_concurrency_decision(*d);
    return d;
}

std::optional<GenerationConcurrencyDecision> GenerationAdmission::observe_failed() {
    auto d = controller_->observe_failed();
    if (d) emit_generation_concurrency_decision(*d);
    return d;
}

void GenerationAdmission::emit_generation_concurrency_decision(
    const GenerationConcurrencyDecision& d) {
    estimator_->store_lanes(std::max<uint64_t>(d.current, 1));
    services::Attributes a;
    a["rorov_avido.generation_concurrency_action"] = d.action;
    a["rorov_avido.generation_concurrency_reason"] = d.reason;
    a["rorov_avido.generation_concurrency_previous"] = d.previous;
    a["rorov_avido.generation_concurrency_current"] = d.current;
    a["rorov_avido.generation_concurrency_ceiling"] = controller_->ceiling();
    auto put = [&](const char* key, const auto& v) {
        if (v) a[key] = *v;
    };
    put("rorov_avido.generation_throughput_tokens_per_second", d.throughput_tokens_per_second);
    put("rorov_avido.generation_p95_latency_ms", d.p95_latency_ms);
    put("rorov_avido.generation_p95_hardware_ms_per_token", d.p95_hardware_ms_per_token);
    put("rorov_avido.generation_throughput_improvement", d.throughput_improvement);
    put("rorov_avido.generation_p95_latency_ratio", d.p95_latency_ratio);
    put("rorov_avido.generation_hardware_pressure_ratio", d.hardware_pressure_ratio);
    put("rorov_avido.generation_observed_requests", d.observed_requests);
    put("rorov_avido.generation_saturated_requests", d.saturated_requests);
    telemetry_.emit("stage.openai_generation_concurrency_adapt", std::move(a));
}

}  // namespace corvel_serving::frontend::generation
