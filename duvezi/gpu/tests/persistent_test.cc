// Persistent graphs: recording under a key, pinning, replay and dropping.
#include <cstdint>
#include <vector>

#include "gpu_test_util.h"
#include "runtime.h"

namespace zizir::detail::testing {
namespace {

constexpr auto kAdd = static_cast<kernels::BinaryOp>(0);

class PersistentTest : public GpuTest {
  protected:
    void TearDown() override {
        for (std::uint64_t key : keys_)
            arena.DropPersistentGraph(key);
        GpuTest::TearDown();
    }
    std::uint64_t Key(std::uint64_t k) {
        keys_.push_back(k);
        return k;
    }
    std::vector<std::uint64_t> keys_;
};

TEST_F(PersistentTest, ReplayRunsTheRecordedGraphOnNewInputData) {
    const std::uint64_t key = Key(0x5151);
    auto in = Put({1, 2, 3, 4});
    auto out = Make(4);
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(key));
    EXPECT_TRUE(arena.PersistentGraphRecording());
    EXPECT_FALSE(arena.HasPersistentGraph(key)) << "not recorded until the first run ends";
    arena.PinForReplay(in);
    arena.PinForReplay(out);
    ASSERT_TRUE(arena.Copy(in, out, 4));
    ASSERT_TRUE(arena.UnaryInplace(out, VulkanUnaryOp::Square, 0, 0));
    ASSERT_TRUE(arena.BinaryInplace(out, in, kAdd));
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
    EXPECT_FALSE(arena.PersistentGraphRecording());
    EXPECT_TRUE(arena.HasPersistentGraph(key));
    EXPECT_EQ(Get(out, 4), (std::vector<float>{2, 6, 12, 20}));

    for (float base : {-3.0f, 10.0f}) {
        const std::vector<float> x{base, base + 1, base + 2, base + 3};
        ASSERT_TRUE(arena.Upload(in, x.data(), 4));
        ASSERT_TRUE(arena.ReplayPersistentGraph(key));
        std::vector<float> want;
        for (float v : x)
            want.push_back(v * v + v);
        EXPECT_EQ(Get(out, 4), want) << "replay with input " << base;
    }
}

TEST_F(PersistentTest, SeveralGraphsReplayInOneSubmissionInTheGivenOrder) {
    const std::uint64_t doubling = Key(1), adding = Key(2);
    auto acc = Put({1, 1, 1});
    auto step = Put({5, 6, 7});
    arena.PinForReplay(acc);
    arena.PinForReplay(step);
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(doubling));
    ASSERT_TRUE(arena.BinaryInplace(acc, acc, kAdd));
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(adding));
    ASSERT_TRUE(arena.BinaryInplace(acc, step, kAdd));
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
    EXPECT_EQ(Get(acc, 3), (std::vector<float>{7, 8, 9}));  // (1 + 1) + step

    const std::uint64_t add_then_double[] = {adding, doubling};
    ASSERT_TRUE(arena.ReplayPersistentGraphs(add_then_double, 2));
    EXPECT_EQ(Get(acc, 3), (std::vector<float>{24, 28, 32}));
    const std::uint64_t double_then_add[] = {doubling, adding};
    ASSERT_TRUE(arena.ReplayPersistentGraphs(double_then_add, 2));
    EXPECT_EQ(Get(acc, 3), (std::vector<float>{53, 62, 71}));

    // A key without a graph fails the call before anything runs; the others stay replayable.
    const std::uint64_t with_unknown[] = {adding, 0xDEAD};
    EXPECT_FALSE(arena.ReplayPersistentGraphs(with_unknown, 2));
    EXPECT_EQ(Get(acc, 3), (std::vector<float>{53, 62, 71}));
    EXPECT_TRUE(arena.HasPersistentGraph(adding));
    EXPECT_FALSE(arena.ReplayPersistentGraphs(nullptr, 1));
    EXPECT_FALSE(arena.ReplayPersistentGraphs(add_then_double, 0));
    arena.UnpinForReplay(acc);
    arena.UnpinForReplay(step);
}

