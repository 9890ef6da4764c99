// The executor object: preparation tables, run loop, in-place paths, diagnostics,
// recogniser CTC top-1, admission keys and the GPU-side helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"
#include "zizir/operators.h"
#include "zizir/vuri_rezi_impl.h"

namespace {

using namespace zizir::detail;
using namespace zztest;
using Map = std::unordered_map<std::string, Tensor>;

const zizir::Backend kCpu = kBackendCpu;

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

struct EnvGuard {
    std::string name;
    EnvGuard(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
    ~EnvGuard() { ::unsetenv(name.c_str()); }
};

Map Feed(const std::string& name, Tensor t) {
    Map m;
    m.emplace(name, std::move(t));
    return m;
}

std::vector<float> Values(const Tensor& t) {
    return std::vector<float>(t.data.begin(), t.data.end());
}

// ---- preparation ---------------------------------------------------------------------------

TEST(ExecutorState, UseCountsIndicesAndConstantBytes) {
    GraphSpec g;
    g.nodes = {NodeProto("Add", {"x", "x"}, {"a"}), NodeProto("Mul", {"a", "w"}, {"b"}),
               NodeProto("Relu", {"a"}, {"c"})};
    g.initializers = {FloatTensor("w", {3}, {1, 2, 3}), FloatTensor("k", {2}, {1, 2})};
    g.inputs = {"x"};
    g.outputs = {"a", "c", "k"};
    VuriRezi exec(WriteModel("counts.onnx", g), kCpu);
    const auto& impl = *exec.impl();
    EXPECT_EQ(impl.kinds, (std::vector<OpKind>{OpKind::Add, OpKind::Mul, OpKind::Relu}));
    EXPECT_EQ(impl.use_counts.at("x"), 2u);
    EXPECT_EQ(impl.use_counts.at("a"), 3u);  // two readers plus being an output
    EXPECT_EQ(impl.use_counts.at("c"), 1u);
    EXPECT_FALSE(impl.use_counts.count("w"));
    EXPECT_FALSE(impl.value_index.count("k"));
    EXPECT_EQ(impl.initial_remaining[impl.value_index.at("a")], 3);
    EXPECT_EQ(impl.ctc_value_index.at("a"), impl.value_index.at("a"));
    EXPECT_EQ(impl.constant_bytes, 20u);
    EXPECT_EQ(exec.outputs(), (std::vector<std::string>{"a", "c", "k"}));
    EXPECT_TRUE(exec.SupportsGpuOnly());
    EXPECT_EQ(exec.GpuImmutableBytes(), 0u);
}

TEST(ExecutorState, CopiesShareTheModelAndMovedFromHandlesRefuseToRun) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi a(WriteModel("share.onnx", g), kCpu);
    VuriRezi b = a;
    EXPECT_EQ(a.impl().get(), b.impl().get());
    VuriRezi c = std::move(a);
    EXPECT_EQ(c.impl().get(), b.impl().get());
    EXPECT_TRUE(a.outputs().empty());
    EXPECT_FALSE(a.SupportsGpuOnly());
    (void)a.gpu_arena();
    a.ReleaseGpuConstants();
    EXPECT_EQ(ErrorOf([&] { a.Run({}); }), "zuzar ONNX: executor has no model");
    EXPECT_EQ(Values(c.Run(Feed("x", Tensor({1}, std::vector<float>{-1}))).at("y")),
              std::vector<float>{0});
}

TEST(ExecutorState, TerminalSoftmaxFlags) {
    struct Case {
        const char* what;
        int opset;
        std::vector<AttrSpec> attrs;
        const char* prev_op;
        int outputs;
        bool terminal, last_axis, after_matmul, after_bias;
    };
    std::vector<Case> cases = {
        {"axis 1 of rank 3", 13, {AttrI("axis", 1)}, "MatMul", 1, true, false, false, false},
        {"opset 12 default axis", 12, {}, "MatMul", 1, true, false, false, false},
        {"opset 13 default axis", 13, {}, "MatMul", 1, true, true, true, false},
        {"axis 2 after bias product",
         13,
         {AttrI("axis", 2)},
         "FusedMatMulBias",
         1,
         true,
         true,
         true,
         true},
        {"after Relu", 13, {AttrI("axis", -1)}, "Relu", 1, true, true, false, false},
        {"two outputs", 13, {}, "MatMul", 2, false, false, false, false},
    };
    for (const auto& c : cases) {
        GraphSpec g;
        g.opset = c.opset;
        std::vector<std::string> prev_in = std::string(c.prev_op) == "Relu"
                                               ? std::vector<std::string>{"x"}
                                               : std::vector<std::string>{"x", "w"};
        if (std::string(c.prev_op) == "FusedMatMulBias") prev_in.push_back("b");
        g.nodes = {NodeProto(c.prev_op, prev_in, {"logits"}),
                   NodeProto("Softmax", {"logits"}, {"probs"}, "", c.attrs)};
        g.initializers = {FloatTensor("w", {2, 2}, {1, 0, 0, 1}), FloatTensor("b", {2}, {0, 0})};
        g.inputs = {"x"};
        g.outputs = {"probs"};
        if (c.outputs == 2) g.outputs.push_back("logits");
        VuriRezi exec(WriteModel("softmax_flags.onnx", g), kCpu);
        const auto& impl = *exec.impl();
        EXPECT_EQ(impl.terminal_softmax, c.terminal) << c.what;
        EXPECT_EQ(impl.softmax_last_axis, c.last_axis) << c.what;
        EXPECT_EQ(impl.softmax_after_matmul, c.after_matmul) << c.what;
        EXPECT_EQ(impl.softmax_after_matmul_bias, c.after_bias) << c.what;
    }
}

TEST(ExecutorState, GraphDumpFileAndUnwritablePath) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"r"}, "first"), NodeProto("Add", {"r", ""}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    const std::string model = WriteModel("dump_graph.onnx", g);
    const std::string dump = TempDir() + "/graph.txt";
    {
        EnvGuard e("ZUZAR_DUMP_GRAPH", dump.c_str());
        VuriRezi exec(model, kCpu);
    }
    std::ifstream in(dump);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Relu\tfirst\tx\nAdd\t\tr,\n");
    EnvGuard e("ZUZAR_DUMP_GRAPH", "/nonexistent/dir/graph.txt");
    EXPECT_NO_THROW(VuriRezi(model, kCpu));
}

