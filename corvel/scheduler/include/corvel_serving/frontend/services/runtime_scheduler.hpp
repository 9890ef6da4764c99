// What the generation front end needs of the model's iteration scheduler: runtime work queued
// as labelled operations to one worker thread that alone locks the runtime, the caller blocking
// until the result comes back, and stage 0's compute of one decode token. This is the smallest
// honest form of the scheduler's services; the iteration scheduler replaces it when merged.
#pragma once

#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <corvel_inference_api/errors.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceError;

struct RuntimeTiming {
    double lock_wait_ms = 0;
    double lock_hold_ms = 0;
};

template <class T>
struct Timed {
    T value;
    RuntimeTiming timing;
};

struct FrameIterationOutcome {
    StageActivationFrame frame;
    uint32_t decode_batch_size = 1;
    double decode_batch_wait_ms = 0;
    RuntimeTiming timing;
    // Token counts of the session before and after the runtime realigned it, when it did.
    std::optional<std::pair<uint64_t, uint64_t>> realigned;
};

class IterationScheduler {
  public:
    static std::shared_ptr<IterationScheduler> start(RuntimeHandle runtime);
    IterationScheduler(const IterationScheduler&) = delete;
    IterationScheduler& operator=(const IterationScheduler&) = delete;
    // Stops the worker; queued operations are not run and their callers get the stop error.
    ~IterationScheduler();

    // `body(RuntimeState&)` returns std::expected<T, InferenceError>; it runs on the worker with
    // the runtime locked.
    template <class F>
    auto execute_runtime_timed(std::string_view label, F body)
        -> std::expected<Timed<typename std::invoke_result_t<F&, RuntimeState&>::value_type>,
                         InferenceError>;
    template <class F>
    auto execute_runtime(std::string_view label, F body)
        -> std::expected<typename std::invoke_result_t<F&, RuntimeState&>::value_type,
                         InferenceError> {
        auto timed = execute_runtime_timed(label, std::move(body));
        if (!timed) return std::unexpected(std::move(timed.error()));
        return std::move(timed->value);
    }
    // Queues without waiting; the outcome is dropped.
    template <class F>
    std::expected<void, InferenceError> execute_runtime_detached(std::string_view label, F body) {
        return enqueue(std::string(label), [body = std::move(body)](SharedRuntime* rt) mutable {
            if (rt == nullptr) return;
            auto guard = lock_runtime(*rt);
            (void)body(*guard);
        });
    }
    // Stage 0's layers for `tokens` at `position` of the session: the output activation frame.
    std::expected<FrameIterationOutcome, InferenceError> execute_frame_iteration(
        const std::string& session_id, uint64_t position, std::vector<int32_t> tokens,
        const SamplingConfig* sampling);

    // The labels of the operations run so far (the last 4096).
    std::vector<std::string> labels() const;

  private:
    explicit IterationScheduler(RuntimeHandle runtime);
    // Called with the runtime, or with null when the scheduler stopped before running it.
    using Operation = std::function<void(SharedRuntime*)>;
    std::expected<void, InferenceError> enqueue(std::string label, Operation op);
    void work();

    RuntimeHandle runtime_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::pair<std::string, Operation>> queue_;
    std::vector<std::string> labels_;
    bool stopping_ = false;
    std::thread worker_;
};

InferenceError scheduler_stopped_error();

template <class F>
auto IterationScheduler::execute_runtime_timed(std::string_view label, F body)
    -> std::expected<Timed<typename std::invoke_result_t<F&, RuntimeState&>::value_type>,
                     InferenceError> {
    using T = typename std::invoke_result_t<F&, RuntimeState&>::value_type;
    using Reply = std::expected<Timed<T>, InferenceError>;
    struct Slot {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Reply> reply;
    };
    auto slot = std::make_shared<Slot>();
    auto queued = enqueue(std::string(label), [slot, body = std::move(body)](SharedRuntime* rt) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<Reply> reply;
        if (rt == nullptr) {
            reply.emplace(std::unexpected(scheduler_stopped_error()));
        } else {
            auto guard = lock_runtime(*rt);
            const auto locked = std::chrono::steady_clock::now();
            auto value = body(*guard);
            const auto end = std::chrono::steady_clock::now();
            RuntimeTiming t{std::chrono::duration<double, std::milli>(locked - start).count(),
                            std::chrono::duration<double, std::milli>(end - locked).count()};
            if (value) {
                reply.emplace(Timed<T>{std::move(*value), t});
            } else {
                reply.emplace(std::unexpected(std::move(value.error())));
            }
        }
        std::lock_guard g(slot->lock);
        slot->reply = std::move(reply);
        slot->done.notify_all();
    });
    if (!queued) return std::unexpected(std::move(queued.error()));
    std::unique_lock g(slot->lock);
    slot->done.wait(g, [&] { return slot->reply.has_value(); });
    return std::move(*slot->reply);
}

}  // namespace corvel_serving::frontend::services
