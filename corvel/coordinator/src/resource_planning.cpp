#include "corvel_coordinator/resource_planning.hpp"

#include <algorithm>
#include <cmath>

#include "arith.hpp"

namespace corvel_coordinator::resource_planning {

using detail::ceil_div;
using detail::kU32Max;
using detail::kU64Max;
using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;
using topology::u128;

std::string_view text(PlanningSource source) {
    switch (source) {
        case PlanningSource::ExplicitOverride:
            return "explicit_override";
        case PlanningSource::StaticEstimate:
            return "static_estimate";
        case PlanningSource::MeasuredFootprint:
            return "measured_footprint";
    }
    return "static_estimate";
}

std::string_view text(ValueSource source) {
    return source == ValueSource::Override ? "override" : "auto";
}

std::uint32_t context_ladder(std::uint64_t tokens, std::uint32_t minimum) {
    for (std::uint32_t step : {131072u, 65536u, 32768u, 16384u, 8192u, 4096u, 2048u, 1024u}) {
        if (step <= tokens) return step;
    }
    return std::max(static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, 512)), minimum);
}

RuntimeMemoryPlan plan_runtime_resources(const RuntimeResourceRequest& request) {
    return plan_runtime_resources_with_draft(request, std::nullopt);
}

RuntimeMemoryPlan plan_runtime_resources_with_draft(
    const RuntimeResourceRequest& request, const std::optional<DraftResourceNeeds>& draft) {
    RuntimeMemoryPlan plan;
    plan.vram_bytes = request.vram_bytes;
    plan.model_bytes = request.model_bytes;
    plan.projector_bytes = request.projector_bytes;
    plan.slots = request.slots ? std::max<std::size_t>(*request.slots, 1) : 4;
    plan.slots_source = request.slots ? ValueSource::Override : ValueSource::Auto;
    plan.context_source = request.context_length ? ValueSource::Override : ValueSource::Auto;
    const std::uint64_t slots = plan.slots;
    const GgufCompactMeta* meta = request.model_metadata.get();

    std::uint64_t draft_kv = 0;
    if (draft) {
        std::uint64_t plane = meta ? meta->recurrent_plane_bytes_per_native_sequence() : 0;
        std::uint64_t window = draft->window > 2 ? draft->window - 2 : 0;
        std::uint64_t extra = sat_mul(sat_mul(plane, window), sat_mul(2, slots));
        plan.speculative_bytes = sat_add(sat_add(draft->weight_bytes, draft->buffer_bytes), extra);
        draft_kv = draft->kv_bytes_per_token;
    }
    const std::uint64_t available =
        sat_sub(sat_sub(request.vram_bytes, request.model_bytes),
                sat_add(request.projector_bytes, plan.speculative_bytes));
    plan.kv_budget_bytes = static_cast<std::uint64_t>(u128{available} * 85 / 100);
    plan.compute_charge_bytes = available - plan.kv_budget_bytes;

    std::optional<std::uint64_t> model_kv;
    if (meta) model_kv = meta->kv_cache_bytes_per_token(request.cache_type_k, request.cache_type_v);
    if (model_kv) {
        double f = request.kv_fraction.value_or(1.0);
        f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
        if (f > 0 && f < 1) {
            double scaled = std::ceil(f * static_cast<double>(*model_kv));
            model_kv =
                scaled >= 18446744073709551616.0 ? kU64Max : static_cast<std::uint64_t>(scaled);
        }
    }
    plan.kv_bytes_per_token = model_kv ? sat_add(*model_kv, draft_kv) : draft_kv;

    const std::uint32_t native = meta ? meta->native_context_length() : 0;
    const auto& measured = request.measured_footprint;
    if (request.context_length) {
        plan.context_length = *request.context_length;
        plan.planning_source = PlanningSource::ExplicitOverride;
    } else if (measured && measured->measured_kv_bytes != 0 && measured->measured_context != 0
               && measured->measured_slots != 0 && meta && native != 0) {
        u128 compute = u128{measured->measured_compute_bytes} * slots / measured->measured_slots;
        u128 budget_total = u128{available} * 88 / 100;
        u128 budget = budget_total > compute ? budget_total - compute : 0;
        u128 per_token = ceil_div(measured->measured_kv_bytes,
                                  u128{measured->measured_context} * measured->measured_slots)
                         + draft_kv;
        u128 per_slot = budget / per_token / slots;
        if (per_slot > kU32Max) per_slot = kU32Max;
        const std::uint32_t minimum = std::min<std::uint32_t>(native, 512);
        if (per_slot >= minimum) {
            plan.context_length = context_ladder(
                std::min<std::uint64_t>(native, static_cast<std::uint64_t>(per_slot)), minimum);
            plan.measured_fit = true;
        } else {
            plan.context_length = minimum;
            plan.measured_fit = false;
        }
        plan.kv_budget_bytes = detail::saturate(budget);
        plan.compute_charge_bytes = detail::saturate(compute);
        plan.kv_bytes_per_token = detail::saturate(per_token);
        plan.planning_source = PlanningSource::MeasuredFootprint;
    } else {
        plan.planning_source = PlanningSource::StaticEstimate;
        std::uint32_t by_memory = available >= 30'000'000'000ull   ? 65536
                                  : available >= 12'000'000'000ull ? 32768
                                  : available >= 6'000'000'000ull  ? 16384
                                  : available >= 3'000'000'000ull  ? 8192
                                                                   : 4096;
        const std::uint32_t cap = std::min<std::uint32_t>(native, 131072);
        const std::uint32_t minimum = std::min<std::uint32_t>(native, 512);
        if (!meta || native == 0) {
            plan.context_length = by_memory;
        } else if (!model_kv) {
            plan.context_length = std::min(by_memory, cap);
        } else {
            std::uint64_t u = sat_add(*model_kv, draft_kv);
            std::uint64_t per_step = 0;
            if (u == 0) {
                plan.context_length = cap;
            } else if (__builtin_mul_overflow(u, slots, &per_step)
                       || per_step > plan.kv_budget_bytes) {
                plan.context_length = minimum;
            } else {
                std::uint64_t tokens =
                    std::min<std::uint64_t>(plan.kv_budget_bytes / per_step, cap);
                plan.context_length = tokens < minimum ? minimum : context_ladder(tokens, minimum);
            }
        }
    }
    plan.planned_kv_bytes = sat_mul(sat_mul(plan.kv_bytes_per_token, plan.context_length), slots);
    return plan;
}

}  // namespace corvel_coordinator::resource_planning
