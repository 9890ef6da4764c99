#include "support/secret.hpp"

#include <openssl/crypto.h>

namespace support {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::string& s) noexcept {
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

void secure_wipe(std::vector<std::uint8_t>& v) noexcept {
    secure_wipe(v.data(), v.capacity());
    v.clear();
}

}  // namespace support
