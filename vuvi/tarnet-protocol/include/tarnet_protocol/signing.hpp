// Ed25519 signing with a node's 32-byte key seed, for what a node signs with its endpoint key
// (plugin keys, signed records, admission proofs).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnet_protocol {

using Seed = std::span<const std::uint8_t, 32>;

// The 32-byte public key (the endpoint id) of a seed.
std::array<std::uint8_t, 32> ed25519_public_key(Seed seed);
// Deterministic pure Ed25519 signature.
std::array<std::uint8_t, 64> ed25519_sign(Seed seed, std::span<const std::uint8_t> message);

}  // namespace tarnet_protocol
