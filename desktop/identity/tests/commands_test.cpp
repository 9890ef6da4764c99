#include "identity/commands.hpp"

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/encoding.hpp"
#include "test_keys.hpp"

namespace identity::commands {
namespace {

using namespace std::chrono_literals;

std::string viewer_of(std::uint8_t n) {
    return *Key(test_secret(n)).viewer();
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

constexpr std::uint64_t kNow = 1750000000;  // 2025-06-15T15:06:40Z

struct CommandFixture {
    explicit CommandFixture(std::optional<std::uint8_t> saved = std::nullopt) {
        if (saved)
            keyring.keychain->put(std::string(credential_store::kIdentityService), "human",
                                  test_nsec(*saved));
        s.host = std::make_shared<IdentityHost>(keyring.identity(), pool);
        s.pool = pool;
        s.key_installed = [this] { ++told; };
        s.clock = [] { return Outcome<std::uint64_t>(kNow); };
    }
    ~CommandFixture() { pool.reset(); }

    template <class F>
    Outcome<json::Value> call(F command, const std::string& args) {
        auto r = wait<json::Value>(
            [&](Done<json::Value> done) { command(s, parse_json(args), std::move(done)); });
        // The notification runs detached after the answer; give it the moment it needs.
        for (int i = 0; i < 100 && told.load() == 0 && expect_told; ++i)
            std::this_thread::sleep_for(5ms);
        return r;
    }

    TestKeyring keyring;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(8, 1s);
    Services s;
    std::atomic<int> told{0};
    bool expect_told = false;
};

TEST(IdentityCommands, CreateImportRestoreExport) {
    CommandFixture f;
    auto none = f.call(identity_restore, R"({"upgradeViewers":["x"]})");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(f.call(identity_export, "{}").error(), kSetUpFirst);

    f.expect_told = true;
    auto created = f.call(identity_create, "{}");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(support::nostr::lower_hex(created->as_string(), 64));
    EXPECT_EQ(f.told.load(), 1);

    // A second create refuses and tells nobody.
    f.expect_told = false;
    EXPECT_EQ(f.call(identity_create, "{}").error(), kAlreadySaved);
    EXPECT_EQ(f.call(identity_import, R"({"nsec":")" + test_nsec(3) + "\"}").error(),
              kAlreadySaved);
    EXPECT_EQ(f.told.load(), 1);

    for (const char* args : {"{}", R"({"upgradeViewers":null})", R"({"upgradeViewers":[]})"}) {
        auto again = f.call(identity_restore, args);
        ASSERT_TRUE(again) << args;
        EXPECT_EQ(*again, *created) << args;
    }
    auto nsec = f.call(identity_export, "{}");
    ASSERT_TRUE(nsec);
    EXPECT_EQ(*Key::parse(nsec->as_string())->viewer(), created->as_string());
}

TEST(IdentityCommands, ImportTrimsAndArgumentsAreChecked) {
    CommandFixture f;
    f.expect_told = true;
    auto imported = f.call(identity_import, R"({"nsec":"  )" + test_nsec(4) + R"(\n"})");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->as_string(), viewer_of(4));
    EXPECT_EQ(f.told.load(), 1);

    CommandFixture g;
    EXPECT_EQ(g.call(identity_import, R"({"nsec":"nsec1nope"})").error(), kInvalidNsec);
    EXPECT_EQ(g.call(identity_import, "{}").error(),
              "invalid args `nsec` for command `identity_import`: command identity_import "
              "missing required key nsec");
    EXPECT_EQ(g.call(identity_restore, R"({"upgradeViewers":[1]})").error().substr(0, 61),
              "invalid args `upgradeViewers` for command `identity_restore`:");
    EXPECT_EQ(g.told.load(), 0);
}

TEST(IdentityCommands, ImportLegacyAnswersNullForAnotherViewer) {
    CommandFixture f;
    f.keyring.keychain->put("wendle-desktop", "secrets",
                            R"({"identity":")" + test_nsec(20) + R"("})");
    auto other = f.call(identity_import_legacy, R"({"expected":")" + viewer_of(21) + "\"}");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->is_null());
    EXPECT_EQ(f.told.load(), 0);
    f.expect_told = true;
    auto imported = f.call(identity_import_legacy, R"({"expected":")" + viewer_of(20) + "\"}");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->as_string(), viewer_of(20));
    EXPECT_EQ(f.told.load(), 1);
}