// ---- run loop ------------------------------------------------------------------------------

TEST(RunLoop, MissingValuesAndOutputsAreReported) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"r"}), NodeProto("Add", {"r", "ghost"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("missing.onnx", g), kCpu);
    EXPECT_EQ(ErrorOf([&] { exec.Run({}); }), "zuzar ONNX: missing input x");
    EXPECT_EQ(ErrorOf([&] { exec.Run(Feed("x", Tensor({2}))); }),
              "zuzar ONNX: missing node value ghost");
    GraphSpec g2;
    g2.nodes = {NodeProto("Relu", {"x"}, {"r"})};
    g2.inputs = {"x"};
    g2.outputs = {"nowhere"};
    VuriRezi exec2(WriteModel("missing_out.onnx", g2), kCpu);
    EXPECT_EQ(ErrorOf([&] { exec2.Run(Feed("x", Tensor({2}))); }),
              "zuzar ONNX: missing graph output nowhere");
}

TEST(RunLoop, InputsWhoseValuesDoNotFillTheirShapeAreRefused) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("short_input.onnx", g), kCpu);
    Tensor short_x({2, 3}, std::vector<float>{1, 2});
    EXPECT_EQ(ErrorOf([&] { exec.Run(Feed("x", short_x)); }),
              "zuzar ONNX: input tensor size mismatch x");
    EXPECT_EQ(ErrorOf([&] { exec.RunCtcTop1(Feed("x", short_x)); }).substr(0, 12), "zuzar ONNX: ");
}

// A plain model reaches an empty tensor through a Slice whose start lies past its end; adding
// a single value to it (in place or not) gives an empty result instead of reading a value
// the slice does not have.
TEST(RunLoop, EmptySliceBroadcastAgainstOneValue) {
    for (const char* op : {"Add", "Mul", "Sub", "Div"}) {
        GraphSpec g;
        g.nodes = {NodeProto("Slice", {"x", "starts", "ends"}, {"s"}),
                   NodeProto(op, {"s", "one"}, {"y"}), NodeProto(op, {"one", "s"}, {"z"})};
        g.initializers = {FloatTensor("starts", {1}, {3}), FloatTensor("ends", {1}, {1}),
                          FloatTensor("one", {1}, {2})};
        g.inputs = {"x"};
        g.outputs = {"y", "z"};
        VuriRezi exec(WriteModel(std::string("empty_slice_") + op + ".onnx", g), kCpu);
        auto out = exec.Run(Feed("x", Tensor({4}, std::vector<float>{1, 2, 3, 4})));
        EXPECT_EQ(out.at("y").shape, (std::vector<std::int64_t>{0})) << op;
        EXPECT_TRUE(out.at("y").data.empty()) << op;
        EXPECT_EQ(out.at("z").shape, (std::vector<std::int64_t>{0})) << op;
        EXPECT_TRUE(out.at("z").data.empty()) << op;
    }
}

TEST(RunLoop, BoundIntermediatesSkipTheirProducers) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"r"}), NodeProto("Add", {"r", "one"}, {"y"})};
    g.initializers = {FloatTensor("one", {1}, {1})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("skip.onnx", g), kCpu);
    Map in = Feed("x", Tensor({1}, std::vector<float>{-5}));
    in.emplace("r", Tensor({2}, std::vector<float>{10, 20}));
    EXPECT_EQ(Values(exec.Run(std::move(in)).at("y")), (std::vector<float>{11, 21}));
    Map empty_bound = Feed("x", Tensor({1}, std::vector<float>{-5}));
    empty_bound.emplace("r", Tensor());
    EXPECT_EQ(Values(exec.Run(std::move(empty_bound)).at("y")), (std::vector<float>{1}));
}

