#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "credential_store/credential_store.hpp"
#include "credential_store/memory_keychain.hpp"
#include "support/digest.hpp"

namespace credential_store {
namespace {

namespace fs = std::filesystem;
using Op = MemoryKeychain::Op;

constexpr std::string_view kSession = "com.zivazozud.desktop.federated-session.example";

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path()
                / ("credential-store-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        keychain_ = std::make_shared<MemoryKeychain>();
        store_ = std::make_unique<Store>(keychain_, [h = home_.string()] { return h; });
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path lock_dir() const { return home_ / ".zivazozud" / "credential-locks"; }
    bool lock_file_exists(std::string_view service, std::string_view account) const {
        return fs::exists(lock_dir() / lock_file_name(service, account));
    }
    std::size_t lock_files() const {
        if (!fs::exists(lock_dir())) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(lock_dir()), fs::directory_iterator()));
    }

    fs::path home_;
    std::shared_ptr<MemoryKeychain> keychain_;
    std::unique_ptr<Store> store_;
};

TEST(LockFileName, HashesServiceZeroAccount) {
    using namespace std::string_literals;
    EXPECT_EQ(lock_file_name("ab", "c"), support::sha256_hex("ab\0c"s) + ".lock");
    EXPECT_NE(lock_file_name("ab", "c"), lock_file_name("a", "bc"));
    EXPECT_EQ(lock_file_name("ab", "c").size(), 64u + 5u);
}

TEST_F(StoreTest, ReadAddReplaceRemove) {
    EXPECT_EQ(store_->read("s", "a").error(), CredentialError::Missing);
    ASSERT_TRUE(store_->add("s", "a", "one"));
    EXPECT_EQ(store_->add("s", "a", "two").error(), CredentialError::Duplicate);
    EXPECT_EQ(store_->read("s", "a")->view(), "one");
    EXPECT_EQ(lock_files(), 0u);  // reads and adds take no lock

    ASSERT_TRUE(store_->replace("s", "b", "created"));
    EXPECT_EQ(keychain_->get("s", "b"), "created");
    ASSERT_TRUE(store_->replace("s", "a", std::string_view("\0bin\xff", 5)));
    EXPECT_EQ(keychain_->get("s", "a"), std::string("\0bin\xff", 5));
    EXPECT_EQ(keychain_->calls(Op::modify), 1u);
    EXPECT_TRUE(lock_file_exists("s", "a"));

    ASSERT_TRUE(store_->remove("s", "a"));
    EXPECT_FALSE(keychain_->get("s", "a"));
    // Removing what is not there reports Missing and still leaves the item's lock file.
    EXPECT_EQ(store_->remove("s", "nothing").error(), CredentialError::Missing);
    EXPECT_TRUE(lock_file_exists("s", "nothing"));

    // An item that survives its deletion is reported, not taken for success.
    keychain_->keep_deleted_items(true);
    EXPECT_EQ(store_->remove("s", "b").error(), CredentialError::Unavailable);
}

TEST_F(StoreTest, KeychainFailuresPassThrough) {
    keychain_->put("s", "a", "v");
    keychain_->fail(Op::find, CredentialError::Denied);
    EXPECT_EQ(store_->read("s", "a").error(), CredentialError::Denied);
    EXPECT_EQ(store_->replace("s", "a", "w").error(), CredentialError::Denied);
    EXPECT_EQ(store_->remove("s", "a").error(), CredentialError::Denied);
    keychain_->fail(Op::find, std::nullopt);
    keychain_->fail(Op::modify, CredentialError::Unavailable);
    EXPECT_EQ(store_->replace("s", "a", "w").error(), CredentialError::Unavailable);
    EXPECT_EQ(keychain_->get("s", "a"), "v");
}

TEST_F(StoreTest, CopyKeepsSourceAndExistingTarget) {
    ASSERT_TRUE(store_->copy("old", "new", "acct"));  // nothing to copy
    EXPECT_EQ(keychain_->size(), 0u);

    keychain_->put("old", "acct", "from-old");
    ASSERT_TRUE(store_->copy("old", "new", "acct"));
    EXPECT_EQ(keychain_->get("new", "acct"), "from-old");
    EXPECT_EQ(keychain_->get("old", "acct"), "from-old");

    keychain_->put("new", "acct", "kept");
    ASSERT_TRUE(store_->copy("old", "new", "acct"));
    EXPECT_EQ(keychain_->get("new", "acct"), "kept");
    EXPECT_TRUE(lock_file_exists("old", "acct"));
    EXPECT_FALSE(lock_file_exists("new", "acct"));

    keychain_->fail(Op::add, CredentialError::Denied);
    keychain_->put("old", "other", "x");
    EXPECT_EQ(store_->copy("old", "new", "other").error(), CredentialError::Denied);
}

