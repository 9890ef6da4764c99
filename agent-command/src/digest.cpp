#include "digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

namespace agent_command {

Result<std::string> sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        std::array<char, 256> reason{};
        ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
        return std::unexpected(Error::message(std::string("SHA-256 failed: ") + reason.data()));
    }
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i)
        fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
    return out;
}

}  // namespace agent_command
