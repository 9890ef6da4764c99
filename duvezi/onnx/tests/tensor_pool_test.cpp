// Host tensors and the per-thread activation pool. Each case runs on a fresh thread so
// it starts with an empty pool; the switches are process-wide and left unset here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "zizir/tensor.h"

namespace {

using namespace zizir::detail;

template <typename F>
void OnFreshThread(F f) {
    std::thread t(f);
    t.join();
}

FloatBuffer Buffer(std::size_t capacity) {
    FloatBuffer b;
    b.reserve(capacity);
    b.resize(capacity);
    return b;
}

// Offers a buffer of the given capacity and reports whether the pool took it.
bool Pooled(std::size_t capacity) {
    FloatBuffer b = Buffer(capacity);
    RecycleActivation(b);
    return b.capacity() == 0;
}

TEST(ActivationPool, SizeLimitsDecideWhatIsPooled) {
    struct Case {
        std::size_t capacity;
        bool pooled;
    } cases[] = {{4095, false},    {4096, true},     {2097152, true},
                 {2097153, false}, {4194303, false}, {4194304, true}};
    for (const auto& c : cases) {
        OnFreshThread([&] { EXPECT_EQ(Pooled(c.capacity), c.pooled) << c.capacity; });
    }
}

TEST(ActivationPool, RequestsReuseRecycledStorage) {
    OnFreshThread([] {
        FloatBuffer a = Buffer(10000);
        const float* storage = a.data();
        RecycleActivation(a);
        FloatBuffer again = PooledActivation(10000);
        EXPECT_EQ(again.data(), storage);
        EXPECT_EQ(again.size(), 10000u);
        FloatBuffer fresh = PooledActivation(10000);
        EXPECT_NE(fresh.data(), storage);
    });
}

TEST(ActivationPool, ExactLengthBeatsSmallerCapacity) {
    OnFreshThread([] {
        FloatBuffer big = Buffer(9000);
        FloatBuffer small = Buffer(6000);
        const float* big_storage = big.data();
        RecycleActivation(big);
        RecycleActivation(small);
        // 9000 matches the first entry's length exactly.
        FloatBuffer got = PooledActivation(9000);
        EXPECT_EQ(got.data(), big_storage);
    });
}

TEST(ActivationPool, SmallestSufficientCapacityWhenNoExactLength) {
    OnFreshThread([] {
        FloatBuffer big = Buffer(20000);
        FloatBuffer mid = Buffer(8000);
        const float* mid_storage = mid.data();
        RecycleActivation(big);
        RecycleActivation(mid);
        FloatBuffer got = PooledActivation(7000);
        EXPECT_EQ(got.data(), mid_storage);
        EXPECT_EQ(got.size(), 7000u);
    });
}

TEST(ActivationPool, NinthEntryEvictsTheLargest) {
    OnFreshThread([] {
        std::vector<std::pair<std::size_t, const float*>> kept;
        for (int i = 0; i < 8; ++i) {
            const std::size_t cap = 5000 + (i == 3 ? 1000 : i);
            FloatBuffer b = Buffer(cap);
            if (i != 3) kept.emplace_back(cap, b.data());
            RecycleActivation(b);
        }
        FloatBuffer ninth = Buffer(4500);
        kept.emplace_back(4500, ninth.data());
        RecycleActivation(ninth);
        EXPECT_EQ(ninth.capacity(), 0u);
        // Every entry but the 6000-float one is still pooled.
        for (const auto& [cap, storage] : kept) {
            FloatBuffer got = PooledActivation(cap);
            EXPECT_EQ(got.data(), storage) << cap;
        }
    });
}

TEST(ActivationPool, LargeSlotServesOneRequest) {
    OnFreshThread([] {
        FloatBuffer a = Buffer(5000000);
        const float* storage = a.data();
        RecycleActivation(a);
        FloatBuffer first = PooledActivation(5000000);
        FloatBuffer second = PooledActivation(5000000);
        EXPECT_EQ(first.data(), storage);
        EXPECT_NE(second.data(), storage);
    });
}

TEST(ActivationPool, BudgetSwitchParsesOnlyWholeNumbers) {
    struct Case {
        const char* value;
        bool both_fit;  // two 2,097,152-float buffers fit a 16 MiB budget only
    } cases[] = {{"16", true}, {"16MB", false}, {"", false}, {"8", false}};
    for (const auto& c : cases) {
        ::setenv("ZUZAR_ACTIVATION_POOL_MAX_MB", c.value, 1);
        OnFreshThread([&] {
            FloatBuffer a = Buffer(2097152);
            FloatBuffer b = Buffer(2097152);
            const float* a_storage = a.data();
            RecycleActivation(a);
            RecycleActivation(b);
            // The first pooled entry of that length is `a` unless `b` evicted it.
            FloatBuffer x = PooledActivation(2097152);
            EXPECT_EQ(x.data() == a_storage, c.both_fit) << "'" << c.value << "'";
        });
    }
    ::unsetenv("ZUZAR_ACTIVATION_POOL_MAX_MB");
}

TEST(Tensor, DestructionOffersStorageAndMoveAssignFreesIt) {
    OnFreshThread([] {
        const float* storage = nullptr;
        {
            Tensor t({100, 100});
            storage = t.data.data();
        }
        FloatBuffer again = PooledActivation(10000);
        EXPECT_EQ(again.data(), storage);
    });
    OnFreshThread([] {
        Tensor t({100, 100});
        t = Tensor({2});
        EXPECT_EQ(t.shape, std::vector<std::int64_t>{2});
        // Had the old 10,000-float buffer been pooled, it would match this request exactly.
        FloatBuffer spare = Buffer(20000);
        const float* spare_storage = spare.data();
        RecycleActivation(spare);
        FloatBuffer got = PooledActivation(10000);
        EXPECT_EQ(got.data(), spare_storage);
    });
}

TEST(Tensor, CopyIsDeepWithTightCapacity) {
    Tensor a({3}, std::vector<float>{1, 2, 3});
    a.data.reserve(100);
    Tensor b(a);
    b.data[0] = 9;
    EXPECT_EQ(a.data[0], 1);
    EXPECT_EQ(b.data.capacity(), 3u);
    EXPECT_EQ(b.size(), 3u);
}

TEST(Tensor, ResizeUninitializedGrowsExactlyAndKeepsValues) {
    FloatBuffer b = Buffer(4);
    b[0] = 1;
    b[3] = 4;
    ResizeUninitialized(b, 10);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    ResizeUninitialized(b, 2);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.capacity(), 10u);
}

TEST(Tensor, ElementsValidatesShapes) {
    EXPECT_EQ(Elements({}), 1u);
    EXPECT_EQ(Elements({2, 0, 3}), 0u);
    EXPECT_THROW(Elements({2, -1}), std::runtime_error);
    EXPECT_THROW(Elements({1LL << 40, 1LL << 40}), std::runtime_error);
}

}  // namespace