TEST(RunLoop, ValuesSurviveUntilTheirLastReaderAndOutputsAreKept) {
    // r is read by two nodes and is also a graph output: neither in-place path may touch it.
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"r"}), NodeProto("Add", {"r", "r"}, {"s"}),
               NodeProto("Mul", {"s", "r"}, {"y"}), NodeProto("Sigmoid", {"y"}, {"z"})};
    g.inputs = {"x"};
    g.outputs = {"r", "z", "c"};
    g.initializers = {FloatTensor("c", {1}, {7})};
    VuriRezi exec(WriteModel("lifetime.onnx", g), kCpu);
    for (int run = 0; run < 2; ++run) {
        auto out = exec.Run(Feed("x", Tensor({3}, std::vector<float>{-1, 2, 3})));
        EXPECT_EQ(Values(out.at("r")), (std::vector<float>{0, 2, 3}));
        std::vector<float> z;
        for (float r : {0.0f, 2.0f, 3.0f})
            z.push_back(1 / (1 + std::exp(-(r + r) * r)));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(out.at("z").data[i], z[i], 1e-6f);
        EXPECT_EQ(Values(out.at("c")), std::vector<float>{7});
    }
    EXPECT_EQ(exec.impl()->graph.initializers.at("c").data[0], 7.0f);
}

TEST(RunLoop, InPlaceAndGeneralPathsAgree) {
    // Each graph runs once as built (in-place paths allowed) and once with its intermediate
    // also a graph output (in-place paths declined); results must match.
    struct Case {
        const char* what;
        std::vector<Bytes> nodes;
        std::vector<Bytes> inits;
        std::vector<std::int64_t> xshape;
    };
    const Bytes w8 = FloatTensor("c8", {8, 1, 1}, Pattern(8, 3));
    const Bytes w44 = FloatTensor("c44", {1, 1, 4, 4}, Pattern(16, 4));
    std::vector<Case> cases = {
        {"add channel constant",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Add", {"m", "c8"}, {"y"})},
         {w8},
         {1, 8, 4, 4}},
        {"add plane constant",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Add", {"m", "c44"}, {"y"})},
         {w44},
         {1, 8, 4, 4}},
        {"sub from dynamic",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Sub", {"c8", "m"}, {"y"})},
         {w8},
         {1, 8, 4, 4}},
        {"pow 2",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Pow", {"m", "two"}, {"y"})},
         {FloatTensor("two", {1}, {2})},
         {2, 3}},
        {"pow 3",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Pow", {"m", "three"}, {"y"})},
         {FloatTensor("three", {1}, {3})},
         {2, 3}},
        {"hard sigmoid",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("HardSigmoid", {"m"}, {"y"})},
         {},
         {2, 3}},
        {"softmax last axis",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("Softmax", {"m"}, {"y"}, "", {AttrI("axis", 1)})},
         {},
         {1, 5, 1, 1}},
        {"softmax inner axis",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("Softmax", {"m"}, {"y"}, "", {AttrI("axis", 1)})},
         {},
         {1, 5, 2}},
        {"concat into first",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("Concat", {"m", "x"}, {"y"}, "", {AttrI("axis", 1)})},
         {},
         {2, 3, 2}},
        {"reshape",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Reshape", {"m", "spec"}, {"y"})},
         {FloatTensor("spec", {2}, {0, -1})},
         {2, 3, 4}},
        {"unsqueeze",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("Unsqueeze", {"m"}, {"y"}, "", {AttrInts("axes", {-1, 0})})},
         {},
         {3, 4}},
        {"squeeze",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Squeeze", {"m"}, {"y"})},
         {},
         {1, 3, 1}},
        {"batch norm",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("BatchNormalization", {"m", "g", "b", "mu", "v"}, {"y"})},
         {FloatTensor("g", {2}, {1, 2}), FloatTensor("b", {2}, {0, 1}),
          FloatTensor("mu", {2}, {0.5f, 0}), FloatTensor("v", {2}, {1, 4})},
         {2, 2, 3}},
        {"average pool 3x2",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("AveragePool", {"m"}, {"y"}, "",
                    {AttrInts("kernel_shape", {3, 2}), AttrInts("strides", {3, 2})})},
         {},
         {1, 4, 6, 8}},
        {"sigmoid",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Sigmoid", {"m"}, {"y"})},
         {},
         {2, 3}},
        {"squeeze-excitation gate",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("FusedSEGateMul", {"m", "w1", "b1", "w2", "b2"}, {"y"}, "",
                    {AttrF("alpha", 0.2f), AttrF("beta", 0.5f), AttrI("residual", 1)})},
         {FloatTensor("w1", {2, 4, 1, 1}, Pattern(8, 1)), FloatTensor("b1", {2}, Pattern(2, 2)),
          FloatTensor("w2", {4, 2, 1, 1}, Pattern(8, 3)), FloatTensor("b2", {4}, Pattern(4, 4))},
         {2, 4, 3, 3}},
        {"layer norm",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("FusedLayerNorm", {"m", "s", "b"}, {"y"}, "", {AttrF("epsilon", 1e-5f)})},
         {FloatTensor("s", {5}, Pattern(5, 5)), FloatTensor("b", {5}, Pattern(5, 6))},
         {3, 5}},
        {"folded batch norm + swish + residual",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("Sigmoid", {"x"}, {"r"}),
          NodeProto("FusedBatchNormSwishAdd", {"m", "s", "b", "r"}, {"y"})},
         {FloatTensor("s", {3}, Pattern(3, 7)), FloatTensor("b", {3}, Pattern(3, 8))},
         {2, 3, 2, 2}},
        {"folded batch norm + hard swish",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("FusedBatchNormHardSwish", {"m", "s", "b"}, {"y"})},
         {FloatTensor("s", {3}, Pattern(3, 7)), FloatTensor("b", {3}, Pattern(3, 8))},
         {2, 3, 2, 2}},
        {"folded batch norm + gelu",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("FusedBatchNormGelu", {"m", "s", "b"}, {"y"})},
         {FloatTensor("s", {3}, Pattern(3, 7)), FloatTensor("b", {3}, Pattern(3, 8))},
         {2, 3, 2, 2}},
        {"folded batch norm + swish",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("FusedBatchNormSwish", {"m", "s", "b"}, {"y"})},
         {FloatTensor("s", {3}, Pattern(3, 7)), FloatTensor("b", {3}, Pattern(3, 8))},
         {2, 3, 2, 2}},
        {"gelu",
         {NodeProto("Relu", {"x"}, {"m"}), NodeProto("FusedGelu", {"m"}, {"y"})},
         {},
         {2, 3}},
        {"scale shift",
         {NodeProto("Relu", {"x"}, {"m"}),
          NodeProto("FusedScaleShift", {"m"}, {"y"}, "", {AttrF("scale", 2), AttrF("shift", -1)})},
         {},
         {2, 3}},
    };
    for (const auto& c : cases) {
        std::size_t n = 1;
        for (auto d : c.xshape)
            n *= std::size_t(d);
        const Tensor x(c.xshape, Pattern(n, 9));
        std::vector<Tensor> results;
        for (bool expose : {false, true}) {
            GraphSpec g;
            g.nodes = c.nodes;
            g.nodes.push_back(NodeProto("Identity", {"y"}, {"out"}));
            g.initializers = c.inits;
            g.inputs = {"x"};
            g.outputs = {"out"};
            if (expose) g.outputs.push_back("m");
            VuriRezi exec(WriteModel("inplace.onnx", g), kCpu);
            results.push_back(exec.Run(Feed("x", x)).at("out"));
        }
        EXPECT_EQ(results[0].shape, results[1].shape) << c.what;
        ASSERT_EQ(results[0].data.size(), results[1].data.size()) << c.what;
        for (std::size_t i = 0; i < results[0].data.size(); ++i)
            EXPECT_NEAR(results[0].data[i], results[1].data[i], 1e-6f) << c.what << " at " << i;
    }
}

