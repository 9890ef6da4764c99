// Files of the node's identity state directory: the node key, the last vuvi, the vuvi id, the
// genesis policy and the adopted membership.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tarnet_identity/keys.hpp"

namespace tarnet_membership {

// ~/.tarnet when the node key is at its default home path (~/.tarnet/key), else
// ~/.tarnet/identities/<first 16 hex digits of SHA-256 of the key path>; "." stands for an
// unknown home directory. Creates nothing.
std::expected<std::filesystem::path, std::string> identity_state_dir();
std::expected<std::filesystem::path, std::string> adopted_vuvi_membership_path();
std::expected<std::filesystem::path, std::string> vuvi_genesis_policy_path();

// The trimmed content of "last-vuvi"; nothing when missing, unreadable or empty. When the
// directory cannot be resolved, `warning` gets "cannot resolve identity state dir for
// last-vuvi: ...".
std::optional<std::string> load_last_vuvi_id(std::string* warning = nullptr);
std::expected<void, std::string> save_last_vuvi_id(const std::string& vuvi_id);

// With a name: SHA-256 hex of "tarnet:" + name + ":" + second (empty when none). Without: the
// id kept in the file "vuvi-id" of the identity state directory.
std::expected<std::string, std::string> generate_vuvi_id(const std::optional<std::string>& name,
                                                         const std::optional<std::string>& second);

struct LoadedNodeKey {
    tarnet_identity::keys::Bytes32 key{};
    bool generated = false;
    std::string log_line;  // "Generated new key, saved to <path>" or "Loaded key from <path>"
};

// When the key file's metadata cannot be read, a new key is made and saved; otherwise the
// file is loaded.
std::expected<LoadedNodeKey, std::string> load_or_create_key(const std::filesystem::path& path);

struct FileFingerprint {
    std::uint64_t size = 0;
    unsigned __int128 mtime_nanos = 0;
    bool operator==(const FileFingerprint&) const = default;
};

// Size and modification time, or nothing when either cannot be read or the time lies before
// the epoch.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

// The weights digest of a model file: SHA-256 of its bytes as 64 lower-case hexadecimal
// digits; nothing when the file cannot be read. Results are kept in memory per (path, size,
// modification time) and in `cache_dir` as one small JSON record per file ("path", "size",
// "mtime_nanos", "digest"), so an unchanged file is hashed once, across restarts too. Callers
// asking for the same file at once wait for the one computation.
std::optional<std::string> weights_digest_for_file_in(const std::filesystem::path& model_file,
                                                      const std::filesystem::path& cache_dir);

// Whether an earlier run of this node was public, kept as the file "was-public" in the
// identity state directory.
std::expected<void, std::string> mark_was_public();
std::expected<bool, std::string> was_previously_public();
// Removes the node key (so that the next start makes a new one) and the "was-public" mark.
std::expected<void, std::string> clear_public_identity();

}  // namespace tarnet_membership
