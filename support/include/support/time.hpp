// RFC 3339 timestamps in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class Fraction : std::uint8_t {
    none,       // 2024-01-02T03:04:05Z
    millis,     // .123
    micros,     // .123456
    nanos,      // .123456789
    automatic,  // 0, 3, 6 or 9 digits, as few as the value needs
};

enum class UtcSuffix : std::uint8_t {
    z,          // "Z"
    plus_zero,  // "+00:00"
};

// Formats in UTC; fractions are truncated, never rounded up into the next second.
std::string format_rfc3339(SysTime t, Fraction fraction = Fraction::none,
                           UtcSuffix suffix = UtcSuffix::z);
std::string now_rfc3339(Fraction fraction = Fraction::none, UtcSuffix suffix = UtcSuffix::z);
SysTime now();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t'/'z' and a space separator
// are accepted as RFC 3339 allows); fractions beyond nanoseconds are truncated. Errors:
// "premature end of input", "input contains invalid characters", "input is out of range",
// "trailing input".
std::expected<SysTime, std::string> parse_rfc3339(std::string_view text);

std::int64_t unix_seconds(SysTime t);
SysTime from_unix_seconds(std::int64_t seconds);

}  // namespace support
