// Little-endian values at unaligned places of byte buffers (the machines we build for are
// little-endian, so these are plain copies the compiler turns into single moves).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvel_protocol::binary::le {

static_assert(std::endian::native == std::endian::little);

template <class T>
inline T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return load<std::uint16_t>(p);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return load<std::uint32_t>(p);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return load<std::uint64_t>(p);
}
inline float load_f32(const std::uint8_t* p) {
    return load<float>(p);
}

}  // namespace corvel_protocol::binary::le
