#include "sha256_hex.hpp"

#include "support/digest.hpp"

namespace tarnet_types::detail {

std::string sha256_hex(std::string_view bytes) {
    return support::sha256_hex(bytes);
}

}  // namespace tarnet_types::detail
