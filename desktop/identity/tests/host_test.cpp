#include "identity/host.hpp"

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/nostr.hpp"
#include "test_keys.hpp"

namespace identity {
namespace {

using credential_store::kIdentityService;
using Op = credential_store::MemoryKeychain::Op;
using namespace std::chrono_literals;

struct HostFixture {
    explicit HostFixture(std::optional<std::uint8_t> saved = std::nullopt) {
        if (saved) keyring.keychain->put(std::string(kIdentityService), "human", test_nsec(*saved));
        host = std::make_unique<IdentityHost>(keyring.identity(), pool);
    }
    TestKeyring keyring;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>(64, 2s);
    std::unique_ptr<IdentityHost> host;
};

template <class T, class Start>
Outcome<T> get(Start&& start) {
    return wait<T>(std::forward<Start>(start));
}

TEST(IdentityHost, OneBorrowAtATimeOnWorkerThreads) {
    HostFixture f(1);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> inside{0}, most{0}, done{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> workers;
    std::latch all_done(24);
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                f.host->with_key<int>(
                    [&](const Key& key) -> Outcome<int> {
                        const int now = ++inside;
                        most = std::max(most.load(), now);
                        {
                            std::lock_guard lock(ids_mutex);
                            workers.insert(std::this_thread::get_id());
                        }
                        std::this_thread::sleep_for(2ms);
                        --inside;
                        return key.viewer() ? 1 : 0;
                    },
                    [&](Outcome<int> r) {
                        if (r && *r == 1) ++done;
                        all_done.count_down();
                    });
            }
        });
    }
    for (auto& t : callers)
        t.join();
    all_done.wait();
    EXPECT_EQ(done, 24);
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(workers.contains(caller));
    // Waiting borrows each hold a worker thread of their own.
    EXPECT_GT(workers.size(), 1u);
    // The keychain was read once, by the first borrow.
    EXPECT_EQ(f.keyring.keychain->calls(Op::find), 1u);
}

TEST(IdentityHost, KeychainReadOnceWhetherOrNotAKeyIsSaved) {
    for (bool saved : {true, false}) {
        HostFixture f(saved ? std::optional<std::uint8_t>(2) : std::nullopt);
        auto first = get<std::optional<std::string>>([&](auto d) { f.host->saved_viewer(d); });
        auto second = get<std::optional<std::string>>([&](auto d) { f.host->saved_viewer(d); });
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->has_value(), saved);
        EXPECT_EQ(*first, *second);
        // One read with a key; without, the read, the copy's read of the earlier item and the
        // read again, all in the first borrow.
        EXPECT_EQ(f.keyring.keychain->calls(Op::find), saved ? 1u : 3u);
    }
}

TEST(IdentityHost, NoSavedKey) {
    HostFixture f;
    auto saved = get<std::optional<std::string>>([&](auto d) { f.host->saved_viewer(d); });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->has_value());
    EXPECT_EQ(get<std::string>([&](auto d) { f.host->viewer(d); }).error(), kSetUpFirst);
    EXPECT_EQ(get<json::Value>([&](auto d) { f.host->sign(EventTemplate{}, d); }).error(),
              kSetUpFirst);
    EXPECT_EQ(get<int>([&](auto d) {
                  f.host->with_key<int>([](const Key&) -> Outcome<int> { return 1; }, d);
              }).error(),
              kSetUpFirst);
}

TEST(IdentityHost, CloseRefusesLaterBorrows) {
    HostFixture f(3);
    ASSERT_TRUE(get<std::string>([&](auto d) { f.host->viewer(d); }));
    f.host->close();
    f.host->close();  // harmless
    EXPECT_EQ(get<std::string>([&](auto d) { f.host->viewer(d); }).error(), kSigningOut);
    EXPECT_EQ(get<std::optional<std::string>>([&](auto d) { f.host->saved_viewer(d); }).error(),
              kSigningOut);
    EXPECT_EQ(get<json::Value>([&](auto d) { f.host->sign(EventTemplate{}, d); }).error(),
              kSigningOut);
    EXPECT_EQ(get<int>([&](auto d) {
                  f.host->with_key<int>([](const Key&) -> Outcome<int> { return 1; }, d);
              }).error(),
              kSigningOut);
}

TEST(IdentityHost, SignBound) {
    HostFixture f(4);
    const std::string viewer = *get<std::string>([&](auto d) { f.host->viewer(d); });
    EventTemplate t{1, 1, {}, ""};
    const std::size_t overhead =
        support::nostr::canonical(viewer, t.created_at, t.kind, t.tags, t.content).size();
    t.content.assign(65536 - overhead, 'x');
    auto exact = get<json::Value>([&](auto d) { f.host->sign(t, d); });
    ASSERT_TRUE(exact) << exact.error();
    auto e = support::nostr::read_event(*exact);
    ASSERT_TRUE(e);
    EXPECT_TRUE(support::nostr::verify_event(*e));
    EXPECT_EQ(e->pubkey, viewer);
    t.content.push_back('x');
    EXPECT_EQ(get<json::Value>([&](auto d) { f.host->sign(t, d); }).error(), kEventTooLarge);
    t.content.resize(100);
    EXPECT_EQ(get<json::Value>([&](auto d) { f.host->sign_bounded(t, 50, d); }).error(),
              kEventTooLarge);
}

