#include "identity/identity.hpp"

#include <gtest/gtest.h>

#include "identity/agent_controller.hpp"
#include "support/nostr.hpp"
#include "test_keys.hpp"

namespace identity {
namespace {

using credential_store::CredentialError;
using credential_store::kIdentityService;
using credential_store::kPreviousIdentityService;
using Op = credential_store::MemoryKeychain::Op;

std::string viewer_of(std::uint8_t n) {
    return *Key(test_secret(n)).viewer();
}

void put_legacy(TestKeyring& k, const std::string& json) {
    k.keychain->put("wendle-desktop", "secrets", json);
}

TEST(Identity, CreateThenRestoreFromTheKeychain) {
    TestKeyring k;
    auto id = k.identity();
    auto none = id->restore();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto viewer = id->save(std::nullopt);
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(k.saved());
    EXPECT_EQ(k.saved()->size(), 63u);
    EXPECT_EQ(*Key::parse(*k.saved())->viewer(), *viewer);  // exactly the nsec of that key
    EXPECT_EQ(*id->export_key(), *k.saved());

    // A second start restores the same viewer from the keychain.
    auto next = k.identity();
    EXPECT_EQ(next->restore()->value_or(""), *viewer);
    EXPECT_EQ(next->state(), Identity::State::loaded);
}

TEST(Identity, MalformedSavedItemIsLeftAndReadAgain) {
    TestKeyring k;
    k.keychain->put(std::string(kIdentityService), "human", "not a key");
    auto id = k.identity();
    for (int i = 0; i < 2; ++i) {
        auto r = id->restore();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kSavedMalformed);
        EXPECT_EQ(id->state(), Identity::State::not_loaded);
    }
    EXPECT_EQ(k.keychain->calls(Op::find), 2u);
    EXPECT_EQ(k.saved(), "not a key");
    for (auto r :
         {id->save(std::nullopt).error(), id->export_key().error(), id->require_missing().error()})
        EXPECT_EQ(r, kSavedMalformed);
    k.keychain->put(std::string(kIdentityService), "human", std::string("\xff\xfe", 2));
    EXPECT_EQ(k.identity()->restore().error(), kSavedMalformed);
}

TEST(Identity, RestoreReadsTheKeychainOnlyUntilItSucceeds) {
    TestKeyring k;
    auto id = k.identity();
    k.keychain->fail(Op::find, CredentialError::Busy);
    EXPECT_EQ(id->restore().error(),
              "Another ZIVAZozud app is accessing secure storage. Retry shortly.");
    k.keychain->fail(Op::find, std::nullopt);
    ASSERT_TRUE(id->restore());
    const auto finds = k.keychain->calls(Op::find);
    // No saved key persists: a key put there by another program is not seen.
    k.keychain->put(std::string(kIdentityService), "human", test_nsec(3));
    EXPECT_FALSE(id->restore()->has_value());
    EXPECT_EQ(k.keychain->calls(Op::find), finds);
    // require_missing asks the keychain itself.
    EXPECT_EQ(id->require_missing().error(), kAlreadySaved);
    EXPECT_EQ(id->state(), Identity::State::no_key);
}

TEST(Identity, SaveRefusesToReplaceAndBadKeys) {
    TestKeyring k;
    auto id = k.identity();
    ASSERT_TRUE(id->save(test_nsec(4)));
    const auto saved = k.saved();
    EXPECT_EQ(id->save(test_nsec(5)).error(), kAlreadySaved);
    EXPECT_EQ(id->save(std::nullopt).error(), kAlreadySaved);
    EXPECT_EQ(k.saved(), saved);

    TestKeyring fresh;
    auto other = fresh.identity();
    EXPECT_EQ(other->save("nsec1notakey").error(), kInvalidNsec);
    EXPECT_EQ(fresh.keychain->size(), 0u);
    EXPECT_EQ(other->export_key().error(), kSetUpFirst);
    // Pasted with white space around it.
    EXPECT_EQ(*other->save("  " + test_nsec(6) + "\n"), viewer_of(6));
    EXPECT_EQ(fresh.saved(), test_nsec(6));
}

TEST(Identity, StoreAddSentences) {
    struct Case {
        CredentialError error;
        std::string_view sentence;
    };
    const Case cases[] = {
        {CredentialError::Denied,
         "Keychain access was denied. Allow access and retry; no identity was created."},
        {CredentialError::Duplicate,
         "An identity is already saved; nothing was overwritten. Restart to restore it."},
        {CredentialError::Unavailable,
         "Your identity could not be accessed in Keychain. Retry without changing keys."},
        {CredentialError::Busy,
         "Your identity could not be accessed in Keychain. Retry without changing keys."},
    };
    for (const auto& c : cases) {
        TestKeyring k;
        auto id = k.identity();
        k.keychain->fail(Op::add, c.error);
        EXPECT_EQ(id->save(std::nullopt).error(), c.sentence);
        EXPECT_EQ(id->state(), Identity::State::no_key);  // nothing changes in memory
    }
}

TEST(Identity, ReadSavedSentences) {
    const std::pair<CredentialError, std::string_view> cases[] = {
        {CredentialError::Denied,
         "Secure storage access was denied. Allow access and retry; nothing was changed."},
        {CredentialError::Malformed, kSavedMalformed},
        {CredentialError::Ambiguous,
         "More than one saved identity matches in secure storage, so ZIVAZozud can't tell which "
         "to use; nothing was changed. Remove the extra ZIVAZozud entries with your keyring app, "
         "then retry."},
        {CredentialError::Busy,
         "Another ZIVAZozud app is accessing secure storage. Retry shortly."},
        {CredentialError::Duplicate,
         "Your identity could not be accessed in secure storage. Unlock your credential store and "
         "retry without changing keys."},
        {CredentialError::Changed,
         "Your identity could not be accessed in secure storage. Unlock your credential store and "
         "retry without changing keys."},
        {CredentialError::Unavailable,
         "Your identity could not be accessed in secure storage. Unlock your credential store and "
         "retry without changing keys."},
    };
    for (const auto& [error, sentence] : cases)
        EXPECT_EQ(read_saved(std::unexpected(error)).error(), sentence);
    EXPECT_FALSE(read_saved(std::unexpected(CredentialError::Missing))->has_value());
    EXPECT_EQ((*read_saved(Secret(std::string_view("x"))))->view(), "x");
}

TEST(Identity, RestoreMigratesTheEarlierItem) {
    TestKeyring k;
    k.keychain->put(std::string(kPreviousIdentityService), "human", test_nsec(8));
    EXPECT_EQ(k.identity()->restore()->value_or(""), viewer_of(8));
    EXPECT_EQ(k.saved(), test_nsec(8));
}

TEST(Identity, ImportLegacy) {
    TestKeyring k;
    put_legacy(k, R"({"identity":"  )" + test_nsec(20) + R"(\n","relay":"x"})");
    auto id = k.identity();
    auto mismatch = id->import_legacy(viewer_of(21));
    ASSERT_TRUE(mismatch);
    EXPECT_FALSE(mismatch->has_value());
    EXPECT_FALSE(k.saved());
    // The key stays cached: removing the earlier item does not stop the next import.
    k.keychain->remove("wendle-desktop", "secrets");
    auto imported = id->import_legacy(std::nullopt);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->value_or(""), viewer_of(20));
    EXPECT_EQ(k.saved(), test_nsec(20));
    EXPECT_EQ(id->import_legacy(std::nullopt).error(), kAlreadySaved);

