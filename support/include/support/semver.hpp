// Semantic versions (SemVer 2.0.0): strict parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build metadata identifiers

    // Strict: three numeric parts without leading zeros or signs, non-empty identifiers of
    // [0-9A-Za-z-], no leading zeros in numeric pre-release identifiers, nothing around it.
    static std::expected<SemVer, std::string> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool is_prerelease() const { return !pre.empty(); }

    // Total order: precedence first, then build metadata (so sorting is deterministic).
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// SemVer precedence: build metadata does not take part (1.0.0+a and 1.0.0+b are equal).
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace support
