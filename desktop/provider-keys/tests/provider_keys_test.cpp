#include "provider_keys/provider_keys.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "credential_store/memory_keychain.hpp"
#include "support/async/runtime.hpp"

namespace {

namespace async = support::async;
namespace json = support::json;
using credential_store::CredentialError;
using credential_store::MemoryKeychain;
using Op = MemoryKeychain::Op;
using provider_keys::ClaudeKey;
using provider_keys::UlmicHost;

struct Keys : ::testing::Test {
    Keys() {
        static std::atomic<int> counter{0};
        home = (std::filesystem::temp_directory_path()
                / ("provider-keys-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                   .string();
        std::filesystem::create_directories(home);
        keychain = std::make_shared<MemoryKeychain>();
        items = std::make_unique<credential_store::Store>(keychain, [h = home] { return h; });
        claude = std::make_unique<ClaudeKey>(std::make_shared<claude_key::OsKeyStore>(*items));
        ulmic = std::make_unique<UlmicHost>(std::make_shared<ulmic::OsKeyStore>(*items));
    }
    ~Keys() override {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    template <class T>
    T run(async::Task<T> t) {
        return rt.block_on(std::move(t));
    }
    std::optional<std::string> item(std::string_view service, std::string_view account) {
        return keychain->get(service, account);
    }

    std::string home;
    std::shared_ptr<MemoryKeychain> keychain;
    std::unique_ptr<credential_store::Store> items;
    std::unique_ptr<ClaudeKey> claude;
    std::unique_ptr<UlmicHost> ulmic;
    async::Runtime rt{{.worker_threads = 2}};
};

TEST(ProviderKeyValidation, AnthropicAndClassifierForms) {
    const std::string prefix(claude_key::kKeyPrefix);
    struct Case {
        std::string text;
        bool claude, classifier;
    };
    const Case cases[] = {
        {prefix, false, true},
        {prefix + "a", true, true},
        {"  " + prefix + "Ab9-_x\n", true, true},
        {prefix + std::string(505, 'x'), true, true},
        {prefix + std::string(506, 'x'), false, false},
        {prefix + "a+b", false, true},
        {prefix + "a.b", false, true},
        {prefix + "\xc3\xa9", false, false},
        {"sk-other-abc", false, true},
        {"x", false, true},
        {std::string(512, '~'), false, true},
        {"a b", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claude_key::validate(c.text).has_value(), c.claude) << c.text;
        EXPECT_EQ(ulmic::validate(c.text).has_value(), c.classifier) << c.text;
    }
    EXPECT_EQ(claude_key::validate("nope").error(),
              "That is not an Anthropic API key. Create one at console.anthropic.com and paste "
              "it here.");
    EXPECT_EQ(*ulmic::validate(" \tq-1\n"), "q-1");
}

TEST_F(Keys, ClaudeKeySetStatusClear) {
    const std::string key = std::string(claude_key::kKeyPrefix) + "secret_1";
    EXPECT_EQ(*run(provider_keys::commands::claude_api_key_status(*claude)), json::Value(false));
    EXPECT_TRUE(run(provider_keys::commands::claude_api_key_clear(*claude)));  // nothing saved

    json::Value args = json::Value::object();
    args["value"] = json::Value("  " + key + "\n");
    EXPECT_EQ(*run(provider_keys::commands::claude_api_key_set(*claude, args)),
              json::Value(nullptr));
    EXPECT_EQ(item(claude_key::kService, claude_key::kAccount), key);
    // A rejected key leaves the saved one.
    args["value"] = json::Value("bad key");
    EXPECT_EQ(run(provider_keys::commands::claude_api_key_set(*claude, args)).error(),
              claude_key::not_a_key_sentence());
    EXPECT_EQ(std::string(run(claude->key())->value().view()), key);

    // The status always reads the item again: another program's change shows.
    const auto finds = keychain->calls(Op::find);
    keychain->put(std::string(claude_key::kService), std::string(claude_key::kAccount), " \n ");
    EXPECT_EQ(*run(provider_keys::commands::claude_api_key_status(*claude)), json::Value(false));
    EXPECT_GT(keychain->calls(Op::find), finds);
    EXPECT_FALSE(run(claude->key())->has_value());

    keychain->put(std::string(claude_key::kService), std::string(claude_key::kAccount), "\xff");
    EXPECT_EQ(run(provider_keys::commands::claude_api_key_status(*claude)).error(),
              provider_keys::kDamaged);
    keychain->fail(Op::find, CredentialError::Denied);
    EXPECT_EQ(run(claude->configured()).error(), provider_keys::kDenied);
    keychain->fail(Op::find, std::nullopt);
    EXPECT_TRUE(run(provider_keys::commands::claude_api_key_clear(*claude)));
    EXPECT_FALSE(item(claude_key::kService, claude_key::kAccount));
}

TEST_F(Keys, ClassifierTakesOverTheEarlierItemAndCaches) {
    keychain->put(std::string(ulmic::kEarlierService), std::string(ulmic::kAccount), "old-key");
    EXPECT_EQ(*run(provider_keys::commands::ulmic_classifier_status(*ulmic)), json::Value(true));
    EXPECT_EQ(item(ulmic::kService, ulmic::kAccount), "old-key");
    EXPECT_EQ(item(ulmic::kEarlierService, ulmic::kAccount), "old-key");

    // While the key is known no read happens; forget makes the next status read again.
    const auto finds = keychain->calls(Op::find);
    EXPECT_EQ(std::string(run(ulmic->key())->value().view()), "old-key");
    EXPECT_EQ(keychain->calls(Op::find), finds);
    run(ulmic->forget());
    EXPECT_TRUE(run(ulmic->key()));
    EXPECT_GT(keychain->calls(Op::find), finds);

    json::Value args = json::Value::object();
    args["key"] = json::Value("a b");
    EXPECT_EQ(run(provider_keys::commands::ulmic_classifier_set_key(*ulmic, args)).error(),
              provider_keys::kNotQuenbyKey);
    args["key"] = json::Value(" new-key ");
    EXPECT_TRUE(run(provider_keys::commands::ulmic_classifier_set_key(*ulmic, args)));
    EXPECT_EQ(item(ulmic::kService, ulmic::kAccount), "new-key");

    EXPECT_TRUE(run(provider_keys::commands::ulmic_classifier_clear_key(*ulmic)));
    EXPECT_FALSE(item(ulmic::kService, ulmic::kAccount));
    EXPECT_FALSE(item(ulmic::kEarlierService, ulmic::kAccount));
    EXPECT_EQ(*run(provider_keys::commands::ulmic_classifier_status(*ulmic)), json::Value(false));
}

TEST_F(Keys, ClassifierFailuresLeaveTheCacheUnread) {
    keychain->fail(Op::find, CredentialError::Unavailable);
    EXPECT_EQ(run(ulmic->key()).error(), provider_keys::kUnavailable);
    keychain->fail(Op::find, std::nullopt);
    keychain->put(std::string(ulmic::kService), std::string(ulmic::kAccount), "k");
    EXPECT_TRUE(run(ulmic->key())->has_value());

    // A held lock file makes writes fail at once.
    auto root = items->lock_root();
    ASSERT_TRUE(root);
    auto held = credential_store::acquire(*root, ulmic::kService, ulmic::kAccount);
    ASSERT_TRUE(held);
    json::Value args = json::Value::object();
    args["key"] = json::Value("other");
    EXPECT_EQ(run(provider_keys::commands::ulmic_classifier_set_key(*ulmic, args)).error(),
              provider_keys::kBusy);
    EXPECT_EQ(item(ulmic::kService, ulmic::kAccount), "k");
}

}  // namespace
