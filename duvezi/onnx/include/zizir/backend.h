// The execution back end value the OCR engine hands to each model executor.
#pragma once

#include <cstdint>

namespace zizir {

// Declared opaquely so it agrees with the engine's full definition
// (0 cpu, 1 gpu_only, 2 hybrid, 3 metal) wherever both headers meet.
enum class Backend : std::int32_t;

namespace detail {

inline constexpr Backend kBackendCpu = static_cast<Backend>(0);
inline constexpr Backend kBackendGpuOnly = static_cast<Backend>(1);
inline constexpr Backend kBackendHybrid = static_cast<Backend>(2);
inline constexpr Backend kBackendMetal = static_cast<Backend>(3);

inline bool IsHybrid(Backend b) {
    return static_cast<std::int32_t>(b) == 2;
}

}  // namespace detail
}  // namespace zizir
