#include "support/secret.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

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

bool fill_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace support
