// The scheduler worker: the state owned by one model's worker thread and its loop.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/scheduler.hpp>

#include <corvel_scheduler/engine.hpp>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::iteration_scheduler {

// The worker's record of one scheduled generation.
struct RequestState {
    aio::UnboundedSender<SchedulerEvent> events;
    std::deque<aio::Receiver<TokenControl>> pending_controls;
    SharedSampling sampling;
    std::optional<std::string> chat_metadata;
    uint64_t prompt_token_count = 0;
    bool sampling_ready = false;
    bool keep_session = false;
};

namespace direct_batch {
// Distinct sessions, at most `max_requests` iterations and `token_budget` tokens; deferred
// iterations go back to the front of the queue in their order.
std::vector<DirectIteration> take_direct_iteration_batch(std::deque<DirectIteration>& queue,
                                                         uint64_t max_requests,
                                                         uint64_t token_budget);
}  // namespace direct_batch

struct WorkerInit {
    aio::Receiver<SchedulerCommand> commands;
    SchedulerSettings settings;
    std::optional<services::Telemetry> telemetry;
    services::RuntimeHandle runtime;
    std::shared_ptr<services::StageComputeMeter> compute_meter;
    uint64_t kv_capacity = 1;
};

class SchedulerWorker {
  public:
    explicit SchedulerWorker(WorkerInit init);
    // The thread body; returns when the worker ends.
    void run();

  private:
    enum class Flow { Continue, End };
    Flow pass();
    // A received command: closed ends, Stop ends (failing pending work when asked), others are
    // handled.
    Flow take(aio::Result<SchedulerCommand> received, bool stop_fails);
    void stop_fail();
    void contain_panic();
    bool pending() const {
        return !direct_iterations_.empty() || !requests_.empty() || !cache_queue_.empty();
    }
    void handle_command(SchedulerCommand command);
    void handle_submit(ScheduledRequest request);
    void cancel_request(const std::string& id);
    void run_one_cache_operation();

  public:  // used by the iteration step and the direct batches
    void fail_request(const std::string& id, InferenceError error);
    void fail_all(InferenceError error);
    void drop_runtime_sessions(const std::vector<std::string>& ids);
    void run_runtime_operation(RuntimeOperation operation,
                               std::optional<CacheOperationStats> stats);
    void run_iteration();
    void run_direct_iteration_batch(std::vector<DirectIteration> batch);

  private:
    void finish_iteration();
    void emit_iteration_telemetry(const corvel_scheduler::telemetry::IterationTelemetry& t,
                                  std::chrono::nanoseconds step, std::chrono::nanoseconds exec);

    aio::Receiver<SchedulerCommand> commands_;
    corvel_scheduler::engine::Scheduler scheduler_;
    std::deque<DirectIteration> direct_iterations_;
    CacheRuntimeQueue cache_queue_;
    std::chrono::nanoseconds idle_wait_;
    std::optional<services::Telemetry> telemetry_;
    services::RuntimeHandle runtime_;
    std::shared_ptr<services::StageComputeMeter> compute_meter_;
    std::map<std::string, RequestState> requests_;
    uint64_t kv_capacity_;
    uint64_t max_active_sequences_;
    uint64_t max_direct_batch_requests_;
    uint64_t max_direct_batch_tokens_;
    uint64_t command_drain_limit_;
    uint64_t active_sessions_ = 0;
    std::array<uint64_t, 4> last_terminal_counts_{};
    bool direct_ran_last_ = false;
    bool session_pressure_ = false;
    bool last_turn_was_cache_operation_ = false;
};

}  // namespace corvel_serving::frontend::iteration_scheduler
