// The arena handle's own state and helpers shared by the operator sources.
#pragma once

#include <bit>
#include <cstdint>

#include "runtime.h"
#include "zizir/gpu/arena.h"

namespace zizir::detail {

struct VulkanTensorArena::State {
    VulkanTensorSlot norm_slot;
    float norm_values[6] = {};
};

inline constexpr std::uint64_t kU32Limit = 0xFFFFFFFFull;

inline bool Fits32(std::uint64_t v) {
    return v <= kU32Limit;
}

inline std::uint32_t Bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

inline std::uint32_t U32(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}

inline std::uint32_t Groups1024(std::uint64_t elements) {
    return static_cast<std::uint32_t>((elements + 1023) / 1024);
}

// Whether the runtime runs over the in-process Vulkan subset (the request the native-kernel
// decisions look at).
bool SubsetRequested();

}  // namespace zizir::detail
