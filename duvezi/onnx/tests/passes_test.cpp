// The preparation passes of the loader and the pipeline's pruning and dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "test_support.h"
#include "zizir/graph.h"

namespace {

using namespace zizir::detail;

Node MakeNode(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
              const std::string& name = "") {
    Node n;
    n.op_type = op;
    n.name = name;
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return n;
}

Attribute Ints(std::vector<std::int64_t> v) {
    Attribute a;
    a.ints = std::move(v);
    return a;
}

std::vector<std::string> OpTypes(const GraphData& g) {
    std::vector<std::string> ops;
    for (const auto& n : g.nodes)
        ops.push_back(n.op_type);
    return ops;
}

TEST(LowerConstantNodes, SliceAttributesBecomeNumberedInitialisers) {
    GraphData g;
    Node s0 = MakeNode("Slice", {"data"}, {"a"});
    s0.attributes["starts"] = Ints({0});
    s0.attributes["ends"] = Ints({2});
    s0.attributes["axes"] = Ints({1});
    Node three = MakeNode("Slice", {"a", "s", "e"}, {"b"});
    three.attributes["starts"] = Ints({0});
    three.attributes["ends"] = Ints({1});
    Node s1 = MakeNode("Slice", {"b"}, {"c"});
    s1.attributes["starts"] = Ints({1, 2});
    s1.attributes["ends"] = Ints({3, 4});
    g.nodes = {s0, three, s1};
    LowerConstantNodes(g);
    EXPECT_EQ(g.nodes[0].inputs,
              (std::vector<std::string>{"data", "__zuzar_slice_starts_0", "__zuzar_slice_ends_0",
                                        "__zuzar_slice_axes_0"}));
    EXPECT_EQ(g.nodes[1].inputs.size(), 3u);
    EXPECT_EQ(g.nodes[2].inputs,
              (std::vector<std::string>{"b", "__zuzar_slice_starts_1", "__zuzar_slice_ends_1"}));
    const Tensor& ends1 = g.initializers.at("__zuzar_slice_ends_1");
    EXPECT_EQ(ends1.shape, std::vector<std::int64_t>{2});
    EXPECT_EQ(std::vector<float>(ends1.data.begin(), ends1.data.end()), (std::vector<float>{3, 4}));
    EXPECT_EQ(g.initializers.at("__zuzar_slice_axes_0").data[0], 1.0f);
}

TEST(LowerConstantNodes, ConstantBecomesInitialiserAndOverwrites) {
    GraphData g;
    g.initializers.emplace("c", Tensor({1}, std::vector<float>{9}));
    Node c = MakeNode("Constant", {}, {"c"});
    c.attributes["value"].t = std::make_shared<Tensor>(Tensor({2}, std::vector<float>{1, 2}));
    g.nodes = {c, MakeNode("Relu", {"c"}, {"y"})};
    LowerConstantNodes(g);
    EXPECT_EQ(OpTypes(g), std::vector<std::string>{"Relu"});
    EXPECT_EQ(g.initializers.at("c").shape, std::vector<std::int64_t>{2});
    EXPECT_EQ(g.initializers.at("c").data[1], 2.0f);
}

TEST(LowerConstantNodes, ConstantWithoutTensorFails) {
    GraphData g;
    Node c = MakeNode("Constant", {}, {"c"});
    c.attributes["value_float"].f = 1.0f;
    g.nodes = {c};
    try {
        LowerConstantNodes(g);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar ONNX: Constant without a tensor value");
    }
}

TEST(PruneInitializerInputs, DropsInitialiserNamesKeepingOrder) {
    GraphData g;
    g.inputs = {"a", "w", "b", "a"};
    g.initializers.emplace("w", Tensor({1}));
    PruneInitializerInputs(g);
    EXPECT_EQ(g.inputs, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(EliminateInternalIdentity, ChainsResolveAndOutputsKeepProducers) {
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        std::vector<std::string> outputs;
        std::vector<std::string> ops;
        std::vector<std::string> last_inputs;
    };
    std::vector<Case> cases = {
        {"chain of two",
         {MakeNode("Identity", {"X"}, {"a"}), MakeNode("Identity", {"a"}, {"b"}),
          MakeNode("Conv", {"b", "W"}, {"y"})},
         {"y"},
         {"Conv"},
         {"X", "W"}},
        {"identity to graph output stays",
         {MakeNode("Relu", {"X"}, {"r"}), MakeNode("Identity", {"r"}, {"y"})},
         {"y"},
         {"Relu", "Identity"},
         {"r"}},
        {"identity with empty input stays",
         {MakeNode("Identity", {""}, {"a"}), MakeNode("Relu", {"a"}, {"y"})},
         {"y"},
         {"Identity", "Relu"},
         {"a"}},
        {"self-named identity does not hang",
         {MakeNode("Identity", {"a"}, {"a"}), MakeNode("Relu", {"a"}, {"y"})},
         {"y"},
         {"Identity", "Relu"},
         {"a"}},
    };
    for (auto& c : cases) {
        GraphData g;
        g.nodes = c.nodes;
        g.outputs = c.outputs;
        EliminateInternalIdentity(g);
        EXPECT_EQ(OpTypes(g), c.ops) << c.what;
        EXPECT_EQ(g.nodes.back().inputs, c.last_inputs) << c.what;
    }
}

TEST(TransposeInverse, InversePairsCollapseOnlyWhenSafe) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> p1, p2;
        bool second_reader;
        bool mid_is_output;
        bool end_is_output;
        std::vector<std::string> ops;
    };
    const std::vector<std::int64_t> nhwc{0, 2, 3, 1}, nchw{0, 3, 1, 2};
    std::vector<Case> cases = {
        {"inverse pair", nhwc, nchw, false, false, false, {"Relu"}},
        {"same perm twice", nhwc, nhwc, false, false, false, {"Transpose", "Transpose", "Relu"}},
        {"intermediate read twice",
         nhwc,
         nchw,
         true,
         false,
         false,
         {"Transpose", "Transpose", "Relu", "Relu"}},
        {"intermediate is output",
         nhwc,
         nchw,
         false,
         true,
         false,
         {"Transpose", "Transpose", "Relu"}},
        {"second output is graph output", nhwc, nchw, false, false, true, {"Identity", "Relu"}},
    };
    for (const auto& c : cases) {
        GraphData g;
        Node t1 = MakeNode("Transpose", {"x"}, {"m"});
        t1.attributes["perm"] = Ints(c.p1);
        Node t2 = MakeNode("Transpose", {"m"}, {"t"});
        t2.attributes["perm"] = Ints(c.p2);
        g.nodes = {t1, t2, MakeNode("Relu", {"t"}, {"y"})};
        if (c.second_reader) g.nodes.push_back(MakeNode("Relu", {"m"}, {"z"}));
        g.outputs = {"y"};
        if (c.mid_is_output) g.outputs.push_back("m");
        if (c.end_is_output) g.outputs.push_back("t");
        EliminateInternalIdentity(g);
        FuseTransposeInverse(g);
        EliminateInternalIdentity(g);
        EXPECT_EQ(OpTypes(g), c.ops) << c.what;
        if (c.ops == std::vector<std::string>{"Relu"}) {
            EXPECT_EQ(g.nodes[0].inputs[0], "x") << c.what;
        }
        if (c.end_is_output) {
            EXPECT_EQ(g.nodes[0].name, "fused_transpose_inverse");
        }
    }
}

