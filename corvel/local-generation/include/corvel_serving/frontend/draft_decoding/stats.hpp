// What speculation did for one request: windows, proposed and accepted draft tokens, window
// outcomes and phase times, written to the decode summary and the response timings.
#pragma once

#include <corvel_serving/frontend/decode_scheduler.hpp>
#include <corvel_serving/frontend/generation/types.hpp>

#include <support/json.hpp>

#include <cstdint>

namespace corvel_serving::frontend::speculative {

struct InferenceSpeculativeStats {
    uint64_t windows = 0;
    uint64_t proposed = 0;
    uint64_t fallback_draft_proposals = 0;
    uint64_t fallback_draft_tokens = 0;
    double fallback_draft_ms = 0;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t full_accept_windows = 0;
    uint64_t accepted_stop_windows = 0;
    uint64_t rejected_windows = 0;
    uint64_t early_reject_windows = 0;
    uint64_t tail_reject_windows = 0;
    double primary_verify_elapsed_ms = 0;
    double primary_verify_stage0_compute_ms = 0;
    double primary_verify_runtime_lock_wait_ms = 0;
    double primary_verify_runtime_lock_hold_ms = 0;
    double primary_verify_activation_encode_ms = 0;
    double primary_verify_forward_write_ms = 0;
    double primary_verify_downstream_wait_ms = 0;
    uint64_t primary_verify_output_activation_bytes = 0;
    uint64_t primary_verify_forward_activation_bytes = 0;
    double draft_reset_ms = 0;
    double draft_propose_ms = 0;
    uint64_t window_start = 0;
    uint64_t window_final = 0;
    uint64_t window_max = 0;
    uint64_t window_min = 0;
    uint64_t window_max_seen = 0;
    uint64_t window_grows = 0;
    uint64_t window_shrinks = 0;
    bool adaptive_enabled = false;

    // Counts one classified window of `window_size` drafts; when `adaptive`, moves the window
    // size a step: up after a full accept or a tail reject (never past `largest`), down after
    // an early reject (never below the tokens it committed, nor 1).
    void observe_verify_decision(const decode_scheduler::VerifyWindowDecision& decision,
                                 uint64_t& window_size, bool adaptive = false,
                                 uint64_t largest = 0);
    // Decode-summary attributes ("rorov_avido.spec.*"); only "enabled" false without windows.
    void insert_attrs(support::json::Object& attributes) const;
    // Response timings ("speculative_*", "verify_window_*").
    void insert_response_timings(support::json::Object& timings) const;
    // The record the text generation flow carries into the response.
    generation::InferenceSpeculativeStats to_generated() const;
};

}  // namespace corvel_serving::frontend::speculative
