#include <corvel_serving/frontend/local_generation/cache_prefill.hpp>

#include <corvel_serving/frontend/util.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvel_serving::frontend::local_generation {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;

std::expected<void, InferenceError> ensure_cache_operation_active(
    services::RuntimeState& state, const std::string& session_key,
    const CacheRuntimeContext& context) {
    if (auto active = context.ensure_active(); !active) {
        // The operation is no longer wanted: its session goes now, not at the request's end.
        (void)state.drop_session_timed(session_key);
        return std::unexpected(std::move(active.error()));
    }
    return {};
}

std::expected<void, InferenceError> prefill_cache_chunks(services::RuntimeState& state,
                                                         const std::string& session_key,
                                                         std::span<const int32_t> tokens,
                                                         size_t chunk_size,
                                                         const CacheRuntimeContext& context) {
    const size_t chunk = chunk_size == 0 ? 1 : chunk_size;
    while (!tokens.empty()) {
        if (auto r = ensure_cache_operation_active(state, session_key, context); !r) return r;
        const size_t k = std::min(chunk, tokens.size());
        auto s = state.session(session_key);
        if (!s) return std::unexpected(util::openai_backend_error(s.error()));
        if (auto r = (*s)->prefill_chunked(tokens.first(k)); !r)
            return std::unexpected(util::openai_backend_error(r.error()));
        state.add_session_tokens(session_key, k);
        tokens = tokens.subspan(k);
    }
    return ensure_cache_operation_active(state, session_key, context);
}

std::optional<std::vector<int32_t>> post_decode_checkpoint_tokens(
    std::span<const int32_t> prompt, std::span<const int32_t> generated) {
    if (generated.empty()) return std::nullopt;
    std::vector<int32_t> out(prompt.begin(), prompt.end());
    out.insert(out.end(), generated.begin(), generated.end() - 1);
    return out;
}

std::chrono::steady_clock::time_point cache_operation_deadline(
    std::chrono::steady_clock::duration base, size_t prompt_tokens,
    std::chrono::steady_clock::time_point now) {
    using namespace std::chrono;
    const double extra_s = std::clamp(static_cast<double>(prompt_tokens) * 0.015625, 60.0, 1800.0);
    const auto extra = duration_cast<steady_clock::duration>(duration<double>(extra_s));
    const auto fallback = now + seconds(1800);
    if (base > steady_clock::duration::max() - extra) return fallback;
    const auto total = base + extra;
    if (now > steady_clock::time_point::max() - total) return fallback;
    return now + total;
}

void insert_resident_capacity_attrs(json::Object& a, const ResidentCapacityDecision& d) {
    const char* status = !d.enabled   ? "disabled"
                         : !d.known   ? "unknown_capacity"
                         : d.admitted ? (d.evicted_entries == 0 ? "admitted" : "evicted")
                                      : "rejected";
    a.insert_or_assign("corvel.kv.capacity_status", json::Value(status));
    const std::pair<const char*, uint64_t> counters[] = {
        {"corvel.kv.capacity_tokens", d.capacity_tokens},
        {"corvel.kv.capacity_active_tokens", d.active_tokens},
        {"corvel.kv.capacity_physical_used_tokens", d.physical_used_tokens},
        {"corvel.kv.capacity_pinned_tokens", d.pinned_tokens},
        {"corvel.kv.capacity_request_tokens", d.request_tokens},
        {"corvel.kv.capacity_inflight_reservations", d.inflight_reservations},
        {"corvel.kv.capacity_inflight_outstanding_tokens", d.inflight_outstanding_tokens},
        {"corvel.kv.capacity_minimum_free_tokens", d.minimum_free_tokens},
        {"corvel.kv.capacity_target_free_tokens", d.target_free_tokens},
        {"corvel.kv.capacity_projected_free_tokens", d.projected_free_tokens},
        {"corvel.kv.capacity_admission_deficit_tokens", d.admission_deficit_tokens},
        {"corvel.kv.capacity_required_eviction_tokens", d.required_eviction_tokens},
        {"corvel.kv.capacity_evicted_entries", d.evicted_entries},
        {"corvel.kv.capacity_evicted_tokens", d.evicted_tokens},
        {"corvel.kv.capacity_physical_evicted_tokens", d.physical_evicted_tokens},
        {"corvel.kv.capacity_predicted_recompute_cost", d.predicted_recompute_cost},
    };
    for (const auto& [key, value] : counters)
        a.insert_or_assign(key, json::Value(value));
}

InferenceError resident_capacity_rejected(const ResidentCapacityDecision& d) {
    return InferenceError::from_kind(
        429, InferenceErrorKind::RateLimitExceeded,
        fmt::format("resident KV capacity admission rejected request: {} token deficit "
                    "(capacity={}, active={}, pinned={}, request={}, minimum_free={})",
                    d.admission_deficit_tokens, d.capacity_tokens, d.active_tokens, d.pinned_tokens,
                    d.request_tokens, d.minimum_free_tokens));
}

}  // namespace corvel_serving::frontend::local_generation