TEST(PruneUnusedInitializers, KeepsReadInputAndOutputNames) {
    GraphData g;
    for (const char* n : {"used", "unused", "as_input", "as_output"})
        g.initializers.emplace(n, Tensor({1}));
    g.inputs = {"as_input"};
    g.outputs = {"as_output"};
    g.nodes = {MakeNode("Add", {"x", "used"}, {"y"})};
    PruneUnusedInitializers(g);
    EXPECT_EQ(g.initializers.size(), 3u);
    EXPECT_FALSE(g.initializers.count("unused"));
}

TEST(Node, CopiesShareAttributeTensors) {
    std::weak_ptr<Tensor> weak;
    {
        Node a = MakeNode("Constant", {}, {"c"});
        a.attributes["value"].t = std::make_shared<Tensor>(Tensor({1}));
        weak = a.attributes["value"].t;
        Node b(a);
        EXPECT_EQ(b.attributes.at("value").t.get(), a.attributes.at("value").t.get());
        Node moved(std::move(a));
        EXPECT_TRUE(a.attributes.empty());
        EXPECT_TRUE(a.op_type.empty());
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}

TEST(ParseModel, DumpsFusedGraphOnlyWhenAsked) {
    zztest::GraphSpec spec;
    spec.nodes = {zztest::NodeProto("Relu", {"x"}, {"r"}),
                  zztest::NodeProto("Add", {"r", "r"}, {"a"}),
                  zztest::NodeProto("Relu", {"a"}, {"y"})};
    spec.inputs = {"x"};
    spec.outputs = {"y"};
    const std::string path = zztest::WriteModel("dump.onnx", spec);
    struct Case {
        bool ops, nodes;
        std::string expected;
    } cases[] = {
        {false, true, ""},
        {true, false, "zuzar fused graph " + path + " (3 nodes):\n  Add: 1\n  Relu: 2\n"},
        {true, true,
         "zuzar fused graph " + path
             + " (3 nodes):\n  Add: 1\n  Relu: 2\n    Relu (x) -> r\n    Add (r, r) -> a\n    Relu "
               "(a) -> y\n"},
    };
    for (const auto& c : cases) {
        if (c.ops) ::setenv("ZUZAR_DUMP_FUSED_OPS", "", 1);
        if (c.nodes) ::setenv("ZUZAR_DUMP_FUSED_NODES", "1", 1);
        testing::internal::CaptureStderr();
        (void)ParseModel(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
        ::unsetenv("ZUZAR_DUMP_FUSED_OPS");
        ::unsetenv("ZUZAR_DUMP_FUSED_NODES");
    }
}

TEST(ParseModel, GraphInputThatIsInitialiserIsDropped) {
    zztest::GraphSpec spec;
    spec.nodes = {zztest::NodeProto("Add", {"x", "w"}, {"y"})};
    spec.initializers = {zztest::FloatTensor("w", {1}, {1.0f})};
    spec.inputs = {"x", "w"};
    spec.outputs = {"y"};
    GraphData g = ParseModel(zztest::WriteModel("init_input.onnx", spec));
    EXPECT_EQ(g.inputs, std::vector<std::string>{"x"});
    EXPECT_TRUE(g.initializers.count("w"));
}

}  // namespace

// ---- fusion passes --------------------------------------------------------------------------

namespace {

void Init(GraphData& g, const std::string& name, std::vector<std::int64_t> shape, float v = 0.5f) {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(d);
    g.initializers.insert_or_assign(name, Tensor(std::move(shape), std::vector<float>(n, v)));
}

class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() { ::unsetenv(name_); }

  private:
    const char* name_;
};

// ReduceMean, Conv, Relu, Conv, HardSigmoid, Mul over c channels.
GraphData SeBlock(std::int64_t c) {
    GraphData g;
    g.outputs = {"y"};
    Node r = MakeNode("ReduceMean", {"x"}, {"m"}, "se");
    r.attributes["axes"] = Ints({2, 3});
    g.nodes = {r,
               MakeNode("Conv", {"m", "w1", "b1"}, {"c1"}),
               MakeNode("Relu", {"c1"}, {"a"}),
               MakeNode("Conv", {"a", "w2", "b2"}, {"c2"}),
               MakeNode("HardSigmoid", {"c2"}, {"g"}),
               MakeNode("Mul", {"x", "g"}, {"t"}),
               MakeNode("Relu", {"t"}, {"y"})};
    Init(g, "w1", {4, c, 1, 1});
    Init(g, "b1", {4});
    Init(g, "w2", {c, 4, 1, 1});
    Init(g, "b2", {c});
    return g;
}

}  // namespace

