// Owner lifecycle commands run once per (owner, request id), whoever else asks meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>

#include "vuvi/owner_lifecycle_cache/cache.hpp"

namespace vuvi::owner_lifecycle_cache {
namespace {

namespace aio = support::async;
namespace pb = tarnet_protocol::proto;
using namespace std::chrono_literals;

OwnerKey owner(std::uint8_t n) {
    OwnerKey k{};
    k.fill(n);
    return k;
}

// An answer told apart by its message.
OwnerControlEnvelope reply(std::uint64_t id, std::string text) {
    OwnerControlEnvelope e;
    e.gen = 1;
    e.request_id = id;
    pb::OwnerControlError err;
    err.message = std::move(text);
    e.body = err;
    return e;
}

std::string text_of(const OwnerControlEnvelope& e) {
    return std::get<pb::OwnerControlError>(e.body).message;
}

TEST(OwnerLifecycleCache, CopiesOfACommandShareTheFirstCopysReply) {
    aio::Runtime rt{{.worker_threads = 2, .name = "cache"}};
    rt.block_on([]() -> aio::Task<void> {
        auto cache = OwnerLifecycleResponseCache::create();
        auto first = cache->reserve_with_fallback(owner(1), 7, reply(7, "fallback-1"), 60s);
        auto second = cache->reserve_with_fallback(owner(1), 7, reply(7, "fallback-2"), 60s);
        auto* lead = std::get_if<OwnerLifecycleResponseLeader>(&first);
        auto* follow = std::get_if<OwnerLifecycleResponseFollower>(&second);
        EXPECT_TRUE(lead);
        EXPECT_TRUE(follow);
        if (!lead || !follow) co_return;

        auto waiting = aio::spawn(follow->wait());
        lead->complete(reply(7, "ran once"));
        auto got = co_await waiting;
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(text_of(*got), "ran once");
        }

        // A later copy gets the stored reply without running anything.
        auto third = cache->reserve_with_fallback(owner(1), 7, reply(7, "fallback-3"), 60s);
        auto* ready = std::get_if<OwnerControlEnvelope>(&third);
        EXPECT_TRUE(ready);
        if (ready) {
            EXPECT_EQ(text_of(*ready), "ran once");
        }

        // The same id from another owner is another command.
        auto other = cache->reserve_with_fallback(owner(2), 7, reply(7, "fallback-4"), 60s);
        EXPECT_TRUE(std::holds_alternative<OwnerLifecycleResponseLeader>(other));
    }());
}

TEST(OwnerLifecycleCache, DroppedLeaderAnswersEveryCopyWithItsFallback) {
    aio::Runtime rt{{.worker_threads = 2, .name = "cache"}};
    rt.block_on([]() -> aio::Task<void> {
        auto cache = OwnerLifecycleResponseCache::create();
        std::optional<OwnerLifecycleReservation> first(
            cache->reserve_with_fallback(owner(1), 9, reply(9, "leader gave up"), 60s));
        auto second = cache->reserve_with_fallback(owner(1), 9, reply(9, "own fallback"), 60s);
        auto* follow = std::get_if<OwnerLifecycleResponseFollower>(&second);
        EXPECT_TRUE(follow);
        if (!follow) co_return;
        auto waiting = aio::spawn(follow->wait());
        first.reset();  // the stream failed before the command finished
        auto got = co_await waiting;
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(text_of(*got), "leader gave up");
        }
        auto later = cache->reserve_with_fallback(owner(1), 9, reply(9, "later"), 60s);
        auto* ready = std::get_if<OwnerControlEnvelope>(&later);
        EXPECT_TRUE(ready);
        if (ready) {
            EXPECT_EQ(text_of(*ready), "leader gave up");
        }
    }());
}

TEST(OwnerLifecycleCache, ZeroTimeToLiveRunsTheCommandAgain) {
    auto cache = OwnerLifecycleResponseCache::create();
    {
        auto first = cache->reserve_with_fallback(owner(1), 3, reply(3, "f"), 0s);
        std::get<OwnerLifecycleResponseLeader>(first).complete(reply(3, "done"));
    }
    auto again = cache->reserve_with_fallback(owner(1), 3, reply(3, "f"), 0s);
    EXPECT_TRUE(std::holds_alternative<OwnerLifecycleResponseLeader>(again));
}

TEST(OwnerLifecycleCache, FullOfRunningCommandsAnswersWithTheFallbackUntilOneCompletes) {
    auto cache = OwnerLifecycleResponseCache::create();
    std::vector<OwnerLifecycleReservation> running;
    for (std::uint64_t id = 1; id <= kMaxEntriesPerOwner; ++id) {
        running.push_back(cache->reserve_with_fallback(owner(1), id, reply(id, "f"), 60s));
        ASSERT_TRUE(std::holds_alternative<OwnerLifecycleResponseLeader>(running.back()));
    }
    auto refused = cache->reserve_with_fallback(owner(1), 1000, reply(1000, "cache full"), 60s);
    auto* ready = std::get_if<OwnerControlEnvelope>(&refused);
    ASSERT_TRUE(ready);
    EXPECT_EQ(text_of(*ready), "cache full");
    // Another owner still has room.
    EXPECT_TRUE(std::holds_alternative<OwnerLifecycleResponseLeader>(
        cache->reserve_with_fallback(owner(2), 1, reply(1, "f"), 60s)));

    // One completes: the next new command evicts it and is admitted.
    std::get<OwnerLifecycleResponseLeader>(running[0]).complete(reply(1, "done"));
    auto admitted = cache->reserve_with_fallback(owner(1), 1001, reply(1001, "f"), 60s);
    EXPECT_TRUE(std::holds_alternative<OwnerLifecycleResponseLeader>(admitted));
    // The evicted command is gone: a copy of it runs again.
    EXPECT_EQ(cache->size(), kMaxEntriesPerOwner + 1);
}

TEST(OwnerLifecycleCache, TheWholeCacheHoldsAtMost256RunningCommands) {
    auto cache = OwnerLifecycleResponseCache::create();
    std::vector<OwnerLifecycleReservation> running;
    for (std::uint8_t o = 1; o <= 4; ++o)
        for (std::uint64_t id = 1; id <= kMaxEntriesPerOwner; ++id)
            running.push_back(cache->reserve_with_fallback(owner(o), id, reply(id, "f"), 60s));
    EXPECT_EQ(cache->size(), kMaxEntries);
    auto refused = cache->reserve_with_fallback(owner(9), 1, reply(1, "full"), 60s);
    ASSERT_TRUE(std::holds_alternative<OwnerControlEnvelope>(refused));
    EXPECT_EQ(text_of(std::get<OwnerControlEnvelope>(refused)), "full");
}

}  // namespace
}  // namespace vuvi::owner_lifecycle_cache
