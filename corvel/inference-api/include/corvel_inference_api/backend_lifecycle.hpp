// One call of the inference backend as a route makes it: reported to the lifecycle observer,
// run off the event loop (backend calls block), bounded by the backend time-out, and cancelled
// through the request's token when it times out or when the client goes away meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvel_inference_api/backend.hpp"
#include "corvel_inference_api/errors.hpp"
#include "corvel_inference_api/lifecycle.hpp"
#include "support/async.hpp"

namespace corvel_inference_api::backend_lifecycle {

using lifecycle::InferenceLifecycleContext;
using lifecycle::InferenceLifecycleObserver;
using lifecycle::InferenceOperation;
using lifecycle::InferenceOutcome;

// The guard of one backend call: exactly one BackendFinished, whichever way the call ends.
class BackendLifecycle {
  public:
    BackendLifecycle(std::shared_ptr<InferenceLifecycleObserver> observer,
                     std::optional<backend::InferenceRequestContext> request_context,
                     InferenceLifecycleContext context, InferenceOperation operation)
        : observer_(std::move(observer)),
          request_context_(std::move(request_context)),
          context_(context),
          operation_(operation) {}
    BackendLifecycle(const BackendLifecycle&) = delete;
    BackendLifecycle& operator=(const BackendLifecycle&) = delete;
    // Abandoned before the call ended: cancels the request's token, then reports 499 Cancelled.
    ~BackendLifecycle() { abandon(); }

    // Ends the call: BackendFinished with `outcome`, once.
    void finish(InferenceOutcome outcome);
    // The call timed out or was given up: the request's token is cancelled before the report.
    void cancel_and_finish(InferenceOutcome outcome);
    void abandon() { cancel_and_finish(InferenceOutcome::failed(499)); }

  private:
    std::shared_ptr<InferenceLifecycleObserver> observer_;
    std::optional<backend::InferenceRequestContext> request_context_;
    InferenceLifecycleContext context_;
    InferenceOperation operation_;
    bool finished_ = false;
};

// Whole milliseconds of a time-out (seconds × 1000 + nanoseconds ÷ 1,000,000).
std::uint64_t whole_millis(std::chrono::nanoseconds timeout);
// 504 Timeout "{operation} timed out after {milliseconds} ms".
errors::InferenceError timeout_error(std::string_view operation_name,
                                     std::chrono::nanoseconds timeout);
// 499 RequestCancelled: what a handler gets back when its client went away during the call.
errors::InferenceError abandoned_error();

namespace detail {

void emit_started(const std::shared_ptr<InferenceLifecycleObserver>& observer,
                  const InferenceLifecycleContext& context, InferenceOperation operation);
// Time-outs this long have no deadline (adding them to the clock would overflow).
bool has_deadline(std::optional<std::chrono::nanoseconds> timeout);

template <class T, class F>
support::async::Task<errors::Result<T>> run_call(
    std::optional<std::chrono::nanoseconds> timeout, InferenceLifecycleContext context,
    std::string operation_name, std::optional<backend::InferenceRequestContext> request_context,
    F call, std::shared_ptr<InferenceLifecycleObserver> observer, InferenceOperation operation) {
    namespace async = support::async;
    emit_started(observer, context, operation);
    BackendLifecycle life(observer, std::move(request_context), context, operation);
    auto job = async::spawn_blocking(std::move(call));
    std::optional<std::expected<errors::Result<T>, async::JoinError>> joined;
    if (has_deadline(timeout)) {
        auto waiting = async::with_timeout(async::as_task(job.join()), *timeout);
        auto waited = co_await waiting;
        if (!waited) {
            // The job runs on until the backend sees its cancelled token; nobody waits for it.
            life.cancel_and_finish(InferenceOutcome::failed(504));
            co_return std::unexpected(timeout_error(operation_name, *timeout));
        }
        joined.emplace(std::move(*waited));
    } else {
        joined.emplace(co_await job);
    }
    if (!*joined) {
        if (joined->error().kind == async::JoinError::Kind::failed) {
            life.finish(InferenceOutcome::failed(500));
            co_return std::unexpected(errors::InferenceError::internal("backend call failed: "
                                                                       + joined->error().message));
        }
        // The request itself was cancelled: its client went away, or the server is stopping.
        life.abandon();
        co_return std::unexpected(abandoned_error());
    }
    errors::Result<T> result = std::move(**joined);
    if (result) {
        life.finish(InferenceOutcome::completed(200));
    } else {
        life.finish(InferenceOutcome::failed(result.error().status));
    }
    co_return result;
}

}  // namespace detail

// Runs `call` (a blocking callable returning errors::Result<T>) on the blocking pool. The
// time-out bounds the wait for its result only; for a stream that is the wait for the stream
// itself, not its consumption.
template <class T, class F>
support::async::Task<errors::Result<T>> call_backend(
    std::optional<std::chrono::nanoseconds> timeout, InferenceLifecycleContext context,
    std::string operation_name, F call, std::shared_ptr<InferenceLifecycleObserver> observer,
    InferenceOperation operation) {
    return detail::run_call<T>(timeout, context, std::move(operation_name), std::nullopt,
                               std::move(call), std::move(observer), operation);
}

// The same, holding the request's context: a time-out or an abandoned call cancels its token.
template <class T, class F>
support::async::Task<errors::Result<T>> call_backend_with_context(
    std::optional<std::chrono::nanoseconds> timeout, InferenceLifecycleContext context,
    std::string operation_name, backend::InferenceRequestContext request_context, F call,
    std::shared_ptr<InferenceLifecycleObserver> observer, InferenceOperation operation) {
    return detail::run_call<T>(timeout, context, std::move(operation_name),
                               std::move(request_context), std::move(call), std::move(observer),
                               operation);
}

}  // namespace corvel_inference_api::backend_lifecycle
