// Wiping secret bytes from memory once they are no longer needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace support {

// Overwrites `n` bytes at `p` with zeros in a way the optimiser may not remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Fills `out` from the kernel's entropy source; false when it cannot (for callers that report
// the failure instead of stopping the process, unlike support::random_bytes).
bool fill_random(std::span<std::uint8_t> out) noexcept;

// The whole allocation of the string (its capacity, not only its size), then empties it.
void secure_wipe(std::string& s) noexcept;
void secure_wipe(std::vector<std::uint8_t>& v) noexcept;
template <std::size_t N>
void secure_wipe(std::array<std::uint8_t, N>& a) noexcept {
    secure_wipe(a.data(), a.size());
}

// A fixed-size secret that wipes itself when it goes away.
template <std::size_t N>
class SecretArray {
  public:
    SecretArray() = default;
    explicit SecretArray(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { secure_wipe(bytes_); }

    std::array<std::uint8_t, N>& bytes() noexcept { return bytes_; }
    const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

// Wipes a string or byte buffer when the enclosing scope ends, whatever path it takes.
template <class Buffer>
class WipeOnExit {
  public:
    explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secure_wipe(buffer_); }

  private:
    Buffer& buffer_;
};

}  // namespace support
