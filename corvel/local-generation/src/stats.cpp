#include <corvel_serving/frontend/draft_decoding/stats.hpp>

#include <algorithm>
#include <cmath>

#include "common.hpp"

namespace corvel_serving::frontend::speculative {

using local_common::sat_add;

namespace {

namespace json = support::json;
using decode_scheduler::VerifyWindowOutcome;

json::Value number(double v) {
    return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}
double rate(uint64_t accepted, uint64_t proposed) {
    return proposed == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(proposed);
}

}  // namespace

void InferenceSpeculativeStats::observe_verify_decision(
    const decode_scheduler::VerifyWindowDecision& decision, uint64_t& window_size, bool adaptive,
    uint64_t largest) {
    accepted = sat_add(accepted, decision.accepted);
    const uint64_t w = window_size;
    window_min = window_min == 0 ? w : std::min(window_min, w);
    window_max_seen = std::max(window_max_seen, w);
    auto grow = [&] {
        if (adaptive && w < largest) {
            window_size = w + 1;
            window_grows = sat_add(window_grows, 1);
        }
    };
    switch (decision.outcome) {
        case VerifyWindowOutcome::FullAccept:
            full_accept_windows = sat_add(full_accept_windows, 1);
            grow();
            break;
        case VerifyWindowOutcome::AcceptedStop:
            accepted_stop_windows = sat_add(accepted_stop_windows, 1);
            break;
        case VerifyWindowOutcome::TailReject:
            rejected = sat_add(rejected, 1);
            rejected_windows = sat_add(rejected_windows, 1);
            tail_reject_windows = sat_add(tail_reject_windows, 1);
            grow();
            break;
        case VerifyWindowOutcome::EarlyReject: {
            rejected = sat_add(rejected, 1);
            rejected_windows = sat_add(rejected_windows, 1);
            early_reject_windows = sat_add(early_reject_windows, 1);
            if (!adaptive) break;
            const uint64_t n = std::max<uint64_t>({w > 0 ? w - 1 : 0, decision.committed, 1});
            if (n < w) {
                window_size = n;
                window_shrinks = sat_add(window_shrinks, 1);
            }
            break;
        }
        case VerifyWindowOutcome::StopReject:
            rejected = sat_add(rejected, 1);
            rejected_windows = sat_add(rejected_windows, 1);
            early_reject_windows = sat_add(early_reject_windows, 1);
            break;
    }
}

void InferenceSpeculativeStats::insert_attrs(json::Object& a) const {
    if (windows == 0) {
        a.insert_or_assign("rorov_avido.spec.enabled", json::Value(false));
        return;
    }
    auto u = [&](const char* k, uint64_t v) { a.insert_or_assign(k, json::Value(v)); };
    auto f = [&](const char* k, double v) { a.insert_or_assign(k, number(v)); };
    a.insert_or_assign("rorov_avido.spec.enabled", json::Value(true));
    u("rorov_avido.spec.windows", windows);
    u("rorov_avido.spec.proposed", proposed);
    u("rorov_avido.spec.accepted", accepted);
    u("rorov_avido.spec.rejected", rejected);
    f("rorov_avido.spec.accept_rate", rate(accepted, proposed));
    u("rorov_avido.spec.full_accept_windows", full_accept_windows);
    u("rorov_avido.spec.accepted_stop_windows", accepted_stop_windows);
    u("rorov_avido.spec.rejected_windows", rejected_windows);
    u("rorov_avido.spec.early_reject_windows", early_reject_windows);
    u("rorov_avido.spec.tail_reject_windows", tail_reject_windows);
    f("rorov_avido.spec.draft_reset_ms", draft_reset_ms);
    f("rorov_avido.spec.draft_propose_ms", draft_propose_ms);
    f("rorov_avido.spec.primary_verify_elapsed_ms", primary_verify_elapsed_ms);
    f("rorov_avido.spec.primary_verify_stage0_compute_ms", primary_verify_stage0_compute_ms);
    f("rorov_avido.spec.primary_verify_runtime_lock_wait_ms", primary_verify_runtime_lock_wait_ms);
    f("rorov_avido.spec.primary_verify_runtime_lock_hold_ms", primary_verify_runtime_lock_hold_ms);
    f("rorov_avido.spec.primary_verify_activation_encode_ms", primary_verify_activation_encode_ms);
    f("rorov_avido.spec.primary_verify_forward_write_ms", primary_verify_forward_write_ms);
    f("rorov_avido.spec.primary_verify_downstream_wait_ms", primary_verify_downstream_wait_ms);
    u("rorov_avido.spec.primary_verify_output_activation_bytes",
      primary_verify_output_activation_bytes);
    u("rorov_avido.spec.primary_verify_forward_activation_bytes",
      primary_verify_forward_activation_bytes);
    a.insert_or_assign("rorov_avido.spec.adaptive_enabled", json::Value(adaptive_enabled));
    u("rorov_avido.spec.window_start", window_start);
    u("rorov_avido.spec.window_final", window_final);
    u("rorov_avido.spec.window_max", window_max);
    u("rorov_avido.spec.window_min", window_min);
    u("rorov_avido.spec.window_max_seen", window_max_seen);
    u("rorov_avido.spec.window_grows", window_grows);
    u("rorov_avido.spec.window_shrinks", window_shrinks);
}

void InferenceSpeculativeStats::insert_response_timings(json::Object& t) const {
    auto u = [&](const char* k, uint64_t v) { t.insert_or_assign(k, json::Value(v)); };
    auto f = [&](const char* k, double v) { t.insert_or_assign(k, number(v)); };
    u("speculative_windows", windows);
    u("speculative_fallback_draft_proposals", fallback_draft_proposals);
    u("speculative_fallback_draft_tokens", fallback_draft_tokens);
    f("speculative_fallback_draft_ms", fallback_draft_ms);
    u("speculative_proposed_n", proposed);
    u("speculative_accepted_n", accepted);
    u("speculative_rejected_n", rejected);
    f("speculative_accept_rate", rate(accepted, proposed));
    f("verify_window_verify_elapsed_ms", primary_verify_elapsed_ms);
    f("verify_window_stage0_compute_ms", primary_verify_stage0_compute_ms);
    f("verify_window_forward_write_ms", primary_verify_forward_write_ms);
    f("verify_window_downstream_wait_ms", primary_verify_downstream_wait_ms);
}

generation::InferenceSpeculativeStats InferenceSpeculativeStats::to_generated() const {
    generation::InferenceSpeculativeStats out;
    out.windows = windows;
    out.proposed_tokens = proposed;
    out.accepted_tokens = accepted;
    insert_response_timings(out.timings);
    return out;
}

}  // namespace corvel_serving::frontend::speculative
