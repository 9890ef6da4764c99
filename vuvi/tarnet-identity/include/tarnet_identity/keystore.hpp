#pragma once
// The owner keystore file: an owner key pair kept encrypted under a passphrase or plain.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tarnet_identity/error.hpp"
#include "tarnet_identity/keys.hpp"

namespace tarnet_identity::keystore {

inline constexpr std::uint32_t kDefaultArgon2MCost = 19456;  // KiB
inline constexpr std::uint32_t kDefaultArgon2TCost = 2;
inline constexpr std::uint32_t kDefaultArgon2PCost = 1;

// Upper bounds for the costs a keystore file may ask for when it is loaded, so that a damaged
// or hostile file cannot make the loader allocate gigabytes or start thousands of threads.
inline constexpr std::uint32_t kMaxLoadArgon2MCost = 4u * 1024 * 1024;  // 4 GiB in KiB
inline constexpr std::uint32_t kMaxLoadArgon2TCost = 64;
inline constexpr std::uint32_t kMaxLoadArgon2PCost = 64;

// What can be read without the passphrase.
struct KeystoreInfo {
    std::string owner_id;
    std::string created_at;
    std::string signing_public_key;     // 64 lower-case hex digits
    std::string encryption_public_key;  // 64 lower-case hex digits
    bool encrypted = false;
    friend bool operator==(const KeystoreInfo&, const KeystoreInfo&) = default;
};

// ~/.tarnet/owner-keystore.json
std::expected<std::filesystem::path, CryptoError> default_keystore_path();

bool keystore_exists(const std::filesystem::path& path);

// A present passphrase (even an empty one) encrypts; none writes the secrets in hex.
std::expected<void, CryptoError> save_keystore(const std::filesystem::path& path,
                                               const keys::OwnerKeypair& keypair,
                                               const std::optional<std::string>& passphrase,
                                               bool force);

std::expected<keys::OwnerKeypair, CryptoError> load_keystore(
    const std::filesystem::path& path, const std::optional<std::string>& passphrase);

std::expected<KeystoreInfo, CryptoError> keystore_metadata(const std::filesystem::path& path);

// Argon2id (version 0x13) to a 32-byte key.
std::expected<keys::Bytes32, CryptoError> derive_key(std::span<const std::uint8_t> passphrase,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint32_t m_cost, std::uint32_t t_cost,
                                                     std::uint32_t p_cost);

// Replaces the file's content crash-safely: a hidden 0600 temporary beside it, flushed, renamed
// over the path, then the directory flushed. The parent must exist.
std::expected<void, CryptoError> write_keystore_bytes_atomically(const std::filesystem::path& path,
                                                                 std::string_view bytes);

}  // namespace tarnet_identity::keystore