TEST(RunLoop, InPlaceShapeRefusals) {
    struct Case {
        Bytes node;
        std::vector<Bytes> inits;
        std::vector<std::int64_t> xshape;
        const char* error;
    };
    std::vector<Case> cases = {
        {NodeProto("Reshape", {"m", "spec"}, {"y"}),
         {FloatTensor("spec", {2}, {-1, -1})},
         {2, 3, 4},
         "zuzar ONNX: multiple reshape inferred dimensions"},
        {NodeProto("Reshape", {"m", "spec"}, {"y"}),
         {FloatTensor("spec", {2}, {5, 5})},
         {2, 3, 4},
         "zuzar ONNX: reshape mismatch"},
        {NodeProto("Squeeze", {"m"}, {"y"}, "", {AttrInts("axes", {1})}),
         {},
         {1, 3, 1},
         "zuzar ONNX: squeeze non-unit axis"},
        {NodeProto("Unsqueeze", {"m"}, {"y"}, "", {AttrInts("axes", {5})}),
         {},
         {3, 4},
         "zuzar ONNX: unsqueeze axis"},
        {NodeProto("Squeeze", {"m", "axes"}, {"y"}),
         {},
         {1, 3},
         "zuzar ONNX: missing squeeze axes"},
        {NodeProto("Reshape", {"m", "nospec"}, {"y"}),
         {},
         {2, 3},
         "zuzar ONNX: missing reshape spec"},
    };
    for (const auto& c : cases) {
        GraphSpec g;
        g.nodes = {NodeProto("Relu", {"x"}, {"m"}), c.node, NodeProto("Identity", {"y"}, {"out"})};
        g.initializers = c.inits;
        g.inputs = {"x"};
        g.outputs = {"out"};
        VuriRezi exec(WriteModel("refuse.onnx", g), kCpu);
        std::size_t n = 1;
        for (auto d : c.xshape)
            n *= std::size_t(d);
        EXPECT_EQ(ErrorOf([&] { exec.Run(Feed("x", Tensor(c.xshape, Pattern(n, 2)))); }), c.error);
    }
}

