// The fusion passes on graphs that hold their patterns and near misses, and on the real models:
// every fused graph must compute what the unfused graph computes. The runs use the executor's
// fusion check ("ZUZAR_VERIFY_FUSION"), which runs both graphs and fails on any difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zizir/graph.h"
#include "zizir/kernels/kernels.h"
#include "zizir/vuri_rezi.h"
#include "zizir/vuri_rezi_impl.h"

namespace {

using namespace zizir::detail;
using zztest::ModelPath;

// Sets environment variables for the life of the object and removes them afterwards.
class ScopedEnv {
  public:
    void Set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    ~ScopedEnv() {
        for (const auto& n : names_)
            ::unsetenv(n.c_str());
    }

  private:
    std::vector<std::string> names_;
};

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

std::map<std::string, int> OpCounts(const GraphData& g) {
    std::map<std::string, int> counts;
    for (const Node& n : g.nodes)
        ++counts[n.op_type];
    return counts;
}

std::unordered_map<std::string, Tensor> Feeds(const std::vector<std::int64_t>& shape,
                                              std::uint32_t seed) {
    std::size_t n = 1;
    for (auto d : shape)
        n *= static_cast<std::size_t>(d);
    std::unordered_map<std::string, Tensor> feeds;
    feeds.emplace("x", Tensor(shape, zztest::Pattern(n, seed, -2.0f, 2.0f)));
    return feeds;
}

struct FusionCase {
    std::string file;
    std::vector<std::int64_t> shape;
    std::map<std::string, int> expect;
    std::vector<std::pair<std::string, std::string>> env;
};

std::vector<FusionCase> FusionModels(std::string& dir) {
    dir = std::string(ZZ_ONNX_TEST_BINARY_DIR) + "/fusion";
    const std::string cmd = "/usr/bin/python3 '" + std::string(ZZ_ONNX_TEST_SOURCE_DIR)
                            + "/make_fusion_models.py' '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::vector<FusionCase> cases;
    std::ifstream listing(dir + "/models.txt");
    std::string file, shape, expect, env;
    while (listing >> file >> shape >> expect >> env) {
        FusionCase c;
        c.file = file;
        for (const auto& d : Split(shape, ','))
            c.shape.push_back(std::stoll(d));
        for (const auto& pair : Split(expect, ',')) {
            const auto colon = pair.find(':');
            c.expect[pair.substr(0, colon)] = std::stoi(pair.substr(colon + 1));
        }
        if (env != "-") {
            for (const auto& pair : Split(env, ',')) {
                const auto eq = pair.find('=');
                c.env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// Each pattern fuses into the expected operators (and each near miss keeps its own), and the
// fused graph's outputs equal the unfused graph's within 1e-5 relative.
TEST(FusionPasses, PatternsFuseAndKeepTheirOutputs) {
    std::string dir;
    const auto cases = FusionModels(dir);
    if (cases.empty()) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    EXPECT_GE(cases.size(), 50u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ScopedEnv env;
        env.Set("ZUZAR_VERIFY_FUSION", "1e-5");
        for (const auto& [name, value] : c.env)
            env.Set(name, value);
        VuriRezi exec(dir + "/" + c.file, zizir::detail::kBackendCpu);
        const auto counts = OpCounts(exec.impl()->graph);
        for (const auto& [op, want] : c.expect) {
            const auto it = counts.find(op);
            EXPECT_EQ(it == counts.end() ? 0 : it->second, want) << op;
        }
        for (std::uint32_t seed : {3u, 4u}) {
            try {
                const auto out = exec.Run(Feeds(c.shape, seed));
                EXPECT_FALSE(out.empty());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// The check itself reports a difference: a tolerance far below float rounding makes the folded
// batch norm's last-bit differences fail the run, naming the output.
TEST(FusionPasses, CheckReportsDifferences) {
    std::string dir;
    const auto cases = FusionModels(dir);
    if (cases.empty()) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    ScopedEnv env;
    env.Set("ZUZAR_VERIFY_FUSION", "1e-30");
    VuriRezi exec(dir + "/conv_bn_relu.onnx", zizir::detail::kBackendCpu);
    try {
        exec.Run(Feeds({1, 8, 6, 7}, 3));
        FAIL() << "no difference reported";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("fusion check: output y value"), std::string::npos)
            << e.what();
    }
}

// Without fusion the loader keeps the model's own operators.
TEST(FusionPasses, UnfusedPipelineKeepsTheModelsOperators) {
    std::string dir;
    const auto cases = FusionModels(dir);
    if (cases.empty()) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    const GraphData g = ParseModel(dir + "/conv_bn_relu.onnx", PassOptions{false});
    const std::map<std::string, int> want{{"BatchNormalization", 1}, {"Conv", 1}, {"Relu", 1}};
    EXPECT_EQ(OpCounts(g), want);
}

struct RealCase {
    const char* file;
    std::vector<std::int64_t> shape;
};

// The shipped models, fused and unfused, on one and two images.
TEST(FusionPasses, RealModelsKeepTheirOutputs) {
    const RealCase models[] = {
        {"ch_PP-OCRv4_det_infer.onnx", {1, 3, 96, 160}},
        {"ch_PP-OCRv4_det_infer.onnx", {2, 3, 64, 64}},
        {"ch_PP-OCRv4_rec_infer.onnx", {2, 3, 48, 160}},
        {"ch_ppocr_mobile_v2.0_cls_infer.onnx", {2, 3, 48, 192}},
    };
    if (!std::filesystem::exists(ModelPath(models[0].file)))
        GTEST_SKIP() << "OCR models not in " << zztest::CacheDir() << " (run ./dev setup)";
    for (const auto& m : models) {
        SCOPED_TRACE(m.file);
        ScopedEnv env;
        env.Set("ZUZAR_VERIFY_FUSION", "1e-5");
        VuriRezi exec(ModelPath(m.file), zizir::detail::kBackendCpu);
        const GraphData unfused = ParseModel(ModelPath(m.file), PassOptions{false});
        EXPECT_LT(exec.impl()->graph.nodes.size(), unfused.nodes.size());
        try {
            exec.Run(Feeds(m.shape, 9));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace

namespace {

// The detector's stem is recognised in the fused graph, and computing it with the stem kernel
// outside the graph, as the OCR pipeline does, gives the graph's own result.
TEST(FusionPasses, DetectorStemChainFeedsTheGraph) {
    std::string dir;
    const auto cases = FusionModels(dir);
    if (cases.empty()) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    VuriRezi exec(dir + "/detector_stem.onnx", zizir::detail::kBackendCpu);
    VuriRezi::HybridRgbStemChain chain;
    ASSERT_TRUE(exec.DetectorRgbStemChain(chain));
    const auto& c = chain.convs;
    EXPECT_EQ(c[0].out_channels, 16);
    EXPECT_EQ(c[0].pad, 1);
    EXPECT_TRUE(c[0].relu);
    EXPECT_EQ(c[1].kernel, 2);
    EXPECT_EQ(c[2].out_channels, 16);
    EXPECT_EQ(c[3].stride, 2);
    EXPECT_TRUE(c[3].relu);
    EXPECT_EQ(chain.output, "c");
    EXPECT_EQ(chain.replaced, (std::vector<std::string>{"s", "a", "b"}));
    VuriRezi::HybridRgbStem stem;
    EXPECT_TRUE(exec.DetectorRgbStem(stem));
    EXPECT_EQ(stem.output, "s");

    const int H = 66, W = 70;
    auto feeds = Feeds({1, 3, H, W}, 5);
    const Tensor& x = feeds.at("x");
    const int oh = ((H - 1) / 2 + 2 - 2) / 2 + 1, ow = ((W - 1) / 2 + 2 - 2) / 2 + 1;
    Tensor s({1, 16, oh, ow});
    kernels::DetStemFromNchw(s.data.data(), x.data.data(), c[0].weights, c[0].bias, 16,
                             c[1].weights, c[1].bias, 8, c[2].weights, c[2].bias, 16, c[3].weights,
                             c[3].bias, 16, H, W, c[0].relu, c[3].relu);
    std::unordered_map<std::string, Tensor> front;
    front.emplace(chain.output, std::move(s));
    for (const std::string& name :
         {std::string("x"), std::string("s"), std::string("a"), std::string("b")})
        front.emplace(name, Tensor({1}, std::vector<float>{0}));
    const Tensor want = exec.Run(std::move(feeds)).at("y");
    const Tensor got = exec.Run(std::move(front)).at("y");
    ASSERT_EQ(got.shape, want.shape);
    for (std::size_t i = 0; i < want.data.size(); ++i)
        ASSERT_NEAR(got.data[i], want.data[i], 1e-5f) << i;
}

// Graphs that do not start with the whole stem are refused.
TEST(FusionPasses, DetectorStemChainRefusesOtherGraphs) {
    std::string dir;
    const auto cases = FusionModels(dir);
    if (cases.empty()) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    VuriRezi::HybridRgbStemChain chain;
    for (const char* file :
         {"conv_relu.onnx", "conv_maxpool_concat.onnx", "concat_conv_relu.onnx"}) {
        VuriRezi exec(dir + "/" + file, zizir::detail::kBackendCpu);
        EXPECT_FALSE(exec.DetectorRgbStemChain(chain)) << file;
        EXPECT_TRUE(chain.output.empty()) << file;
    }
}

}  // namespace
