// Helpers of the identity tests; files and temporary directories come from support-testing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/testing/files.hpp"
#include "support/testing/temp_dir.hpp"

namespace tarnet_identity::testing {

using support::testing::mode_of;
using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir,
                                               const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
}

inline std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace tarnet_identity::testing
