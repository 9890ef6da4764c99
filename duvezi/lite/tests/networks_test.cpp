// The four networks on every kernel build: outputs against the generator's NumPy references
// (random weights), the load-time lowering, and the errors of malformed graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "det_net.hpp"
#include "order_net.hpp"
#include "rec_net.hpp"
#include "test_util.hpp"
#include "vessil_script.hpp"

namespace zizir::vessil {
namespace {

using lite_test::Arr;
using lite_test::Attr;
using lite_test::Env;
using lite_test::Fixture;
using lite_test::FloatTensor;
using lite_test::IntTensor;
using lite_test::LoadArr;
using lite_test::Model;
using lite_test::Node;
using lite_test::Pb;

// The kernel builds this processor can run, forced through the environment.
std::vector<const char*> Isas() {
    std::vector<const char*> v = {"scalar"};
    if (cpu::Avx2Fma()) v.push_back("avx2");
    if (cpu::Avx512Kern()) v.push_back("avx512");
    return v;
}

template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Detection network.

void RunDet(const DetNet& net, const std::vector<float>& img, int h, int w, std::vector<float>& out,
            int& c, int& oh, int& ow) {
    net.Run(img.data(), h, w, out, c, oh, ow);
}

TEST(DetNet, MatchesTheReferenceOnEveryBuild) {
    for (const char* isa : Isas()) {
        Env env("ZUZAR_FORCE_ISA", isa);
        for (const char* name : {"det_convs", "det_concat", "det_tail"}) {
            const auto in = LoadArr<float>(Fixture(std::string("cases/") + name + ".in"));
            const auto want = LoadArr<float>(Fixture(std::string("cases/") + name + ".out"));
            DetNet net(Fixture(std::string("cases/") + name + ".onnx"), 3);
            EXPECT_STREQ(net.kern()->name, isa);
            std::vector<float> out;
            int c = 0, oh = 0, ow = 0;
            for (int run = 0; run < 2; ++run) {  // the second run works on recycled buffers
                RunDet(net, in.data, in.dims[0], in.dims[1], out, c, oh, ow);
                ASSERT_EQ(c, want.dims[0]) << name;
                ASSERT_EQ(oh, want.dims[1]) << name;
                ASSERT_EQ(ow, want.dims[2]) << name;
                ASSERT_EQ(out.size(), want.data.size());
                for (std::size_t i = 0; i < out.size(); ++i)
                    ASSERT_NEAR(out[i], want.data[i], 1e-4 * (1 + std::fabs(want.data[i])))
                        << name << " " << isa << " at " << i;
            }
        }
    }
}

[[noreturn]] void NoFuseChild() {
    ::setenv("ZUZAR_VESSIL_NOFUSE", "1", 1);
    ::setenv("ZUZAR_VESSIL_PROFILE", "1", 1);
    const auto in = LoadArr<float>(Fixture("cases/det_concat.in"));
    const auto want = LoadArr<float>(Fixture("cases/det_concat.out"));
    DetNet net(Fixture("cases/det_concat.onnx"), 2);
    std::vector<float> out;
    int c = 0, oh = 0, ow = 0;
    RunDet(net, in.data, in.dims[0], in.dims[1], out, c, oh, ow);
    bool ok = out.size() == want.data.size();
    for (std::size_t i = 0; ok && i < out.size(); ++i)
        ok = std::fabs(out[i] - want.data[i]) <= 1e-4 * (1 + std::fabs(want.data[i]));
    std::exit(ok ? 0 : 1);
}

TEST(DetNet, FusionsOffGiveTheSameMapsAndProfileLabels) {
    // A fresh process: the switches are read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(NoFuseChild(), ::testing::ExitedWithCode(0),
                "  Conv_1x1 +[0-9.]+ ms\n(.|\n)*  Softplus +[0-9.]+ ms");
}

[[noreturn]] void DumpChild(const char* dir) {
    ::setenv("ZUZAR_VESSIL_DUMP", dir, 1);
    const auto in = LoadArr<float>(Fixture("cases/det_convs.in"));
    DetNet net(Fixture("cases/det_convs.onnx"), 1);
    std::vector<float> out;
    int c = 0, oh = 0, ow = 0;
    RunDet(net, in.data, in.dims[0], in.dims[1], out, c, oh, ow);
    // Node 0 is the single-channel stem: 24 channels at 12 x 10.
    const std::string b = lite_test::ReadFile(std::string(dir) + "/0.bin");
    std::int32_t head[4] = {0, 0, 0, 0};
    if (b.size() >= 16) std::memcpy(head, b.data(), 16);
    const bool written = head[0] == 24 && head[1] == 12 && head[2] == 10
                         && b.size() == 16 + 4u * static_cast<std::size_t>(head[3]) * 120;
    // A missing directory only skips the files.
    std::exit(c == 3 && (written || std::string(dir) == "/nonexistent/dir") ? 0 : 1);
}

TEST(DetNet, DumpsEveryPlainLayerWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lite_test::TempDir d;
    EXPECT_EXIT(DumpChild(d.path().c_str()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(DumpChild("/nonexistent/dir"), ::testing::ExitedWithCode(0), "");
}

std::string ConvModel(int o, int c, int k, std::vector<Attr> attrs, bool hswish,
                      std::vector<Pb> extra_nodes = {}) {
    std::vector<Pb> nodes = {Node("Conv", {"x", "w", "b"}, {"y"}, std::move(attrs))};
    if (hswish) nodes.push_back(Node("HardSwish", {"y"}, {"z"}));
    for (auto& n : extra_nodes)
        nodes.push_back(std::move(n));
    const auto w = lite_test::Random(static_cast<std::size_t>(o) * c * k * k, 3);
    return Model(nodes,
                 {FloatTensor("w", {o, c, k, k}, w),
                  FloatTensor("b", {o}, std::vector<float>(static_cast<std::size_t>(o), 0.5f))});
}

TEST(DetNet, LoweringPreparesEachConvolutionForm) {
    lite_test::TempDir d;
    {
        Env env("ZUZAR_FORCE_ISA", "scalar");
        // Folding: a HardSwish reading the Conv's only use.
        DetNet folded(d.File("a.onnx", ConvModel(1, 1, 3,
                                                 {Attr("pads").ints({1, 1, 2, 2}),
                                                  Attr("strides").ints({2, 1})},
                                                 true)),
                      1);
        const auto* cw = folded.conv(0);
        ASSERT_NE(cw, nullptr);
        EXPECT_EQ(cw->act, 1);
        EXPECT_TRUE(folded.skipped(1));
        EXPECT_EQ(cw->pad, 1);
        EXPECT_EQ(cw->stride, 2);
        // Read by one more node: no folding.
        DetNet shared(
            d.File("b.onnx", ConvModel(1, 1, 3, {}, true, {Node("Add", {"y", "z"}, {"s"})})), 1);
        EXPECT_EQ(shared.conv(0)->act, 0);
        EXPECT_FALSE(shared.skipped(1));
    }
    if (cpu::Avx2Fma()) {
        Env env("ZUZAR_FORCE_ISA", "avx2");
        struct Case {
            int o;
            std::size_t w, small, narrow;
        };
        for (const Case c :
             {Case{3, 16 * 5, 16 * 5, 4 * 5}, Case{6, 16 * 5, 16 * 5, 0}, Case{9, 16 * 5, 0, 0}}) {
            DetNet net(d.File("p.onnx", ConvModel(c.o, 5, 1, {}, false)), 1);
            const auto* cw = net.conv(0);
            EXPECT_EQ(cw->w.size(), c.w) << c.o;
            EXPECT_EQ(cw->w_small.size(), c.small) << c.o;
            EXPECT_EQ(cw->w_narrow.size(), c.narrow) << c.o;
            if (c.o == 3) {
                EXPECT_EQ(cw->bias4, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.0f}));
            }
        }
    }
    if (cpu::Avx512Kern()) {
        Env env("ZUZAR_FORCE_ISA", "avx512");
        DetNet net(d.File("q.onnx", ConvModel(16, 5, 1, {}, false)), 1);
        EXPECT_STREQ(net.kern_small()->name, "avx2");
        EXPECT_EQ(net.conv(0)->w.size(), 32u * 5);
        EXPECT_EQ(net.conv(0)->w_small.size(), 16u * 5);
    }
}

TEST(DetNet, LoweringRefusesUnsupportedConvolutions) {
    lite_test::TempDir d;
    auto error = [&](const std::string& model) {
        return ErrorOf([&] { DetNet net(d.File("m.onnx", model), 1); });
    };
    EXPECT_EQ(error(ConvModel(4, 1, 3, {Attr("dilations").ints({1, 1})}, false)), "");
    EXPECT_EQ(error(ConvModel(4, 1, 3, {Attr("dilations").ints({2, 2})}, false)),
              "vessil det: dilation");
    EXPECT_EQ(error(ConvModel(4, 3, 3, {}, false)), "vessil det: unsupported Conv");
    EXPECT_EQ(error(ConvModel(4, 1, 9, {}, false)), "vessil det: unsupported Conv");
    EXPECT_EQ(error(ConvModel(4, 1, 9, {Attr("group").i(4)}, false)), "");
    const std::string nonsquare = Model(
        {Node("Conv", {"x", "w", "b"}, {"y"})},
        {FloatTensor("w", {1, 1, 3, 2}, std::vector<float>(6, 1)), FloatTensor("b", {1}, {0})});
    EXPECT_EQ(error(nonsquare), "vessil det: non-square kernel");
    EXPECT_THROW(DetNet(d.File("n.onnx", Model({Node("Conv", {"x", "nope", "b"}, {"y"})}, {})), 1),
                 std::out_of_range);
    EXPECT_EQ(error(""), "");  // an empty graph loads; its run reports what it misses
}

// Runs a hand-made graph on a 4 x 4 image and returns the error (empty on success).
std::string RunError(const std::string& model, int h = 4, int w = 4) {
    lite_test::TempDir d;
    return ErrorOf([&] {
        DetNet net(d.File("m.onnx", model), 2);
        std::vector<float> img(static_cast<std::size_t>(h) * w, 0.5f), out;
        int c = 0, oh = 0, ow = 0;
        net.Run(img.data(), h, w, out, c, oh, ow);
    });
}

TEST(DetNet, RunErrors) {
    const auto w4 = FloatTensor("w4", {4, 1, 1, 1}, {1, 2, 3, 4});
    const auto b4 = FloatTensor("b4", {4}, {0, 0, 0, 0});
    const auto conv4 = Node("Conv", {"x", "w4", "b4"}, {"c4"}, {Attr("strides").ints({1})});
    auto ints = [](const std::string& n, std::vector<std::int64_t> v) {
        return IntTensor(n, {static_cast<std::int64_t>(v.size())}, v);
    };
    struct Case {
        const char* what;
        std::string model;
        const char* error;
    };
    const Case cases[] = {
        {"missing float", Model({Node("Relu", {"q"}, {"y"})}, {}),
         "vessil det: unsupported op Relu"},
        {"missing input", Model({Node("HardSwish", {"q"}, {"y"})}, {}),
         "vessil det: missing float q"},
        {"missing int", Model({Node("Cast", {"q"}, {"y"})}, {}), "vessil det: missing int q"},
        {"add shape",
         Model({Node("Conv", {"x", "w4", "b4"}, {"c"}), Node("Add", {"c", "x"}, {"y"})}, {w4, b4}),
         "vessil det: Add shape"},
        {"mul scalar", Model({Node("Mul", {"x", "x"}, {"y"})}, {}),
         "vessil det: Mul expects scalar"},
        {"unsqueeze", Model({Node("Unsqueeze", {"q"}, {"y"})}, {}),
         "vessil det: Unsqueeze input missing"},
        {"s2d perm",
         Model({Node("Unsqueeze", {"x"}, {"u"}),
                Node("Transpose", {"u"}, {"t"}, {Attr("perm").ints({0, 1, 2, 3, 4, 5})})},
               {}),
         "vessil det: unexpected s2d perm"},
        {"s2d op", Model({Node("Unsqueeze", {"x"}, {"u"}), Node("Relu", {"u"}, {"t"})}, {}),
         "vessil det: unexpected s2d op Relu"},
        {"s2d end", Model({Node("Unsqueeze", {"x"}, {"u"}), Node("Reshape", {"u"}, {"t"})}, {}),
         "vessil det: s2d without Squeeze"},
        {"slice step",
         Model({Node("Slice", {"x", "s", "e", "a", "st"}, {"y"})},
               {ints("s", {0}), ints("e", {1}), ints("a", {1}), ints("st", {2})}),
         "vessil det: Slice step"},
        {"slice axis",
         Model({Node("Slice", {"x", "s", "e", "a"}, {"y"})},
               {ints("s", {0}), ints("e", {1}), ints("a", {0})}),
         "vessil det: float Slice axis"},
        {"concat shape",
         Model({conv4, Node("Unsqueeze", {"c4"}, {"u"}), Node("Squeeze", {"u"}, {"s"}),
                Node("Concat", {"x", "s"}, {"y"})},
               {w4, b4}),
         "vessil det: Concat shape"},
        {"d2s", Model({Node("DepthToSpace", {"x"}, {"y"}, {Attr("blocksize").i(2)})}, {}),
         "vessil det: DepthToSpace"},
        {"tail op",
         Model({conv4, Node("DepthToSpace", {"c4"}, {"d"}, {Attr("blocksize").i(2)}),
                Node("Relu", {"d"}, {"y"})},
               {w4, b4}),
         "vessil det: unexpected tail op Relu"},
        {"tail cut",
         Model({conv4, Node("DepthToSpace", {"c4"}, {"d"}, {Attr("blocksize").i(2)}),
                Node("Slice", {"d", "s", "e", "a"}, {"y"})},
               {w4, b4, ints("s", {0}), ints("e", {1}), ints("a", {1})}),
         "vessil det: tail"},
        {"gather range",
         Model({Node("Gather", {"d", "i"}, {"g"}), Node("Cast", {"g"}, {"y"})},
               {ints("d", {1, 16, 80, 80}), ints("i", {4})}),
         "vessil det: Gather index"},
        {"conv input channels",
         Model({Node("Conv", {"x", "w", "b"}, {"y"})},
               {FloatTensor("w", {2, 4, 1, 1}, std::vector<float>(8, 1)),
                FloatTensor("b", {2}, {0, 0})}),
         "vessil det: Conv input channels"},
        {"conv output size",
         Model({Node("Conv", {"x", "w", "b"}, {"y"})},
               {FloatTensor("w", {2, 1, 5, 5}, std::vector<float>(50, 1)),
                FloatTensor("b", {2}, {0, 0})}),
         "vessil det: Conv output size"},
        {"constant value", Model({Node("Constant", {}, {"k"})}, {}), ""},
    };
    for (const auto& c : cases) {
        const std::string got = RunError(c.model);
        if (std::string(c.what) == "constant value") {
            EXPECT_NE(got, "") << c.what;  // missing "value": the lookup's own error
            continue;
        }
        EXPECT_EQ(got, c.error) << c.what;
    }
    // Odd sizes at space-to-depth.
    const std::string s2d =
        Model({Node("Unsqueeze", {"x"}, {"u"}), Node("Squeeze", {"u"}, {"y"})}, {});
    EXPECT_EQ(RunError(s2d, 3, 4), "vessil det: s2d odd size");
    // A depthwise layer fed a map whose channel stride is neither panel padding.
    const std::string dw = Model(
        {Node("Conv", {"x", "w", "b"}, {"y"})},
        {FloatTensor("w", {1, 1, 3, 3}, std::vector<float>(9, 1)), FloatTensor("b", {1}, {0})});
    if (cpu::Avx2Fma()) {
        Env env("ZUZAR_FORCE_ISA", "avx2");
        EXPECT_EQ(RunError(dw), "vessil det: dw channel stride");
    }
}

// Runs an image whose pixel i holds the value i.
void RunRamp(const DetNet& net, int h, int w, std::vector<float>& out, int& c, int& oh, int& ow) {
    std::vector<float> img(static_cast<std::size_t>(h) * w);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<float>(i);
    net.Run(img.data(), h, w, out, c, oh, ow);
}

TEST(DetNet, SpaceToDepthGatherAndNearestResize) {
    lite_test::TempDir d;
    // Space to depth of a 4 x 4 map: channel 4c + 2dy + dx.
    {
        DetNet net(
            d.File("s.onnx",
                   Model({Node("Unsqueeze", {"x"}, {"u"}), Node("Squeeze", {"u"}, {"y"})}, {})),
            1);
        std::vector<float> out;
        int c = 0, oh = 0, ow = 0;
        RunRamp(net, 4, 4, out, c, oh, ow);
        ASSERT_EQ(c, 4);
        ASSERT_EQ(oh, 2);
        EXPECT_EQ(out[1 * 4 + 0], 1.0f);   // channel 1 of pixel (0, 0) is input (0, 1)
        EXPECT_EQ(out[2 * 4 + 3], 14.0f);  // channel 2 of pixel (1, 1) is input (3, 2)
    }
    // Resize of 10 x 10 to the last two entries of a gathered shape: output 19 reads input 9.
    {
        const std::string m = Model(
            {Node("Gather", {"shape", "i"}, {"hw"}),
             Node("Constant", {}, {"head"}, {Attr("value").tensor(IntTensor("", {2}, {1, 1}))}),
             Node("Concat", {"head", "hw"}, {"sizes"}),
             Node("Resize", {"x", "", "", "sizes"}, {"y"})},
            {IntTensor("shape", {4}, {1, 16, 20, 20}), IntTensor("i", {2}, {-1, -2})});
        DetNet net(d.File("r.onnx", m), 1);
        std::vector<float> out;
        int c = 0, oh = 0, ow = 0;
        RunRamp(net, 10, 10, out, c, oh, ow);
        ASSERT_EQ(oh, 20);
        ASSERT_EQ(ow, 20);
        EXPECT_EQ(out[19 * 20 + 19], 99.0f);
        EXPECT_EQ(out[19 * 20 + 0], 90.0f);
        EXPECT_EQ(out[1 * 20 + 3], 1.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Recognition network.

TEST(RecNet, MatchesTheReferenceOnEveryBuild) {
    const auto images = LoadArr<float>(Fixture("cases/rec_random.in"));
    const auto widths = LoadArr<std::int64_t>(Fixture("cases/rec_random.widths"));
    const auto labels = LoadArr<std::int64_t>(Fixture("cases/rec_random.labels"));
    const auto probs = LoadArr<float>(Fixture("cases/rec_random.probs"));
    const auto margin = LoadArr<float>(Fixture("cases/rec_random.margin"));
    const int batch = images.dims[0], h = images.dims[1], w = images.dims[2], t = w / 4;
    for (const char* isa : Isas()) {
        Env env("ZUZAR_FORCE_ISA", isa);
        RecNet net(Fixture("cases/rec_random.onnx"), 3);
        EXPECT_EQ(net.desc, isa);
        EXPECT_EQ(net.blocks.size(), 2u);
        EXPECT_EQ(net.classes, 37);
        std::vector<std::int64_t> lab(static_cast<std::size_t>(batch) * t, -1),
            len(static_cast<std::size_t>(batch));
        std::vector<float> pr(lab.size(), -1.0f);
        net.Run(images.data.data(), batch, h, w, widths.data.data(), lab.data(), pr.data(),
                len.data());
        EXPECT_EQ(len, (std::vector<std::int64_t>{10, 5, 16, 1, 0}));
        for (std::size_t i = 0; i < lab.size(); ++i) {
            if (margin.data[i] > 1e-3f) {
                EXPECT_EQ(lab[i], labels.data[i]) << isa << " " << i;
            }
            EXPECT_NEAR(pr[i], probs.data[i], 2e-4) << isa << " " << i;
        }
    }
}

TEST(RecNet, Int8LayersStayCloseToFloat) {
    const auto images = LoadArr<float>(Fixture("cases/rec_random.in"));
    const auto widths = LoadArr<std::int64_t>(Fixture("cases/rec_random.widths"));
    const auto labels = LoadArr<std::int64_t>(Fixture("cases/rec_random.labels"));
    const auto margin = LoadArr<float>(Fixture("cases/rec_random.margin"));
    const int batch = images.dims[0], h = images.dims[1], w = images.dims[2];
    struct Case {
        const char* value;
        const char* suffix;
    };
    for (const Case c : {Case{"1", "(all)"}, Case{"all", "(all)"}, Case{"head", "(head)"},
                         Case{"ALL", ""}, Case{"0", ""}, Case{"", ""}}) {
        Env env("ZUZAR_VESSIL_INT8", c.value);
        RecNet net(Fixture("cases/rec_random.onnx"), 2);
        const std::string want = std::string(net.kern->name)
                                 + (*c.suffix ? std::string("+") + Int8Isa() + c.suffix : "");
        EXPECT_EQ(net.desc, want) << c.value;
        std::vector<std::int64_t> lab(static_cast<std::size_t>(batch) * (w / 4)),
            len(static_cast<std::size_t>(batch));
        std::vector<float> pr(lab.size());
        net.Run(images.data.data(), batch, h, w, widths.data.data(), lab.data(), pr.data(),
                len.data());
        int confident = 0, agree = 0;
        for (std::size_t i = 0; i < lab.size(); ++i)
            if (margin.data[i] > 0.5f) {
                ++confident;
                agree += lab[i] == labels.data[i] ? 1 : 0;
            }
        ASSERT_GT(confident, 10);
        EXPECT_EQ(agree, confident) << c.value;  // clear decisions survive int8 rounding
    }
}

// A recogniser graph of `convs` convolutions (stem, blocks, head) with a batch normalisation.
std::string RecModel(int convs, bool bn, int dw_taps = 9, bool drop_bias = false,
                     int last_hidden = 6) {
    std::vector<Pb> nodes;
    std::vector<Pb> inits;
    const int dim = 4, hidden = 6;
    auto conv = [&](int i, int o, int c, int kh, int kw) {
        const std::string w = "w" + std::to_string(i), b = "b" + std::to_string(i);
        nodes.push_back(Node("Conv", {"x", w, b}, {"y" + std::to_string(i)}));
        inits.push_back(FloatTensor(w, {o, c, kh, kw},
                                    lite_test::Random(static_cast<std::size_t>(o) * c * kh * kw,
                                                      static_cast<std::uint32_t>(i))));
        if (!(drop_bias && i == 2))
            inits.push_back(
                FloatTensor(b, {o}, std::vector<float>(static_cast<std::size_t>(o), 0.1f)));
    };
    conv(0, dim, 1, 8, 2);
    if (bn) {
        nodes.push_back(Node("BatchNormalization", {"y0", "g", "bb", "m", "v"}, {"n"}));
        for (const char* n : {"g", "bb", "m", "v"})
            inits.push_back(FloatTensor(n, {dim}, std::vector<float>(dim, 1.0f)));
    }
    for (int i = 1; i + 1 < convs; ++i) {
        switch ((i - 1) % 5) {
            case 0:
                conv(i, dim, 1, 1, dw_taps);
                break;
            case 1:
                conv(i, i > 5 ? last_hidden : hidden, dim, 1, 1);
                break;
            case 2:
                conv(i, 2, hidden, 1, 1);
                break;
            case 3:
                conv(i, hidden, 2, 1, 1);
                break;
            default:
                conv(i, dim, hidden, 1, 1);
        }
    }
    conv(convs - 1, 5, dim, 1, 1);
    return Model(nodes, inits);
}

TEST(RecNet, GraphLayoutChecks) {
    lite_test::TempDir d;
    auto error = [&](const std::string& m) {
        return ErrorOf([&] { RecNet net(d.File("r.onnx", m), 1); });
    };
    EXPECT_EQ(error(RecModel(7, true)), "");
    EXPECT_EQ(error(RecModel(12, true)), "");
    EXPECT_EQ(error(RecModel(8, true)), "vessil rec: unexpected graph layout");
    EXPECT_EQ(error(RecModel(11, true)), "vessil rec: unexpected graph layout");
    EXPECT_EQ(error(RecModel(7, false)), "vessil rec: unexpected graph layout");
    EXPECT_EQ(error(RecModel(7, true, 7)), "vessil rec: dw kernel != 9");
    EXPECT_EQ(error(RecModel(7, true, 9, true)), "vessil rec: missing initializer b2");
    EXPECT_EQ(error(RecModel(12, true, 9, false, 7)), "vessil rec: unexpected graph layout");
    Env env("ZUZAR_FORCE_ISA", "scalar");  // dim 4 is a whole number of panels only here
    RecNet net(d.File("ok.onnx", RecModel(12, true)), 4);
    EXPECT_EQ(net.blocks.size(), 2u);
    EXPECT_EQ(net.patch_h, 8);
    EXPECT_EQ(net.patch_w, 2);
    std::vector<float> img(8 * 10, 0.5f), pr(10);
    std::vector<std::int64_t> lab(10), len(2), widths = {10, 0};
    net.Run(img.data(), 1, 8, 10, widths.data(), lab.data(), pr.data(), len.data());
    EXPECT_EQ(len[0], 5);
    EXPECT_EQ(ErrorOf([&] {
                  net.Run(img.data(), 1, 7, 10, widths.data(), lab.data(), pr.data(), len.data());
              }),
              "vessil rec: unsupported input height/channels");
    // An item of content width 0 keeps zero labels and scores.
    std::vector<float> two(2 * 8 * 10, 0.5f), pr2(10, 9.0f);
    std::vector<std::int64_t> lab2(10, 9);
    widths = {9, 0};
    net.Run(two.data(), 2, 8, 10, widths.data(), lab2.data(), pr2.data(), len.data());
    EXPECT_EQ(len, (std::vector<std::int64_t>{5, 0}));
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(lab2[static_cast<std::size_t>(i)], 0);
        EXPECT_EQ(pr2[static_cast<std::size_t>(i)], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Script classifier.

TEST(ScriptNet, MatchesTheReferenceOnEveryBuildDirectAndWinograd) {
    const auto images = LoadArr<float>(Fixture("cases/script_random.in"));
    const auto widths = LoadArr<std::int64_t>(Fixture("cases/script_random.widths"));
    const auto want = LoadArr<float>(Fixture("cases/script_random.scores"));
    const int batch = images.dims[0], h = images.dims[1], w = images.dims[2];
    for (const char* isa : Isas())
        for (const char* wino : {static_cast<const char*>(nullptr), "1"}) {
            Env env("ZUZAR_FORCE_ISA", isa);
            Env wenv("ZUZAR_VESSIL_WINO", wino);
            ScriptNet net(Fixture("cases/script_random.onnx"), 3);
            ASSERT_EQ(net.layers.size(), 4u);
            EXPECT_TRUE(net.layers[0].wino_w[0].empty());  // one input channel: never Winograd
            EXPECT_EQ(!net.layers[1].wino_w[0].empty(), wino != nullptr);
            std::vector<float> scores(static_cast<std::size_t>(batch));
            net.Run(images.data.data(), batch, h, w, widths.data.data(), scores.data());
            for (int i = 0; i < batch; ++i)
                EXPECT_NEAR(scores[static_cast<std::size_t>(i)],
                            want.data[static_cast<std::size_t>(i)], 2e-5)
                    << isa << (wino ? " winograd" : "") << " item " << i;
        }
}

std::string ScriptModel(const std::vector<std::string>& ops, int conv_k = 3, std::int64_t pad = 1,
                        std::int64_t pool_stride = 2, int gemm_rows = 1, std::int64_t group = 1,
                        int third_cin = 0) {
    std::vector<Pb> nodes;
    std::vector<Pb> inits;
    int cin = 1, i = 0;
    for (const auto& op : ops) {
        const std::string n = std::to_string(i++);
        if (op == "Conv") {
            const int cout = 2;
            if (i > 6 && third_cin > 0) cin = third_cin;  // a stage that reads more than it gets
            nodes.push_back(
                Node("Conv", {"x", "w" + n, "b" + n}, {"y" + n},
                     {Attr("pads").ints({pad, pad, pad, pad}), Attr("group").i(group)}));
            inits.push_back(FloatTensor(
                "w" + n, {cout, cin, conv_k, conv_k},
                lite_test::Random(static_cast<std::size_t>(cout) * cin * conv_k * conv_k, 5)));
            inits.push_back(FloatTensor("b" + n, {cout}, {0.1f, 0.2f}));
            cin = cout;
        } else if (op == "Gemm") {
            nodes.push_back(Node("Gemm", {"x", "w" + n, "b" + n}, {"y" + n}));
            inits.push_back(
                FloatTensor("w" + n, {gemm_rows, cin},
                            std::vector<float>(static_cast<std::size_t>(gemm_rows) * cin, 1.0f)));
            inits.push_back(FloatTensor("b" + n, {1}, {0.0f}));
        } else if (op == "MaxPool" || op == "AveragePool") {
            nodes.push_back(Node(op, {"x"}, {"y" + n},
                                 {Attr("kernel_shape").ints({2, 2}),
                                  Attr("strides").ints({pool_stride, pool_stride})}));
        } else {
            nodes.push_back(Node(op, {"x"}, {"y" + n}));
        }
    }
    return Model(nodes, inits);
}

TEST(ScriptNet, GraphLayoutChecks) {
    std::vector<std::string> good = {"AveragePool"};
    for (int i = 0; i < 4; ++i)
        for (const char* op : {"Conv", "Relu", "MaxPool"})
            good.push_back(op);
    good.push_back("Gemm");
    auto with = [&](auto edit) {
        auto v = good;
        edit(v);
        return v;
    };
    lite_test::TempDir d;
    auto error = [&](const std::string& m) {
        return ErrorOf([&] { ScriptNet net(d.File("s.onnx", m), 1); });
    };
    EXPECT_EQ(error(ScriptModel(good)), "");
    EXPECT_EQ(error(ScriptModel(with([](auto& v) { v[0] = "MaxPool"; }))),
              "vessil script: unexpected graph layout");
    EXPECT_EQ(error(ScriptModel(with([](auto& v) {
                  v.insert(v.end() - 1, {"Conv", "Relu", "MaxPool"});
              }))),
              "vessil script: unexpected graph layout");
    EXPECT_EQ(error(ScriptModel(good, 3, 1, 1)), "vessil script: pool");
    EXPECT_EQ(error(ScriptModel(good, 5)), "vessil script: conv");
    EXPECT_EQ(error(ScriptModel(good, 3, 0)), "vessil script: conv");
    EXPECT_EQ(error(ScriptModel(good, 3, 1, 2, 1, 2)), "vessil script: conv");
    EXPECT_EQ(error(ScriptModel(good, 3, 1, 2, 2)), "vessil script: gemm");
    EXPECT_EQ(error(ScriptModel(good, 3, 1, 2, 1, 1, 5)), "vessil script: unexpected graph layout");
    ScriptNet net(d.File("ok.onnx", ScriptModel(good)), 1);
    std::vector<float> img(48 * 40, 0.5f), score(1);
    std::vector<std::int64_t> widths = {40};
    EXPECT_EQ(ErrorOf([&] { net.Run(img.data(), 1, 48, 40, widths.data(), score.data()); }),
              "vessil script: height must be a multiple of 32");
    net.Run(img.data(), 1, 32, 40, widths.data(), score.data());
    EXPECT_GT(score[0], 0.0f);
    EXPECT_LT(score[0], 1.0f);
}

[[noreturn]] void ScriptProfileChild() {
    ::setenv("ZUZAR_VESSIL_PROFILE", "", 1);
    ScriptNet net(Fixture("lite/script.onnx"), 1);
    std::vector<float> img(32 * 64, 0.0f), score(1);
    std::vector<std::int64_t> widths = {64};
    net.Run(img.data(), 1, 32, 64, widths.data(), score.data());
    std::exit(0);
}

TEST(ScriptNet, StageTimesAtExitWhenProfiling) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ScriptProfileChild(), ::testing::ExitedWithCode(0),
                "script stage 0 [0-9.]+ ms\n(script stage [1-7] [0-9.]+ ms\n)+"
                "script stage 8 0.0 ms\nscript stage 9 0.0 ms");
}

// ---------------------------------------------------------------------------------------------
// Reading-order network.

TEST(OrderNet, MatchesTheReferenceOnEveryBuild) {
    const auto feats = LoadArr<float>(Fixture("cases/order_random.in"));
    const auto order = LoadArr<float>(Fixture("cases/order_random.order"));
    const auto block = LoadArr<float>(Fixture("cases/order_random.block"));
    const auto classes = LoadArr<float>(Fixture("cases/order_random.classes"));
    const int n = feats.dims[0];
    for (const char* isa : Isas()) {
        Env env("ZUZAR_FORCE_ISA", isa);
        OrderNet net(Fixture("cases/order_random.onnx"), 3);
        EXPECT_EQ(net.dim, 32);
        EXPECT_EQ(net.layers.size(), 2u);
        EXPECT_EQ(net.classes, 6);
        EXPECT_EQ(net.freq_count, 3);
        EXPECT_EQ(net.raw_dim, 16);
        EXPECT_EQ(net.pair_div, 5.0f);
        std::vector<float> o(static_cast<std::size_t>(n) * n), b(o.size()),
            c(static_cast<std::size_t>(n) * 6);
        std::vector<float> o2(o.size()), b2(o.size()), c2(c.size());
        std::vector<float> rel(static_cast<std::size_t>(n) * n);
        const std::vector<std::uint8_t> ones(static_cast<std::size_t>(n), 1);
        net.Run(feats.data.data(), nullptr, n, o.data(), b.data(), c.data(), rel.data());
        net.Run(feats.data.data(), ones.data(), n, o2.data(), b2.data(), c2.data(), nullptr);
        for (std::size_t i = 0; i < o.size(); ++i) {
            EXPECT_NEAR(o[i], order.data[i], 2e-3 * (1 + std::fabs(order.data[i])))
                << isa << " " << i;
            EXPECT_NEAR(b[i], block.data[i], 2e-3 * (1 + std::fabs(block.data[i])))
                << isa << " " << i;
            EXPECT_EQ(o[i], o2[i]);  // a mask of ones is no mask
        }
        for (std::size_t i = 0; i < c.size(); ++i)
            EXPECT_NEAR(c[i], classes.data[i], 2e-3 * (1 + std::fabs(classes.data[i]))) << isa;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(o[static_cast<std::size_t>(i) * n + i], 0.0f);
            for (int j = 0; j < n; ++j) {
                EXPECT_EQ(o[static_cast<std::size_t>(i) * n + j],
                          -o[static_cast<std::size_t>(j) * n + i]);
                EXPECT_EQ(rel[static_cast<std::size_t>(i) * n + j],
                          rel[static_cast<std::size_t>(j) * n + i]);
            }
        }
        // One line: its own order logit is 0 and attention over one key is the identity.
        std::vector<float> one(1), ob(1), oc(6);
        net.Run(feats.data.data(), nullptr, 1, one.data(), ob.data(), oc.data(), nullptr);
        EXPECT_EQ(one[0], 0.0f);
    }
}

// A model of `dense` MatMul/Add layers, `norms` layer norms and a frequency constant.
std::string OrderModel(int dense, int norms, bool freqs, int in = 32, float div = 8.0f,
                       int proj_out = 8) {
    std::vector<Pb> nodes;
    std::vector<Pb> inits;
    if (freqs) nodes.push_back(Node("Mul", {"f", "fc"}, {"ang"}));
    nodes.push_back(
        Node("Constant", {}, {"fc"}, {Attr("value").tensor(FloatTensor("", {2}, {4, 1}))}));
    nodes.push_back(
        Node("Constant", {}, {"dv"}, {Attr("value").tensor(FloatTensor("", {1}, {div}))}));
    const int d = 8;
    for (int i = 0; i < dense; ++i) {
        const int rows = i == 0 ? in : d, cols = i == 2 ? 3 * d : (i == 3 ? proj_out : d);
        const std::string w = "w" + std::to_string(i), b = "b" + std::to_string(i),
                          o = "m" + std::to_string(i);
        nodes.push_back(Node("MatMul", {"x", w}, {o}));
        nodes.push_back(Node("Add", {o, b}, {"a" + std::to_string(i)}));
        inits.push_back(FloatTensor(w, {rows, cols},
                                    lite_test::Random(static_cast<std::size_t>(rows) * cols,
                                                      static_cast<std::uint32_t>(i))));
        inits.push_back(
            FloatTensor(b, {cols}, std::vector<float>(static_cast<std::size_t>(cols), 0.0f)));
    }
    for (int i = 0; i < norms; ++i) {
        const std::string g = "g" + std::to_string(i), b = "n" + std::to_string(i);
        nodes.push_back(Node("LayerNormalization", {"x", g, b}, {"l" + std::to_string(i)}));
        inits.push_back(FloatTensor(g, {d}, std::vector<float>(d, 1.0f)));
        inits.push_back(FloatTensor(b, {d}, std::vector<float>(d, 0.0f)));
    }
    nodes.push_back(Node("Div", {"s", "dv"}, {"q"}));
    return Model(nodes, inits);
}

TEST(OrderNet, GraphLayoutChecks) {
    lite_test::TempDir d;
    auto error = [&](const std::string& m) {
        return ErrorOf([&] { OrderNet net(d.File("o.onnx", m), 1); });
    };
    EXPECT_EQ(error(OrderModel(13, 3, true)), "");
    EXPECT_EQ(error(OrderModel(12, 3, true)), "vessil order: unexpected graph layout");
    EXPECT_EQ(error(OrderModel(14, 3, true)), "vessil order: unexpected graph layout");
    EXPECT_EQ(error(OrderModel(13, 2, true)), "vessil order: unexpected graph layout");
    EXPECT_EQ(error(OrderModel(13, 3, false)), "vessil order: unexpected graph layout");
    EXPECT_EQ(error(OrderModel(13, 3, true, 16)), "vessil order: dims");  // no raw features left
    EXPECT_EQ(error(OrderModel(13, 3, true, 32, 8.0f, 9)), "vessil order: dims");  // proj 8 -> 9
    OrderNet eight(d.File("a.onnx", OrderModel(13, 3, true)), 1);
    EXPECT_EQ(eight.pair_div, 8.0f);
    EXPECT_EQ(eight.raw_dim, 16);
    OrderNet two(d.File("b.onnx", OrderModel(13, 3, true, 32, 2.0f)), 1);
    EXPECT_FLOAT_EQ(two.pair_div, std::sqrt(128.0f));
}

}  // namespace
}  // namespace zizir::vessil
