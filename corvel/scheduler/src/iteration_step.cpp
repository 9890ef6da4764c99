// One turn of the worker: collect the consumers' answers, then run either a batch of direct
// iterations or one scheduled iteration whose works all go into a single native call.
#include "worker.hpp"

#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <fmt/format.h>

#include <set>

namespace corvel_serving::frontend::iteration_scheduler {

namespace sat = corvel_scheduler::saturating;
using Clock = std::chrono::steady_clock;
using corvel_scheduler::sequence::VozuKind;

namespace {

InferenceError preparation_error(const std::string& id, const std::string& failure) {
    return service_unavailable(fmt::format("prepare scheduler session {}: {}", id, failure));
}

struct Preparation {
    std::string id;
    std::optional<std::string> chat_metadata;
    SharedSampling sampling;
    uint64_t prompt_token_count = 0;
};

}  // namespace

void SchedulerWorker::run_iteration() {
    // 1. Token acknowledgements.
    std::vector<std::string> stopped;
    for (auto& [id, state] : requests_) {
        while (!state.pending_controls.empty()) {
            auto answer = state.pending_controls.front().try_recv();
            if (!answer && answer.error() == aio::AsyncError::empty) break;
            if (answer && *answer == TokenControl::Continue) {
                state.pending_controls.pop_front();
                continue;
            }
            stopped.push_back(id);  // Stop, or the consumer dropped its sender
            break;
        }
    }
    // 2. Stopped requests end normally.
    for (const auto& id : stopped) {
        scheduler_.cancel(id);
        auto it = requests_.find(id);
        if (it == requests_.end()) continue;
        if (!it->second.keep_session) drop_runtime_sessions({id});
        auto events = std::move(it->second.events);
        requests_.erase(it);
        (void)events.send(SchedulerEvent(FinishedEvent{}));
    }
    // 3. Choice: with both kinds pending, turns alternate.
    if (!direct_iterations_.empty() && (!direct_ran_last_ || requests_.empty())) {
        direct_ran_last_ = true;
        run_direct_iteration_batch(direct_batch::take_direct_iteration_batch(
            direct_iterations_, max_direct_batch_requests_, max_direct_batch_tokens_));
        return;
    }

    // Scheduled iteration.
    const auto step_start = Clock::now();
    auto plan = scheduler_.plan_iteration();
    if (plan.works.empty()) return;
    direct_ran_last_ = false;

    std::vector<Preparation> preparations;
    {
        std::set<std::string_view> collected;
        for (const auto& w : plan.works) {
            auto it = requests_.find(w.sequence_id);
            if (it == requests_.end() || it->second.sampling_ready) continue;
            if (!collected.insert(it->first).second) continue;
            preparations.push_back({it->first, it->second.chat_metadata, it->second.sampling,
                                    it->second.prompt_token_count});
        }
    }
    std::vector<std::string> ready;
    std::vector<std::pair<std::string, InferenceError>> failures;
    {
        auto guard = services::lock_runtime(*runtime_);
        for (auto& p : preparations) {
            std::optional<std::string> failure;
            auto session = guard->session(p.id);
            if (!session) {
                failure = session.error().alternate();
            } else if (p.chat_metadata) {
                if (auto problem = services::check_chat_metadata_grammar(*p.chat_metadata)) {
                    failure = *problem;
                } else if (auto again = guard->session(p.id); !again) {
                    failure = again.error().alternate();
                } else if (auto ok = (*again)->configure_chat_sampling(
                               *p.chat_metadata, p.prompt_token_count, p.sampling.get());
                           !ok) {
                    failure = ok.error().alternate();
                }
            }
            if (failure) {
                (void)guard->drop_session_timed(p.id);
                failures.emplace_back(p.id, preparation_error(p.id, *failure));
            } else {
                ready.push_back(p.id);
            }
        }
    }
    for (const auto& id : ready) {
        if (auto it = requests_.find(id); it != requests_.end()) it->second.sampling_ready = true;
    }
    for (auto& [id, error] : failures)
        fail_request(id, std::move(error));

    // 5. Only works of requests still present run.
    std::erase_if(plan.works, [&](const auto& w) { return !requests_.contains(w.sequence_id); });
    plan.scheduled_tokens = 0;
    for (const auto& w : plan.works)
        plan.scheduled_tokens = sat::add(plan.scheduled_tokens, w.tokens.size());
    if (plan.works.empty()) return;

    // 6. One native call for every work.
    const auto exec_start = Clock::now();
    std::vector<services::RuntimeIterationBatchRequest> batch(plan.works.size());
    uint64_t decodes = 0;
    for (size_t i = 0; i < plan.works.size(); ++i) {
        const auto& w = plan.works[i];
        auto& r = batch[i];
        r.session_id = w.sequence_id;
        r.tokens = w.tokens;
        r.sampling = w.sampling.get();
        r.sample = w.sample;
        r.decode = w.kind == VozuKind::Decode;
        if (r.decode) ++decodes;
    }
    services::RuntimeResult<services::ScoredBatchOutput> output;
    std::chrono::nanoseconds hold{0};
    {
        auto guard = services::lock_runtime(*runtime_);
        const auto acquired = Clock::now();
        output = guard->iteration_batch_with_readouts(batch, nullptr);
        hold = Clock::now() - acquired;
    }
    compute_meter_->add_busy(hold);
    compute_meter_->add_run();
    compute_meter_->add_decode_tokens(decodes);
    const auto exec = Clock::now() - exec_start;

    // 7.
    if (!output) {
        fail_all(services::openai_backend_error(output.error()));
        return;
    }
    // 8.
    scheduler_.observe_iteration_duration(plan, exec);
    std::vector<corvel_scheduler::sequence::IterationPrediction> predictions;
    predictions.reserve(output->first.samples.size());
    for (const auto& s : output->first.samples)
        predictions.push_back({s.request_index, s.token});
    const auto telemetry = scheduler_.complete_iteration(plan, predictions);

    // 9. Route the tokens.
    std::vector<std::optional<int32_t>> by_index(plan.works.size());
    for (const auto& p : predictions)
        if (p.vozu_index < by_index.size()) by_index[p.vozu_index] = p.token;
    std::set<std::string> missing, disconnected;
    for (size_t i = 0; i < plan.works.size(); ++i) {
        const auto& w = plan.works[i];
        if (!w.sample) continue;
        if (!by_index[i]) {
            missing.insert(w.sequence_id);
            continue;
        }
        const int32_t token = *by_index[i];
        if (token < 0) continue;
        auto it = requests_.find(w.sequence_id);
        if (it == requests_.end()) continue;
        auto [ctx, crx] = aio::channel<TokenControl>(1);
        if (it->second.events.send(SchedulerEvent(TokenEvent{token, std::move(ctx)}))) {
            it->second.pending_controls.push_back(std::move(crx));
        } else {
            disconnected.insert(w.sequence_id);
        }
    }
    // 10.
    for (const auto& id : missing)
        fail_request(id, service_unavailable(
                             fmt::format("scheduler iteration returned no prediction for {}", id)));
    for (const auto& id : disconnected)
        scheduler_.cancel(id);
    // 11.
    finish_iteration();
    // 12.
    if (telemetry_) emit_iteration_telemetry(telemetry, Clock::now() - step_start, exec);
}

void SchedulerWorker::finish_iteration() {
    std::vector<std::string> finished, drop;
    for (const auto& [id, state] : requests_) {
        if (scheduler_.sequence(id) != nullptr) continue;
        finished.push_back(id);
        if (!state.keep_session) drop.push_back(id);
    }
    drop_runtime_sessions(drop);
    for (const auto& id : finished) {
        auto it = requests_.find(id);
        auto events = std::move(it->second.events);
        requests_.erase(it);
        (void)events.send(SchedulerEvent(FinishedEvent{}));
    }
}

void SchedulerWorker::emit_iteration_telemetry(
    const corvel_scheduler::telemetry::IterationTelemetry& t, std::chrono::nanoseconds step,
    std::chrono::nanoseconds exec) {
    const std::array<uint64_t, 4> terminal{t.finished, t.failed, t.cancelled, t.rejected_overload};
    const bool changed = terminal != last_terminal_counts_;
    last_terminal_counts_ = terminal;
    if (!telemetry_->debug()) return;
    services::Attributes a;
    a["corvel.scheduler.iteration"] = t.iteration;
    a["corvel.scheduler.running"] = t.running;
    a["corvel.scheduler.waiting"] = t.waiting;
    a["corvel.scheduler.admitted"] = t.admitted;
    a["corvel.scheduler.preempted"] = t.preempted;
    a["corvel.scheduler.prefill_tokens"] = t.prefill_tokens;
    a["corvel.scheduler.recompute_tokens"] = t.recompute_tokens;
    a["corvel.scheduler.decode_tokens"] = t.decode_tokens;
    a["corvel.scheduler.prefix_hits"] = t.prefix_hits;
    a["corvel.scheduler.prefix_misses"] = t.prefix_misses;
    a["corvel.scheduler.step_ms"] = ms(step);
    a["corvel.scheduler.execution_ms"] = ms(exec);
    a["corvel.scheduler.overhead_ms"] = std::max(ms(step) - ms(exec), 0.0);
    if (changed) {
        a["corvel.scheduler.finished"] = t.finished;
        a["corvel.scheduler.failed"] = t.failed;
        a["corvel.scheduler.cancelled"] = t.cancelled;
        a["corvel.scheduler.rejected_overload"] = t.rejected_overload;
    }
    for (const auto& [name, units] : t.component_usage)
        a[fmt::format("corvel.scheduler.component.{}.used_bytes", name)] = units;
    for (const auto& [name, available] : t.component_capacity) {
        a[fmt::format("corvel.scheduler.component.{}.available_bytes", name)] = available;
        uint64_t free = available;
        for (const auto& [used_name, used] : t.component_usage)
            if (used_name == name) free = sat::sub(available, used);
        a[fmt::format("corvel.scheduler.component.{}.free_bytes", name)] = free;
    }
    telemetry_->emit("stage.scheduler_iteration", std::move(a));
}

}  // namespace corvel_serving::frontend::iteration_scheduler
