// Long blocking serving work (template renders, tokenization, generation) runs on the async
// runtime's blocking pool so that request handlers never stall. The request's context and its
// admission permit travel with the work and are released in a fixed order when it ends, so the
// admission count covers the whole of the work.
#pragma once

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/errors.hpp>

#include <support/async.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvel_serving::frontend::generation::execution {

using corvel_inference_api::backend::CancellationToken;
using corvel_inference_api::backend::InferenceRequestContext;
using corvel_inference_api::errors::InferenceError;

// Stands in for "no admission permit".
struct NoGuard {};

// Runs `work(token)` on the blocking pool of `runtime`. The awaited handle gives the work's
// result or the task failure (a throw inside the work, or a runtime that shut the job down).
// Dropping the handle does not stop the work: it runs to its end and its result is dropped.
template <class Guard, class Work>
auto run_blocking_generation_worker(const support::async::Handle& runtime,
                                    InferenceRequestContext context, Guard guard, Work work)
    -> support::async::JoinHandle<std::invoke_result_t<Work&, CancellationToken>> {
    using T = std::invoke_result_t<Work&, CancellationToken>;
    return runtime.spawn_blocking(
        [context = std::optional<InferenceRequestContext>(std::move(context)),
         guard = std::optional<Guard>(std::move(guard)),
         work = std::optional<Work>(std::move(work))]() mutable -> T {
            // Released in this order on every way out: token, work, context, guard.
            struct Release {
                std::optional<InferenceRequestContext>& context;
                std::optional<Guard>& guard;
                std::optional<Work>& work;
                ~Release() {
                    work.reset();
                    context.reset();
                    guard.reset();
                }
            } release{context, guard, work};
            T result = [&] {
                CancellationToken token = context->cancellation;
                return (*work)(std::move(token));
            }();
            return result;
        });
}

// The 502 service-unavailable error a caller reports for a failed task: "{prefix}: {failure}".
InferenceError task_failure_error(std::string_view prefix,
                                  const support::async::JoinError& failure);

// Waits on a plain thread for the worker's result; a task failure becomes the caller's 502.
template <class T>
std::expected<T, InferenceError> join_worker(
    support::async::JoinHandle<std::expected<T, InferenceError>>& handle,
    std::string_view failure_prefix) {
    auto joined = handle.blocking_join();
    if (!joined) return std::unexpected(task_failure_error(failure_prefix, joined.error()));
    return std::move(*joined);
}

// 499 "request cancelled" (invalid_request_error / request_cancelled).
InferenceError request_cancelled_error();

// A generation that ends after its request was cancelled reports the cancellation, not its text.
template <class T>
std::expected<T, InferenceError> cancelled_generation_result(
    const CancellationToken& token, std::expected<T, InferenceError> result) {
    if (token.is_cancelled()) return std::unexpected(request_cancelled_error());
    return result;
}

}  // namespace corvel_serving::frontend::generation::execution
