#include <algorithm>
#include <limits>

#include "arith.hpp"
#include "corvel_coordinator/topology.hpp"

namespace corvel_coordinator::topology::capacity {

using detail::add_checked;
using detail::ceil_div;
using detail::kU64Max;
using detail::mul_checked;

std::optional<std::uint64_t> context_scaled_kv_bytes(std::uint64_t bytes_per_token,
                                                     std::uint64_t context, std::uint64_t lanes) {
    u128 v = bytes_per_token;
    if (!mul_checked(v, context, v) || !mul_checked(v, lanes, v) || !mul_checked(v, 100, v)) {
        return std::nullopt;
    }
    u128 scaled = ceil_div(v, 85);
    if (scaled > kU64Max) return std::nullopt;
    return static_cast<std::uint64_t>(scaled);
}

std::optional<std::uint64_t> layer_required_bytes(std::uint64_t weight_bytes,
                                                  std::uint64_t kv_bytes_per_token,
                                                  std::uint64_t recurrent_bytes,
                                                  std::uint64_t context, std::uint64_t lanes) {
    auto kv = context_scaled_kv_bytes(kv_bytes_per_token, context, lanes);
    if (!kv) return std::nullopt;
    std::uint64_t recurrent = 0;
    if (__builtin_mul_overflow(lanes, recurrent_bytes, &recurrent)) return std::nullopt;
    std::uint64_t total = 0;
    if (!add_checked(weight_bytes, *kv, total) || !add_checked(total, recurrent, total)) {
        return std::nullopt;
    }
    return total;
}

std::optional<std::uint64_t> required_stage_bytes(
    const std::vector<std::uint64_t>& layer_weights,
    const std::vector<std::uint64_t>& layer_recurrent_bytes,
    std::uint64_t kv_bytes_per_token_per_layer, std::uint64_t context, std::uint64_t lanes,
    std::uint32_t layer_start, std::uint32_t layer_end) {
    const std::size_t common = std::min(layer_weights.size(), layer_recurrent_bytes.size());
    std::vector<std::uint64_t> need(common);
    for (std::size_t i = 0; i < common; ++i) {
        auto n = layer_required_bytes(layer_weights[i], kv_bytes_per_token_per_layer,
                                      layer_recurrent_bytes[i], context, lanes);
        if (!n) return std::nullopt;
        need[i] = *n;
    }
    if (layer_start > layer_end || layer_end > common) return std::nullopt;
    std::uint64_t sum = 0;
    for (std::uint32_t i = layer_start; i < layer_end; ++i) {
        if (!add_checked(sum, need[i], sum)) return std::nullopt;
    }
    return sum;
}

std::uint64_t repriced_stage_weight_bytes(const std::vector<std::uint64_t>& layer_weights,
                                          std::uint64_t model_weight_bytes,
                                          std::uint32_t layer_count, std::uint32_t layer_start,
                                          std::uint32_t layer_end) {
    if (layer_weights.size() == layer_count) {
        std::size_t start = std::min<std::size_t>(layer_start, layer_weights.size());
        std::size_t end = std::min<std::size_t>(layer_end, layer_weights.size());
        std::uint64_t sum = 0;
        for (std::size_t i = start; i < end; ++i)
            sum = detail::sat_add(sum, layer_weights[i]);
        return sum;
    }
    std::uint64_t layers = layer_end > layer_start ? layer_end - layer_start : 0;
    std::uint64_t each = model_weight_bytes / std::max<std::uint64_t>(layer_count, 1);
    return detail::sat_mul(layers, each);
}

std::uint64_t default_runtime_headroom_bytes(std::uint64_t capacity) {
    constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
    std::uint64_t half_capped = std::min(capacity / 2, kGiB);
    std::uint64_t tenth = capacity / 10 + (capacity % 10 != 0);
    return std::min(capacity, std::max(half_capped, tenth));
}

std::uint64_t diagnostic_candidate_bytes_per_layer(std::uint64_t layer_weight_bytes,
                                                   std::uint64_t kv_bytes_per_token_per_layer,
                                                   std::uint64_t context, std::uint64_t lanes) {
    auto kv = context_scaled_kv_bytes(kv_bytes_per_token_per_layer, context, lanes);
    std::uint64_t total = 0;
    if (!kv || !add_checked(layer_weight_bytes, *kv, total)) return kU64Max;
    return total;
}

}  // namespace corvel_coordinator::topology::capacity