TEST(FuseActivationChains, SeGateChannelMinimumAndItsSwitches) {
    struct Case {
        const char* min;
        const char* enable;
        const char* disable;
        std::int64_t channels;
        bool fused;
    };
    for (const Case& c :
         {Case{nullptr, nullptr, nullptr, 32, true}, Case{nullptr, nullptr, nullptr, 16, false},
          Case{"16", nullptr, nullptr, 16, true}, Case{"16x", nullptr, nullptr, 16, false},
          Case{"", nullptr, nullptr, 16, false}, Case{"0", nullptr, nullptr, 16, false},
          Case{"70000", nullptr, nullptr, 16, false}, Case{nullptr, "", nullptr, 16, true},
          Case{nullptr, "1", "0", 32, false}}) {
        EnvGuard min("ZUZAR_SE_GATE_FUSION_MIN_CHANNELS", c.min);
        EnvGuard enable("ZUZAR_ENABLE_SE_GATE_FUSION", c.enable);
        EnvGuard disable("ZUZAR_DISABLE_SE_GATE_FUSION", c.disable);
        GraphData g = SeBlock(c.channels);
        FuseActivationChains(g);
        const bool fused = g.nodes[0].op_type == "FusedSEGateMul";
        EXPECT_EQ(fused, c.fused) << (c.min ? c.min : "-") << " " << c.channels;
        if (fused) {
            EXPECT_EQ(g.nodes[0].name, "se_se_gate_mul");
            EXPECT_EQ(g.nodes[0].inputs, (std::vector<std::string>{"x", "w1", "b1", "w2", "b2"}));
            EXPECT_FLOAT_EQ(g.nodes[0].attributes.at("alpha").f, 0.2f);
            EXPECT_FLOAT_EQ(g.nodes[0].attributes.at("beta").f, 0.5f);
        }
    }
}