TEST(RunLoop, MultiOutputNodeFailsAfterItsOperator) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"a", "b"})};
    g.inputs = {"x"};
    g.outputs = {"a"};
    VuriRezi exec(WriteModel("multi.onnx", g), kCpu);
    EXPECT_EQ(ErrorOf([&] { exec.Run(Feed("x", Tensor({1}))); }),
              "zuzar ONNX: multi-output node unsupported");
}

TEST(RunLoop, QkvSplitBindsAllOutputs) {
    GraphSpec g;
    g.nodes = {NodeProto("FusedQkvSplit", {"x"}, {"q", "k", "v"})};
    g.inputs = {"x"};
    g.outputs = {"q", "k", "v"};
    VuriRezi exec(WriteModel("qkv.onnx", g), kCpu);
    const Tensor x({1, 2, 3, 2, 2}, Pattern(24, 5));
    auto out = exec.Run(Feed("x", x));
    Node split;
    split.outputs = {"q", "k", "v"};
    const auto want = QkvSplit(split, x);
    EXPECT_EQ(out.at("k").data, want[1].data);
    GraphSpec g2 = g;
    g2.nodes = {NodeProto("FusedQkvSplit", {"x"}, {"q", "k"})};
    g2.outputs = {"q"};
    VuriRezi exec2(WriteModel("qkv2.onnx", g2), kCpu);
    EXPECT_EQ(ErrorOf([&] { exec2.Run(Feed("x", x)); }), "zuzar ONNX: FusedQkvSplit shape");
}

TEST(RunLoop, GpuOnlyBackendWithoutGpuIsRefused) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("gpu_only.onnx", g), kBackendGpuOnly);
    EXPECT_EQ(ErrorOf([&] { exec.Run(Feed("x", Tensor({1}))); }),
              "zuzar ONNX: GPU-only graph contains an unsupported Vulkan operator");
}

TEST(RunLoop, ConcurrentRunsShareOneExecutor) {
    GraphSpec g;
    g.nodes = {NodeProto("Conv", {"x", "w", "b"}, {"c"}, "", {AttrInts("pads", {1, 1, 1, 1})}),
               NodeProto("Relu", {"c"}, {"r"}), NodeProto("GlobalAveragePool", {"r"}, {"y"})};
    g.initializers = {FloatTensor("w", {4, 3, 3, 3}, Pattern(108, 1)),
                      FloatTensor("b", {4}, Pattern(4, 2))};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("threads.onnx", g), kCpu);
    const Tensor x({1, 3, 16, 16}, Pattern(768, 3));
    const auto want = exec.Run(Feed("x", x)).at("y");
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            VuriRezi copy = exec;
            for (int i = 0; i < 5; ++i)
                ok[std::size_t(t)] += copy.Run(Feed("x", x)).at("y").data == want.data;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, (std::vector<int>{5, 5, 5, 5}));
}

// The wave switch is read once per process, so the wave runs in a child process of this
// test binary with the switch set; the child compares against the per-node results.
GraphSpec WaveGraph() {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"r"}),
               NodeProto("Conv", {"r", "w1", "b1"}, {"a"}),
               NodeProto("Conv", {"r", "w2", "b2"}, {"b"}),
               NodeProto("Conv", {"a", "w3", "b3"}, {"c"}),
               NodeProto("Add", {"b", "c"}, {"s"}),
               NodeProto("Add", {"s", "r"}, {"y"})};
    g.initializers = {
        FloatTensor("w1", {4, 4, 1, 1}, Pattern(16, 1)), FloatTensor("b1", {4}, Pattern(4, 2)),
        FloatTensor("w2", {4, 4, 1, 1}, Pattern(16, 3)), FloatTensor("b2", {4}, Pattern(4, 4)),
        FloatTensor("w3", {4, 4, 1, 1}, Pattern(16, 5)), FloatTensor("b3", {4}, Pattern(4, 6))};
    g.inputs = {"x"};
    g.outputs = {"y"};
    return g;
}

