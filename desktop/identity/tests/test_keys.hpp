// Keys and identities for the identity tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "credential_store/memory_keychain.hpp"
#include "identity/identity.hpp"
#include "support/json.hpp"
#include "support/nostr.hpp"

namespace identity {

// Parses JSON text written in a test (a failure fails the test).
json::Value parse_json(std::string_view text);

// A valid secret key made from one byte (1 to 255).
inline support::nostr::Key32 test_secret(std::uint8_t n) {
    support::nostr::Key32 k{};
    k[0] = 0x5a;
    k[31] = n;
    return k;
}

inline std::string test_nsec(std::uint8_t n) {
    return support::nostr::encode_nsec(test_secret(n));
}

// A keyring in memory with the store that reaches it, lock files under a temporary home.
struct TestKeyring {
    TestKeyring();
    ~TestKeyring();
    std::string home;
    std::shared_ptr<credential_store::MemoryKeychain> keychain;
    std::unique_ptr<credential_store::Store> items;

    std::unique_ptr<Identity> identity() const {
        return std::make_unique<Identity>(std::make_unique<OsStore>(*items));
    }
    std::optional<std::string> saved() const {
        return keychain->get(credential_store::kIdentityService, credential_store::kHumanAccount);
    }
};

}  // namespace identity