TEST(FuseActivationChains, ActivationProductsNamesAndAttributes) {
    GraphData g;
    g.outputs = {"y"};
    g.nodes = {MakeNode("Conv", {"x", "w"}, {"c"}, "c1"), MakeNode("Relu", {"c"}, {"r"}),
               MakeNode("Conv", {"r", "w"}, {"d"}),       MakeNode("HardSigmoid", {"d"}, {"h"}),
               MakeNode("Conv", {"h", "w"}, {"e"}),       MakeNode("Sigmoid", {"e"}, {"y"})};
    Init(g, "w", {2, 2, 1, 1});
    FuseActivationChains(g);
    ASSERT_EQ(OpTypes(g), (std::vector<std::string>{"FusedConvRelu", "FusedConvHardSigmoid",
                                                    "FusedConvSigmoid"}));
    EXPECT_EQ(g.nodes[0].name, "c1_relu");
    EXPECT_EQ(g.nodes[0].outputs, std::vector<std::string>{"r"});
    EXPECT_EQ(g.nodes[1].name, "fused_conv_gate");
    EXPECT_FLOAT_EQ(g.nodes[1].attributes.at("__zuzar_fused_alpha").f, 0.2f);
    EXPECT_FLOAT_EQ(g.nodes[1].attributes.at("__zuzar_fused_beta").f, 0.5f);
    EXPECT_EQ(g.nodes[2].name, "fused_conv_gate");
}

