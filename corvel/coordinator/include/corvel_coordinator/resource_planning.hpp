// How many parallel slots a node runs for a whole model it loads locally, and how long a context
// each slot gets, so that weights, projector, an optional draft model, the KV cache and the
// runtime's compute buffers fit the device memory. The context comes from the configuration
// ("explicit_override"), from the metadata ("static_estimate", 85% of the free bytes for the KV
// cache) or from what an earlier load measured ("measured_footprint", 88% less the measured
// compute buffers). Never fails: overflow saturates, and a plan that cannot hold the minimum
// context still names it (a measured plan then says `measured_fit` false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace corvel_coordinator::resource_planning {

// The KV cache type of keys or of values, as the model store numbers it; passed through.
struct GgufKvCacheQuant {
    std::uint8_t id = 1;
    friend bool operator==(const GgufKvCacheQuant&, const GgufKvCacheQuant&) = default;
};

// What planning reads of a model's compact GGUF metadata; the model store implements it.
class GgufCompactMeta {
  public:
    virtual ~GgufCompactMeta() = default;
    // 0 when the file gives none.
    virtual std::uint32_t native_context_length() const = 0;
    // Recurrent state of one sequence over the model's recurrent layers; 0 without any.
    virtual std::uint64_t recurrent_plane_bytes_per_native_sequence() const = 0;
    // Key plus value cache bytes of one token over all layers; none when the metadata lacks a
    // per-layer fact or the sum overflows.
    virtual std::optional<std::uint64_t> kv_cache_bytes_per_token(GgufKvCacheQuant k,
                                                                  GgufKvCacheQuant v) const = 0;
};

struct MeasuredFootprint {
    std::uint64_t measured_compute_bytes = 0;
    std::uint64_t measured_kv_bytes = 0;
    std::uint32_t measured_context = 0;
    std::uint32_t measured_slots = 0;
};

struct RuntimeResourceRequest {
    std::optional<std::size_t> slots;   // absent: 4; 0 counts as 1
    std::optional<double> kv_fraction;  // only values strictly between 0 and 1 change anything
    std::optional<MeasuredFootprint> measured_footprint;
    std::optional<std::uint32_t> context_length;  // the configured context, used as it is
    std::uint64_t model_bytes = 0;
    std::uint64_t projector_bytes = 0;
    std::uint64_t vram_bytes = 0;
    std::shared_ptr<const GgufCompactMeta> model_metadata;
    GgufKvCacheQuant cache_type_k;
    GgufKvCacheQuant cache_type_v;
};

struct DraftResourceNeeds {
    std::uint64_t weight_bytes = 0;
    std::uint64_t kv_bytes_per_token = 0;
    std::uint64_t buffer_bytes = 0;
    std::uint32_t window = 0;
};

enum class PlanningSource : std::uint8_t { ExplicitOverride, StaticEstimate, MeasuredFootprint };
enum class ValueSource : std::uint8_t { Override, Auto };

// "explicit_override", "static_estimate", "measured_footprint"; "override", "auto".
std::string_view text(PlanningSource source);
std::string_view text(ValueSource source);

// Logged under "memory_plan." and the field name.
struct RuntimeMemoryPlan {
    std::uint64_t vram_bytes = 0;
    std::uint64_t model_bytes = 0;
    std::uint64_t projector_bytes = 0;
    std::uint64_t speculative_bytes = 0;
    std::uint64_t kv_budget_bytes = 0;
    std::uint64_t planned_kv_bytes = 0;
    std::uint64_t kv_bytes_per_token = 0;  // model and draft together, one slot
    std::uint64_t compute_charge_bytes = 0;
    std::size_t slots = 0;
    std::uint32_t context_length = 0;
    PlanningSource planning_source = PlanningSource::StaticEstimate;
    std::optional<bool> measured_fit;  // only for the measured footprint
    ValueSource slots_source = ValueSource::Auto;
    ValueSource context_source = ValueSource::Auto;
    friend bool operator==(const RuntimeMemoryPlan&, const RuntimeMemoryPlan&) = default;
};

RuntimeMemoryPlan plan_runtime_resources(const RuntimeResourceRequest& request);
RuntimeMemoryPlan plan_runtime_resources_with_draft(const RuntimeResourceRequest& request,
                                                    const std::optional<DraftResourceNeeds>& draft);

// The largest power of two from 1,024 to 131,072 not above `tokens`; below 1,024 the larger of
// min(tokens, 512) and `minimum`.
std::uint32_t context_ladder(std::uint64_t tokens, std::uint32_t minimum);

}  // namespace corvel_coordinator::resource_planning
