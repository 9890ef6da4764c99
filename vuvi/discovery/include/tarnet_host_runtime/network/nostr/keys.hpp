// The node's own Nostr key pair, which signs its vuvi listings. Created on first use and kept as
// nsec text in "nostr.nsec" (mode 0600, directory 0700) in the node's identity state directory,
// so the node keeps one Nostr public key across restarts: relays replace a listing only by the
// same key, and the publisher deletes its old listings by it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "support/nostr.hpp"
#include "support/secret.hpp"

namespace tarnet_host_runtime::network::nostr {

struct NostrKeys {
    support::SecretArray<32> secret;  // never logged or shown
    support::nostr::Key32 public_key{};

    [[nodiscard]] std::string npub() const;
    [[nodiscard]] std::string public_hex() const;
};

// Loads or creates the keys in the node's identity state directory. Blocking file I/O.
std::expected<NostrKeys, std::string> load_or_create_keys();
// The same in a given directory (the identity state directory of a test or a second node).
// `log_info` receives "Generated new Nostr key, saved to <path>" when a key was made.
std::expected<NostrKeys, std::string> load_or_create_keys_in(const std::filesystem::path& dir,
                                                             std::string* log_info = nullptr);

}  // namespace tarnet_host_runtime::network::nostr
