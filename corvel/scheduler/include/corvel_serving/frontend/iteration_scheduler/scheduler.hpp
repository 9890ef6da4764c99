// The iteration scheduler of one loaded model: a cheap, clonable handle that any serving thread
// may hold, and one worker thread ("corvel-iteration-scheduler") that alone works on the
// model's runtime state. Threads never lock the runtime for serving work themselves: they send
// a command to the worker and wait on a reply channel of their own. The worker batches the
// decode steps of all live generations into one native call per turn, batches direct
// iterations and readouts, runs runtime operations as they arrive and cache-aware operations
// from a reordering queue between iterations.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/cache_queue.hpp>
#include <corvel_serving/frontend/iteration_scheduler/direct_reply.hpp>
#include <corvel_serving/frontend/iteration_scheduler/types.hpp>

#include <corvel_scheduler/config.hpp>
#include <corvel_scheduler/services/stage_protocol.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler {

struct SubmitCommand {
    ScheduledRequest request;
};
struct DirectIterationCommand {
    std::unique_ptr<DirectIteration> iteration;
};
struct CancelCommand {
    std::string request_id;
};
struct StopCommand {};

using SchedulerCommand = std::variant<SubmitCommand, DirectIterationCommand, RuntimeOperation,
                                      CacheRuntimeOperationCommand, CancelCommand, StopCommand>;

struct IterationSchedulerShared {
    aio::Sender<SchedulerCommand> commands;
    uint64_t max_direct_batch_tokens = 1;
    std::atomic<uint64_t> handle_count{1};
    std::mutex worker_lock;
    std::optional<std::thread> worker;
};

// What the scheduler derived from the stage configuration and the environment, as reported in
// "stage.scheduler_start".
struct SchedulerSettings {
    bool safe_mode = false;
    uint64_t command_queue_capacity = 0;
    uint64_t max_active = 0;  // before it is raised to 1
    uint64_t decode_groups = 1;
    uint64_t max_direct_batch_requests = 1;
    uint64_t recurrent_bytes = 0;
    corvel_scheduler::config::SchedulerConfig config;  // normalised
};

// A member of a readout wave; the texts and token lists are borrowed for the call.
struct ReadoutIteration {
    services::ActivationFrame input_frame;
    std::string_view session_id;
    std::span<const int32_t> tokens;
    std::span<const int32_t> readout_tokens;
    uint64_t prefix_len = 0;
    std::optional<CancellationToken> cancellation;
};

// What a cache-aware submission says about its operation.
struct CacheRequest {
    std::string operation_id;
    std::chrono::steady_clock::time_point deadline;
    SharedTokens prefix_tokens;
    AffinityProvider affinity_provider;
    const CancellationToken* cancellation = nullptr;
    uint64_t priority = 0;
    uint8_t cache_mode = 0;
};

// The caller's side of a resumed generation.
struct ResumeProgress {
    uint64_t& generated_count;
    int32_t& last_token;
    std::vector<int32_t>& tokens;
    std::function<Result<TokenControl>(int32_t)>& callback;
};

struct GenerationTimings {
    double first_token_ms = 0;
    double decode_ms = 0;
};

bool scheduler_safe_mode_from_value(std::optional<std::string_view> value);
// CORVEL_PIPELINE_DECODE_GROUPS wins over the caller's value whenever it is set.
uint64_t decode_groups_from(std::optional<std::string_view> env_value,
                            std::optional<size_t> caller_value);
// Recurrent-state bytes of one native sequence over the stage's layers (0 for a model without
// recurrent state or whose file cannot be read).
uint64_t stage_recurrent_bytes(const services::StageConfig& stage);

// Everything the worker's limits are derived from.
struct SchedulerInputs {
    uint32_t lane_count = 1;
    uint32_t context_cells = 0;
    size_t generation_concurrency = 1;
    bool continuous_batching = true;
    std::optional<size_t> pipeline_decode_groups;
    std::optional<std::string> safe_mode_env;      // CORVEL_ITERATION_SCHEDULER_SAFE_MODE
    std::optional<std::string> decode_groups_env;  // CORVEL_PIPELINE_DECODE_GROUPS
    uint64_t recurrent_bytes = 0;
    std::optional<uint32_t> n_batch;
    std::optional<uint32_t> n_ubatch;
    bool micro_batch_stage = false;  // the stage both imports and exports activations
};
SchedulerSettings derive_scheduler_settings(const SchedulerInputs& inputs);

