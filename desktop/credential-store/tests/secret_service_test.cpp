// The Secret Service keyring against a real gnome-keyring-daemon: the test starts itself again
// inside a private D-Bus session whose login keyring is created and unlocked with a test
// password, with its own home folder, so nothing of the user's keyring is touched.
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "credential_store/credential_store.hpp"

namespace credential_store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildFlag = "ZZ_KEYRING_CHILD";
constexpr std::string_view kSession = "com.zivazozud.desktop.federated-session.test";

bool on_path(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

const SecretSchema* test_schema() {
    static const SecretSchema s = {"org.example.Other",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Adds an item with another tool's schema, to a chosen collection, without replacing.
bool add_foreign(const char* collection_alias, std::string_view service, std::string_view account,
                 const char* value) {
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (svc == nullptr) return false;
    SecretCollection* col = secret_collection_for_alias_sync(
        svc, collection_alias, SECRET_COLLECTION_NONE, nullptr, &error);
    bool ok = false;
    if (col != nullptr) {
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        const std::string s(service), a(account);
        g_hash_table_insert(attrs, (gpointer) "service", (gpointer)s.c_str());
        g_hash_table_insert(attrs, (gpointer) "account", (gpointer)a.c_str());
        SecretValue* v = secret_value_new(value, -1, "text/plain");
        SecretItem* item = secret_item_create_sync(col, test_schema(), attrs, "foreign", v,
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error);
        ok = item != nullptr;
        if (item != nullptr) g_object_unref(item);
        secret_value_unref(v);
        g_hash_table_unref(attrs);
        g_object_unref(col);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(svc);
    return ok;
}

// Runs inside the private session.
void exercise_keyring(const fs::path& home) {
    Store store(secret_service_keychain(), [h = home.string()] { return h; });
    // The daemon registers its bus name shortly after it starts.
    auto first = store.read("com.zivazozud.test", "probe");
    for (int i = 0; i < 50 && !first && first.error() == CredentialError::Unavailable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first = store.read("com.zivazozud.test", "probe");
    }
    if (!first && first.error() == CredentialError::Unavailable) {
        std::ofstream(home / "keyring-unreachable") << "x";
        GTEST_SKIP() << "the keyring daemon did not answer on the session bus";
    }
    ASSERT_EQ(first.error(), CredentialError::Missing);

    const std::string binary("\0\xff\x01 nsec", 8);
    ASSERT_TRUE(store.add("com.zivazozud.test", "a", binary));
    EXPECT_EQ(store.add("com.zivazozud.test", "a", "other").error(), CredentialError::Duplicate);
    auto read = store.read("com.zivazozud.test", "a");
    ASSERT_TRUE(read) << name(read.error());
    EXPECT_EQ(read->view(), binary);

    ASSERT_TRUE(store.replace("com.zivazozud.test", "a", "replaced"));
    EXPECT_EQ(store.read("com.zivazozud.test", "a")->view(), "replaced");
    ASSERT_TRUE(store.replace("com.zivazozud.test", "b", "created"));
    EXPECT_EQ(store.read("com.zivazozud.test", "b")->view(), "created");
    EXPECT_TRUE(fs::exists(home / ".zivazozud" / "credential-locks"
                           / lock_file_name("com.zivazozud.test", "a")));

    ASSERT_TRUE(store.remove("com.zivazozud.test", "a"));
    EXPECT_EQ(store.read("com.zivazozud.test", "a").error(), CredentialError::Missing);
    EXPECT_EQ(store.remove("com.zivazozud.test", "a").error(), CredentialError::Missing);

    // The identity item migrates from the earlier service name and both stay.
    ASSERT_TRUE(store.add(kPreviousIdentityService, kHumanAccount, "nsec1-earlier"));
    auto human = store.read_human();
    ASSERT_TRUE(human) << name(human.error());
    EXPECT_EQ(human->view(), "nsec1-earlier");
    EXPECT_EQ(store.read(kIdentityService, kHumanAccount)->view(), "nsec1-earlier");
    EXPECT_TRUE(store.read_previous_human());

    // Compare-and-swap of a session item, then deletion from every collection.
    ASSERT_TRUE(store.compare_session(kSession, "u", std::nullopt, "t1"));
    EXPECT_EQ(store.compare_session(kSession, "u", "t0", "t2").error(), CredentialError::Changed);
    ASSERT_TRUE(store.compare_session(kSession, "u", "t1", "t2"));
    EXPECT_EQ(store.read_session(kSession, "u")->view(), "t2");
    ASSERT_TRUE(store.compare_session(kSession, "u", "t2", std::nullopt));
    EXPECT_EQ(store.read_session(kSession, "u").error(), CredentialError::Missing);

    ASSERT_TRUE(store.add(kSession, "v", "in-login"));
    ASSERT_TRUE(add_foreign("session", kSession, "v", "in-session-collection"));
    ASSERT_TRUE(store.delete_session(kSession, "v"));
    EXPECT_EQ(store.read_session(kSession, "v").error(), CredentialError::Missing);
    EXPECT_EQ(store.delete_session(kSession, "v").error(), CredentialError::Missing);

    // Items written by another tool for the same address are found; two of them are ambiguous.
    ASSERT_TRUE(add_foreign("default", "com.zivazozud.test", "c", "foreign"));
    EXPECT_EQ(store.read("com.zivazozud.test", "c")->view(), "foreign");
    ASSERT_TRUE(add_foreign("default", "com.zivazozud.test", "c", "second"));
    EXPECT_EQ(store.read("com.zivazozud.test", "c").error(), CredentialError::Ambiguous);
}

TEST(SecretService, RealKeyringDaemon) {
    if (const char* child = std::getenv(kChildFlag); child != nullptr) {
        exercise_keyring(fs::path(child));
        return;
    }
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed "
                        "(Debian packages dbus and gnome-keyring; run ./dev setup)";
    const fs::path root =
        fs::temp_directory_path() / ("keyring-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path script = root / "session.sh";
    {
        std::ofstream s(script);
        s << "set -e\n"
          << "export HOME='" << (root / "home").string() << "'\n"
          << "export XDG_DATA_HOME=\"$HOME/.local/share\" XDG_CONFIG_HOME=\"$HOME/.config\"\n"
          << "export XDG_RUNTIME_DIR='" << (root / "run").string() << "'\n"
          << "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets "
             ">/dev/null 2>&1 || exit 77\n"
          << kChildFlag << "=\"$HOME\" exec /proc/" << ::getpid()
          << "/exe --gtest_filter=SecretService.RealKeyringDaemon\n";
    }
    const std::string cmd = "dbus-run-session -- sh '" + script.string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool unreachable = fs::exists(root / "home" / "keyring-unreachable");
    fs::remove_all(root);
    if (code == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start in a private session";
    if (unreachable) GTEST_SKIP() << "the keyring daemon did not answer on the session bus";
    EXPECT_EQ(code, 0) << "the checks inside the keyring session failed (see their output above)";
}

}  // namespace
}  // namespace credential_store
