#include "tarnet_protocol/signing.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tarnet_protocol {

namespace {

struct Keypair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    explicit Keypair(Seed seed) {
        // libsodium that cannot start leaves no safe way to sign at all.
        if (sodium_init() < 0) std::abort();
        crypto_sign_seed_keypair(pk, sk, seed.data());
    }
    ~Keypair() { sodium_memzero(sk, sizeof sk); }
};

}  // namespace

std::array<std::uint8_t, 32> ed25519_public_key(Seed seed) {
    Keypair kp(seed);
    std::array<std::uint8_t, 32> out{};
    std::copy(kp.pk, kp.pk + 32, out.begin());
    return out;
}

std::array<std::uint8_t, 64> ed25519_sign(Seed seed, std::span<const std::uint8_t> message) {
    Keypair kp(seed);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), kp.sk);
    return sig;
}

}  // namespace tarnet_protocol
