#include "worker.hpp"

#include <corvel_scheduler/saturating.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::iteration_scheduler {

namespace sat = corvel_scheduler::saturating;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kGatherWindow = std::chrono::nanoseconds(2'000'000);
}

SchedulerWorker::SchedulerWorker(WorkerInit init)
    : commands_(std::move(init.commands)),
      scheduler_(init.settings.config),
      cache_queue_(init.settings.config.cache_aging_weight,
                   init.settings.config.cache_aware_ordering),
      idle_wait_(init.settings.config.idle_wait),
      telemetry_(std::move(init.telemetry)),
      runtime_(std::move(init.runtime)),
      compute_meter_(std::move(init.compute_meter)),
      kv_capacity_(init.kv_capacity),
      max_active_sequences_(std::max<uint64_t>(init.settings.max_active, 1)),
      max_direct_batch_requests_(init.settings.max_direct_batch_requests),
      max_direct_batch_tokens_(init.settings.config.max_batch_tokens),
      command_drain_limit_(std::min<uint64_t>(init.settings.command_queue_capacity, 64)) {}

void SchedulerWorker::run() {
    for (;;) {
        Flow flow = Flow::Continue;
        try {
            flow = pass();
        } catch (...) {
            contain_panic();
        }
        if (flow == Flow::End) return;
    }
}

void SchedulerWorker::contain_panic() {
    if (telemetry_) {
        services::Attributes a;
        a["corvel.scheduler.failure_contained"] = true;
        telemetry_->emit("stage.scheduler_worker_panic", std::move(a));
    }
    fail_all(service_unavailable("iteration scheduler worker panicked"));
    cache_queue_.clear();
}

void SchedulerWorker::stop_fail() {
    fail_all(scheduler_stopped_error());
}

SchedulerWorker::Flow SchedulerWorker::take(aio::Result<SchedulerCommand> received,
                                            bool stop_fails) {
    if (!received) return Flow::End;  // closed (time-outs are the caller's to tell apart)
    if (std::holds_alternative<StopCommand>(*received)) {
        if (stop_fails) stop_fail();
        return Flow::End;
    }
    handle_command(std::move(*received));
    return Flow::Continue;
}

SchedulerWorker::Flow SchedulerWorker::pass() {
    // 1. Idle block.
    if (!pending()) {
        if (take(commands_.blocking_recv(), false) == Flow::End) return Flow::End;
    }
    // 2. Drain without waiting.
    for (uint64_t i = 0; i < command_drain_limit_; ++i) {
        auto received = commands_.try_recv();
        if (!received && received.error() == aio::AsyncError::empty) break;
        if (take(std::move(received), true) == Flow::End) return Flow::End;
    }
    // 3.
    if (!pending()) return Flow::Continue;
    const bool urgent = cache_queue_.has_urgent();
    // 4. Pressure wait: an urgent cache operation waits for a session while nothing else runs.
    if (urgent && session_pressure_ && active_sessions_ >= max_active_sequences_
        && requests_.empty() && direct_iterations_.empty()) {
        auto received = commands_.blocking_recv(kGatherWindow);
        if (!received && received.error() == aio::AsyncError::timed_out) return Flow::Continue;
        if (take(std::move(received), true) == Flow::End) return Flow::End;
        return Flow::Continue;
    }
    // 5. Gathering window for direct iterations. Sessions that belong to scheduled
    // generations never send direct iterations, so they are not waited for.
    const bool skip_window =
        (!direct_iterations_.empty() && urgent && active_sessions_ < max_active_sequences_)
        || (!cache_queue_.empty() && !urgent);
    if (!skip_window) {
        const uint64_t direct_sessions = sat::sub(active_sessions_, requests_.size());
        const uint64_t target =
            std::min<uint64_t>(std::max<uint64_t>(direct_sessions, direct_iterations_.size()),
                               max_direct_batch_requests_);
        const auto deadline = Clock::now() + kGatherWindow;
        while (direct_iterations_.size() < target) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            auto received = commands_.blocking_recv(deadline - now);
            if (!received && received.error() == aio::AsyncError::timed_out) break;
            if (take(std::move(received), true) == Flow::End) return Flow::End;
        }
    }
    // 6. Choice.
    const bool d = !direct_iterations_.empty();
    const bool r = !requests_.empty();
    const bool c = !cache_queue_.empty();
    const bool u = cache_queue_.has_urgent();
    const bool f = active_sessions_ >= max_active_sequences_;
    if (d && u && f) session_pressure_ = true;
    cache_queue_.advance_tick();
    if (u && f && session_pressure_) {
        last_turn_was_cache_operation_ = false;
        run_iteration();
    } else if (d && u && !f) {
        run_one_cache_operation();
    } else if (!c) {
        last_turn_was_cache_operation_ = false;
        run_iteration();
    } else if ((d || r) && last_turn_was_cache_operation_) {
        last_turn_was_cache_operation_ = false;
        run_iteration();
    } else {
        run_one_cache_operation();
    }
    // 7. Idle pause.
    if (idle_wait_ > std::chrono::nanoseconds(0)) {
        auto received = commands_.blocking_recv(idle_wait_);
        if (!received && received.error() == aio::AsyncError::timed_out) return Flow::Continue;
        if (take(std::move(received), true) == Flow::End) return Flow::End;
    }
    return Flow::Continue;
}

void SchedulerWorker::run_one_cache_operation() {
    last_turn_was_cache_operation_ = true;
    auto next = cache_queue_.pop_next();
    if (!next) return;
    run_runtime_operation(std::move(next->first.operation), next->second);
}

