// What the identity needs of the agent controller: its platform credentials and the read of the
// earlier application's secrets item, whose "identity" member is the earlier identity.
#pragma once

#include <expected>

#include "credential_store/credential_store.hpp"
#include "identity/identity.hpp"

namespace identity::agent_controller {

// Above this many bytes the secrets item is taken as damaged.
inline constexpr std::size_t kLegacySecretsLimit = 2 * 1024 * 1024;

class PlatformCredentials {
  public:
    explicit PlatformCredentials(const credential_store::Store& items = credential_store::system())
        : items_(items) {}

    // Reads ("wendle-desktop" or, for development, "wendle-desktop-dev", "secrets"): a JSON
    // object of text members. The text of its "identity" member, or a sentence with its hard
    // flag. The bytes read are wiped.
    std::expected<Secret, LegacyFailure> read_legacy_human(bool development) const;

  private:
    const credential_store::Store& items_;
};

}  // namespace identity::agent_controller
