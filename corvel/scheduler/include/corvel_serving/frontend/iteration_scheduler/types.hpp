// The vocabulary shared by the iteration scheduler's handle and its worker: errors, events of a
// scheduled generation, runtime operations and their timed replies.
#pragma once

#include <corvel_scheduler/cache_policy.hpp>
#include <corvel_scheduler/sequence.hpp>
#include <corvel_scheduler/services/runtime_host.hpp>

#include <corvel_inference_api/backend.hpp>
#include <corvel_inference_api/errors.hpp>

#include <support/async/channel.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler {

namespace aio = support::async;
namespace services = corvel_scheduler::services;

using corvel_inference_api::backend::CancellationToken;
using corvel_inference_api::errors::InferenceError;
using corvel_inference_api::errors::InferenceErrorKind;
using corvel_scheduler::cache_policy::CacheAffinity;
using corvel_scheduler::sequence::SharedSampling;
using services::RuntimeState;
using services::SamplingConfig;
using services::SharedRuntime;
using services::TokenControl;

template <class T>
using Result = std::expected<T, InferenceError>;
// The value of an operation that returns nothing.
using Unit = std::monostate;

// The status of a request its client closed.
constexpr uint16_t client_closed_request_status() {
    return 499;
}

// Errors every part of the scheduler raises.
InferenceError scheduler_stopped_error();  // 502 "iteration scheduler stopped"
InferenceError queue_full_error();         // 429, retry after 1 s
InferenceError closed_reply_error();       // 502 "...: receiving on a closed channel"
InferenceError service_unavailable(std::string_view message);  // 502
InferenceError invalid_value(std::string_view message);        // 400

// Milliseconds as (seconds + nanoseconds / 1e9) × 1000, unrounded.
inline double ms(std::chrono::nanoseconds d) {
    return services::duration_ms(d);
}

// ---- scheduled generations ----

struct TokenEvent {
    int32_t token = 0;
    aio::Sender<TokenControl> control;  // capacity 1: the consumer's answer
};
struct FinishedEvent {};
struct ErrorEvent {
    InferenceError error;
};
using SchedulerEvent = std::variant<TokenEvent, FinishedEvent, ErrorEvent>;

struct ScheduledRequest {
    aio::UnboundedSender<SchedulerEvent> events;
    std::string request_id;
    std::vector<int32_t> prompt_tokens;
    std::vector<int32_t> generated_tokens;
    SharedSampling sampling;
    std::optional<std::string> chat_metadata;
    uint32_t max_tokens = 0;
    bool sampling_ready = false;
    bool keep_session = false;
};

// ---- runtime operations ----

// The state of a cache-aware operation, shared by its caller and the worker: active, then at
// most once cancelled or past its deadline.
class CacheRuntimeContext {
  public:
    enum : uint8_t { kActive = 0, kCancelled = 1, kDeadlineExceeded = 2 };

    CacheRuntimeContext(std::string operation_id, std::chrono::steady_clock::time_point deadline,
                        const CancellationToken* cancellation);

    const std::string& operation_id() const { return operation_id_; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    uint8_t state() const { return state_->load(); }
    // Moves the state on when the caller's token is cancelled or the deadline passed, then
    // answers from it.
    Result<void> ensure_active() const;

  private:
    std::string operation_id_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<std::atomic<uint8_t>> state_;
    std::optional<CancellationToken> cancellation_;
};

// A labelled one-shot piece of runtime work. The callable runs once on the worker with the
// shared runtime and returns how long it held the runtime lock; dropping it unrun drops its
// reply sender.
struct RuntimeOperation {
    std::optional<CacheRuntimeContext> cache;
    std::string_view label;  // static text
    std::move_only_function<std::chrono::nanoseconds(SharedRuntime&)> operation;
};

template <class T>
struct SchedulerRuntimeOutcome {
    T value;
    double queue_wait_ms = 0;
    double runtime_lock_wait_ms = 0;
    double runtime_lock_hold_ms = 0;
};

template <class T>
using RuntimeReply = Result<SchedulerRuntimeOutcome<T>>;

// What a cache-aware operation's queue entry carries besides the operation.
using AffinityProvider = std::shared_ptr<const std::function<CacheAffinity()>>;
using SharedTokens = std::shared_ptr<const std::vector<int32_t>>;

// Takes the runtime lock, gives the caller's context (when there is one) a last look, runs the
// one-shot `call` on the locked state and builds the timed reply. `held` is how long the body
// held the lock (zero when it did not run).
template <class T, class Call>
RuntimeReply<T> run_locked(SharedRuntime& runtime,
                           std::chrono::steady_clock::time_point submitted_at,
                           std::chrono::steady_clock::time_point started,
                           const CacheRuntimeContext* context, Call& call,
                           std::chrono::nanoseconds& held) {
    using Clock = std::chrono::steady_clock;
    const auto queue_wait = started - submitted_at;
    auto guard = services::lock_runtime(runtime);
    if (context != nullptr) {
        if (auto active = context->ensure_active(); !active)
            return std::unexpected(std::move(active.error()));
    }
    const auto lock_wait = Clock::now() - started;
    const auto run_start = Clock::now();
    Result<T> value = call(*guard);
    RuntimeReply<T> reply =
        value ? RuntimeReply<T>(SchedulerRuntimeOutcome<T>{
            std::move(*value), ms(queue_wait), ms(lock_wait), ms(Clock::now() - run_start)})
              : RuntimeReply<T>(std::unexpected(std::move(value.error())));
    held = Clock::now() - run_start;
    return reply;
}

// Builds the worker-side callable of a plain runtime operation: queue wait, lock, body, timed
// reply. The body's captures are released when it returns.
template <class T, class F>
std::move_only_function<std::chrono::nanoseconds(SharedRuntime&)> runtime_operation(
    F body, aio::Sender<RuntimeReply<T>> reply,
    std::chrono::steady_clock::time_point submitted_at) {
    return [body = std::move(body), reply = std::move(reply),
            submitted_at](SharedRuntime& runtime) mutable -> std::chrono::nanoseconds {
        std::chrono::nanoseconds held{0};
        auto call = [&](RuntimeState& state) {
            F f = std::move(body);
            return f(state);
        };
        auto answer = run_locked<T>(runtime, submitted_at, std::chrono::steady_clock::now(),
                                    nullptr, call, held);
        auto sender = std::move(reply);
        (void)sender.try_send(std::move(answer));
        return held;
    };
}

}  // namespace corvel_serving::frontend::iteration_scheduler