void SchedulerWorker::handle_command(SchedulerCommand command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SubmitCommand>) {
                handle_submit(std::move(c.request));
            } else if constexpr (std::is_same_v<C, DirectIterationCommand>) {
                direct_iterations_.push_back(std::move(*c.iteration));
            } else if constexpr (std::is_same_v<C, RuntimeOperation>) {
                run_runtime_operation(std::move(c), std::nullopt);
            } else if constexpr (std::is_same_v<C, CacheRuntimeOperationCommand>) {
                cache_queue_.push(std::move(c));
            } else if constexpr (std::is_same_v<C, CancelCommand>) {
                cancel_request(c.request_id);
            }
        },
        command);
}

void SchedulerWorker::handle_submit(ScheduledRequest request) {
    const uint64_t admission_tokens = std::min<uint64_t>(
        kv_capacity_,
        sat::add(request.prompt_tokens.size(), std::min<uint64_t>(request.max_tokens, 512)));
    auto seq = corvel_scheduler::sequence::Sequence::create(
                   request.request_id, request.prompt_tokens, request.sampling, request.max_tokens)
                   .with_admission_tokens(admission_tokens);
    if (!request.generated_tokens.empty())
        seq = std::move(seq).with_prefilled_generation(request.generated_tokens);
    auto accepted = scheduler_.submit(std::move(seq));
    if (!accepted) {
        InferenceError e = accepted.error().queue_full()
                               ? queue_full_error()
                               : invalid_value(accepted.error().display());
        (void)request.events.send(SchedulerEvent(ErrorEvent{std::move(e)}));
        return;
    }
    RequestState state;
    state.events = std::move(request.events);
    state.sampling = std::move(request.sampling);
    state.chat_metadata = std::move(request.chat_metadata);
    state.prompt_token_count = request.prompt_tokens.size();
    state.sampling_ready = request.sampling_ready;
    state.keep_session = request.keep_session;
    requests_.insert_or_assign(std::move(request.request_id), std::move(state));
}

void SchedulerWorker::cancel_request(const std::string& id) {
    scheduler_.cancel(id);
    auto it = requests_.find(id);
    const bool keep = it != requests_.end() && it->second.keep_session;
    if (!keep) drop_runtime_sessions({id});
    if (it != requests_.end()) requests_.erase(it);
}

void SchedulerWorker::fail_request(const std::string& id, InferenceError error) {
    scheduler_.cancel(id);
    auto it = requests_.find(id);
    const bool keep = it != requests_.end() && it->second.keep_session;
    if (!keep) drop_runtime_sessions({id});
    if (it == requests_.end()) return;
    auto events = std::move(it->second.events);
    requests_.erase(it);
    (void)events.send(SchedulerEvent(ErrorEvent{std::move(error)}));
}

void SchedulerWorker::fail_all(InferenceError error) {
    std::vector<std::string> ids, drop;
    for (const auto& [id, state] : requests_) {
        ids.push_back(id);
        if (!state.keep_session) drop.push_back(id);
    }
    for (const auto& id : ids)
        scheduler_.cancel(id);
    drop_runtime_sessions(drop);
    for (const auto& id : ids) {
        auto it = requests_.find(id);
        if (it == requests_.end()) continue;
        auto events = std::move(it->second.events);
        requests_.erase(it);
        (void)events.send(SchedulerEvent(ErrorEvent{error}));
    }
    while (!direct_iterations_.empty()) {
        DirectIteration it = std::move(direct_iterations_.front());
        direct_iterations_.pop_front();
        it.reply.send(std::unexpected(error));
    }
}

void SchedulerWorker::drop_runtime_sessions(const std::vector<std::string>& ids) {
    uint64_t count = 0;
    {
        auto guard = services::lock_runtime(*runtime_);
        for (const auto& id : ids)
            (void)guard->drop_session_timed(id);
        count = guard->open_session_count();
    }
    active_sessions_ = count;
    if (active_sessions_ < max_active_sequences_) session_pressure_ = false;
}

void SchedulerWorker::run_runtime_operation(RuntimeOperation operation,
                                            std::optional<CacheOperationStats> stats) {
    const auto started = Clock::now();
    const auto held = operation.operation(*runtime_);
    compute_meter_->add_busy(held);
    compute_meter_->add_run();
    {
        auto guard = services::lock_runtime(*runtime_);
        active_sessions_ = guard->open_session_count();
    }
    if (active_sessions_ < max_active_sequences_) {
        session_pressure_ = false;
    } else if (stats && stats->urgent) {
        session_pressure_ = true;
    }
    if (!telemetry_) return;
    services::Attributes a;
    a["corvel.scheduler.operation"] = operation.label;
    if (operation.cache) {
        a["corvel.scheduler.cache_operation_id"] = operation.cache->operation_id();
        const char* state = "invalid";
        switch (operation.cache->state()) {
            case CacheRuntimeContext::kActive:
                state = "active";
                break;
            case CacheRuntimeContext::kCancelled:
                state = "cancelled";
                break;
            case CacheRuntimeContext::kDeadlineExceeded:
                state = "deadline_exceeded";
                break;
            default:
                break;
        }
        a["corvel.scheduler.cache_operation_state"] = state;
    }
    if (stats) {
        a["corvel.scheduler.cache_matched_tokens"] = stats->matched_tokens;
        a["corvel.scheduler.cache_saved_cost"] = stats->saved_cost;
        a["corvel.scheduler.cache_age_turns"] = stats->age_turns;
        a["corvel.scheduler.cache_stage_hits"] = stats->stage_hits;
        a["corvel.scheduler.cache_epoch"] = stats->epoch;
        a["corvel.scheduler.cache_stale_fallback"] = stats->stale;
    }
    a["corvel.scheduler.operation_ms"] = ms(Clock::now() - started);
    telemetry_->emit_debug("stage.scheduler_feature_runtime", std::move(a));
}

}  // namespace corvel_serving::frontend::iteration_scheduler
