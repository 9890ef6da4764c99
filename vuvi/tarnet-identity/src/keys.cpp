#include "tarnet_identity/keys.hpp"

#include <sodium.h>

#include "hex.hpp"
#include "sodium_init.hpp"
#include "support/digest.hpp"

namespace tarnet_identity::keys {

void OwnerKeypair::build(const Bytes32& seed, const Bytes32& enc_raw) {
    detail::ensure_sodium();
    seed_ = seed;
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(verifying_key_.data(), sk.data(), seed_.data());
    expanded_ = sk;
    sodium_memzero(sk.data(), sk.size());
    enc_raw_ = enc_raw;
    enc_scalar_ = enc_raw;
    enc_scalar_[0] &= 0xF8;
    enc_scalar_[31] &= 0x3F;
    enc_scalar_[31] |= 0x40;
}

void OwnerKeypair::wipe() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(expanded_.data(), expanded_.size());
    sodium_memzero(enc_scalar_.data(), enc_scalar_.size());
    sodium_memzero(enc_raw_.data(), enc_raw_.size());
}

OwnerKeypair OwnerKeypair::generate() {
    detail::ensure_sodium();
    Bytes32 seed{}, enc{};
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(enc.data(), enc.size());
    OwnerKeypair kp;
    kp.build(seed, enc);
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(enc.data(), enc.size());
    return kp;
}

std::expected<OwnerKeypair, CryptoError> OwnerKeypair::from_bytes(
    std::span<const std::uint8_t> signing, std::span<const std::uint8_t> encryption) {
    if (signing.size() != 32)
        return std::unexpected(CryptoError::invalid_key_material("signing key must be 32 bytes"));
    if (encryption.size() != 32)
        return std::unexpected(
            CryptoError::invalid_key_material("encryption key must be 32 bytes"));
    Bytes32 seed{}, enc{};
    std::copy(signing.begin(), signing.end(), seed.begin());
    std::copy(encryption.begin(), encryption.end(), enc.begin());
    OwnerKeypair kp;
    kp.build(seed, enc);
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(enc.data(), enc.size());
    return kp;
}

OwnerKeypair::OwnerKeypair(const OwnerKeypair& other) {
    build(other.seed_, other.enc_raw_);
}

OwnerKeypair& OwnerKeypair::operator=(const OwnerKeypair& other) {
    if (this != &other) {
        wipe();
        build(other.seed_, other.enc_raw_);
    }
    return *this;
}

OwnerKeypair::OwnerKeypair(OwnerKeypair&& other) noexcept
    : seed_(other.seed_),
      verifying_key_(other.verifying_key_),
      expanded_(other.expanded_),
      enc_raw_(other.enc_raw_),
      enc_scalar_(other.enc_scalar_) {
    other.wipe();
}

OwnerKeypair& OwnerKeypair::operator=(OwnerKeypair&& other) noexcept {
    if (this != &other) {
        wipe();
        seed_ = other.seed_;
        verifying_key_ = other.verifying_key_;
        expanded_ = other.expanded_;
        enc_raw_ = other.enc_raw_;
        enc_scalar_ = other.enc_scalar_;
        other.wipe();
    }
    return *this;
}

OwnerKeypair::~OwnerKeypair() {
    wipe();
}

Bytes32 OwnerKeypair::encryption_public_key() const {
    Bytes32 pk{};
    crypto_scalarmult_curve25519_base(pk.data(), enc_scalar_.data());
    return pk;
}

Signature OwnerKeypair::sign_bytes(std::span<const std::uint8_t> message) const {
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
    return sig;
}

Signature OwnerKeypair::sign_bytes(std::string_view message) const {
    return sign_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string OwnerKeypair::owner_id() const {
    return owner_id_from_verifying_key(verifying_key_);
}

std::string owner_id_from_verifying_key(const Bytes32& verifying_key) {
    return support::sha256_hex(verifying_key);
}

bool is_valid_ed25519_point(const Bytes32& key) {
    detail::ensure_sodium();
    // Keys that convert to their Montgomery form decode; the second test admits the remaining
    // canonical points. Small-order points are refused here, which only moves their failure
    // earlier: strict verification refuses them anyway.
    Bytes32 mont{};
    if (crypto_sign_ed25519_pk_to_curve25519(mont.data(), key.data()) == 0) return true;
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_strict(const Bytes32& public_key, std::span<const std::uint8_t> message,
                   const Signature& signature) {
    detail::ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data())
           == 0;
}

}  // namespace tarnet_identity::keys
