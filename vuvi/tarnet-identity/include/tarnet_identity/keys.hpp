#pragma once
// An owner's long-lived key pair: an Ed25519 signing key and an X25519 encryption key.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tarnet_identity/error.hpp"

namespace tarnet_identity::keys {

using Bytes32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class OwnerKeypair {
  public:
    // Fresh secrets from the system's secure random source.
    static OwnerKeypair generate();
    // Rebuilds a pair from the 32-byte signing seed and the 32 raw encryption bytes.
    static std::expected<OwnerKeypair, CryptoError> from_bytes(
        std::span<const std::uint8_t> signing, std::span<const std::uint8_t> encryption);

    OwnerKeypair(const OwnerKeypair& other);
    OwnerKeypair& operator=(const OwnerKeypair& other);
    OwnerKeypair(OwnerKeypair&& other) noexcept;
    OwnerKeypair& operator=(OwnerKeypair&& other) noexcept;
    ~OwnerKeypair();

    const Bytes32& verifying_key() const { return verifying_key_; }
    const Bytes32& signing_seed() const { return seed_; }
    const Bytes32& encryption_secret_bytes() const { return enc_raw_; }
    Bytes32 encryption_public_key() const;

    // Deterministic pure Ed25519 signature (R then S).
    Signature sign_bytes(std::span<const std::uint8_t> message) const;
    Signature sign_bytes(std::string_view message) const;

    // SHA-256 of the verifying key as 64 lower-case hexadecimal digits.
    std::string owner_id() const;

  private:
    OwnerKeypair() = default;
    void build(const Bytes32& seed, const Bytes32& enc_raw);
    void wipe();

    Bytes32 seed_{};
    Bytes32 verifying_key_{};
    std::array<std::uint8_t, 64> expanded_{};  // seed followed by public key, as the signer wants
    Bytes32 enc_raw_{};
    Bytes32 enc_scalar_{};  // clamped form used for Diffie-Hellman
};

std::string owner_id_from_verifying_key(const Bytes32& verifying_key);

// Whether 32 bytes decode as a compressed Edwards point.
bool is_valid_ed25519_point(const Bytes32& key);
// Strict Ed25519 verification: canonical S, no small-order R or key, cofactorless equation.
bool verify_strict(const Bytes32& public_key, std::span<const std::uint8_t> message,
                   const Signature& signature);

}  // namespace tarnet_identity::keys
