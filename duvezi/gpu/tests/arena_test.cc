// The arena's slots, storage, host transfers and recording.
#include <cstdlib>
#include <cstring>

#include "gpu_test_util.h"
#include "runtime.h"

namespace zizir::detail::testing {
namespace {

constexpr auto kAdd = static_cast<kernels::BinaryOp>(0);

class ArenaTest : public GpuTest {};

TEST_F(ArenaTest, AcquireRoundsRequestsAndRefusesEmptyOrHugeOnes) {
    EXPECT_FALSE(arena.Acquire(0).valid);
    EXPECT_FALSE(arena.Acquire(std::size_t{1} << 62).valid);
    auto one = arena.Acquire(1);
    ASSERT_TRUE(one.valid);
    EXPECT_EQ(one.capacity, 16384u);
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(arena.live_bytes(), 4u);
    arena.Release(one);
    EXPECT_FALSE(one.valid) << "a released slot is emptied";
    EXPECT_EQ(arena.live_bytes(), 0u);
}

TEST_F(ArenaTest, BestFitByKindAndReuseOnlyAfterARecordingBegins) {
    arena.ReclaimFreeStorage();
    auto big = arena.Acquire(40000), a = arena.Acquire(1000), b = arena.Acquire(1000);
    auto constant = arena.Acquire(1000, "w", true);
    ASSERT_TRUE(big.valid && a.valid && b.valid && constant.valid);
    const auto a_index = a.index;
    arena.Release(big);
    arena.Release(b);
    arena.Release(a);
    arena.Release(constant);
    // Equal sizes: the earlier buffer of the kind wins, not the larger one or the constant.
    auto again = arena.Acquire(900);
    EXPECT_EQ(again.index, a_index);
    auto constant_again = arena.Acquire(10, "w", true);
    EXPECT_NE(constant_again.index, a_index);
    // During a recording a buffer released there is not handed out again.
    ASSERT_TRUE(arena.BeginGraphRecording());
    arena.Release(again);
    auto during = arena.Acquire(900);
    EXPECT_NE(during.index, a_index);
    ASSERT_TRUE(arena.EndGraphRecording(false));
}

TEST_F(ArenaTest, ReclaimRecyclesTransientIndicesAndKeepsBlocksWhileConstantsLive) {
    arena.ReclaimFreeStorage();
    auto t = arena.Acquire(5000);
    auto c1 = arena.Acquire(5000, "w", true), c2 = arena.Acquire(5000, "w", true);
    const auto t_index = t.index;
    arena.Release(t);
    arena.Release(c1);
    ASSERT_TRUE(arena.BeginGraphRecording());
    EXPECT_FALSE(arena.ReclaimFreeTransientStorage()) << "refused during a recording";
    ASSERT_TRUE(arena.EndGraphRecording(false));
    ASSERT_TRUE(arena.ReclaimFreeStorage());
    auto t2 = arena.Acquire(100);
    EXPECT_EQ(t2.index, t_index) << "the destroyed transient record's index is reused";
    // c2 still lives in its memory block and keeps its data.
    std::vector<float> v(5000, 2.5f);
    ASSERT_TRUE(arena.Upload(c2, v.data(), v.size()));
    EXPECT_EQ(Get(c2, 5000), v);
    EXPECT_EQ(arena.capacity_bytes(), 2u * 65536u);
}

TEST_F(ArenaTest, TransfersCheckTheLiveCount) {
    auto s = arena.Acquire(8);
    std::vector<float> ten(10, 1.0f);
    EXPECT_FALSE(arena.Upload(s, ten.data(), 10)) << "10 floats into a slot of 8";
    EXPECT_FALSE(arena.Download(ten.data(), s, 10));
    std::vector<float> eight{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(arena.Upload(s, eight.data(), 8));
    EXPECT_EQ(Get(s, 8), eight);
    EXPECT_EQ(arena.mapped_data(s)[3], 4.0f);
    const auto dead = s;
    arena.Release(s);
    EXPECT_EQ(arena.mapped_data(dead), nullptr) << "released buffer";
}

TEST_F(ArenaTest, DeviceLocalBuffersGoThroughTheirHostTwin) {
    setenv("ZUZAR_GPU_ARENA_DEVICE_LOCAL", "", 1);
    arena.ReclaimFreeStorage();
    auto x = arena.Acquire(3000), y = arena.Acquire(3000);
    unsetenv("ZUZAR_GPU_ARENA_DEVICE_LOCAL");
    EXPECT_EQ(arena.allocated_bytes(), 2 * arena.capacity_bytes()) << "twins count twice";
    auto xv = Random(3000, 400), yv = Random(3000, 401);
    ASSERT_TRUE(arena.Upload(x, xv.data(), 3000));
    // A host write through the mapping reaches the device before the next operation.
    std::memcpy(arena.mapped_data(y), yv.data(), 3000 * 4);
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    for (std::size_t i = 0; i < xv.size(); ++i)
        xv[i] += yv[i];
    EXPECT_EQ(Get(x, 3000), xv);
    // Inside a recording a download of a device-local buffer still shows the twin's old data.
    auto before = Get(x, 3000);
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    std::vector<float> during(3000);
    ASSERT_TRUE(arena.Download(during.data(), x, 3000));
    EXPECT_EQ(during, before);
    ASSERT_TRUE(arena.EndGraphRecording(true));
    for (std::size_t i = 0; i < xv.size(); ++i)
        xv[i] += yv[i];
    EXPECT_EQ(Get(x, 3000), xv);
}

TEST_F(ArenaTest, RecordingRunsOnceAtTheEndAndDoesNotNest) {
    auto x = Put(std::vector<float>(100, 1.0f)), y = Put(std::vector<float>(100, 2.0f));
    EXPECT_FALSE(arena.EndGraphRecording(true)) << "nothing open";
    ASSERT_TRUE(arena.BeginGraphRecording());
    EXPECT_FALSE(arena.BeginGraphRecording()) << "recordings do not nest";
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    EXPECT_EQ(Get(x, 1)[0], 1.0f) << "recorded, not yet run";
    ASSERT_TRUE(arena.EndGraphRecording(true));
    EXPECT_EQ(Get(x, 100), std::vector<float>(100, 5.0f));
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    ASSERT_TRUE(arena.EndGraphRecording(false)) << "discarded";
    EXPECT_EQ(Get(x, 100), std::vector<float>(100, 5.0f));
}

TEST_F(ArenaTest, SegmentsPipelineThroughTheRingAndDrainAtTheEnd) {
    auto x = Put(std::vector<float>(5000, 0.0f)), one = Put(std::vector<float>(5000, 1.0f));
    VulkanBinaryRuntime& rt = Runtime();
    ASSERT_TRUE(arena.BeginGraphRecording());
    for (int segment = 0; segment < 3; ++segment) {
        ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
        ASSERT_TRUE(arena.SubmitGraphSegment()) << segment;
        std::lock_guard<std::mutex> lock(rt.mutex);
        EXPECT_LE(rt.in_flight_segments, 2);
    }
    ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
    ASSERT_TRUE(arena.EndGraphRecording(true));
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        EXPECT_EQ(rt.in_flight_segments, 0);
    }
    EXPECT_EQ(Get(x, 5000), std::vector<float>(5000, 4.0f));
    // A segment ended without draining may still run; a download waits for it.
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
    ASSERT_TRUE(arena.EndGraphSegment());
    // A standalone operation waits for the segment in flight before it runs.
    ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
    EXPECT_EQ(Get(x, 5000), std::vector<float>(5000, 6.0f));
}

TEST_F(ArenaTest, DiagnosticRecordingSwitchesKeepTheResults) {
    auto x = Put(std::vector<float>(300, 0.0f)), one = Put(std::vector<float>(300, 1.0f));
    float expected = 0;
    for (const char* name :
         {"ZUZAR_GPU_ONLY_FRESH_COMMAND_BUFFER", "ZUZAR_GPU_ONLY_QUEUE_IDLE_SEGMENTS"}) {
        setenv(name, "", 1);
        ASSERT_TRUE(arena.BeginGraphRecording()) << name;
        ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
        ASSERT_TRUE(arena.SubmitGraphSegment());
        ASSERT_TRUE(arena.BinaryInplace(x, one, kAdd));
        ASSERT_TRUE(arena.EndGraphRecording(true));
        unsetenv(name);
        expected += 2;
        EXPECT_EQ(Get(x, 300), std::vector<float>(300, expected)) << name;
    }
}

TEST_F(ArenaTest, RecordingBeginTrimsFreeTransientsToTheRetainedAmount) {
    arena.ReclaimFreeStorage();
    auto small = arena.Acquire(16384), large = arena.Acquire(262144), keep = arena.Acquire(16384);
    arena.Release(small);
    arena.Release(large);
    setenv("ZUZAR_GPU_ARENA_RETAIN_MB", "0x", 1);
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.EndGraphRecording(false));
    EXPECT_EQ(arena.capacity_bytes(), 65536u * 2 + 1048576u) << "text after the digits: unlimited";
    setenv("ZUZAR_GPU_ARENA_RETAIN_MB", "0", 1);
    ASSERT_TRUE(arena.BeginGraphRecording());
    ASSERT_TRUE(arena.EndGraphRecording(false));
    unsetenv("ZUZAR_GPU_ARENA_RETAIN_MB");
    EXPECT_EQ(arena.capacity_bytes(), 65536u) << "only the buffer in use is left";
    EXPECT_TRUE(keep.valid);
}

TEST_F(ArenaTest, DeferredStandaloneRunsExactlyOnceWhenFlushed) {
    setenv("ZUZAR_ENABLE_GPU_CHAIN_RESIZE_REPLAY", "", 1);
    auto x = Put(std::vector<float>(64, 1.0f)), y = Put(std::vector<float>(64, 1.0f));
    arena.DeferNextStandaloneSubmit();
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    {
        VulkanBinaryRuntime& rt = Runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        EXPECT_TRUE(rt.pending_standalone);
    }
    ASSERT_TRUE(arena.FlushDeferredStandalone());
    ASSERT_TRUE(arena.FlushDeferredStandalone()) << "nothing left to submit";
    EXPECT_EQ(Get(x, 64), std::vector<float>(64, 2.0f));
    // The next standalone operation submits a pending one first.
    arena.DeferNextStandaloneSubmit();
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    ASSERT_TRUE(arena.BinaryInplace(x, y, kAdd));
    EXPECT_EQ(Get(x, 64), std::vector<float>(64, 4.0f));
}

TEST(ArenaHandleTest, MovedFromArenaAnswersEveryCallWithFailure) {
    RequestSubset();
    VulkanTensorArena first;
    VulkanTensorArena second(std::move(first));
    auto s = first.Acquire(10);  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_FALSE(s.valid);
    EXPECT_FALSE(first.available());
    EXPECT_EQ(first.generation(), 0u);
    EXPECT_EQ(first.capacity_bytes(), 0u);
    EXPECT_FALSE(first.BeginGraphRecording());
    EXPECT_FALSE(first.ReclaimFreeStorage());
    auto real = second.Acquire(10);
    EXPECT_TRUE(real.valid);
    EXPECT_FALSE(first.UnaryInplace(real, VulkanUnaryOp::Relu, 0, 0));
    EXPECT_EQ(first.mapped_data(real), nullptr);
    second.Release(real);
}

}  // namespace
}  // namespace zizir::detail::testing
