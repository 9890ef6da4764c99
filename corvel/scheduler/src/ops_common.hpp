// What the runtime operation tables share: error mapping of runtime results and the run options
// of stage message execution.
#pragma once

#include <corvel_serving/frontend/iteration_scheduler/types.hpp>

#include <corvel_scheduler/services/stage_transport.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <algorithm>

namespace corvel_serving::frontend::iteration_scheduler::operations {

// A runtime failure as a backend error (its outermost message).
template <class T>
Result<T> backend(services::RuntimeResult<T> r) {
    if (!r) return std::unexpected(services::openai_backend_error(r.error()));
    return std::move(*r);
}

inline services::RunOptions run_options(uint64_t hint, uint64_t draft_count,
                                        bool sample_at_final_prefill, bool native_mtp) {
    services::RunOptions o;
    o.output_payload_hint = hint;
    o.default_mtp_draft_count = std::max<uint64_t>(draft_count, 1);
    o.sample_at_final_prefill = sample_at_final_prefill;
    o.native_mtp_decode = native_mtp;
    return o;
}

}  // namespace corvel_serving::frontend::iteration_scheduler::operations
