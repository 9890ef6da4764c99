#pragma once
// The node's own transport key, kept as 64 hex digits in a private file.

#include <expected>
#include <filesystem>

#include "tarnet_identity/error.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_identity::node_key {

// ~/.tarnet/key
std::expected<std::filesystem::path, CryptoError> home_node_key_path();
// TARNET_NODE_KEY_PATH when set and not empty (unchanged, possibly relative), else the home path.
std::expected<std::filesystem::path, CryptoError> default_node_key_path();

std::expected<void, CryptoError> save_node_key_bytes_to_path(const std::filesystem::path& path,
                                                             const keys::Bytes32& key);
std::expected<keys::Bytes32, CryptoError> load_node_key_bytes_from_path(
    const std::filesystem::path& path);

}  // namespace tarnet_identity::node_key