    TestKeyring none;
    EXPECT_EQ(none.identity()->import_legacy(std::nullopt).error(),
              "No identity from the earlier Wendle app was found");
    TestKeyring bad;
    put_legacy(bad, R"({"identity":"nsec1bad"})");
    EXPECT_EQ(bad.identity()->import_legacy(std::nullopt).error(), kLegacyMalformed);
}

TEST(Identity, SignLegacy) {
    const EventTemplate t{100, 24243, {{"nonce", "n"}}, ""};
    TestKeyring absent;
    auto none = absent.identity()->sign_legacy(t);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    TestKeyring k;
    put_legacy(k, R"({"identity":")" + test_nsec(22) + R"("})");
    auto id = k.identity();
    auto signed_event = id->sign_legacy(t);
    ASSERT_TRUE(signed_event && signed_event->has_value());
    EXPECT_EQ((**signed_event)["pubkey"], json::Value(viewer_of(22)));
    auto e = support::nostr::read_event(**signed_event);
    ASSERT_TRUE(e);
    EXPECT_TRUE(support::nostr::verify_event(*e));
    ASSERT_TRUE(id->save(std::nullopt));
    EXPECT_EQ(id->sign_legacy(t).error(), kAlreadySavedNothingSigned);

    // A hard failure of the earlier item is reported; a soft one means no usable key.
    TestKeyring busy;
    busy.keychain->fail(Op::find, CredentialError::Busy);
    auto busy_id = std::make_unique<Identity>(std::make_unique<OsStore>(*busy.items));
    // The identity read fails first with Busy too; let it succeed once, then fail the legacy.
    busy.keychain->fail(Op::find, std::nullopt);
    ASSERT_TRUE(busy_id->restore());
    busy.keychain->fail(Op::find, CredentialError::Busy);
    EXPECT_EQ(busy_id->sign_legacy(t).error(),
              "Credentials are busy; retry after the current operation finishes");
    busy.keychain->fail(Op::find, CredentialError::Denied);
    auto soft = busy_id->sign_legacy(t);
    ASSERT_TRUE(soft);
    EXPECT_FALSE(soft->has_value());
}

