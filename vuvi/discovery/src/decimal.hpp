// Unsigned decimal numbers as the discovery texts write them: an optional leading "+", then one
// or more digits, within 64 bits (expiry tags, LAN challenge buckets, TXT record counts).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace tarnet_host_runtime::network::detail {

enum class DecimalError { empty, invalid_digit, too_large };

inline std::expected<std::uint64_t, DecimalError> parse_decimal_u64(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::unexpected(DecimalError::empty);
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::unexpected(DecimalError::too_large);
        n = n * 10 + d;
    }
    return n;
}

}  // namespace tarnet_host_runtime::network::detail