TEST_F(StoreTest, ReadHumanMigratesOnce) {
    EXPECT_EQ(store_->read_human().error(), CredentialError::Missing);

    keychain_->put(std::string(kPreviousIdentityService), "human", "nsec-old");
    auto first = store_->read_human();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), "nsec-old");
    EXPECT_EQ(keychain_->get(kIdentityService, "human"), "nsec-old");
    EXPECT_EQ(keychain_->get(kPreviousIdentityService, "human"), "nsec-old");
    const auto adds = keychain_->calls(Op::add);
    auto second = store_->read_own_human();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->view(), "nsec-old");
    EXPECT_EQ(keychain_->calls(Op::add), adds);
    EXPECT_EQ(store_->read_previous_human()->view(), "nsec-old");
}

TEST_F(StoreTest, ReadHumanReportsAFailedCopy) {
    keychain_->put(std::string(kPreviousIdentityService), "human", "nsec-old");
    keychain_->fail(Op::add, CredentialError::Denied);
    EXPECT_EQ(store_->read_human().error(), CredentialError::Denied);
    // A lock held elsewhere on the earlier item makes the copy, and so the read, Busy.
    keychain_->fail(Op::add, std::nullopt);
    auto held = acquire(lock_dir(), kPreviousIdentityService, kHumanAccount);
    ASSERT_TRUE(held);
    EXPECT_EQ(store_->read_human().error(), CredentialError::Busy);
}

TEST_F(StoreTest, SessionOperations) {
    // Outside the session family: refused before any lock file or keyring call.
    keychain_->put(std::string(kIdentityService), "human", "v");
    EXPECT_EQ(store_->delete_session(kIdentityService, "human").error(), CredentialError::Denied);
    EXPECT_EQ(store_->compare_session(kIdentityService, "human", "v", std::nullopt).error(),
              CredentialError::Denied);
    EXPECT_EQ(store_->delete_session("com.zivazozud.desktop.federated-sessio", "a").error(),
              CredentialError::Denied);
    EXPECT_EQ(lock_files(), 0u);
    EXPECT_EQ(keychain_->calls(Op::find) + keychain_->calls(Op::remove_everywhere), 0u);

    // No item, nothing expected, nothing to write: success with nothing written.
    ASSERT_TRUE(store_->compare_session(kSession, "a", std::nullopt, std::nullopt));
    EXPECT_EQ(keychain_->size(), 1u);
    // No item, nothing expected: the replacement is added.
    ASSERT_TRUE(store_->compare_session(kSession, "a", std::nullopt, "t1"));
    EXPECT_EQ(keychain_->get(kSession, "a"), "t1");
    // An item exists but nothing was expected: Changed, value kept.
    EXPECT_EQ(store_->compare_session(kSession, "a", std::nullopt, "t2").error(),
              CredentialError::Changed);
    EXPECT_EQ(store_->compare_session(kSession, "a", "other", "t2").error(),
              CredentialError::Changed);
    EXPECT_EQ(store_->compare_session(kSession, "a", "t", "t2").error(), CredentialError::Changed);
    EXPECT_EQ(keychain_->get(kSession, "a"), "t1");
    // Expected value matches: swapped, then deleted.
    ASSERT_TRUE(store_->compare_session(kSession, "a", "t1", "t2"));
    EXPECT_EQ(keychain_->get(kSession, "a"), "t2");
    ASSERT_TRUE(store_->compare_session(kSession, "a", "t2", std::nullopt));
    EXPECT_FALSE(keychain_->get(kSession, "a"));
    // Expected a value that is gone: Changed.
    EXPECT_EQ(store_->compare_session(kSession, "a", "t2", std::nullopt).error(),
              CredentialError::Changed);
    // A delete that leaves the item behind is reported.
    keychain_->put(std::string(kSession), "b", "x");
    keychain_->keep_deleted_items(true);
    EXPECT_EQ(store_->compare_session(kSession, "b", "x", std::nullopt).error(),
              CredentialError::Unavailable);
    keychain_->keep_deleted_items(false);

    // delete_session reaches every keyring, not only the default one.
    keychain_->put(std::string(kSession), "c", "x");
    keychain_->put_elsewhere(std::string(kSession), "c", "y");
    ASSERT_TRUE(store_->delete_session(kSession, "c"));
    EXPECT_FALSE(keychain_->get(kSession, "c"));
    EXPECT_FALSE(keychain_->has_elsewhere(kSession, "c"));
    EXPECT_EQ(store_->delete_session(kSession, "c").error(), CredentialError::Missing);
}

