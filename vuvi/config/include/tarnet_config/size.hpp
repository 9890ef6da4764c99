// Byte sizes written as a whole number with an IEC suffix (KiB, MiB, GiB, TiB).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnet_config::size {

struct IecSizeParseError {
    std::string message;
    const std::string& to_string() const { return message; }
    bool operator==(const IecSizeParseError&) const = default;
};

std::expected<std::uint64_t, IecSizeParseError> parse_iec_size(std::string_view text);

}  // namespace tarnet_config::size