TEST(Identity, InstallRecovered) {
    TestKeyring k;
    auto id = k.identity();
    auto secret = test_secret(30);
    EXPECT_EQ(id->install_recovered(secret, viewer_of(31)).error(), kRecoveredUnverified);
    EXPECT_EQ(secret, support::nostr::Key32{});  // wiped
    EXPECT_FALSE(k.saved());
    secret = test_secret(30);
    EXPECT_EQ(*id->install_recovered(secret, viewer_of(30)), viewer_of(30));
    EXPECT_EQ(k.saved(), test_nsec(30));
    secret = test_secret(32);
    EXPECT_EQ(id->install_recovered(secret, viewer_of(32)).error(), kAlreadySaved);
}

TEST(Identity, CloseRefusesEverything) {
    TestKeyring k;
    auto id = k.identity();
    ASSERT_TRUE(id->save(std::nullopt));
    id->close();
    EXPECT_EQ(id->key(), nullptr);
    EXPECT_EQ(id->restore().error(), kSigningOut);
    EXPECT_EQ(id->save(std::nullopt).error(), kSigningOut);
    EXPECT_EQ(id->export_key().error(), kSigningOut);
    EXPECT_EQ(id->require_missing().error(), kSigningOut);
    EXPECT_EQ(id->import_legacy(std::nullopt).error(), kSigningOut);
    EXPECT_EQ(id->sign_legacy(EventTemplate{}).error(), kSigningOut);
}

TEST(RemoveSavedKey, DeletesBothAndChecks) {
    TestKeyring k;
    ASSERT_TRUE(remove_saved_key(*k.items));  // neither exists

    k.keychain->put(std::string(kIdentityService), "human", test_nsec(40));
    k.keychain->put(std::string(kPreviousIdentityService), "human", test_nsec(40));
    ASSERT_TRUE(remove_saved_key(*k.items));
    EXPECT_EQ(k.keychain->size(), 0u);

    // The earlier item cannot be deleted: the current one is left in place.
    k.keychain->put(std::string(kIdentityService), "human", test_nsec(41));
    k.keychain->put(std::string(kPreviousIdentityService), "human", test_nsec(41));
    k.keychain->fail(Op::find, CredentialError::Denied);
    EXPECT_EQ(remove_saved_key(*k.items).error(),
              "Keychain access was denied. Allow access and open ZIVAZozud again to finish "
              "signing out.");
    k.keychain->fail(Op::find, std::nullopt);
    EXPECT_TRUE(k.saved());

    // Deletes that leave the items behind are caught.
    k.keychain->keep_deleted_items(true);
    EXPECT_EQ(remove_saved_key(*k.items).error(),
              "Your identity could not be accessed in Keychain. Retry without changing keys.");
}

TEST(RemoveSavedKey, BusyItem) {
    TestKeyring k;
    k.keychain->put(std::string(kPreviousIdentityService), "human", "x");
    auto root = k.items->lock_root();
    ASSERT_TRUE(root);
    auto held = credential_store::acquire(*root, kPreviousIdentityService, "human");
    ASSERT_TRUE(held);
    EXPECT_EQ(platform::remove(*k.items, kPreviousIdentityService).error(),
              "Another ZIVAZozud app is accessing secure storage. Retry shortly.");
}

TEST(LegacyCredentials, SecretsItem) {
    using agent_controller::PlatformCredentials;
    TestKeyring k;
    PlatformCredentials credentials(*k.items);
    EXPECT_EQ(credentials.read_legacy_human(false).error().sentence,
              "No identity from the earlier Wendle app was found");
    k.keychain->put("wendle-desktop-dev", "secrets", R"({"identity":"dev"})");
    EXPECT_EQ(credentials.read_legacy_human(true)->view(), "dev");
    struct Case {
        std::string item;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"[1]", "Selected secure-storage credential is malformed"},
        {R"({"identity":5})", "Selected secure-storage credential is malformed"},
        {R"({"other":"x","identity":"id"})", ""},
        {R"({"other":"x"})", "No identity from the earlier Wendle app was found"},
        {R"({"identity":")" + std::string(2 * 1024 * 1024, 'a') + "\"}",
         "Selected secure-storage credential is malformed"},
    };
    for (const auto& c : cases) {
        k.keychain->put("wendle-desktop", "secrets", c.item);
        auto r = credentials.read_legacy_human(false);
        if (c.sentence.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->view(), "id");
        } else {
            ASSERT_FALSE(r) << c.item.substr(0, 40);
            EXPECT_EQ(r.error().sentence, c.sentence);
            EXPECT_FALSE(r.error().hard);
        }
    }
    k.keychain->fail(Op::find, CredentialError::Unavailable);
    auto hard = credentials.read_legacy_human(false);
    EXPECT_EQ(hard.error().sentence, "The OS credential store is unavailable on this platform");
    EXPECT_TRUE(hard.error().hard);
}

}  // namespace
}  // namespace identity