TEST(DISABLED_ConvWaveChild, WaveMatchesReferenceValues) {
    ASSERT_NE(std::getenv("ZUZAR_ENABLE_CONV_WAVE"), nullptr);
    VuriRezi exec(WriteModel("wave.onnx", WaveGraph()), kCpu);
    const Tensor x({1, 4, 3, 3}, Pattern(36, 7));
    EnvGuard p("ZUZAR_PROFILE", "");
    testing::internal::CaptureStderr();
    const Tensor y = exec.Run(Feed("x", x)).at("y");
    const std::string profile = testing::internal::GetCapturedStderr();
    // Two convolutions read r and one reads the first one's output: a wave of two.
    EXPECT_NE(profile.find("  ConvWave x1: "), std::string::npos) << profile;
    const auto& init = exec.impl()->graph.initializers;
    auto conv = [&](const std::vector<float>& in, const char* w, const char* b) {
        std::vector<float> out(36);
        for (int m = 0; m < 4; ++m)
            for (int p = 0; p < 9; ++p) {
                float acc = init.at(b).data[std::size_t(m)];
                for (int c = 0; c < 4; ++c)
                    acc += init.at(w).data[std::size_t(m * 4 + c)] * in[std::size_t(c * 9 + p)];
                out[std::size_t(m * 9 + p)] = acc;
            }
        return out;
    };
    std::vector<float> r(36);
    for (std::size_t i = 0; i < 36; ++i)
        r[i] = std::max(0.0f, x.data[i]);
    const auto a = conv(r, "w1", "b1"), b = conv(r, "w2", "b2"), c = conv(a, "w3", "b3");
    for (std::size_t i = 0; i < 36; ++i)
        EXPECT_NEAR(y.data[i], b[i] + c[i] + r[i], 1e-5f) << i;
}

TEST(ConvWave, RunsInAChildProcessWithTheSwitchSet) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "ZUZAR_ENABLE_CONV_WAVE=1 '" + self +
                            "' --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ConvWaveChild.* > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string both = "ZUZAR_ENABLE_CONV_WAVE=1 ZUZAR_DISABLE_CONV_WAVE=1 '" + self +
                             "' --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ConvWaveChild.* > /dev/null 2>&1";
    EXPECT_NE(std::system(both.c_str()), 0) << "the disable switch must win";
}

// ---- diagnostics ---------------------------------------------------------------------------

