#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/io_error.hpp"
#include "support/utf8.hpp"
#include "tarnet_identity/error.hpp"

namespace tarnet_identity::detail {

// The atomic replace behind every small state file; `label` starts its path messages
// ("keystore path", "node key path").
std::expected<void, CryptoError> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, std::string_view label);

// The home directory (HOME, else the user database), or the not-found Io error.
std::expected<std::filesystem::path, CryptoError> home_dir();

// The largest state file (keystore, trust store, certificate, node key) that is read.
inline constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

// The whole file as UTF-8 text; open, read and decoding failures are Io errors. Only a regular
// file is read (a FIFO or device is refused without blocking), at most kMaxStateFileBytes.
std::expected<std::string, CryptoError> read_text_file(const std::filesystem::path& path);

// The rest of an open file as UTF-8 text, at most kMaxStateFileBytes; the read buffers are
// wiped, since the text may hold key material.
std::expected<std::string, CryptoError> read_utf8(int fd);

inline std::unexpected<CryptoError> io_failure(const support::IoError& err) {
    return std::unexpected(CryptoError::io(IoError::from_support(err)));
}

// Text form of a path for messages.
inline std::string display(const std::filesystem::path& p) {
    return support::utf8::lossy(p.native());
}

}  // namespace tarnet_identity::detail
