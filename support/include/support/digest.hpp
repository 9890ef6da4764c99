// SHA-256, HMAC-SHA-256 and BLAKE3 digests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/encoding.hpp"

namespace support {

using Digest32 = std::array<std::uint8_t, 32>;

// ---- SHA-256 -----------------------------------------------------------------------------
Digest32 sha256(std::span<const std::uint8_t> data);
inline Digest32 sha256(std::string_view data) {
    return sha256(as_bytes(data));
}
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
    return sha256_hex(as_bytes(data));
}

// Incremental SHA-256 (large files, streamed bodies).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256& update(std::span<const std::uint8_t> data);
    Sha256& update(std::string_view data) { return update(as_bytes(data)); }
    // Returns the digest and starts over.
    Digest32 finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
inline Digest32 hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(as_bytes(key), as_bytes(data));
}

// Comparison whose time does not depend on where the inputs differ (MACs, tokens).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

// ---- BLAKE3 ------------------------------------------------------------------------------
Digest32 blake3(std::span<const std::uint8_t> data);
inline Digest32 blake3(std::string_view data) {
    return blake3(as_bytes(data));
}
std::string blake3_hex(std::span<const std::uint8_t> data);
inline std::string blake3_hex(std::string_view data) {
    return blake3_hex(as_bytes(data));
}
Digest32 blake3_keyed(const Digest32& key, std::span<const std::uint8_t> data);
// Key derivation mode: `context` is a hard-coded, globally unique, application-specific string.
Digest32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

class Blake3 {
  public:
    Blake3();                              // plain hashing
    explicit Blake3(const Digest32& key);  // keyed hashing
    ~Blake3();
    Blake3(Blake3&&) noexcept;
    Blake3& operator=(Blake3&&) noexcept;
    Blake3& update(std::span<const std::uint8_t> data);
    Blake3& update(std::string_view data) { return update(as_bytes(data)); }
    // The 32-byte digest of everything so far; the hasher may continue to be updated.
    [[nodiscard]] Digest32 finalize() const;
    // Extended output of any length, starting `seek` bytes into the output stream.
    void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
    void reset();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