TEST(IdentityHost, AbnormalEndPoisons) {
    HostFixture f(5);
    auto thrown = get<int>([&](auto d) {
        f.host->with_identity<int>([](Identity&) -> Outcome<int> { throw std::runtime_error("x"); },
                                   d);
    });
    EXPECT_EQ(thrown.error(), kOperationIncomplete);
    EXPECT_EQ(get<std::string>([&](auto d) { f.host->viewer(d); }).error(), kIdentityUnavailable);
    EXPECT_EQ(get<json::Value>([&](auto d) { f.host->sign(EventTemplate{}, d); }).error(),
              kIdentityUnavailable);
    EXPECT_EQ(f.host->try_commit_managed_consent("x", [] { return Outcome<void>(); }).error(),
              "Managed save identity is busy");
    f.host->close();  // still works on a poisoned mutex
}

// A pool that drops every piece of work without running it.
struct DroppingPool : BlockingPool {
    void spawn(std::function<void()> work) override { work = nullptr; }
};

TEST(IdentityHost, DroppedWorkIsReported) {
    TestKeyring k;
    IdentityHost host(k.identity(), std::make_shared<DroppingPool>());
    EXPECT_EQ(get<std::string>([&](auto d) { host.viewer(d); }).error(), kOperationIncomplete);
}

TEST(IdentityHost, ResultIsDeliveredAfterTheMutexIsReleased) {
    HostFixture f(6);
    const std::string viewer = *get<std::string>([&](auto d) { f.host->viewer(d); });
    auto inner = get<bool>([&](auto d) {
        f.host->viewer([&, d](Outcome<std::string>) {
            d(f.host->try_commit_managed_consent(viewer, [] { return Outcome<void>(); })
                  .has_value());
        });
    });
    EXPECT_TRUE(*inner);
}

TEST(IdentityHost, CallerTimeOutLeavesTheBorrowRunning) {
    HostFixture f(7);
    std::atomic<bool> slow{true};
    f.keyring.keychain->set_hook([&](Op) {
        if (slow) std::this_thread::sleep_for(300ms);
    });
    auto promise = std::make_shared<std::promise<Outcome<std::string>>>();
    auto first = promise->get_future();
    f.host->viewer([promise](Outcome<std::string> r) { promise->set_value(std::move(r)); });
    // The caller gives up; the read goes on holding the mutex.
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    auto second = get<std::string>([&](auto d) { f.host->viewer(d); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first.get());
    slow = false;
}

TEST(IdentityHost, ManagedConsent) {
    using host_files::commit_consent;
    using host_files::ConsentRegistry;
    struct Consent {
        std::string grant;
    };
    HostFixture f(8);
    ConsentRegistry<Consent> registry;
    std::atomic<bool> flag{false};
    const auto later = std::chrono::steady_clock::now() + 1h;
    const auto commit = [&](const std::string& path, auto deadline, std::atomic<bool>& once) {
        return [&, path, deadline] {
            return commit_consent(registry, path, Consent{"write"}, deadline, once);
        };
    };

    // Before any borrow has loaded the key.
    EXPECT_EQ(f.host->try_commit_managed_consent("x", commit("/a", later, flag)).error(),
              "Managed save identity is unavailable or changed");
    const std::string viewer = *get<std::string>([&](auto d) { f.host->viewer(d); });
    EXPECT_EQ(
        f.host->try_commit_managed_consent(viewer.substr(1), commit("/a", later, flag)).error(),
        "Managed save identity is unavailable or changed");
    EXPECT_FALSE(flag);

    // While another borrow holds the identity.
    std::latch entered(1), release(1), finished(1);
    f.host->with_identity<int>(
        [&](Identity&) -> Outcome<int> {
            entered.count_down();
            release.wait();
            return 0;
        },
        [&](Outcome<int>) { finished.count_down(); });
    entered.wait();
    EXPECT_EQ(f.host->try_commit_managed_consent(viewer, commit("/a", later, flag)).error(),
              "Managed save identity is busy");
    release.count_down();
    finished.wait();

    ASSERT_TRUE(f.host->try_commit_managed_consent(viewer, commit("/a", later, flag)));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(registry.consents.contains("/a"));
    // The save's one-shot flag was already used: cancelled, nothing recorded.
    EXPECT_EQ(f.host->try_commit_managed_consent(viewer, commit("/b", later, flag)).error(),
              "Managed save cancelled");
    EXPECT_FALSE(registry.consents.contains("/b"));

    std::atomic<bool> fresh{false};
    EXPECT_EQ(f.host
                  ->try_commit_managed_consent(
                      viewer, commit("/c", std::chrono::steady_clock::now(), fresh))
                  .error(),
              "Managed consent expired or full");
    for (int i = 0; static_cast<std::size_t>(i) < host_files::kMaxConsents - 1; ++i) {
        std::atomic<bool> once{false};
        ASSERT_TRUE(f.host->try_commit_managed_consent(
            viewer, commit("/f" + std::to_string(i), later, once)));
    }
    EXPECT_EQ(registry.consents.size(), host_files::kMaxConsents);
    EXPECT_EQ(f.host->try_commit_managed_consent(viewer, commit("/a", later, fresh)).error(),
              "Managed consent expired or full");  // also when replacing a recorded path
    EXPECT_FALSE(fresh);
    std::unique_lock held(registry.mutex);
    EXPECT_EQ(f.host->try_commit_managed_consent(viewer, commit("/z", later, fresh)).error(),
              "Managed consent is busy");
}

}  // namespace
}  // namespace identity