TEST_F(StoreTest, HomeFolderDecidesLocking) {
    keychain_->put(std::string(kSession), "a", "x");
    for (auto home : {std::optional<std::string>("relative/home"), std::optional<std::string>()}) {
        Store store(keychain_, [home] { return home; });
        EXPECT_EQ(store.lock_root().error(), CredentialError::Unavailable);
        EXPECT_EQ(store.replace("s", "a", "v").error(), CredentialError::Unavailable);
        EXPECT_EQ(store.remove("s", "a").error(), CredentialError::Unavailable);
        EXPECT_EQ(store.copy("s", "t", "a").error(), CredentialError::Unavailable);
        EXPECT_EQ(store.delete_session(kSession, "a").error(), CredentialError::Unavailable);
        EXPECT_EQ(store.compare_session(kSession, "a", "x", std::nullopt).error(),
                  CredentialError::Unavailable);
        // Plain reads and adds need no lock.
        EXPECT_TRUE(store.add("s", home ? "rel" : "none", "v"));
        EXPECT_TRUE(store.read("s", home ? "rel" : "none"));
    }
    EXPECT_EQ(keychain_->get(kSession, "a"), "x");
    // The real password database gives an absolute folder for the user running the tests.
    auto home = password_database_home();
    ASSERT_TRUE(home);
    EXPECT_TRUE(fs::path(*home).is_absolute());
}

TEST_F(StoreTest, LockFolderThatCannotBeMadeIsUnavailable) {
    fs::create_directories(home_ / ".zivazozud");
    { std::ofstream(home_ / ".zivazozud" / "credential-locks") << "a file"; }
    EXPECT_EQ(store_->replace("s", "a", "v").error(), CredentialError::Unavailable);
    EXPECT_FALSE(keychain_->get("s", "a"));
}

TEST_F(StoreTest, ConcurrentChangesOfOneItemAreBusy) {
    // While one replace is inside the keyring, another thread's replace of the same item fails
    // at once with Busy, and a replace of another item goes through.
    std::optional<std::expected<void, CredentialError>> same, other;
    bool nested = false;
    keychain_->set_hook([&](Op op) {
        if (op != Op::find || nested) return;
        nested = true;
        std::thread t([&] {
            same = store_->replace("s", "a", "second");
            other = store_->replace("s", "b", "other");
        });
        t.join();
    });
    ASSERT_TRUE(store_->replace("s", "a", "first"));
    keychain_->set_hook(nullptr);
    ASSERT_TRUE(same && other);
    EXPECT_EQ(same->error(), CredentialError::Busy);
    EXPECT_TRUE(*other);
    EXPECT_EQ(keychain_->get("s", "a"), "first");
    EXPECT_EQ(keychain_->get("s", "b"), "other");
    // Released after the operation: the next change goes through.
    ASSERT_TRUE(store_->replace("s", "a", "third"));
}

TEST_F(StoreTest, LockHeldByAnotherProcessIsBusy) {
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = acquire(lock_dir(), "s", "a");
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(store_->replace("s", "a", "v").error(), CredentialError::Busy);
    EXPECT_EQ(store_->remove("s", "a").error(), CredentialError::Busy);
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(store_->replace("s", "a", "v"));
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST(ReadOrCopy, CurrentThenCopyThenAbsence) {
    struct Case {
        const char* name;
        std::vector<std::expected<int, std::string>> reads;
        std::expected<void, std::string> copy;
        std::expected<std::optional<int>, std::string> want;
        int copies;
    };
    const auto missing = std::unexpected(std::string("missing"));
    const std::vector<Case> cases = {
        {"current value", {1}, {}, std::optional<int>(1), 0},
        {"current read fails",
         {std::unexpected(std::string("denied"))},
         {},
         std::unexpected(std::string("denied")),
         0},
        {"copied", {missing, 2}, {}, std::optional<int>(2), 1},
        {"nothing anywhere", {missing, missing}, {}, std::optional<int>(), 1},
        {"copy failed",
         {missing, missing},
         std::unexpected(std::string("unavailable")),
         std::unexpected(std::string("unavailable")),
         1},
        {"second read fails",
         {missing, std::unexpected(std::string("busy"))},
         {},
         std::unexpected(std::string("busy")),
         1},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        int copies = 0;
        auto got = read_or_copy([&] { return c.reads[next++]; },
                                [&] {
                                    ++copies;
                                    return c.copy;
                                },
                                [](const std::string& e) { return e == "missing"; });
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(copies, c.copies) << c.name;
    }
}

}  // namespace
}  // namespace credential_store