TEST(IdentityCommands, LegacyAvailableOnlyForAFolder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("identity-legacy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(identity_legacy_available(std::nullopt));
    EXPECT_FALSE(identity_legacy_available(dir));
    std::ofstream(dir / kLegacyDataFolder) << "x";
    EXPECT_FALSE(identity_legacy_available(dir));
    std::filesystem::remove(dir / kLegacyDataFolder);
    std::filesystem::create_directory(dir / kLegacyDataFolder);
    EXPECT_TRUE(identity_legacy_available(dir));
    std::filesystem::remove_all(dir);
}

TEST(AgentAuthorization, ChecksThenSignsTheStatement) {
    const std::string owner = viewer_of(5);
    const std::string agent = viewer_of(6);
    struct Case {
        const char* name;
        std::optional<std::uint8_t> saved;
        std::string owner, agent;
        std::string_view error;
    };
    const Case cases[] = {
        {"upper-case agent", std::nullopt, owner, upper(agent), kInvalidAgentKey},
        {"63 digits", std::nullopt, owner, agent.substr(1), kInvalidAgentKey},
        {"65 digits", std::nullopt, owner, agent + "0", kInvalidAgentKey},
        {"own key", std::nullopt, owner, owner, kSameAgentKey},
        {"nothing saved", std::nullopt, owner, agent, kNotAgentOwner},
        {"another owner", 7, owner, agent, kNotAgentOwner},
    };
    for (const auto& c : cases) {
        CommandFixture f(c.saved);
        auto r = f.call(identity_prepare_remote_agent_authorization,
                        R"({"owner":")" + c.owner + R"(","agentPubkey":")" + c.agent + "\"}");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // The key checks come before the keychain is read.
        if (c.error != kNotAgentOwner) {
            EXPECT_EQ(f.keyring.keychain->calls(credential_store::MemoryKeychain::Op::find), 0u)
                << c.name;
        }
    }

    CommandFixture f(5);
    auto tag = f.call(identity_prepare_remote_agent_authorization,
                      R"({"owner":")" + owner + R"(","agentPubkey":")" + agent + "\"}");
    ASSERT_TRUE(tag) << tag.error();
    const auto& a = tag->as_array();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].as_string(), "auth");
    EXPECT_EQ(a[1].as_string(), owner);
    EXPECT_EQ(a[2].as_string(), "");
    const auto digest = support::sha256("nostr:agent-auth:" + agent + ":");
    auto sig = support::hex_decode(a[3].as_string());
    auto pub = support::hex_decode(owner);
    ASSERT_TRUE(sig && sig->size() == 64 && pub && pub->size() == 32);
    EXPECT_TRUE(support::nostr::verify(std::span<const std::uint8_t, 32>(pub->data(), 32), digest,
                                       std::span<const std::uint8_t, 64>(sig->data(), 64)));
}

TEST(AgentAuthorization, RestoreWaitsForTheRestoreFlag) {
    CommandFixture f;
    auto flag = std::make_shared<IdentityHost::RestoreFlag>();
    flag->wanted = false;
    auto cancelled = wait<std::string>([&](Done<std::string> done) {
        f.s.host->install_recovered(test_secret(9), viewer_of(9), flag, std::move(done));
    });
    EXPECT_EQ(cancelled.error(), kRestoreCancelled);
    EXPECT_FALSE(f.keyring.saved());
    flag->poisoned = true;
    auto poisoned = wait<std::string>([&](Done<std::string> done) {
        f.s.host->install_recovered(test_secret(9), viewer_of(9), flag, std::move(done));
    });
    EXPECT_EQ(poisoned.error(), kRestoreUnavailable);

    EXPECT_TRUE(wait<void>([&](Done<void> done) { f.s.host->require_missing(std::move(done)); }));
    flag->poisoned = false;
    flag->wanted = true;
    auto installed = wait<std::string>([&](Done<std::string> done) {
        f.s.host->install_recovered(test_secret(9), viewer_of(9), flag, std::move(done));
    });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, viewer_of(9));
    EXPECT_EQ(f.keyring.saved(), test_nsec(9));
    EXPECT_FALSE(wait<void>([&](Done<void> done) { f.s.host->require_missing(std::move(done)); }));
}

json::Value challenge(std::string_view origin) {
    return parse_json(R"({"challenge_id":"123e4567-e89b-12d3-a456-426614174000","nonce":")"
                      + std::string(43, 'A') + R"(","verification_code":"012345","origin":")"
                      + std::string(origin) + R"(","expires_at":"2025-06-15T15:06:41Z"})");
}

TEST(FellgateBinding, SignsForKnownOriginsAndTheEarlierKey) {
    CommandFixture f(8);
    f.s.identity_origins = [] { return std::vector<std::string>{"https://id.example"}; };
    for (std::string_view origin : {kHostedAppOrigin, std::string_view("https://id.example")}) {
        for (const char* legacy : {"", R"(,"legacy":false)", R"(,"legacy":null)"}) {
            const std::string args =
                R"({"challenge":)" + json::to_string(challenge(origin)) + legacy + "}";
            auto r = f.call(identity_sign_fellgate_binding, args);
            ASSERT_TRUE(r) << r.error() << args;
            EXPECT_EQ((*r)["kind"].as_u64(), 24243u);
            EXPECT_EQ((*r)["created_at"].as_u64(), kNow);
            EXPECT_EQ((*r)["pubkey"].as_string(), viewer_of(8));
            auto e = support::nostr::read_event(*r);
            ASSERT_TRUE(e);
            EXPECT_TRUE(support::nostr::verify_event(*e));
        }
    }
    auto other =
        f.call(identity_sign_fellgate_binding,
               R"({"challenge":)" + json::to_string(challenge("https://evil.example")) + "}");
    EXPECT_EQ(other.error(), "Invalid Nostr identity challenge");
    auto legacy = f.call(
        identity_sign_fellgate_binding,
        R"({"challenge":)" + json::to_string(challenge(kHostedAppOrigin)) + R"(,"legacy":true})");
    EXPECT_EQ(legacy.error(), kAlreadySavedNothingSigned);

    CommandFixture none;
    auto nothing = none.call(
        identity_sign_fellgate_binding,
        R"({"challenge":)" + json::to_string(challenge(kHostedAppOrigin)) + R"(,"legacy":true})");
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->is_null());

    none.s.clock = [] { return Outcome<std::uint64_t>(std::unexpected(std::string("x"))); };
    EXPECT_EQ(none.call(identity_sign_fellgate_binding,
                        R"({"challenge":)" + json::to_string(challenge(kHostedAppOrigin)) + "}")
                  .error(),
              kClockBefore1970);
}

}  // namespace
}  // namespace identity::commands