TEST(FuseActivationChains, FoldsBatchNormAndMissingBiases) {
    GraphData g;
    g.outputs = {"y"};
    g.nodes = {MakeNode("Conv", {"x", "w"}, {"c"}),
               MakeNode("BatchNormalization", {"c", "s", "b", "m", "v"}, {"n"}),
               MakeNode("Conv", {"n", "wd"}, {"d"}, "dw"), MakeNode("Conv", {"d", "wp"}, {"p"}),
               MakeNode("Relu", {"p"}, {"y"})};
    g.nodes[2].attributes["group"].i = 1;
    Init(g, "w", {1, 1, 1, 1}, 3.0f);
    Init(g, "s", {1}, 2.0f);
    Init(g, "b", {1}, 1.0f);
    Init(g, "m", {1}, 3.0f);
    Init(g, "v", {1}, 4.0f - 1e-5f);
    Init(g, "wd", {1, 1, 3, 3});
    Init(g, "wp", {5, 1, 1, 1});
    FuseActivationChains(g);
    FuseActivationChains(g);
    // scale 2 / sqrt(4) = 1: the weight stays 3 and the bias is (0 - 3) * 1 + 1.
    ASSERT_EQ(OpTypes(g),
              (std::vector<std::string>{"Conv", "FusedDepthwisePointwiseConv", "Relu"}));
    EXPECT_EQ(g.nodes[0].name, "fused_conv_batchnorm");
    EXPECT_NEAR(g.initializers.at("__zuzar_folded_weight_0").data[0], 3.0f, 1e-6f);
    EXPECT_NEAR(g.initializers.at("__zuzar_folded_bias_0").data[0], -2.0f, 1e-6f);
    EXPECT_EQ(g.nodes[1].name, "dw_pointwise");
    EXPECT_EQ(g.nodes[1].inputs,
              (std::vector<std::string>{"n", "wd", "__zuzar_zero_depthwise_bias_2", "wp",
                                        "__zuzar_zero_pointwise_bias_2"}));
    EXPECT_EQ(g.initializers.at("__zuzar_zero_pointwise_bias_2").data.size(), 5u);
}

TEST(FuseActivationChains, PatternsNeedNeighboursAndRoomToTheEnd) {
    GraphData g;
    g.outputs = {"y", "z"};
    // The Relu reads the Conv but does not stand right after it.
    g.nodes = {MakeNode("Conv", {"x", "w"}, {"c"}), MakeNode("Sigmoid", {"x"}, {"z"}),
               MakeNode("Relu", {"c"}, {"r"}), MakeNode("HardSigmoid", {"r"}, {"h"})};
    g.nodes.push_back(MakeNode("Mul", {"h", "r"}, {"y"}));
    g.nodes[3].attributes["alpha"].f = 1.0f / 6.0f;
    Init(g, "w", {2, 2, 1, 1});
    FuseActivationChains(g);
    EXPECT_EQ(OpTypes(g), (std::vector<std::string>{"Conv", "Sigmoid", "Relu", "FusedHardSwish"}));
    GraphData empty;
    FuseActivationChains(empty);
    EXPECT_TRUE(empty.nodes.empty());
}

TEST(FuseDepthwiseExpandGelu, MinimumGroupSwitchAndTheExcludedLayer) {
    auto graph = [](std::int64_t group, const std::string& out) {
        GraphData g;
        g.outputs = {"y"};
        Node d = MakeNode("Conv", {"x", "wd"}, {out}, "dw");
        d.attributes["group"].i = group;
        d.attributes["pads"] = Ints({1, 1, 1, 1});
        g.nodes = {d, MakeNode("FusedExpandGeluProjectAdd", {out, "w1", "", "w2", ""}, {"y"})};
        Init(g, "wd", {group, 1, 3, 3});
        return g;
    };
    struct Case {
        const char* min;
        const char* any;
        std::int64_t group;
        bool fused;
    };
    for (const Case& c : {Case{nullptr, nullptr, 8, false}, Case{nullptr, nullptr, 16, true},
                          Case{"8", nullptr, 8, true}, Case{"abc", nullptr, 8, false},
                          Case{"0", nullptr, 8, false}, Case{"2000", nullptr, 8, false},
                          Case{"8x", nullptr, 8, false}, Case{nullptr, "", 4, true}}) {
        EnvGuard min("ZUZAR_DW_EXPAND_MIN_GROUP", c.min);
        EnvGuard any("ZUZAR_ENABLE_DEPTHWISE_EXPAND_GELU", c.any);
        GraphData g = graph(c.group, "d");
        FuseDepthwiseExpandGelu(g);
        EXPECT_EQ(g.nodes.size() == 1, c.fused) << (c.min ? c.min : "-") << " " << c.group;
        if (g.nodes.size() == 1) {
            EXPECT_EQ(g.nodes[0].name, "dw_expand_gelu");
            EXPECT_EQ(g.nodes[0].inputs[2], "__zuzar_zero_dw_expand_bias_0");
            EXPECT_EQ(g.nodes[0].attributes.at("auto_pad").s, "NOTSET");
        }
    }
    GraphData excluded = graph(896, "p2o.pd_op.depthwise_conv2d.12.0");
    FuseDepthwiseExpandGelu(excluded);
    EXPECT_EQ(excluded.nodes.size(), 2u);
    GraphData other = graph(896, "p2o.pd_op.depthwise_conv2d.13.0");
    FuseDepthwiseExpandGelu(other);
    EXPECT_EQ(other.nodes.size(), 1u);
}

