#include "corvel_inference_api/backend_lifecycle.hpp"

namespace corvel_inference_api::backend_lifecycle {

using namespace lifecycle;

void BackendLifecycle::finish(InferenceOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    if (observer_)
        observer_->observe(InferenceLifecycleEvent{
            events::BackendFinished{std::move(outcome), context_, operation_}});
}

void BackendLifecycle::cancel_and_finish(InferenceOutcome outcome) {
    if (finished_) return;
    if (request_context_) request_context_->cancel();
    finish(std::move(outcome));
}

std::uint64_t whole_millis(std::chrono::nanoseconds timeout) {
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
    return ns / 1'000'000;
}

errors::InferenceError timeout_error(std::string_view operation_name,
                                     std::chrono::nanoseconds timeout) {
    return errors::InferenceError::from_kind(504, errors::InferenceErrorKind::Timeout,
                                             std::string(operation_name) + " timed out after "
                                                 + std::to_string(whole_millis(timeout)) + " ms");
}

errors::InferenceError abandoned_error() {
    return errors::InferenceError::from_kind(lifecycle::client_closed_request_status(),
                                             errors::InferenceErrorKind::RequestCancelled,
                                             "request cancelled: the client went away");
}

namespace detail {

void emit_started(const std::shared_ptr<InferenceLifecycleObserver>& observer,
                  const InferenceLifecycleContext& context, InferenceOperation operation) {
    if (observer)
        observer->observe(InferenceLifecycleEvent{events::BackendStarted{context, operation}});
}

bool has_deadline(std::optional<std::chrono::nanoseconds> timeout) {
    // Far beyond any deadline a steady clock can hold: no deadline at all.
    constexpr auto kNever = std::chrono::hours(24 * 365 * 100);
    return timeout && *timeout < kNever;
}

}  // namespace detail

}  // namespace corvel_inference_api::backend_lifecycle
