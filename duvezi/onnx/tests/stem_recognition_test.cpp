// Recognition of the detector's RGB stem (first 3x3 stride-2 convolution) and of the stem chain
// behind it (two 2x2 convolutions, then max pool, concatenation and 3x3 stride-2 convolution).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {
namespace {

using namespace zztest;

const zizir::Backend kCpu = kBackendCpu;

// What a case changes in the chain graph.
struct Variant {
    const char* what;
    std::string stem_op = "FusedConvRelu";
    std::int64_t stem_stride = 2;
    std::int64_t stem_in = 3;
    std::int64_t stem_out = 16;
    std::vector<std::int64_t> stem_pads = {1, 1, 1, 1};
    std::string stem_auto_pad;
    bool stem_bias = true;
    std::vector<std::int64_t> a_pads = {0, 0, 1, 1};
    bool extra_stem_consumer = false;
    bool tail_bias = true;
    std::int64_t tail_in = 32;  // stem (16) + conv_b (16)
    bool stem_ok = true;
    bool chain_ok = true;
    std::int32_t stem_pad = 1;
};

std::string ChainModel(const Variant& v) {
    GraphSpec g;
    g.inputs = {"x"};
    std::vector<std::string> stem_in = {"x", "w0"};
    if (v.stem_bias) stem_in.push_back("b0");
    std::vector<AttrSpec> stem_attrs = {AttrInts("strides", {v.stem_stride, v.stem_stride})};
    if (!v.stem_auto_pad.empty()) {
        stem_attrs.push_back(AttrS("auto_pad", v.stem_auto_pad));
    } else {
        stem_attrs.push_back(AttrInts("pads", v.stem_pads));
    }
    g.nodes.push_back(NodeProto(v.stem_op, stem_in, {"s"}, "stem", stem_attrs));
    g.nodes.push_back(NodeProto("FusedConvRelu", {"s", "wa", "ba"}, {"a"}, "conv_a",
                                {AttrInts("pads", v.a_pads)}));
    g.nodes.push_back(
        NodeProto("Conv", {"a", "wb", "bb"}, {"b"}, "conv_b", {AttrInts("pads", {0, 0, 1, 1})}));
    std::vector<std::string> tail_in = {"s", "b", "wc"};
    if (v.tail_bias) tail_in.push_back("bc");
    g.nodes.push_back(NodeProto("FusedMaxPoolConcatConvRelu", tail_in, {"c"}, "tail",
                                {AttrInts("strides", {2, 2}), AttrInts("pads", {1, 1, 1, 1})}));
    g.outputs = {"c"};
    if (v.extra_stem_consumer) {
        g.nodes.push_back(NodeProto("Relu", {"s"}, {"r"}));
        g.outputs.push_back("r");
    }
    const std::int64_t o = v.stem_out;
    g.initializers = {
        FloatTensor("w0", {o, v.stem_in, 3, 3}, Pattern(o * v.stem_in * 9, 1)),
        FloatTensor("b0", {o}, Pattern(o, 2)),
        FloatTensor("wa", {8, o, 2, 2}, Pattern(8 * o * 4, 3)),
        FloatTensor("ba", {8}, Pattern(8, 4)),
        FloatTensor("wb", {16, 8, 2, 2}, Pattern(16 * 8 * 4, 5)),
        FloatTensor("bb", {16}, Pattern(16, 6)),
        FloatTensor("wc", {24, v.tail_in, 3, 3}, Pattern(24 * v.tail_in * 9, 7)),
        FloatTensor("bc", {24}, Pattern(24, 8)),
    };
    return WriteModel(std::string("stem_") + v.what + ".onnx", g);
}

TEST(StemRecognition, StemAndChainTable) {
    std::vector<Variant> cases(10);
    cases[0].what = "chain";
    cases[1].what = "stride1";
    cases[1].stem_stride = 1;
    cases[1].stem_ok = cases[1].chain_ok = false;
    cases[2].what = "four_inputs";
    cases[2].stem_in = 4;
    cases[2].stem_ok = cases[2].chain_ok = false;
    cases[3].what = "few_outputs";
    cases[3].stem_out = 4;
    cases[3].tail_in = 20;
    cases[3].stem_ok = cases[3].chain_ok = false;
    cases[4].what = "no_bias";
    cases[4].stem_bias = false;
    cases[4].stem_ok = cases[4].chain_ok = false;
    cases[5].what = "uneven_pads";
    cases[5].stem_pads = {0, 1, 0, 1};
    cases[5].stem_ok = cases[5].chain_ok = false;
    cases[6].what = "same_lower";
    cases[6].stem_auto_pad = "SAME_LOWER";
    cases[7].what = "stem_feeds_more";
    cases[7].extra_stem_consumer = true;
    cases[7].chain_ok = false;
    cases[8].what = "tail_without_bias";
    cases[8].tail_bias = false;
    cases[8].chain_ok = false;
    cases[9].what = "tail_channels";
    cases[9].tail_in = 48;
    cases[9].chain_ok = false;
    for (const Variant& v : cases) {
        VuriRezi exec(ChainModel(v), kCpu);
        VuriRezi::HybridRgbStem stem;
        EXPECT_EQ(exec.DetectorRgbStem(stem), v.stem_ok) << v.what;
        if (v.stem_ok) {
            EXPECT_EQ(stem.output, "s") << v.what;
            EXPECT_EQ(stem.out_channels, 16);
            EXPECT_EQ(stem.kernel, 3);
            EXPECT_EQ(stem.stride, 2);
            EXPECT_EQ(stem.pad, v.stem_pad) << v.what;
            EXPECT_TRUE(stem.relu);
            EXPECT_NE(stem.weights, nullptr);
            EXPECT_NE(stem.bias, nullptr);
        }
        VuriRezi::HybridRgbStemChain chain;
        EXPECT_EQ(exec.DetectorRgbStemChain(chain), v.chain_ok) << v.what;
        if (!v.chain_ok) continue;
        EXPECT_EQ(chain.output, "c");
        EXPECT_EQ(chain.replaced, (std::vector<std::string>{"s", "a", "b"}));
        const auto& c = chain.convs;
        EXPECT_EQ(c[1].kernel, 2);
        EXPECT_EQ(c[1].pad, 0);  // the first of its pads
        EXPECT_EQ(c[1].out_channels, 8);
        EXPECT_TRUE(c[1].relu);
        EXPECT_EQ(c[2].kernel, 2);
        EXPECT_FALSE(c[2].relu);
        EXPECT_EQ(c[3].out_channels, 24);
        EXPECT_EQ(c[3].stride, 2);
        EXPECT_EQ(c[3].pad, 1);
        EXPECT_TRUE(c[3].relu);
    }
}

}  // namespace
}  // namespace zizir::detail
