#include "tarnet_identity/keychain.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "support/testing/env.hpp"
#include "tarnet_identity/keystore.hpp"
#include "test_util.hpp"

namespace kc = tarnet_identity::keychain;
namespace ks = tarnet_identity::keystore;
namespace k = tarnet_identity::keys;
using tarnet_identity::CryptoErrorKind;
using Failure = kc::SecretStoreFailure;
using namespace tarnet_identity::testing;

namespace {

using support::testing::ScopedEnv;

std::string sha_prefix(const std::string& text) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return "owner-keystore:" + hex(d, 32).substr(0, 16);
}

TEST(Keychain, AccountIgnoresSpellingOfOnePath) {
    const std::string account = kc::owner_account_for_path("/Users/a/.tarnet/owner-keystore.json");
    EXPECT_EQ(account, sha_prefix("/Users/a/.tarnet/owner-keystore.json"));
    EXPECT_EQ(account.size(), 31u);
    EXPECT_EQ(kc::owner_account_for_path("/Users/a/./.tarnet//owner-keystore.json"), account);
    EXPECT_NE(kc::owner_account_for_path("/Users/a/b/../.tarnet/owner-keystore.json"), account);

    TempDir dir;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(kc::owner_account_for_path("owner-keystore.json"),
              kc::owner_account_for_path(dir / "owner-keystore.json"));
    std::filesystem::current_path(cwd);
}

struct Keystores {
    TempDir dir;
    k::OwnerKeypair kp = k::OwnerKeypair::generate();
    std::filesystem::path encrypted = dir / "enc.json";
    std::filesystem::path plain = dir / "plain.json";
    Keystores() {
        EXPECT_TRUE(ks::save_keystore(encrypted, kp, std::string("s3cret"), false));
        EXPECT_TRUE(ks::save_keystore(plain, kp, std::nullopt, false));
    }
};

TEST(Keychain, LoadsWithAStoredPassphrase) {
    Keystores f;
    kc::MemorySecretStore store;
    auto none = kc::load_owner_keypair_from_keychain(store, f.encrypted);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());  // nothing stored is not an error

    store.put("tarnet", kc::owner_account_for_path(f.encrypted), "s3cret");
    auto found = kc::load_owner_keypair_from_keychain(store, f.encrypted);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->owner_id(), f.kp.owner_id());

    store.put("tarnet", kc::owner_account_for_path(f.encrypted), "wrong");
    auto wrong = kc::load_owner_keypair_from_keychain(store, f.encrypted);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), CryptoErrorKind::DecryptionFailed);

    // A stored passphrase for a plain keystore is simply ignored.
    store.put("tarnet", kc::owner_account_for_path(f.plain), "anything");
    auto plain = kc::load_owner_keypair_from_keychain(store, f.plain);
    ASSERT_TRUE(plain.has_value() && plain->has_value());
}

TEST(Keychain, StoreFailuresMapToKeychainErrors) {
    struct Case {
        Failure failure;
        CryptoErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {{Failure::Kind::AccessDenied, "locked"},
         CryptoErrorKind::KeychainAccessDenied,
         "OS keychain access denied: locked"},
        {{Failure::Kind::Platform, "boom"},
         CryptoErrorKind::KeychainUnavailable,
         "OS keychain unavailable: Platform failure: boom"},
        {{Failure::Kind::BadEncoding, ""},
         CryptoErrorKind::KeychainUnavailable,
         "OS keychain unavailable: Password data is not valid UTF-8"},
        {{Failure::Kind::NoStorage, "x"},
         CryptoErrorKind::KeychainUnavailable,
         "OS keychain unavailable: No default store has been set, so cannot search or create "
         "entries"},
    };
    for (const auto& c : cases) {
        auto e = kc::map_err(c.failure);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
    }
    kc::MemorySecretStore store;
    store.put("tarnet", "acct", "\xFF\xFE");
    auto r = kc::get_secret(store, "tarnet", "acct");
    EXPECT_EQ(r.error().message(), "OS keychain unavailable: Password data is not valid UTF-8");

    // The process-wide store can be replaced, e.g. by a host without a platform store.
    auto shared = std::make_shared<kc::MemorySecretStore>();
    shared->put("tarnet", "acct", "pw");
    kc::set_default_store(shared);
    EXPECT_EQ(kc::get_secret("tarnet", "acct").value(), "pw");
    EXPECT_TRUE(kc::is_available());
    kc::set_default_store(nullptr);
}

TEST(Keychain, UnreachableStoreFailsBeforeTheAccountIsComputed) {
    Keystores f;
    kc::MemorySecretStore store;
    store.fail_with(Failure{Failure::Kind::Platform, "no bus"});
    EXPECT_FALSE(kc::is_available(store));
    auto r = kc::load_owner_keypair_from_keychain(store, f.encrypted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "OS keychain unavailable: no backend reachable on this host");
    EXPECT_EQ(store.lookups(), 2u);  // the probe of is_available and the one in the lookup
}

TEST(Keychain, SecretServiceWithoutASessionBusReportsUnavailable) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnet-test-bus");
    ScopedEnv display("DISPLAY", nullptr);
    kc::SecretServiceStore store;
    EXPECT_FALSE(kc::is_available(store));
    auto r = kc::get_secret(store, "tarnet", "__availability-probe__");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind() == CryptoErrorKind::KeychainUnavailable
                || r.error().kind() == CryptoErrorKind::KeychainAccessDenied);
}

TEST(Keychain, StartupSourcesInOrder) {
    Keystores f;
    kc::MemorySecretStore store;
    store.put("tarnet", kc::owner_account_for_path(f.encrypted), "s3cret");
    {
        // The environment wins and the store is not consulted, even when its value is wrong.
        ScopedEnv env("TARNET_OWNER_PASSPHRASE", "wrong");
        auto r = kc::load_owner_keypair_with_sources(store, f.encrypted, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Failed to load owner keystore " + f.encrypted.string()
                                           + ": wrong passphrase or corrupted keystore");
        EXPECT_EQ(store.lookups(), 0u);
    }
    ScopedEnv env("TARNET_OWNER_PASSPHRASE", nullptr);
    auto r = kc::load_owner_keypair_with_sources(store, f.encrypted, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->owner_id(), f.kp.owner_id());

    // Passed-over store outcomes end in MissingPassphrase without a terminal.
    kc::MemorySecretStore empty;
    auto missing = kc::load_owner_keypair_with_sources(empty, f.encrypted, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "missing owner passphrase and no interactive terminal is available");
    kc::MemorySecretStore denied;
    denied.fail_with(Failure{Failure::Kind::AccessDenied, "no"});
    EXPECT_EQ(kc::load_owner_keypair_with_sources(denied, f.encrypted, false).error().error.kind(),
              CryptoErrorKind::MissingPassphrase);

    // A plain keystore needs no source at all.
    kc::MemorySecretStore unused;
    EXPECT_TRUE(kc::load_owner_keypair_with_sources(unused, f.plain, false).has_value());
    EXPECT_EQ(unused.lookups(), 0u);
}

}  // namespace
