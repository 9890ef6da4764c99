// Whole-graph runs of the three OCR models against the reference runtime.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"
#include "zizir/vuri_rezi.h"

namespace {

using namespace zizir::detail;
using zztest::CacheDir;
using zztest::ModelPath;

struct RefOutput {
    std::vector<std::int64_t> dims;
    std::vector<float> data;
};

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Runs the reference runtime on one float input; empty result when it failed.
std::vector<RefOutput> Reference(const std::string& model, const std::string& input_name,
                                 const Tensor& input, const std::string& tag) {
    namespace fs = std::filesystem;
    const std::string dir = std::string(ZZ_ONNX_TEST_BINARY_DIR) + "/reference";
    fs::create_directories(dir);
    const std::string in_file = dir + "/" + tag + ".input.bin";
    {
        std::ofstream out(in_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data.data()),
                  static_cast<std::streamsize>(input.data.size() * 4));
    }
    std::string shape;
    for (std::size_t i = 0; i < input.shape.size(); ++i) {
        if (i) shape += ',';
        shape += std::to_string(input.shape[i]);
    }
    const std::string prefix = dir + "/" + tag;
    const std::string cmd =
        "node " + Quote(std::string(ZZ_ONNX_TEST_SOURCE_DIR) + "/ort_reference.js") + " "
        + Quote(CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node") + " " + Quote(model)
        + " 1 " + Quote(prefix) + " " + Quote(input_name + "=" + shape + "=" + in_file);
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream meta_in(prefix + ".json");
    nlohmann::json meta = nlohmann::json::parse(meta_in);
    std::vector<RefOutput> outs;
    for (const auto& m : meta) {
        RefOutput r;
        for (const auto& d : m["dims"])
            r.dims.push_back(d.get<std::int64_t>());
        std::ifstream f(m["file"].get<std::string>(), std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
        r.data.resize(raw.size() / 4);
        if (!raw.empty()) std::memcpy(r.data.data(), raw.data(), raw.size());
        outs.push_back(std::move(r));
    }
    return outs;
}

bool AssetsPresent() {
    return std::filesystem::exists(ModelPath("ch_PP-OCRv4_det_infer.onnx"))
           && std::filesystem::exists(CacheDir()
                                      + "/onnxruntime-node/node_modules/onnxruntime-node");
}

struct ModelCase {
    const char* file;
    std::vector<std::int64_t> shape;
    int backend;
    float tolerance;  // largest absolute difference allowed per output value
};

class RealModels : public ::testing::TestWithParam<ModelCase> {};

// Probabilities must agree with the reference within the stated absolute tolerance; the
// models end in Sigmoid or Softmax, so every value lies in [0, 1].
TEST_P(RealModels, OutputsMatchReferenceRuntime) {
    if (!AssetsPresent())
        GTEST_SKIP() << "OCR models or reference runtime not in " << CacheDir()
                     << " (run ./dev setup)";
    const ModelCase& c = GetParam();
    const std::string path = ModelPath(c.file);
    VuriRezi exec(path, static_cast<zizir::Backend>(c.backend));
    std::size_t n = 1;
    for (auto d : c.shape)
        n *= static_cast<std::size_t>(d);
    Tensor input(c.shape, zztest::Pattern(n, 7, -1.0f, 1.0f));
    const auto ref =
        Reference(path, "x", input, std::string(c.file) + "." + std::to_string(c.backend));
    ASSERT_FALSE(ref.empty()) << "reference runtime failed";
    std::unordered_map<std::string, Tensor> feeds;
    feeds.emplace("x", input);
    auto out = exec.Run(std::move(feeds));
    ASSERT_EQ(exec.outputs().size(), 1u);
    const Tensor& got = out.at(exec.outputs()[0]);
    ASSERT_EQ(got.shape, ref[0].dims);
    ASSERT_EQ(got.data.size(), ref[0].data.size());
    float worst = 0;
    for (std::size_t i = 0; i < got.data.size(); ++i)
        worst = std::max(worst, std::fabs(got.data[i] - ref[0].data[i]));
    RecordProperty("max_abs_diff", std::to_string(worst));
    EXPECT_LE(worst, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RealModels,
    ::testing::Values(ModelCase{"ch_PP-OCRv4_det_infer.onnx", {1, 3, 160, 224}, 0, 2e-3f},
                      ModelCase{"ch_PP-OCRv4_det_infer.onnx", {2, 3, 96, 128}, 2, 2e-3f},
                      ModelCase{"ch_ppocr_mobile_v2.0_cls_infer.onnx", {2, 3, 48, 192}, 0, 1e-3f},
                      ModelCase{"ch_PP-OCRv4_rec_infer.onnx", {2, 3, 48, 160}, 0, 2e-3f},
                      ModelCase{"ch_PP-OCRv4_rec_infer.onnx", {1, 3, 48, 320}, 2, 2e-3f}),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
        const std::string file = info.param.file;
        const std::string kind = file.find("_det_") != std::string::npos   ? "det"
                                 : file.find("_rec_") != std::string::npos ? "rec"
                                                                           : "cls";
        std::string name = kind + "_b" + std::to_string(info.param.backend) + "_n"
                           + std::to_string(info.param.shape[0]);
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The CTC top-1 of the recogniser agrees with the arg-max of the reference scores.
TEST(RealModelsCtc, RecognizerTop1MatchesReferenceArgmax) {
    if (!AssetsPresent())
        GTEST_SKIP() << "OCR models or reference runtime not in " << CacheDir()
                     << " (run ./dev setup)";
    const std::string path = ModelPath("ch_PP-OCRv4_rec_infer.onnx");
    VuriRezi exec(path, static_cast<zizir::Backend>(0));
    Tensor input({2, 3, 48, 160}, zztest::Pattern(2 * 3 * 48 * 160, 11, -1.0f, 1.0f));
    const auto ref = Reference(path, "x", input, "rec.ctc");
    ASSERT_FALSE(ref.empty());
    std::unordered_map<std::string, Tensor> feeds;
    feeds.emplace("x", input);
    const auto top = exec.RunCtcTop1(std::move(feeds));
    ASSERT_EQ(ref[0].dims.size(), 3u);
    const std::int64_t T = ref[0].dims[1], C = ref[0].dims[2];
    EXPECT_EQ(top.batch, 2);
    EXPECT_EQ(top.steps, T);
    EXPECT_TRUE(top.row_lengths.empty());
    ASSERT_EQ(top.labels.size(), static_cast<std::size_t>(2 * T));
    int mismatched = 0;
    for (std::int64_t r = 0; r < 2 * T; ++r) {
        const float* row = ref[0].data.data() + r * C;
        std::int64_t best = 0;
        for (std::int64_t c = 1; c < C; ++c)
            if (row[c] > row[best]) best = c;
        const float second_gap = [&] {
            float gap = 1;
            for (std::int64_t c = 0; c < C; ++c)
                if (c != best) gap = std::min(gap, row[best] - row[c]);
            return gap;
        }();
        if (top.labels[static_cast<std::size_t>(r)] != best) {
            // Only a near-tie may flip the winner.
            EXPECT_LT(second_gap, 1e-3f) << "row " << r;
            ++mismatched;
            continue;
        }
        const bool emits =
            best != 0 && (r % T == 0 || top.labels[static_cast<std::size_t>(r - 1)] != best);
        if (emits) {
            EXPECT_NEAR(top.probs[static_cast<std::size_t>(r)], row[best], 2e-3f) << "row " << r;
        } else {
            EXPECT_EQ(top.probs[static_cast<std::size_t>(r)], 0.0f) << "row " << r;
        }
    }
    EXPECT_LE(mismatched, 1);
}

// Small graphs of operators and attribute forms the OCR models do not use, written at test
// time by the python3-onnx script beside this file, against the reference runtime.
TEST(SyntheticGraphs, MatchReferenceRuntime) {
    namespace fs = std::filesystem;
    if (!fs::exists(CacheDir() + "/onnxruntime-node/node_modules/onnxruntime-node"))
        GTEST_SKIP() << "reference runtime not in " << CacheDir() << " (run ./dev setup)";
    const std::string dir = std::string(ZZ_ONNX_TEST_BINARY_DIR) + "/synthetic";
    const std::string cmd =
        "/usr/bin/python3 "
        + Quote(std::string(ZZ_ONNX_TEST_SOURCE_DIR) + "/make_synthetic_models.py") + " "
        + Quote(dir);
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3-onnx unavailable (run ./dev setup)";
    std::ifstream listing(dir + "/models.txt");
    std::string file, shape_text;
    int checked = 0;
    while (listing >> file >> shape_text) {
        std::vector<std::int64_t> shape;
        std::size_t n = 1;
        for (std::size_t pos = 0; pos < shape_text.size();) {
            const std::size_t end = shape_text.find(',', pos);
            shape.push_back(std::stoll(shape_text.substr(pos, end - pos)));
            n *= static_cast<std::size_t>(shape.back());
            pos = end == std::string::npos ? shape_text.size() : end + 1;
        }
        const std::string path = dir + "/" + file;
        Tensor input(shape, zztest::Pattern(n, 21, -2.0f, 2.0f));
        const auto ref = Reference(path, "x", input, "synthetic." + file);
        ASSERT_FALSE(ref.empty()) << file;
        VuriRezi exec(path, static_cast<zizir::Backend>(0));
        std::unordered_map<std::string, Tensor> feeds;
        feeds.emplace("x", input);
        const Tensor got = exec.Run(std::move(feeds)).at("y");
        ASSERT_EQ(got.shape, ref[0].dims) << file;
        ASSERT_EQ(got.data.size(), ref[0].data.size()) << file;
        for (std::size_t i = 0; i < got.data.size(); ++i) {
            const float want = ref[0].data[i];
            ASSERT_NEAR(got.data[i], want, 1e-4f * std::max(1.0f, std::fabs(want)))
                << file << " at " << i;
        }
        ++checked;
    }
    EXPECT_GE(checked, 18);
}

}  // namespace
