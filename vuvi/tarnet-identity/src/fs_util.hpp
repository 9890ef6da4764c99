#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnet_identity/error.hpp"
#include "tarnet_types/text.hpp"

namespace tarnet_identity::detail {

// The atomic replace behind every small state file; `label` starts its path messages
// ("keystore path", "node key path").
std::expected<void, CryptoError> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, std::string_view label);

// The home directory (HOME, else the user database), or the not-found Io error.
std::expected<std::filesystem::path, CryptoError> home_dir();

// The whole file as UTF-8 text; open, read and decoding failures are Io errors.
std::expected<std::string, CryptoError> read_text_file(const std::filesystem::path& path);

// Text form of a path for messages.
inline std::string display(const std::filesystem::path& p) {
    return tarnet_types::text::lossy_utf8(p.native());
}

}  // namespace tarnet_identity::detail