TEST(FuseQkvTransposeSlices, SlotsFollowStartsAndGroupsAbandonWhole) {
    auto graph = [](std::vector<float> starts, bool squeeze_apart) {
        GraphData g;
        g.outputs = {"y"};
        Node t = MakeNode("Transpose", {"x"}, {"t"});
        t.attributes["perm"] = Ints({2, 0, 3, 1, 4});
        g.nodes = {t};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string s = std::to_string(k);
            Init(g, "s" + s, {1}, starts[k]);
            Init(g, "e" + s, {1}, starts[k] + 1);
            g.nodes.push_back(MakeNode("Slice", {"t", "s" + s, "e" + s}, {"sl" + s}, "slice" + s));
            Node q = MakeNode("Squeeze", {"sl" + s}, {"q" + s});
            q.attributes["axes"] = Ints({0});
            if (squeeze_apart && k == 1) {
                g.nodes.push_back(MakeNode("Relu", {"x"}, {"gap"}));
            }
            g.nodes.push_back(q);
        }
        g.nodes.push_back(MakeNode("Concat", {"q0", "q1", "q2"}, {"y"}));
        return g;
    };
    GraphData g = graph({2, 0, 1}, false);
    FuseQkvTransposeSlices(g);
    ASSERT_EQ(OpTypes(g), (std::vector<std::string>{"FusedQkvSplit", "Concat"}));
    EXPECT_EQ(g.nodes[0].name, "slice0_qkv_split");
    EXPECT_EQ(g.nodes[0].inputs, std::vector<std::string>{"x"});
    EXPECT_EQ(g.nodes[0].outputs, (std::vector<std::string>{"q1", "q2", "q0"}));
    for (auto [starts, apart] : {std::pair{std::vector<float>{0, 0, 1}, false},
                                 std::pair{std::vector<float>{0, 1, 2}, true}}) {
        GraphData h = graph(starts, apart);
        const std::size_t before = h.nodes.size();
        FuseQkvTransposeSlices(h);
        EXPECT_EQ(h.nodes.size(), before);
    }
}

TEST(FuseDepthwisePointwiseActivation, FamiliesAndTheirSwitches) {
    auto graph = [](const char* act) {
        GraphData g;
        g.outputs = {"y"};
        g.nodes = {MakeNode("FusedDepthwisePointwiseConv", {"x", "a", "b", "c", "d"}, {"q"}),
                   MakeNode(act, {"q"}, {"z"}), MakeNode("Identity", {"z"}, {"y"})};
        return g;
    };
    {
        GraphData g = graph("Relu");
        FuseDepthwisePointwiseActivation(g);
        EXPECT_EQ(g.nodes[0].op_type, "FusedDepthwisePointwiseConvRelu");
        EXPECT_EQ(g.nodes[0].name, "_relu");
        GraphData s = graph("Sigmoid");
        FuseDepthwisePointwiseActivation(s);
        EXPECT_EQ(s.nodes.size(), 3u);
    }
    EnvGuard gelu_off("ZUZAR_DISABLE_DEPTHWISE_POINTWISE_GELU_FUSION", "");
    GraphData gelu = graph("FusedGelu");
    FuseDepthwisePointwiseActivation(gelu);
    EXPECT_EQ(gelu.nodes.size(), 3u);
    GraphData hs = graph("FusedHardSwish");
    FuseDepthwisePointwiseActivation(hs);
    EXPECT_EQ(hs.nodes[0].op_type, "FusedDepthwisePointwiseConvHardSwish");
}

