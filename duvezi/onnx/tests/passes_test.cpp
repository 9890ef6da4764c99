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
