#pragma once
#include <string>
#include <string_view>

namespace tarnet_types::detail {
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
}  // namespace tarnet_types::detail