TEST(FuseConvBatchNormHardSwish, FoldsIntoTheConvolutionAcrossASqueeze) {
    GraphData g;
    g.outputs = {"y"};
    g.nodes = {MakeNode("Conv", {"x", "w", "b"}, {"c"}, "k"), MakeNode("Squeeze", {"c"}, {"q"}),
               MakeNode("FusedBatchNormHardSwish", {"q", "s", "t"}, {"y"})};
    Init(g, "w", {1, 3, 1, 1}, 3.0f);
    Init(g, "b", {1}, 0.5f);
    Init(g, "s", {1}, 2.0f);
    Init(g, "t", {1}, 1.0f);
    FuseConvBatchNormHardSwish(g);
    ASSERT_EQ(OpTypes(g), (std::vector<std::string>{"FusedConvHardSwish", "Squeeze"}));
    EXPECT_EQ(g.nodes[0].name, "k_bn_hswish");
    EXPECT_EQ(g.nodes[0].outputs, std::vector<std::string>{"c"});
    EXPECT_EQ(g.nodes[1].outputs, std::vector<std::string>{"y"});
    EXPECT_FLOAT_EQ(g.initializers.at("__zuzar_hswish_w_0").data[0], 6.0f);
    EXPECT_FLOAT_EQ(g.initializers.at("__zuzar_hswish_b_0").data[0], 2.0f);
}

TEST(FuseSEGateFromFusedOps, ResidualFormAndParameterDefaults) {
    GraphData g;
    g.outputs = {"y"};
    g.nodes = {MakeNode("GlobalAveragePool", {"x"}, {"m"}, "gap"),
               MakeNode("FusedConvRelu", {"m", "w1", "b1"}, {"c1"}),
               MakeNode("FusedConvHardSigmoid", {"c1", "w2", "b2"}, {"g"}),
               MakeNode("Mul", {"g", "x"}, {"sm"}), MakeNode("Add", {"x", "sm"}, {"y"})};
    Init(g, "w1", {2, 8, 1, 1});
    Init(g, "b1", {2});
    Init(g, "w2", {8, 2, 1, 1});
    Init(g, "b2", {8});
    {
        EnvGuard off("ZUZAR_DISABLE_SE_RESIDUAL_FUSION", "");
        GraphData kept = g;
        FuseSEGateFromFusedOps(kept);
        EXPECT_EQ(kept.nodes.size(), 5u);
    }
    FuseSEGateFromFusedOps(g);
    ASSERT_EQ(OpTypes(g), std::vector<std::string>{"FusedSEGateMul"});
    EXPECT_EQ(g.nodes[0].name, "gap_se_residual");
    EXPECT_EQ(g.nodes[0].attributes.at("residual").i, 1);
    EXPECT_FLOAT_EQ(g.nodes[0].attributes.at("alpha").f, 0.2f);
    EXPECT_FLOAT_EQ(g.nodes[0].attributes.at("beta").f, 0.5f);
}

TEST(FuseConvTransposeChain, PacksTheSecondStage) {
    GraphData g;
    g.outputs = {"y"};
    g.nodes = {MakeNode("FusedConvTransposeRelu", {"x", "w1", "b1"}, {"u"}),
               MakeNode("FusedConvTransposeSigmoid", {"u", "w2", "b2"}, {"y"})};
    Init(g, "w1", {4, 16, 2, 2});
    Init(g, "b1", {16});
    Init(g, "w2", {16, 1, 2, 2}, 0.25f);
    Init(g, "b2", {1}, 7.0f);
    FuseConvTransposeChain(g);
    ASSERT_EQ(OpTypes(g), std::vector<std::string>{"FusedConvTransposeChain"});
    const Tensor& packed = g.initializers.at("__zuzar_ct_chain_w1b1_0");
    ASSERT_EQ(packed.data.size(), 65u);
    EXPECT_EQ(packed.data.back(), 7.0f);
    EXPECT_EQ(g.nodes[0].name, "fused_convtranspose_chain");
}