TEST_F(PersistentTest, PinnedBuffersOutliveReleaseUntilUnpinnedOrDropped) {
    arena.ReclaimFreeStorage();
    const std::uint64_t key = Key(77);
    auto outside = Make(10);
    const VulkanTensorSlot kept = outside;
    arena.PinForReplay(outside);
    arena.Release(outside);
    EXPECT_EQ(arena.live_bytes(), 40u) << "a pinned slot stays in use after Release";

    ASSERT_TRUE(arena.BeginPersistentGraphRecording(key));
    auto inside = Make(100);
    ASSERT_TRUE(arena.UnaryInplace(inside, VulkanUnaryOp::Relu, 0, 0));
    auto copy = inside;
    arena.Release(copy);
    arena.DropPersistentGraph(key);
    EXPECT_TRUE(arena.PersistentGraphRecording()) << "dropping the open recording does nothing";
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
    EXPECT_EQ(arena.live_bytes(), 440u) << "buffers handed out while recording are pinned";

    arena.DropPersistentGraph(key);
    EXPECT_FALSE(arena.HasPersistentGraph(key));
    EXPECT_EQ(arena.live_bytes(), 40u) << "dropping frees what the graph pinned";
    auto unpinned = kept;
    arena.UnpinForReplay(unpinned);
    arena.Release(unpinned);
    EXPECT_EQ(arena.live_bytes(), 0u) << "unpinned, then released: free";
}

TEST_F(PersistentTest, AnAbandonedRecordingFreesWhatItHandedOut) {
    arena.ReclaimFreeStorage();
    const std::uint64_t key = Key(78);
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(key));
    EXPECT_FALSE(arena.BeginPersistentGraphRecording(Key(79))) << "one recording at a time";
    EXPECT_FALSE(arena.BeginGraphRecording());
    EXPECT_FALSE(arena.EndGraphRecording(true)) << "a plain end does not close it";
    auto held = Make(64);
    ASSERT_TRUE(arena.UnaryInplace(held, VulkanUnaryOp::Relu, 0, 0));
    EXPECT_FALSE(arena.EndPersistentGraphRecording(false));
    EXPECT_EQ(arena.live_bytes(), 0u) << "freed although the caller still holds the slot";
    EXPECT_FALSE(arena.HasPersistentGraph(key));
    EXPECT_FALSE(arena.ReplayPersistentGraph(key));
    EXPECT_FALSE(arena.EndPersistentGraphRecording(true)) << "nothing open any more";
}

TEST_F(PersistentTest, TheGraphLimitRefusesNewKeysButNotReRecordings) {
    ASSERT_EQ(MaxPersistentGraphs(), 24u) << "run without ZUZAR_GPU_MAX_PERSISTENT_GRAPHS";
    for (std::uint64_t k = 1000; k < 1024; ++k) {
        ASSERT_TRUE(arena.BeginPersistentGraphRecording(Key(k))) << k;
        ASSERT_TRUE(arena.EndPersistentGraphRecording(true)) << k;
    }
    EXPECT_FALSE(arena.BeginPersistentGraphRecording(Key(1024)));
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(1010)) << "an existing key records again";
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
    arena.DropPersistentGraph(1000);
    ASSERT_TRUE(arena.BeginPersistentGraphRecording(1024)) << "room again after a drop";
    ASSERT_TRUE(arena.EndPersistentGraphRecording(true));
}

TEST(PersistentLimitTest, ParsesOnlyWholePositiveDecimalNumbers) {
    const struct {
        const char* text;
        std::size_t want;
    } cases[] = {{nullptr, 24}, {"", 24},  {"0", 24},   {"3", 3},
                 {"12x", 24},   {"x", 24}, {"100", 100}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseMaxPersistentGraphs(c.text), c.want) << (c.text ? c.text : "unset");
}

}  // namespace
}  // namespace zizir::detail::testing
