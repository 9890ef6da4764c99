// Direct iteration batches: the choice of a batch from the queue and its run as one native call
// that also computes readouts.
#include "worker.hpp"

#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <fmt/format.h>

#include <set>

namespace corvel_serving::frontend::iteration_scheduler {

using Clock = std::chrono::steady_clock;

namespace direct_batch {

std::vector<DirectIteration> take_direct_iteration_batch(std::deque<DirectIteration>& queue,
                                                         uint64_t max_requests,
                                                         uint64_t token_budget) {
    std::vector<DirectIteration> batch;
    std::vector<DirectIteration> deferred;
    std::set<std::string> seen;
    uint64_t remaining = token_budget;
    const size_t n = queue.size();
    for (size_t k = 0; k < n && batch.size() < max_requests; ++k) {
        DirectIteration it = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(it.session_id).second) {
            deferred.push_back(std::move(it));
            continue;
        }
        const uint64_t tokens = it.tokens.size();
        if (remaining < tokens) {
            deferred.push_back(std::move(it));
            continue;
        }
        batch.push_back(std::move(it));
        if (remaining == tokens) break;
        remaining -= tokens;
    }
    for (auto it = deferred.rbegin(); it != deferred.rend(); ++it)
        queue.push_front(std::move(*it));
    return batch;
}

}  // namespace direct_batch

namespace direct_execution {

namespace {

using Member = std::pair<DirectIteration, std::optional<services::RuntimeSessionAlignStats>>;

void fail_requests(std::vector<Member>& members, const InferenceError& error) {
    for (auto& [it, stats] : members)
        it.reply.send(std::unexpected(error));
    members.clear();
}

std::vector<DirectIteration> retain_active(std::vector<DirectIteration> batch) {
    std::vector<DirectIteration> kept;
    kept.reserve(batch.size());
    for (auto& it : batch) {
        if (auto ok = activity_check(it.cancellation, it.deadline); !ok) {
            it.reply.send(std::unexpected(std::move(ok.error())));
            continue;
        }
        kept.push_back(std::move(it));
    }
    return kept;
}

std::vector<Member> align_requests(RuntimeState& runtime, std::vector<DirectIteration> batch) {
    std::vector<Member> members;
    members.reserve(batch.size());
    for (auto& it : batch) {
        if (auto ok = activity_check(it.cancellation, it.deadline); !ok) {
            it.reply.send(std::unexpected(std::move(ok.error())));
            continue;
        }
        std::optional<services::RuntimeSessionAlignStats> stats;
        if (it.prefix_len) {
            const uint64_t p = *it.prefix_len;
            if (it.readout_tokens && !services::supports_causal_readout(runtime.model())) {
                it.reply.send(std::unexpected(
                    InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature,
                                              "loaded stage does not support causal readouts")));
                continue;
            }
            const auto count = runtime.session_token_count(it.session_id);
            if (count && *count > p) {
                if (auto ok = runtime.trim_session(it.session_id, p); !ok) {
                    it.reply.send(std::unexpected(services::openai_backend_error(ok.error())));
                    continue;
                }
                stats = services::RuntimeSessionAlignStats{*count, p};
            }
            if (it.readout_tokens && runtime.session_token_count(it.session_id).value_or(0) != p) {
                it.reply.send(std::unexpected(
                    invalid_value("decision readout position does not match session prefix")));
                continue;
            }
        }
        members.emplace_back(std::move(it), stats);
    }
    return members;
}

}  // namespace
}  // namespace direct_execution

void SchedulerWorker::run_direct_iteration_batch(std::vector<DirectIteration> batch) {
    using namespace direct_execution;
    batch = retain_active(std::move(batch));
    if (batch.empty()) return;

    const auto lock_request = Clock::now();
    auto guard = services::lock_runtime(*runtime_);
    const auto acquired = Clock::now();
    const auto lock_wait = acquired - lock_request;
    auto members = align_requests(*guard, std::move(batch));
    if (members.empty()) return;

    std::vector<services::RuntimeIterationBatchRequest> requests;
    std::vector<std::vector<int32_t>> readouts;
    std::vector<double> waits;
    requests.reserve(members.size());
    readouts.reserve(members.size());
    uint64_t tokens = 0, decodes = 0;
    const auto now = Clock::now();
    for (auto& [it, stats] : members) {
        services::RuntimeIterationBatchRequest r;
        r.session_id = it.session_id;
        r.tokens = it.tokens;
        r.positions = it.positions;
        r.sampling = it.sampling ? &*it.sampling : nullptr;
        r.input_frame = it.input_frame ? &*it.input_frame : nullptr;
        r.sample = it.sample;
        r.decode = it.decode;
        requests.push_back(r);
        readouts.push_back(it.readout_tokens.value_or(std::vector<int32_t>{}));
        waits.push_back(ms(now - it.enqueued_at));
        tokens += it.tokens.size();
        if (it.decode) ++decodes;
    }
    services::RuntimeResult<services::ScoredBatchOutput> output =
        requests.size() != members.size()
            ? std::unexpected(services::RuntimeError("readout request count mismatch"))
            : guard->iteration_batch_with_readouts(requests, &readouts);
    const auto hold = Clock::now() - acquired;
    guard.unlock();

    compute_meter_->add_busy(hold);
    compute_meter_->add_run();
    compute_meter_->add_decode_tokens(decodes);
    if (telemetry_ && telemetry_->debug()) {
        services::Attributes a;
        a["corvel.scheduler.batch_size"] = static_cast<uint64_t>(members.size());
        a["corvel.scheduler.token_count"] = tokens;
        double max_wait = 0;
        for (double w : waits)
            max_wait = std::max(max_wait, w);
        a["corvel.scheduler.batch_wait_max_ms"] = max_wait;
        a["corvel.scheduler.runtime_lock_wait_ms"] = ms(lock_wait);
        a["corvel.scheduler.runtime_lock_hold_ms"] = ms(hold);
        telemetry_->emit("stage.scheduler_feature_iteration", std::move(a));
    }
    if (!output) {
        fail_requests(members, services::openai_backend_error(output.error()));
        return;
    }
    auto& [result, scores] = *output;
    const size_t n = members.size();
    if (result.frames.size() != n || scores.size() != n) {
        fail_requests(members, service_unavailable(fmt::format(
                                   "scheduler returned {} outputs and {} readouts for {} requests",
                                   result.frames.size(), scores.size(), n)));
        return;
    }
    std::vector<std::optional<int32_t>> sampled(n);
    for (const auto& s : result.samples) {
        if (s.request_index >= n) {
            fail_requests(members,
                          service_unavailable(fmt::format(
                              "scheduler sample references request {}, but only {} requests ran",
                              s.request_index, n)));
            return;
        }
        if (sampled[s.request_index]) {
            fail_requests(members, service_unavailable(fmt::format(
                                       "scheduler returned duplicate sample for request {}",
                                       s.request_index)));
            return;
        }
        sampled[s.request_index] = s.token;
    }
    for (size_t i = 0; i < n; ++i) {
        auto& [it, stats] = members[i];
        SchedulerIterationOutcome o;
        o.session_align = stats;
        o.readout = std::move(scores[i]);
        o.output = std::move(result.frames[i]);
        o.batch_size = n;
        o.queue_wait_ms = waits[i];
        o.runtime_lock_wait_ms = ms(lock_wait);
        o.runtime_lock_hold_ms = ms(hold);
        o.sampled_token = sampled[i].value_or(-1);
        it.reply.send(std::move(o));
    }
}

}  // namespace corvel_serving::frontend::iteration_scheduler