TEST(Diagnostics, ProfileKeysAndCounts) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"a"}, "r1"), NodeProto("Relu", {"a"}, {"b"}, "r2"),
               NodeProto("Relu", {"b"}, {"c"}), NodeProto("Relu", {"c"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    VuriRezi exec(WriteModel("profile.onnx", g), kCpu);
    EnvGuard e("ZUZAR_PROFILE", "");
    testing::internal::CaptureStderr();
    exec.Run(Feed("x", Tensor({4})));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("zuzar operator profile (ms):\n", 0), 0u) << text;
    EXPECT_NE(text.find("  Relu:r1 x1: "), std::string::npos) << text;
    EXPECT_NE(text.find("  Relu:r2 x1: "), std::string::npos) << text;
    EXPECT_NE(text.find("  Relu x2: "), std::string::npos) << text;
    testing::internal::CaptureStderr();
    EXPECT_THROW(exec.Run({}), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Diagnostics, CheckpointLineAndTensorDump) {
    GraphSpec g;
    g.nodes = {NodeProto("Add", {"x", "zero"}, {"v"}), NodeProto("Relu", {"v"}, {"y"})};
    g.initializers = {FloatTensor("zero", {1, 3}, {0, 0, 0})};
    g.inputs = {"x"};
    g.outputs = {"y", "v"};
    VuriRezi exec(WriteModel("checkpoint.onnx", g), kCpu);
    const std::string dump = TempDir() + "/tensor.bin";
    std::filesystem::remove(dump);
    EnvGuard c("ZUZAR_CPU_CHECKPOINT", "v");
    EnvGuard d("ZUZAR_DUMP_TENSOR_FILE", dump.c_str());
    testing::internal::CaptureStderr();
    exec.Run(Feed("x", Tensor({1, 3}, std::vector<float>{0.5f, -1, 2})));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CPU checkpoint v shape=1,3, range=-1,2 values=0.5,-1,2,\n");
    EXPECT_EQ(std::filesystem::file_size(dump), 12u);
    EnvGuard c2("ZUZAR_CPU_CHECKPOINT", "nothing");
    testing::internal::CaptureStderr();
    exec.Run(Feed("x", Tensor({1, 3})));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- recogniser CTC top-1 ------------------------------------------------------------------

GraphSpec CtcGraph(bool bias, bool weights_constant) {
    GraphSpec g;
    const std::string w = weights_constant ? "w" : "wd";
    std::vector<Bytes> nodes = {NodeProto("Relu", {"x"}, {"h"})};
    if (!weights_constant) nodes.push_back(NodeProto("Identity", {"w"}, {"wd"}));
    if (bias) {
        nodes.push_back(NodeProto("MatMul", {"h", w}, {"p"}));
        nodes.push_back(NodeProto("Add", {"p", "b"}, {"logits"}));
    } else {
        nodes.push_back(NodeProto("MatMul", {"h", w}, {"logits"}));
    }
    nodes.push_back(NodeProto("Softmax", {"logits"}, {"probs"}, "", {AttrI("axis", 2)}));
    g.nodes = nodes;
    g.initializers = {FloatTensor("w", {4, 6}, Pattern(24, 8)),
                      FloatTensor("b", {6}, Pattern(6, 9))};
    g.inputs = {"x"};
    g.outputs = {"probs"};
    return g;
}

TEST(CtcTop1, MatchesArgmaxOfTheFullRun) {
    const Tensor x({2, 5, 4}, Pattern(40, 12, -2, 2));
    for (bool bias : {false, true}) {
        for (bool constant : {true, false}) {
            for (bool disable : {false, true}) {
                std::unique_ptr<EnvGuard> guard;
                if (disable)
                    guard = std::make_unique<EnvGuard>("ZUZAR_DISABLE_FUSED_TERMINAL_CTC", "");
                VuriRezi exec(WriteModel("ctc.onnx", CtcGraph(bias, constant)), kCpu);
                const Tensor probs = exec.Run(Feed("x", x)).at("probs");
                const auto top = exec.RunCtcTop1(Feed("x", x));
                ASSERT_EQ(top.batch, 2);
                ASSERT_EQ(top.steps, 5);
                ASSERT_EQ(top.labels.size(), 10u);
                for (int r = 0; r < 10; ++r) {
                    int best = 0;
                    for (int c = 1; c < 6; ++c)
                        if (probs.data[std::size_t(r * 6 + c)]
                            > probs.data[std::size_t(r * 6 + best)])
                            best = c;
                    EXPECT_EQ(top.labels[std::size_t(r)], best) << r;
                    const bool emits =
                        best != 0 && (r % 5 == 0 || top.labels[std::size_t(r - 1)] != best);
                    EXPECT_NEAR(top.probs[std::size_t(r)],
                                emits ? probs.data[std::size_t(r * 6 + best)] : 0.0f, 1e-5f);
                }
            }
        }
    }
}

TEST(CtcTop1, ResidualPointwisePathComputesTheFusedNode) {
    // x [1, 4, 1, 5] -> residual pointwise convolution -> [1, 4, 5] logits -> Softmax.
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"h"}), NodeProto("Sigmoid", {"x"}, {"res"}),
               NodeProto("FusedPointwiseConvAdd", {"h", "w", "b", "res"}, {"p"}),
               NodeProto("Reshape", {"p", "spec"}, {"logits"}),
               NodeProto("Softmax", {"logits"}, {"probs"}, "", {AttrI("axis", -1)})};
    g.initializers = {FloatTensor("w", {4, 4, 1, 1}, Pattern(16, 2)),
                      FloatTensor("b", {4}, Pattern(4, 3)), FloatTensor("spec", {3}, {1, 4, 5})};
    g.inputs = {"x"};
    g.outputs = {"probs"};
    VuriRezi exec(WriteModel("ctc_residual.onnx", g), kCpu);
    const Tensor x({1, 4, 1, 5}, Pattern(20, 4, -2, 2));
    const auto top = exec.RunCtcTop1(Feed("x", x));
    ASSERT_EQ(top.batch, 1);
    ASSERT_EQ(top.steps, 4);
    const auto& w = exec.impl()->graph.initializers.at("w").data;
    const auto& b = exec.impl()->graph.initializers.at("b").data;
    for (int co = 0; co < 4; ++co) {
        std::vector<float> row(5);
        for (int p = 0; p < 5; ++p) {
            float acc = b[std::size_t(co)];
            for (int ci = 0; ci < 4; ++ci)
                acc +=
                    w[std::size_t(co * 4 + ci)] * std::max(0.0f, x.data[std::size_t(ci * 5 + p)]);
            row[std::size_t(p)] = acc + 1 / (1 + std::exp(-x.data[std::size_t(co * 5 + p)]));
        }
        int best = 0;
        for (int p = 1; p < 5; ++p)
            if (row[std::size_t(p)] > row[std::size_t(best)]) best = p;
        EXPECT_EQ(top.labels[std::size_t(co)], best) << co;
    }
}

TEST(CtcTop1, RefusesGraphsWithoutClassAxisSoftmax) {
    GraphSpec g = CtcGraph(false, true);
    g.nodes.back() = NodeProto("Softmax", {"logits"}, {"probs"}, "", {AttrI("axis", 1)});
    VuriRezi exec(WriteModel("ctc_axis1.onnx", g), kCpu);
    EXPECT_EQ(ErrorOf([&] { exec.RunCtcTop1({}); }),
              "zuzar ONNX: recognizer output is not terminal class-axis Softmax");
    GraphSpec g2;
    g2.nodes = {NodeProto("Relu", {"x"}, {"logits"}), NodeProto("Softmax", {"logits"}, {"probs"})};
    g2.inputs = {"x"};
    g2.outputs = {"probs"};
    VuriRezi exec2(WriteModel("ctc_rank2.onnx", g2), kCpu);
    EXPECT_EQ(ErrorOf([&] {
                  exec2.RunCtcTop1(Feed("x", Tensor({2, 3})));
              }),
              "zuzar ONNX: terminal logits missing");
}

// ---- admission keys and GPU-side helpers -----------------------------------------------------