class IterationScheduler {
  public:
    // Starts the worker thread; `telemetry` that is not enabled counts as none.
    static Result<IterationScheduler> create(services::RuntimeHandle runtime,
                                             const services::StageConfig& stage,
                                             size_t generation_concurrency,
                                             bool continuous_batching,
                                             std::optional<size_t> pipeline_decode_groups,
                                             services::Telemetry telemetry);

    IterationScheduler(const IterationScheduler& o);
    IterationScheduler(IterationScheduler&& o) noexcept = default;
    IterationScheduler& operator=(const IterationScheduler& o);
    IterationScheduler& operator=(IterationScheduler&& o) noexcept;
    // The last handle stops the worker, failing pending work, and joins it.
    ~IterationScheduler();

    // Hands one command to the worker without blocking.
    Result<void> enqueue_command(SchedulerCommand command) const;
    uint64_t max_direct_batch_tokens() const { return shared_->max_direct_batch_tokens; }

    // ---- scheduled generation ----
    Result<GenerationTimings> generate(
        const std::string& request_id, std::span<const int32_t> prompt_tokens,
        SharedSampling sampling, std::optional<std::string> chat_metadata,
        const CancellationToken* cancellation, uint32_t max_tokens,
        const std::function<Result<TokenControl>(int32_t)>& callback) const;
    Result<GenerationTimings> resume_generation(const std::string& request_id,
                                                std::span<const int32_t> prompt_tokens,
                                                std::span<const int32_t> generated_tokens,
                                                SharedSampling sampling,
                                                const CancellationToken* cancellation,
                                                uint32_t max_tokens, ResumeProgress progress) const;

    // ---- direct iterations ----
    Result<SchedulerIterationOutcome> execute_direct_iteration(
        DirectIterationChannel& channel, std::string_view session_id,
        std::optional<uint64_t> prefix_len, std::span<const int32_t> tokens,
        std::span<const int32_t> positions, const SamplingConfig* sampling,
        std::optional<services::ActivationFrame> input_frame, bool sample, bool decode,
        std::optional<std::chrono::steady_clock::time_point> deadline,
        const CancellationToken* cancellation) const;
    Result<SchedulerIterationOutcome> execute_iteration(std::string_view session_id,
                                                        std::span<const int32_t> tokens,
                                                        std::span<const int32_t> positions,
                                                        const SamplingConfig* sampling, bool sample,
                                                        bool decode) const;
    Result<SchedulerIterationOutcome> execute_frame_iteration(
        std::string_view session_id, uint64_t prefix_len, std::span<const int32_t> tokens,
        std::span<const int32_t> positions, const SamplingConfig* sampling,
        services::ActivationFrame input_frame, bool sample) const;
    Result<std::vector<SchedulerIterationOutcome>> execute_readout_wave(
        std::vector<ReadoutIteration> wave) const;

    // ---- runtime operations ----
    // `body(RuntimeState&)` returns Result<T>; it runs on the worker under the runtime lock.
    template <class F>
    auto execute_runtime_timed(std::string_view label, F body) const
        -> RuntimeReply<typename std::invoke_result_t<F&, RuntimeState&>::value_type>;
    template <class F>
    auto execute_runtime(std::string_view label, F body) const
        -> Result<typename std::invoke_result_t<F&, RuntimeState&>::value_type>;
    // Returns once the command is accepted; the body's outcome is thrown away.
    template <class F>
    Result<void> execute_runtime_detached(std::string_view label, F body) const;
    // `body(RuntimeState&, const CacheRuntimeContext&)` returns Result<T>; the operation waits
    // in the worker's cache-aware queue.
    template <class F>
    auto execute_cache_aware_runtime_timed(std::string_view label, CacheRequest request,
                                           F body) const
        -> RuntimeReply<typename std::invoke_result_t<F&, RuntimeState&,
                                                      const CacheRuntimeContext&>::value_type>;

  private:
    explicit IterationScheduler(std::shared_ptr<IterationSchedulerShared> shared)
        : shared_(std::move(shared)) {}
    void release();
    template <class T>
    static RuntimeReply<T> wait_reply(aio::Receiver<RuntimeReply<T>>& rx);
    Result<GenerationTimings> run_generation(
        ScheduledRequest request, const CancellationToken* cancellation, bool resumed,
        ResumeProgress* progress,
        const std::function<Result<TokenControl>(int32_t)>* callback) const;

    std::shared_ptr<IterationSchedulerShared> shared_;
};

