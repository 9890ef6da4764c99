// The worker pool's split of loops and its exclusion, and the recycled scratch buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pool.hpp"
#include "test_util.hpp"

namespace zizir::vessil {
namespace {

std::vector<std::pair<std::int32_t, std::int32_t>> Parts(
    Pool& pool, std::int32_t count, std::int32_t grain,
    std::set<std::thread::id>* threads = nullptr) {
    std::mutex mu;
    std::vector<std::pair<std::int32_t, std::int32_t>> parts;
    pool.For(count, grain, [&](std::int32_t a, std::int32_t b) {
        std::lock_guard<std::mutex> lock(mu);
        parts.emplace_back(a, b);
        if (threads != nullptr) threads->insert(std::this_thread::get_id());
    });
    std::sort(parts.begin(), parts.end());
    return parts;
}

using P = std::vector<std::pair<std::int32_t, std::int32_t>>;

TEST(Pool, SplitsIntoContiguousPartsOfAtLeastTheGrain) {
    Pool four(4), eight(8);
    EXPECT_EQ(four.participants(), 4);
    EXPECT_EQ(Parts(four, 100, 1), (P{{0, 25}, {25, 50}, {50, 75}, {75, 100}}));
    EXPECT_EQ(Parts(eight, 10, 4), (P{{0, 3}, {3, 6}, {6, 10}}));
    EXPECT_EQ(Parts(four, 5, 16), (P{{0, 5}}));
    EXPECT_EQ(Parts(four, 0, 1), P{});
    EXPECT_EQ(Parts(four, -3, 1), P{});
    std::set<std::thread::id> ids;
    Parts(four, 4, 1, &ids);
    EXPECT_EQ(ids.size(), 4u);
    // The caller always runs part 0 itself; a single part takes no worker.
    std::set<std::thread::id> single;
    Parts(four, 3, 8, &single);
    EXPECT_EQ(single, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(Pool, CountsBelowTwoHaveNoWorkers) {
    for (const std::int32_t n : {0, 1, -4}) {
        Pool p(n);
        EXPECT_EQ(p.participants(), 1);
        std::set<std::thread::id> ids;
        EXPECT_EQ(Parts(p, 50, 1, &ids), (P{{0, 50}}));
        EXPECT_EQ(ids, (std::set<std::thread::id>{std::this_thread::get_id()}));
    }
}

TEST(Pool, LoopsFromTwoThreadsRunOneAfterTheOther) {
    Pool pool(4);
    std::atomic<int> inside{0}, worst{0};
    std::atomic<long> sum{0};
    auto body = [&](std::int32_t a, std::int32_t b) {
        const int now = ++inside;
        worst = std::max(worst.load(), now);
        for (std::int32_t i = a; i < b; ++i)
            sum += i;
        --inside;
    };
    auto caller = [&] {
        for (int r = 0; r < 200; ++r)
            pool.For(64, 1, body);
    };
    std::thread t1(caller), t2(caller);
    t1.join();
    t2.join();
    EXPECT_EQ(sum.load(), 2L * 200 * (63 * 64 / 2));
    EXPECT_LE(worst.load(), 4);  // never more parts at once than one loop has
}

TEST(Scratch, BestFitReuseAndWhatRecycledBuffersHold) {
    std::vector<std::vector<float>> list;
    for (const std::size_t cap : {40000u, 20000u, 10000u}) {
        std::vector<float> v(cap, 5.0f);
        list.push_back(std::move(v));
    }
    {
        FreeListBinding bind(list);
        std::vector<float> got = Take(15000, false);
        EXPECT_EQ(got.capacity(), 20000u);
        EXPECT_EQ(got.size(), 15000u);
        EXPECT_EQ(got[14999], 5.0f);  // old contents stay
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(ScratchLive(), 20000u * 4);
        Give(std::move(got));
        EXPECT_EQ(ScratchLive(), 0u);
        std::vector<float> zeroed = Take(15000, true);
        EXPECT_EQ(zeroed.capacity(), 20000u);
        EXPECT_TRUE(std::all_of(zeroed.begin(), zeroed.end(), [](float v) { return v == 0.0f; }));
        // At most 4096 floats are not recycled; 4097 are.
        std::vector<float> small(4096), larger(4097);
        Give(std::move(small));
        Give(std::move(larger));
        EXPECT_EQ(list.size(), 3u);
        Give(std::move(zeroed));
    }
    // Unbound: plain allocation, nothing is kept.
    std::vector<float> plain = Take(100, true);
    EXPECT_EQ(plain.size(), 100u);
    Give(std::move(plain));
}

TEST(Scratch, TrimKeepsTheLargestBuffersWithinTheBudget) {
    const std::size_t mib = 1048576 / 4;  // floats per MiB
    std::vector<std::vector<float>> list;
    for (const std::size_t m : {20u, 40u, 10u})
        list.emplace_back(m * mib);
    {
        FreeListBinding bind(list);
        std::vector<float> b = Take(10 * mib, false);  // peak 10 MiB
        EXPECT_EQ(b.capacity(), 10 * mib);
        Give(std::move(b));
    }
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].capacity(), 40 * mib);
    EXPECT_EQ(list[1].capacity(), 20 * mib);
}

TEST(Scratch, MissesAreReportedWhenAsked) {
    lite_test::Env env("ZUZAR_VESSIL_DEBUG_ALLOC", "");
    lite_test::StderrCapture err;
    std::vector<float> a = Take(1048576, false);
    std::vector<float> b = Take(200000, false);
    std::vector<float> c = Take(0, false);
    EXPECT_EQ(err.Take(), "alloc miss 4 MB\nalloc miss 0 MB\n");
}

}  // namespace
}  // namespace zizir::vessil
