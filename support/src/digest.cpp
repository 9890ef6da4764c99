#include "support/digest.hpp"

#include <cstdio>
#include <cstdlib>

#include <blake3.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace support {

namespace {
// OpenSSL only fails here on allocation failure or a broken build; both are fatal.
[[noreturn]] void openssl_failed(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}
}  // namespace

Digest32 sha256(std::span<const std::uint8_t> data) {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        openssl_failed("EVP_Digest");
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    return hex_encode(sha256(data));
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Impl() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            openssl_failed("EVP_DigestInit_ex");
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
        openssl_failed("EVP_DigestUpdate");
    return *this;
}

Digest32 Sha256::finish() {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) openssl_failed("EVP_DigestFinal_ex");
    if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        openssl_failed("EVP_DigestInit_ex");
    return out;
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest32 out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              data.data(), data.size(), out.data(), &len))
        openssl_failed("HMAC");
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

Digest32 blake3(std::span<const std::uint8_t> data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    Digest32 out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

std::string blake3_hex(std::span<const std::uint8_t> data) {
    return hex_encode(blake3(data));
}

Digest32 blake3_keyed(const Digest32& key, std::span<const std::uint8_t> data) {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, key.data());
    blake3_hasher_update(&h, data.data(), data.size());
    Digest32 out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

Digest32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
    blake3_hasher h;
    blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
    blake3_hasher_update(&h, material.data(), material.size());
    Digest32 out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

struct Blake3::Impl {
    blake3_hasher h;
};

Blake3::Blake3() : impl_(std::make_unique<Impl>()) {
    blake3_hasher_init(&impl_->h);
}
Blake3::Blake3(const Digest32& key) : impl_(std::make_unique<Impl>()) {
    blake3_hasher_init_keyed(&impl_->h, key.data());
}
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

Blake3& Blake3::update(std::span<const std::uint8_t> data) {
    blake3_hasher_update(&impl_->h, data.data(), data.size());
    return *this;
}

Digest32 Blake3::finalize() const {
    Digest32 out{};
    blake3_hasher_finalize(&impl_->h, out.data(), out.size());
    return out;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
    blake3_hasher_finalize_seek(&impl_->h, seek, out.data(), out.size());
}

void Blake3::reset() {
    blake3_hasher_reset(&impl_->h);
}

}  // namespace support