TEST(AdmissionKeys, ThreadSwitchParsing) {
    const std::uint64_t base = HybridAdmissionContext();
    auto with = [](const char* v) {
        EnvGuard e("ZUZAR_BENCH_THREADS", v);
        return HybridAdmissionContext();
    };
    for (const char* v : {"0", "1025", "8x", "", "16"})
        EXPECT_EQ(with(v), base) << v;
    EXPECT_NE(with("8"), base);
    EXPECT_NE(with("1024"), base);
    EXPECT_NE(with("8"), with("1024"));
    const std::uint64_t plain = WithHybridAdmissionContext(42);
    EXPECT_EQ(WithHybridAdmissionContext(42), plain);
    EnvGuard d("ZUZAR_VULKAN_PREFER_DISCRETE", "");
    EXPECT_NE(WithHybridAdmissionContext(42), plain);
}

TEST(GpuHelpers, DeviceReshapeShape) {
    DeviceValue v;
    v.shape = {2, 3, 4};
    v.slot.valid = true;
    v.slot.count = 24;
    struct Case {
        std::vector<float> spec;
        std::vector<std::int64_t> shape;
        const char* error;
    } cases[] = {{{0, -1}, {2, 12}, nullptr},
                 {{-1, -1}, {}, "zuzar ONNX: multiple reshape inferred dimensions"},
                 {{5, -1}, {}, "zuzar ONNX: GPU reshape mismatch"},
                 {{-2, 12}, {}, "zuzar ONNX: invalid tensor shape"},
                 {{2.9f, 12}, {2, 12}, nullptr}};
    for (const auto& c : cases) {
        const Tensor spec({std::int64_t(c.spec.size())}, c.spec);
        if (c.error) {
            EXPECT_EQ(ErrorOf([&] { DeviceReshapeShape(v, spec); }), c.error);
        } else {
            EXPECT_EQ(DeviceReshapeShape(v, spec), c.shape);
        }
    }
    DeviceValue one;
    one.slot.count = 1;
    EXPECT_TRUE(DeviceReshapeShape(one, Tensor()).empty());
    one.slot.count = 2;
    EXPECT_EQ(ErrorOf([&] { DeviceReshapeShape(one, Tensor()); }),
              "zuzar ONNX: GPU reshape mismatch");
}

TEST(GpuHelpers, MaskWindows) {
    GraphData g;
    g.initializers.emplace("w", Tensor({8, 1, 3, 3}));
    Node conv;
    conv.op_type = "Conv";
    conv.inputs = {"x", "w"};
    conv.attributes["strides"].ints = {1, 2};
    conv.attributes["pads"].ints = {1, 1, 1, 1};
    const MaskWindow w = MaskWindowOf(conv, g);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.kernel, 3);
    EXPECT_EQ(w.stride, 2);
    EXPECT_EQ((10 + w.pad_begin + w.pad_end - w.kernel) / w.stride + 1, 5);
    Node same = conv;
    same.attributes["auto_pad"].s = "SAME_UPPER";
    EXPECT_FALSE(MaskWindowOf(same, g).valid);
    Node pool;
    pool.op_type = "AveragePool";
    pool.attributes["kernel_shape"].ints = {3, 2};
    const MaskWindow p = MaskWindowOf(pool, g);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.kernel, 2);
    EXPECT_EQ(p.stride, 1);
    EXPECT_TRUE(MaskConvLikeOp("FusedDepthwisePointwiseConvGelu"));
    EXPECT_FALSE(MaskConvLikeOp("FusedConvTranspose2x2Add"));
    EXPECT_FALSE(MaskConvLikeOp("ConvTranspose"));
}

TEST(GpuReplay, LookupsAndReleaseWithoutGpu) {
    GraphSpec g;
    g.nodes = {NodeProto("Relu", {"x"}, {"y"})};
    g.inputs = {"x"};
    g.outputs = {"y"};
    const std::string model = WriteModel("replay.onnx", g);
    VuriRezi a(model, kCpu), b(model, kCpu);
    EXPECT_FALSE(a.PeekGpuReplayInput({}, false).valid);
    EXPECT_FALSE(a.PeekGpuReplayInput({1, 3, 48, 320}, true).valid);
    EXPECT_FALSE(a.PeekGpuReplayRgb({1, 3, 960, 960}, 1000, 1000).valid);
    EXPECT_NE(a.impl()->GpuReplayKey({1, 3, 48, 320}, false, 0, 0),
              b.impl()->GpuReplayKey({1, 3, 48, 320}, false, 0, 0));
    EXPECT_NE(a.impl()->GpuReplayKey({1, 3, 48, 320}, true, 0, 0),
              a.impl()->GpuReplayKey({1, 3, 48, 320}, false, 0, 0));
    a.impl()->DropGpuReplayCache(0);
    a.ReleaseGpuConstants();
    a.ReleaseGpuConstants();
    EnvGuard s("ZUZAR_GPU_REPLAY_STATS", "");
    testing::internal::CaptureStderr();
    { VuriRezi c(model, kCpu); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpu_replay_stats batch_requests=0 full_hits=0 key_misses=0 graphs_recorded=0 "
              "live_graphs=0\n");
}

}  // namespace
