// The GPU back ends of the executor on a real Vulkan device (Mesa's lavapipe in CI): GPU-only
// runs and the hybrid offloads must compute what the CPU computes. They run in their own ctest
// pass (ZZ_ONNX_GPU_TESTS set, see CMakeLists.txt), because the process's device choice is
// fixed at the first bring-up and the other tests check the executor without a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_support.h"
#include "zizir/vulkan_backend.h"
#include "zizir/vuri_rezi.h"
#include "zizir/vuri_rezi_impl.h"

namespace {

using namespace zizir::detail;
using namespace zztest;
using Map = std::unordered_map<std::string, Tensor>;

class GpuExecutor : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("ZZ_ONNX_GPU_TESTS") == nullptr)
            GTEST_SKIP() << "runs in the GPU pass of this binary";
        // Every hybrid offload whose results match is admitted however slow the device, so
        // the hooks really compute on the GPU here (read once, before the first admission).
        ::setenv("ZUZAR_GPU_ADMIT_MATCHING", "1", 1);
        static const bool installed = [] {
            VulkanDeviceChoice choice;
            choice.driver_requested = [] { return true; };
            choice.requested_index = [] { return std::int32_t{-1}; };
            choice.mark_attempted = [] {};
            SetVulkanDeviceChoice(choice);
            return true;
        }();
        (void)installed;
        ASSERT_TRUE(QueryVulkanRuntime().ready) << "no Vulkan device for the GPU tests";
    }
};

float MaxDiff(const Tensor& a, const Tensor& b) {
    EXPECT_EQ(a.shape, b.shape);
    if (a.data.size() != b.data.size()) return INFINITY;
    float worst = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        worst = std::max(worst, std::fabs(a.data[i] - b.data[i]));
    return worst;
}

Map Feed(const std::string& name, Tensor t) {
    Map m;
    m.emplace(name, std::move(t));
    return m;
}

// Convolutions of every device form (pointwise, depthwise, strided 3x3, with each fused
// activation), element-wise steps and a transpose; the softmax over channels (axis 1) has no
// device form, so values cross between host and device in both directions, while over the
// last axis the whole graph stays on the device.
GraphSpec MixedGraph(std::int64_t softmax_axis = 1) {
    GraphSpec g;
    g.inputs = {"x"};
    g.outputs = {"y"};
    g.initializers = {
        FloatTensor("w1", {8, 3, 3, 3}, Pattern(8 * 27, 1, -0.5f, 0.5f)),
        FloatTensor("b1", {8}, Pattern(8, 2)),
        FloatTensor("wd", {8, 1, 3, 3}, Pattern(72, 3, -0.5f, 0.5f)),
        FloatTensor("bd", {8}, Pattern(8, 4)),
        FloatTensor("wp", {12, 8, 1, 1}, Pattern(96, 5, -0.5f, 0.5f)),
        FloatTensor("bp", {12}, Pattern(12, 6)),
        FloatTensor("wq", {12, 12, 1, 1}, Pattern(144, 7, -0.5f, 0.5f)),
    };
    g.nodes = {
        NodeProto("Conv", {"x", "w1", "b1"}, {"c1"}, "",
                  {AttrInts("strides", {2, 2}), AttrInts("pads", {1, 1, 1, 1})}),
        NodeProto("FusedConvHardSwish", {"c1", "wd", "bd"}, {"c2"}, "",
                  {AttrI("group", 8), AttrInts("pads", {1, 1, 1, 1})}),
        NodeProto("FusedConvRelu", {"c2", "wp", "bp"}, {"c3"}),
        NodeProto("FusedConvSwish", {"c3", "wq"}, {"c4"}),
        NodeProto("Add", {"c3", "c4"}, {"s"}),
        NodeProto("Transpose", {"s"}, {"t"}, "", {AttrInts("perm", {0, 1, 3, 2})}),
        NodeProto("Sigmoid", {"t"}, {"u"}),
        NodeProto("Mul", {"u", "t"}, {"v"}),
        NodeProto("Softmax", {"v"}, {"y"}, "", {AttrI("axis", softmax_axis)}),
    };
    return g;
}

