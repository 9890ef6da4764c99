// Verify windows: a window's inputs from the current token and its drafts, the decision of
// how many drafts the target agreed with (and how many tokens to commit), and the FIFO of
// windows in flight when several are pipelined, bounded by a depth and a run-ahead budget.
#pragma once

#include <corvel_inference_api/errors.hpp>
#include <support/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

namespace corvel_serving::frontend::decode_scheduler {

using corvel_inference_api::errors::InferenceError;

enum class VerifyWindowOutcome : uint8_t {
    FullAccept = 0,
    AcceptedStop = 1,
    TailReject = 2,
    EarlyReject = 3,
    StopReject = 4,
};

struct VerifyWindowDecision {
    uint64_t accepted = 0;
    uint64_t committed = 0;
    VerifyWindowOutcome outcome = VerifyWindowOutcome::FullAccept;
    bool operator==(const VerifyWindowDecision&) const = default;
};

// The current token followed by all drafts but the last.
std::vector<int32_t> verify_inputs_for_proposals(int32_t current, std::span<const int32_t> drafts);

using StopPredicate = std::function<std::expected<bool, InferenceError>(int32_t)>;

// `generated`: tokens generated before the window; `limit`: the request's token limit.
std::expected<VerifyWindowDecision, InferenceError> classify_verify_window_with_threshold(
    std::span<const int32_t> drafts, std::span<const int32_t> reply, uint64_t generated,
    double threshold, uint64_t limit, const StopPredicate& is_stop);

struct VerifyWindow {
    uint64_t start_position = 0;
    uint64_t decode_offset = 0;
    uint64_t tokens = 0;
    int32_t id = 0;
};

struct VerifyWindowPipelineStats {
    std::vector<double> occupancy_ms_by_depth;
    uint64_t depth = 0;
    uint64_t runahead_max_tokens = 0;
    uint64_t max_in_flight_tokens = 0;
    uint64_t opened = 0;
    uint64_t max_in_flight = 0;
    uint64_t recovery_epochs = 0;
    uint64_t stale_marked = 0;
    uint64_t stale_discarded = 0;
    double stale_drain_ms = 0;
    double stale_stage0_compute_ms = 0;
    double stale_forward_write_ms = 0;
    double stale_downstream_wait_ms = 0;
    double stale_verify_elapsed_ms = 0;
    uint64_t horizon_refill_attempts = 0;
    uint64_t horizon_refill_successes = 0;
    uint64_t horizon_refill_tokens = 0;
    uint64_t horizon_refill_misses = 0;
    double occupancy_total_ms = 0;
    double occupancy_parallel_ms = 0;
    double occupancy_full_ms = 0;
    double occupancy_average_in_flight = 0;
    bool direct_prediction_return = false;
    bool direct_prediction_return_upstream_opened = false;
    bool direct_prediction_return_reverse_fallback = false;

    // The 27 "verify_window_*" keys of a response's timings.
    void insert_response_timings(support::json::Object& timings) const;
};

class VerifyWindowScheduler {
  public:
    VerifyWindowScheduler(uint64_t pipeline_depth, uint64_t runahead_budget);

    std::expected<VerifyWindow, InferenceError> open(uint64_t start_position,
                                                     uint64_t decode_offset, uint64_t tokens);
    std::expected<VerifyWindow, InferenceError> complete_next(int32_t id);
    VerifyWindowPipelineStats stats() const;
    void insert_pipeline_telemetry_attrs(support::json::Object& attributes) const;

    size_t in_flight() const { return in_flight_.size(); }
    uint64_t in_flight_tokens() const { return in_flight_tokens_; }
    // The counters the pipeline keeps itself (recoveries, stale replies, refills).
    VerifyWindowPipelineStats& counters() { return stats_; }

  private:
    void account();
    std::deque<VerifyWindow> in_flight_;
    VerifyWindowPipelineStats stats_;
    std::vector<double> occupancy_ms_;
    std::chrono::steady_clock::time_point last_change_;
    uint64_t pipeline_depth_;
    uint64_t runahead_budget_;
    uint64_t in_flight_tokens_ = 0;
    int32_t next_id_ = 1;
};

}  // namespace corvel_serving::frontend::decode_scheduler