// Builds the worker-side callable of a cache-aware operation.
template <class T, class F>
std::move_only_function<std::chrono::nanoseconds(SharedRuntime&)> cache_runtime_operation(
    F body, aio::Sender<RuntimeReply<T>> reply, std::chrono::steady_clock::time_point submitted_at,
    CacheRuntimeContext context) {
    return
        [body = std::move(body), reply = std::move(reply), submitted_at,
         context = std::move(context)](SharedRuntime& runtime) mutable -> std::chrono::nanoseconds {
            std::chrono::nanoseconds held{0};
            const auto started = std::chrono::steady_clock::now();
            auto sender = std::move(reply);
            // An abandoned operation costs no runtime time: checked before the lock is taken.
            if (auto active = context.ensure_active(); !active) {
                (void)sender.try_send(std::unexpected(std::move(active.error())));
                return held;
            }
            auto call = [&](RuntimeState& state) {
                F f = std::move(body);
                return f(state, static_cast<const CacheRuntimeContext&>(context));
            };
            auto answer = run_locked<T>(runtime, submitted_at, started, &context, call, held);
            (void)sender.try_send(std::move(answer));
            return held;
        };
}

template <class T>
RuntimeReply<T> IterationScheduler::wait_reply(aio::Receiver<RuntimeReply<T>>& rx) {
    auto reply = rx.blocking_recv();
    if (!reply) return std::unexpected(closed_reply_error());
    return std::move(*reply);
}

template <class F>
auto IterationScheduler::execute_runtime_timed(std::string_view label, F body) const
    -> RuntimeReply<typename std::invoke_result_t<F&, RuntimeState&>::value_type> {
    using T = typename std::invoke_result_t<F&, RuntimeState&>::value_type;
    auto [tx, rx] = aio::channel<RuntimeReply<T>>(1);
    const auto submitted_at = std::chrono::steady_clock::now();
    RuntimeOperation op;
    op.label = label;
    op.operation = runtime_operation<T>(std::move(body), std::move(tx), submitted_at);
    if (auto sent = enqueue_command(SchedulerCommand(std::move(op))); !sent)
        return std::unexpected(std::move(sent.error()));
    return wait_reply<T>(rx);
}

template <class F>
auto IterationScheduler::execute_runtime(std::string_view label, F body) const
    -> Result<typename std::invoke_result_t<F&, RuntimeState&>::value_type> {
    auto timed = execute_runtime_timed(label, std::move(body));
    if (!timed) return std::unexpected(std::move(timed.error()));
    return std::move(timed->value);
}

template <class F>
Result<void> IterationScheduler::execute_runtime_detached(std::string_view label, F body) const {
    using T = typename std::invoke_result_t<F&, RuntimeState&>::value_type;
    auto [tx, rx] = aio::channel<RuntimeReply<T>>(1);
    RuntimeOperation op;
    op.label = label;
    op.operation =
        runtime_operation<T>(std::move(body), std::move(tx), std::chrono::steady_clock::now());
    return enqueue_command(SchedulerCommand(std::move(op)));
}

template <class F>
auto IterationScheduler::execute_cache_aware_runtime_timed(std::string_view label,
                                                           CacheRequest request, F body) const
    -> RuntimeReply<
        typename std::invoke_result_t<F&, RuntimeState&, const CacheRuntimeContext&>::value_type> {
    using T =
        typename std::invoke_result_t<F&, RuntimeState&, const CacheRuntimeContext&>::value_type;
    auto [tx, rx] = aio::channel<RuntimeReply<T>>(1);
    const auto submitted_at = std::chrono::steady_clock::now();
    CacheRuntimeContext context(request.operation_id, request.deadline, request.cancellation);
    RuntimeOperation op;
    op.cache = context;
    op.label = label;
    op.operation =
        cache_runtime_operation<T>(std::move(body), std::move(tx), submitted_at, context);
    CacheRuntimeOperationCommand command{std::move(op), std::move(request.prefix_tokens),
                                         std::move(request.affinity_provider), request.priority,
                                         request.cache_mode};
    if (auto sent = enqueue_command(SchedulerCommand(std::move(command))); !sent)
        return std::unexpected(std::move(sent.error()));
    for (;;) {
        if (auto active = context.ensure_active(); !active)
            return std::unexpected(std::move(active.error()));
        const auto now = std::chrono::steady_clock::now();
        const auto remaining = context.deadline() > now
                                   ? std::chrono::nanoseconds(context.deadline() - now)
                                   : std::chrono::nanoseconds(0);
        const auto wait =
            std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(10));
        auto reply = rx.blocking_recv(wait);
        if (reply) return std::move(*reply);
        if (reply.error() == aio::AsyncError::timed_out) continue;
        return std::unexpected(scheduler_stopped_error());
    }
}

}  // namespace corvel_serving::frontend::iteration_scheduler