TEST_F(GpuExecutor, GpuOnlyRunsMatchTheCpuAcrossHostAndDeviceNodes) {
    const std::string model = WriteModel("gpu_mixed.onnx", MixedGraph());
    VuriRezi cpu(model, kBackendCpu), gpu(model, kBackendGpuOnly);
    for (std::int64_t n : {1, 2}) {
        const Tensor x = MakeTensor({n, 3, 17, 23}, Pattern(n * 3 * 17 * 23, 9));
        const Map want = cpu.Run(Feed("x", x));
        const Map got = gpu.Run(Feed("x", x));
        EXPECT_LE(MaxDiff(got.at("y"), want.at("y")), 1e-5f) << "batch " << n;
    }
    // The constants stayed resident for the second run.
    EXPECT_GT(gpu.GpuImmutableBytes(), 0u);
    gpu.ReleaseGpuConstants();
    EXPECT_EQ(gpu.GpuImmutableBytes(), 0u);
    const Tensor x = MakeTensor({1, 3, 9, 9}, Pattern(243, 10));
    EXPECT_LE(MaxDiff(gpu.Run(Feed("x", x)).at("y"), cpu.Run(Feed("x", x)).at("y")), 1e-5f);
}

// Device outputs stay in the arena and feed the next model without a round trip; the slot is
// the caller's until it hands it on.
TEST_F(GpuExecutor, DeviceOutputsChainIntoTheNextModel) {
    GraphSpec first;
    first.inputs = {"x"};
    first.outputs = {"m"};
    first.initializers = {FloatTensor("w", {4, 3, 1, 1}, Pattern(12, 11))};
    first.nodes = {NodeProto("FusedConvRelu", {"x", "w"}, {"m"})};
    GraphSpec second;
    second.inputs = {"m"};
    second.outputs = {"y"};
    second.nodes = {NodeProto("Sigmoid", {"m"}, {"y"})};
    const std::string a_path = WriteModel("gpu_first.onnx", first);
    const std::string b_path = WriteModel("gpu_second.onnx", second);
    VuriRezi a(a_path, kBackendGpuOnly), b(b_path, kBackendGpuOnly);
    VuriRezi a_cpu(a_path, kBackendCpu), b_cpu(b_path, kBackendCpu);
    const Tensor x = MakeTensor({1, 3, 5, 7}, Pattern(105, 12));

    VulkanTensorArena& arena = a.gpu_arena();
    VulkanTensorSlot in = arena.Acquire(x.data.size(), "x");
    ASSERT_TRUE(in.valid);
    ASSERT_TRUE(arena.Upload(in, x.data.data(), x.data.size()));
    std::unordered_map<std::string, VuriRezi::GpuTensor> dev_in{{"x", {in, x.shape}}}, mid, out;
    ASSERT_TRUE(a.RunGpuOnlyDevice(dev_in, mid));
    ASSERT_EQ(mid.size(), 1u);
    EXPECT_EQ(mid.at("m").shape, (std::vector<std::int64_t>{1, 4, 5, 7}));
    ASSERT_TRUE(b.RunGpuOnlyDevice(mid, out));
    const VuriRezi::GpuTensor& y = out.at("y");
    Tensor got(y.shape);
    ASSERT_TRUE(arena.Download(got.data.data(), y.slot, got.data.size()));
    VulkanTensorSlot owned = y.slot;
    arena.Release(owned);
    const Map want = b_cpu.Run(a_cpu.Run(Feed("x", x)));
    EXPECT_LE(MaxDiff(got, want.at("y")), 1e-5f);

    // A missing graph input fails the run and releases what it was handed.
    VulkanTensorSlot stray = arena.Acquire(4, "stray");
    ASSERT_TRUE(stray.valid);
    std::unordered_map<std::string, VuriRezi::GpuTensor> wrong{{"other", {stray, {4}}}}, none;
    EXPECT_FALSE(b.RunGpuOnlyDevice(wrong, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(GpuExecutor, HybridHooksRefuseOtherBackendsAndSmallOutputs) {
    // 1 x 8 x 64 x 128 output = 65,536 values: the smallest offloaded size.
    const Tensor x = MakeTensor({1, 4, 64, 128}, Pattern(4 * 64 * 128, 13));
    const Tensor w = MakeTensor({8, 4, 1, 1}, Pattern(32, 14));
    const Tensor b = MakeTensor({8}, Pattern(8, 15));
    for (zizir::Backend backend : {kBackendCpu, kBackendGpuOnly, kBackendMetal}) {
        Tensor out({1, 8, 64, 128});
        EXPECT_FALSE(TryHybridVulkanPointwiseConv(backend, out, x, w, &b, false, true, false, false,
                                                  false, 0.2f, 0.5f, false));
    }
    const Tensor small_x = MakeTensor({1, 4, 64, 127}, Pattern(4 * 64 * 127, 13));
    Tensor small_out({1, 8, 64, 127});
    EXPECT_FALSE(TryHybridVulkanPointwiseConv(kBackendHybrid, small_out, small_x, w, &b, false,
                                              true, false, false, false, 0.2f, 0.5f, false));
    Tensor wrong({1, 9, 64, 128});
    EXPECT_FALSE(TryHybridVulkanPointwiseConv(kBackendHybrid, wrong, x, w, &b, false, true, false,
                                              false, false, 0.2f, 0.5f, false));
}

// With "ZUZAR_GPU_ADMIT_MATCHING" (set by the fixture) every matching shape is admitted however
// slow the device, so the hooks really compute on the GPU here.
TEST_F(GpuExecutor, AdmittedHooksComputeWhatTheCpuComputes) {
    const Tensor x = MakeTensor({1, 4, 64, 128}, Pattern(4 * 64 * 128, 16));
    const Tensor w = MakeTensor({8, 4, 1, 1}, Pattern(32, 17));
    const Tensor b = MakeTensor({8}, Pattern(8, 18));
    const Tensor r = MakeTensor({1, 8, 64, 128}, Pattern(8 * 64 * 128, 19));
    Tensor out({1, 8, 64, 128}), add({1, 8, 64, 128});
    ASSERT_TRUE(TryHybridVulkanPointwiseConv(kBackendHybrid, out, x, w, &b, true, true, false,
                                             false, false, 0.2f, 0.5f, false));
    ASSERT_TRUE(
        TryHybridVulkanPointwiseConvAdd(kBackendHybrid, add, x, w, &b, r, false, true, false));
    for (std::size_t p = 0; p < 64 * 128; p += 97)
        for (int o = 0; o < 8; ++o) {
            float s = b.data[o];
            for (int i = 0; i < 4; ++i)
                s += w.data[o * 4 + i] * x.data[i * 64 * 128 + p];
            const std::size_t at = o * 64 * 128 + p;
            EXPECT_NEAR(out.data[at], std::max(s, 0.0f), 1e-5f);
            EXPECT_NEAR(add.data[at], s + r.data[at], 1e-5f);
        }
    Tensor y = MakeTensor({1, 8, 64, 128}, Pattern(8 * 64 * 128, 20));
    const Tensor before = y;
    ASSERT_TRUE(TryHybridVulkanBinaryInplace(kBackendHybrid, y, r, 2, false));
    for (std::size_t i = 0; i < y.data.size(); i += 101)
        EXPECT_NEAR(y.data[i], before.data[i] * r.data[i], 1e-6f);
    // Per-channel affine with scale and shift per channel.
    Tensor z = before;
    const Tensor scale = MakeTensor({8}, Pattern(8, 21)), shift = MakeTensor({8}, Pattern(8, 22));
    ASSERT_TRUE(TryHybridVulkanChannelAffineInplace(kBackendHybrid, z, scale, shift, true));
    for (std::size_t i = 0; i < z.data.size(); i += 103) {
        const std::size_t c = i / (64 * 128);
        EXPECT_NEAR(z.data[i], before.data[i] * scale.data[c] + shift.data[c], 1e-5f);
    }
    // Residual form refuses parameters of N x C values and other residual shapes.
    Tensor q = before;
    const Tensor bad = MakeTensor({1, 8, 64, 127}, Pattern(8 * 64 * 127, 23));
    EXPECT_FALSE(
        TryHybridVulkanChannelAffineSwishAddInplace(kBackendHybrid, q, scale, shift, bad, true));
    EXPECT_EQ(q.data, before.data);
}

// With replay on, the first device-fed run of a shape records the whole graph and later runs
// of that shape only refresh the input and resubmit it: new data, the CPU's results.
TEST_F(GpuExecutor, ReplayedGraphsComputeOnNewInputs) {
    const std::string model = WriteModel("gpu_replay.onnx", MixedGraph(3));
    VuriRezi cpu(model, kBackendCpu), gpu(model, kBackendGpuOnly);
    ::setenv("ZUZAR_ENABLE_GPU_GRAPH_REPLAY", "", 1);
    VulkanTensorArena& arena = gpu.gpu_arena();
    auto run = [&](std::uint32_t seed) {
        const Tensor x = MakeTensor({1, 3, 17, 23}, Pattern(3 * 17 * 23, seed));
        VulkanTensorSlot in = arena.Acquire(x.data.size(), "x");
        EXPECT_TRUE(in.valid);
        EXPECT_TRUE(arena.Upload(in, x.data.data(), x.data.size()));
        std::unordered_map<std::string, VuriRezi::GpuTensor> feeds{{"x", {in, x.shape}}};
        std::unordered_map<std::string, VuriRezi::GpuTensor> out;
        EXPECT_TRUE(gpu.RunGpuOnlyDevice(feeds, out));
        Tensor got({1, 12, 12, 9});
        EXPECT_EQ(out.at("y").shape, got.shape);
        EXPECT_TRUE(arena.Download(got.data.data(), out.at("y").slot, got.data.size()));
        arena.Release(out.at("y").slot);
        return MaxDiff(got, cpu.Run(Feed("x", x)).at("y"));
    };
    ::testing::internal::CaptureStderr();
    ::setenv("ZUZAR_TRACE_GPU_REPLAY", "", 1);
    // The first run uploads the constants; the second shows that the graph runs without a
    // break, the third records it and the fourth replays it.
    const float first = run(30), second = run(31), third = run(32), fourth = run(34);
    ::unsetenv("ZUZAR_TRACE_GPU_REPLAY");
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZUZAR_ENABLE_GPU_GRAPH_REPLAY");
    EXPECT_LE(first, 1e-5f);
    EXPECT_LE(second, 1e-5f);
    EXPECT_LE(third, 1e-5f);
    EXPECT_LE(fourth, 1e-5f);
    EXPECT_NE(trace.find("gpu_graph_record begin key="), std::string::npos) << trace;
    EXPECT_NE(trace.find("gpu_graph_replay hit key="), std::string::npos) << trace;
    ASSERT_EQ(gpu.impl()->replay_cache.size(), 1u);
    EXPECT_TRUE(arena.HasPersistentGraph(gpu.impl()->replay_cache[0].key));
    // Releasing the constants drops the recorded graphs with them.
    gpu.ReleaseGpuConstants();
    EXPECT_TRUE(gpu.impl()->replay_cache.empty());
    EXPECT_LE(run(33), 1e-5f) << "a plain run after the graphs are gone";
}

bool RealModels() {
    return std::filesystem::exists(ModelPath("ch_PP-OCRv4_det_infer.onnx"))
           && std::filesystem::exists(ModelPath("ch_PP-OCRv4_rec_infer.onnx"));
}

// The real detector and recogniser on both GPU back ends give the CPU's probabilities, and the
// recogniser's CTC top-1 gives the CPU's labels.
TEST_F(GpuExecutor, RealModelsOnBothGpuBackEndsMatchTheCpu) {
    if (!RealModels()) GTEST_SKIP() << "OCR models not cached (run ./dev setup)";
    struct Case {
        const char* file;
        std::vector<std::int64_t> shape;
    };
    for (const Case& c : {Case{"ch_PP-OCRv4_det_infer.onnx", {1, 3, 96, 160}},
                          Case{"ch_PP-OCRv4_rec_infer.onnx", {2, 3, 48, 160}}}) {
        const std::string path = ModelPath(c.file);
        VuriRezi cpu(path, kBackendCpu);
        std::size_t n = 1;
        for (auto d : c.shape)
            n *= static_cast<std::size_t>(d);
        const Tensor x = MakeTensor(c.shape, Pattern(n, 24, -1.0f, 1.0f));
        const Map want = cpu.Run(Feed("x", x));
        const std::string out = cpu.outputs().at(0);
        for (zizir::Backend backend : {kBackendGpuOnly, kBackendHybrid}) {
            VuriRezi gpu(path, backend);
            const Map got = gpu.Run(Feed("x", x));
            EXPECT_LE(MaxDiff(got.at(out), want.at(out)), 2e-3f)
                << c.file << " backend " << static_cast<int>(backend);
        }
    }
    const std::string rec = ModelPath("ch_PP-OCRv4_rec_infer.onnx");
    VuriRezi cpu(rec, kBackendCpu), gpu(rec, kBackendGpuOnly);
    const Tensor x = MakeTensor({2, 3, 48, 160}, Pattern(2 * 3 * 48 * 160, 25, -1.0f, 1.0f));
    const auto want = cpu.RunCtcTop1(Feed("x", x));
    const auto got = gpu.RunCtcTop1(Feed("x", x));
    EXPECT_EQ(got.batch, want.batch);
    EXPECT_EQ(got.steps, want.steps);
    EXPECT_EQ(got.labels, want.labels);
    ASSERT_EQ(got.probs.size(), want.probs.size());
    for (std::size_t i = 0; i < got.probs.size(); ++i)
        EXPECT_NEAR(got.probs[i], want.probs[i], 2e-3f) << i;
}

}  // namespace
