#include <corvel_serving/frontend/decode_scheduler.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common.hpp"

namespace corvel_serving::frontend::decode_scheduler {

using local_common::unavailable;

namespace {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

json::Value number(double v) {
    return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}

}  // namespace

std::vector<int32_t> verify_inputs_for_proposals(int32_t current, std::span<const int32_t> drafts) {
    std::vector<int32_t> out;
    if (drafts.empty()) return out;
    out.reserve(drafts.size());
    out.push_back(current);
    out.insert(out.end(), drafts.begin(), drafts.end() - 1);
    return out;
}

std::expected<VerifyWindowDecision, InferenceError> classify_verify_window_with_threshold(
    std::span<const int32_t> drafts, std::span<const int32_t> reply, uint64_t generated,
    double threshold, uint64_t limit, const StopPredicate& is_stop) {
    const uint64_t d = drafts.size();
    if (reply.empty() && d > 0)
        return std::unexpected(
            unavailable(fmt::format("verify window returned no tokens for {} draft tokens", d)));
    const uint64_t n = std::min<uint64_t>(d, reply.size());
    VerifyWindowDecision decision{
        n, n,
        reply.size() < d ? VerifyWindowOutcome::EarlyReject : VerifyWindowOutcome::FullAccept};
    for (uint64_t i = 0; i < n; ++i) {
        auto eog = is_stop(reply[i]);
        if (!eog) return std::unexpected(std::move(eog.error()));
        const bool stop = *eog || generated + i + 1 >= limit;
        if (reply[i] != drafts[i]) {
            decision.accepted = i;
            decision.committed = i + 1;
            decision.outcome = i == d - 1 ? VerifyWindowOutcome::TailReject
                               : stop     ? VerifyWindowOutcome::StopReject
                                          : VerifyWindowOutcome::EarlyReject;
            break;
        }
        if (stop && i + 1 < d) {
            decision = {i + 1, i + 1, VerifyWindowOutcome::AcceptedStop};
            break;
        }
    }
    if (d > 0 && threshold > 0 && decision.accepted < d
        && static_cast<double>(decision.accepted) / static_cast<double>(d) < threshold
        && decision.outcome != VerifyWindowOutcome::AcceptedStop
        && decision.outcome != VerifyWindowOutcome::StopReject)
        decision = {0, 1, VerifyWindowOutcome::EarlyReject};
    return decision;
}

VerifyWindowScheduler::VerifyWindowScheduler(uint64_t pipeline_depth, uint64_t runahead_budget)
    : occupancy_ms_(pipeline_depth + 1, 0.0),
      last_change_(std::chrono::steady_clock::now()),
      pipeline_depth_(pipeline_depth),
      runahead_budget_(runahead_budget) {
    stats_.depth = pipeline_depth;
    stats_.runahead_max_tokens = runahead_budget;
}

void VerifyWindowScheduler::account() {
    const size_t k = std::min(in_flight_.size(), occupancy_ms_.size() - 1);
    occupancy_ms_[k] += ms_since(last_change_);
    last_change_ = std::chrono::steady_clock::now();
}

std::expected<VerifyWindow, InferenceError> VerifyWindowScheduler::open(uint64_t start_position,
                                                                        uint64_t decode_offset,
                                                                        uint64_t tokens) {
    if (in_flight_.size() >= pipeline_depth_
        || (runahead_budget_ > 0 && in_flight_tokens_ >= runahead_budget_))
        return std::unexpected(unavailable("verify window pipeline depth exceeded"));
    if (!in_flight_.empty() && runahead_budget_ > 0
        && tokens > runahead_budget_ - in_flight_tokens_)
        return std::unexpected(unavailable("verify window run-ahead token budget exceeded"));
    if (next_id_ == std::numeric_limits<int32_t>::max())
        return std::unexpected(unavailable("verify window id overflow"));
    VerifyWindow window{start_position, decode_offset, tokens, next_id_++};
    account();
    in_flight_.push_back(window);
    in_flight_tokens_ =
        in_flight_tokens_ > UINT64_MAX - tokens ? UINT64_MAX : in_flight_tokens_ + tokens;
    stats_.opened = stats_.opened == UINT64_MAX ? UINT64_MAX : stats_.opened + 1;
    stats_.max_in_flight = std::max<uint64_t>(stats_.max_in_flight, in_flight_.size());
    stats_.max_in_flight_tokens = std::max(stats_.max_in_flight_tokens, in_flight_tokens_);
    return window;
}

std::expected<VerifyWindow, InferenceError> VerifyWindowScheduler::complete_next(int32_t id) {
    if (in_flight_.empty())
        return std::unexpected(unavailable("verify window reply arrived with no in-flight window"));
    if (in_flight_.front().id != id)
        return std::unexpected(unavailable(fmt::format(
            "verify window reply out of order: got {}, expected {}", id, in_flight_.front().id)));
    account();
    VerifyWindow window = in_flight_.front();
    in_flight_.pop_front();
    in_flight_tokens_ -= std::min(in_flight_tokens_, window.tokens);
    return window;
}

VerifyWindowPipelineStats VerifyWindowScheduler::stats() const {
    VerifyWindowPipelineStats s = stats_;
    s.occupancy_ms_by_depth = occupancy_ms_;
    s.occupancy_ms_by_depth[std::min(in_flight_.size(), occupancy_ms_.size() - 1)] +=
        ms_since(last_change_);
    double total = 0, parallel = 0, weighted = 0;
    for (size_t k = 0; k < s.occupancy_ms_by_depth.size(); ++k) {
        total += s.occupancy_ms_by_depth[k];
        if (k >= 2) parallel += s.occupancy_ms_by_depth[k];
        weighted += static_cast<double>(k) * s.occupancy_ms_by_depth[k];
    }
    s.occupancy_total_ms = total;
    s.occupancy_parallel_ms = parallel;
    s.occupancy_full_ms = s.occupancy_ms_by_depth[pipeline_depth_];
    s.occupancy_average_in_flight = total > 0 ? weighted / total : 0.0;
    return s;
}

void VerifyWindowScheduler::insert_pipeline_telemetry_attrs(json::Object& a) const {
    a.insert_or_assign("rorov_avido.verify_window.direct_return_upstream_opened",
                       json::Value(stats_.direct_prediction_return_upstream_opened));
    a.insert_or_assign("rorov_avido.verify_window.direct_return_reverse_fallback",
                       json::Value(stats_.direct_prediction_return_reverse_fallback));
    a.insert_or_assign("rorov_avido.verify_window.horizon_refill_attempts",
                       json::Value(stats_.horizon_refill_attempts));
    a.insert_or_assign("rorov_avido.verify_window.horizon_refill_successes",
                       json::Value(stats_.horizon_refill_successes));
    a.insert_or_assign("rorov_avido.verify_window.horizon_refill_tokens",
                       json::Value(stats_.horizon_refill_tokens));
    a.insert_or_assign("rorov_avido.verify_window.horizon_refill_misses",
                       json::Value(stats_.horizon_refill_misses));
}

void VerifyWindowPipelineStats::insert_response_timings(json::Object& t) const {
    auto u = [&](const char* key, uint64_t v) { t.insert_or_assign(key, json::Value(v)); };
    auto f = [&](const char* key, double v) { t.insert_or_assign(key, number(v)); };
    auto b = [&](const char* key, bool v) { t.insert_or_assign(key, json::Value(v)); };
    u("verify_window_depth", depth);
    b("verify_window_direct_prediction_return", direct_prediction_return);
    b("verify_window_direct_prediction_return_upstream_opened",
      direct_prediction_return_upstream_opened);
    b("verify_window_direct_prediction_return_reverse_fallback",
      direct_prediction_return_reverse_fallback);
    u("verify_window_opened", opened);
    u("verify_window_max_in_flight", max_in_flight);
    u("verify_window_recovery_epochs", recovery_epochs);
    u("verify_window_stale_marked", stale_marked);
    u("verify_window_stale_discarded", stale_discarded);
    f("verify_window_stale_drain_ms", stale_drain_ms);
    f("verify_window_stale_stage0_compute_ms", stale_stage0_compute_ms);
    f("verify_window_stale_forward_write_ms", stale_forward_write_ms);
    f("verify_window_stale_downstream_wait_ms", stale_downstream_wait_ms);
    f("verify_window_stale_verify_elapsed_ms", stale_verify_elapsed_ms);
    u("verify_window_horizon_refill_attempts", horizon_refill_attempts);
    u("verify_window_horizon_refill_successes", horizon_refill_successes);
    u("verify_window_horizon_refill_tokens", horizon_refill_tokens);
    u("verify_window_horizon_refill_misses", horizon_refill_misses);
    json::Array slots;
    for (double v : occupancy_ms_by_depth)
        slots.push_back(number(v));
    t.insert_or_assign("verify_window_occupancy_ms_by_depth", json::Value(std::move(slots)));
    f("verify_window_occupancy_total_ms", occupancy_total_ms);
    f("verify_window_occupancy_parallel_ms", occupancy_parallel_ms);
    f("verify_window_occupancy_parallel_fraction",
      occupancy_total_ms > 0 ? occupancy_parallel_ms / occupancy_total_ms : 0.0);
    f("verify_window_occupancy_full_ms", occupancy_full_ms);
    f("verify_window_occupancy_full_fraction",
      occupancy_total_ms > 0 ? occupancy_full_ms / occupancy_total_ms : 0.0);
    f("verify_window_occupancy_average_in_flight", occupancy_average_in_flight);
    u("verify_window_runahead_max_tokens", runahead_max_tokens);
    u("verify_window_max_in_flight_tokens", max_in_flight_tokens);
}

}  // namespace corvel_serving::frontend::decode_scheduler
