// The engine's run logic over small graphs of our own: classification outcomes, request
// checks, whole-image recognition and recogniser output checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "zizir/detail/model.hpp"
#include "zizir/ocr.hpp"

namespace zizir {
namespace {

using detail::CtcTop1Rows;
using detail::HostTensor;
using detail::TensorMap;

// What the small graphs answer; set by each test.
struct Script {
    std::vector<float> cls_row = {0.5f, 0.5f};
    std::vector<std::int64_t> cls_extra_dims;  // appended to [m, classes]
    std::vector<std::int32_t> rec_labels = {1, 1, 0, 2};
    int rec_missing_rows = 0;
    int det_calls = 0;
    bool stem = false;
    std::map<std::string, std::vector<std::int64_t>> det_inputs;
    int rec_calls = 0;
};
Script g_script;

class SmallGraph final : public detail::Model {
  public:
    explicit SmallGraph(std::string kind) : kind_(std::move(kind)) { names_ = {"out"}; }
    const std::vector<std::string>& outputs() const override { return names_; }

    std::vector<std::pair<std::string, HostTensor>> Run(const TensorMap& in) override {
        const HostTensor& x = in.at("x");
        const std::int64_t m = x.shape[0];
        if (kind_ == "cls") {
            const auto c = static_cast<std::int64_t>(g_script.cls_row.size());
            std::vector<std::int64_t> shape = {m, c};
            shape.insert(shape.end(), g_script.cls_extra_dims.begin(),
                         g_script.cls_extra_dims.end());
            HostTensor t(shape);
            for (std::int64_t k = 0; k < m; ++k)
                for (std::int64_t j = 0; j < c; ++j)
                    t.data[static_cast<std::size_t>(k * c + j)] = g_script.cls_row[j];
            return {{"out", t}};
        }
        // Detector: a probability map at input resolution with one solid text block.
        g_script.det_calls++;
        g_script.det_inputs.clear();
        for (const auto& [name, t] : in)
            g_script.det_inputs[name] = t.shape;
        if (in.count("stem_out")) {
            // The stem replaced the first layers: answer at the stem's resolution times four.
            const auto& s = in.at("stem_out").shape;
            HostTensor map({1, 1, s[2] * 4, s[3] * 4});
            return {{"out", map}};
        }
        const std::int64_t H = x.shape[2], W = x.shape[3];
        HostTensor map({m, 1, H, W});
        for (std::int64_t n = 0; n < m; ++n)
            for (std::int64_t yy = H / 4; yy < H / 2; ++yy)
                for (std::int64_t xx = W / 8; xx < W * 3 / 4; ++xx)
                    map.data[static_cast<std::size_t>((n * H + yy) * W + xx)] = 0.9f;
        return {{"out", map}};
    }

    bool DetectorStemChain(detail::StemChain& chain) const override {
        if (!g_script.stem || kind_ != "det") return false;
        static const std::vector<float> w0(2 * 3 * 9, 0.1f), w1(2 * 2 * 4, 0.1f),
            w2(2 * 2 * 4, 0.1f), w3(2 * 4 * 9, 0.1f), bias(2, 0.0f);
        chain.convs[0] = {w0.data(), bias.data(), 2, 3, 2, 1, true, "c0"};
        chain.convs[1] = {w1.data(), bias.data(), 2, 2, 1, 0, true, "c1"};
        chain.convs[2] = {w2.data(), bias.data(), 2, 2, 1, 0, true, "c2"};
        chain.convs[3] = {w3.data(), bias.data(), 2, 3, 2, 1, true, "stem_out"};
        chain.output = "stem_out";
        chain.replaced = {"c0", "c1", "c2"};
        return true;
    }

    CtcTop1Rows RunCtcTop1(const TensorMap& in) override {
        g_script.rec_calls++;
        const HostTensor& x = in.at("x");
        CtcTop1Rows r;
        r.batch = static_cast<std::int32_t>(x.shape[0]) - g_script.rec_missing_rows;
        r.steps = static_cast<std::int32_t>(g_script.rec_labels.size());
        for (int row = 0; row < r.batch; ++row) {
            r.labels.insert(r.labels.end(), g_script.rec_labels.begin(), g_script.rec_labels.end());
            r.probs.insert(r.probs.end(), g_script.rec_labels.size(), 0.75f);
        }
        return r;
    }

  private:
    std::string kind_;
    std::vector<std::string> names_;
};

std::unique_ptr<detail::Model> Open(const std::string& path, Backend) {
    const std::string name = std::filesystem::path(path).filename().string();
    return std::make_unique<SmallGraph>(name);
}

class EngineLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        g_script = Script{};
        detail::SetModelOpener(&Open);
        char tmpl[] = "/tmp/zizir-engine-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ + "/dict.txt") << "a\nb\n";
    }
    void TearDown() override {
        detail::SetModelOpener(nullptr);
        std::filesystem::remove_all(dir_);
        unsetenv("ZUZAR_USE_CLS");
    }
    OCR Make(bool with_cls, bool use_cls = true, std::int32_t batch_threads = 4) {
        Options o;
        o.batch_threads = batch_threads;
        o.backend = Backend::cpu;
        o.use_cls = use_cls;
        if (with_cls) o.cls_model = dir_ + "/cls";
        return OCR(dir_ + "/det", dir_ + "/rec", dir_ + "/dict.txt", o);
    }
    static Image Page(int w = 200, int h = 64) {
        Image img;
        img.width = w;
        img.height = h;
        img.pixels.assign(static_cast<std::size_t>(w) * h * 3, 200);
        return img;
    }
    std::string dir_;
};

TEST_F(EngineLogic, ClassifierOutcomes) {
    struct Case {
        std::vector<float> row;
        std::int32_t label;
        float score;
        bool rotated;
    };
    const std::vector<Case> cases = {
        {{0.05f, 0.95f}, 1, 0.95f, true},
        {{0.1f, 0.9f}, 1, 0.9f, false},  // the threshold itself does not turn
        {{0.5f, 0.5f}, 0, 0.5f, false},  // first maximum wins
        {{0.7f}, 0, 0.7f, false},        // one-class output
        {{0.2f, 0.1f, 0.7f}, 2, 0.7f, false},
    };
    auto ocr = Make(true);
    EXPECT_TRUE(ocr.ClsLoaded());
    EXPECT_TRUE(ocr.ClsEnabled());
    for (const auto& c : cases) {
        g_script.cls_row = c.row;
        const auto r = ocr.Run(Page(), false, false, true);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].cls_label, c.label);
        EXPECT_FLOAT_EQ(r[0].cls_score, c.score);
        EXPECT_EQ(r[0].cls_rotated, c.rotated);
        EXPECT_EQ(r[0].text, "");
        EXPECT_EQ(r[0].box[4], 200);
        EXPECT_EQ(r[0].box[5], 64);
    }
    g_script.cls_row = {0.5f, 0.5f};
    g_script.cls_extra_dims = {1};
    try {
        ocr.Run(Page(), false, false, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar: classifier output [N, classes] not found");
    }
}

TEST_F(EngineLogic, RequestChecks) {
    auto ocr = Make(false);
    EXPECT_FALSE(ocr.ClsLoaded());
    const std::vector<std::tuple<bool, bool, bool, const char*>> cases = {
        {false, false, false, "zuzar: use_det and use_rec cannot both be false"},
        {false, false, true, "zuzar: use_cls=true needs a classifier model (cls_model)"},
    };
    for (const auto& [det, rec, cls, message] : cases) {
        try {
            ocr.Run(Page(), det, rec, cls);
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    Image bad = Page();
    bad.pixels.pop_back();
    try {
        ocr.Run(bad, true, true, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar: invalid RGB image");
    }
    EXPECT_THROW(ocr.RecognizeBatch({Page(), bad}), std::runtime_error);
    EXPECT_TRUE(ocr.RecognizeBatch({}).empty());
    EXPECT_THROW(ocr.SetDetectionThresholds(1.0f, 0.5f, 1.5f), std::runtime_error);
    EXPECT_THROW(ocr.SetDetectionThresholds(0.3f, 0.5f, 0.0f), std::runtime_error);
    ocr.SetDetectionThresholds(0.3f, 0.5f, 100.0f);
}

TEST_F(EngineLogic, WholeImageRecognitionAndDetection) {
    auto ocr = Make(false);
    // Labels 1 1 0 2 decode to "ab" with the dictionary a, b.
    auto whole = ocr.Run(Page(), false, true, false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].text, "ab");
    EXPECT_FLOAT_EQ(whole[0].score, 0.75f);
    EXPECT_EQ(std::vector<std::int32_t>(whole[0].box, whole[0].box + 8),
              (std::vector<std::int32_t>{0, 0, 200, 0, 200, 64, 0, 64}));
    EXPECT_EQ(whole[0].crop_width, 200);
    EXPECT_EQ(whole[0].char_positions, (std::vector<std::int32_t>{0, 3}));
    EXPECT_EQ(whole[0].rec_steps, 4);
    // Detection alone: one box per detected region, its score, no text.
    const int rec_before = g_script.rec_calls;
    auto boxes = ocr.Run(Page(), true, false, false);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "");
    EXPECT_NEAR(boxes[0].score, 0.9f, 1e-4);
    EXPECT_EQ(g_script.rec_calls, rec_before);
    // Full run and batch agree.
    auto full = ocr.Recognize(Page());
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].text, "ab");
    const auto batch = ocr.RecognizeBatch({Page(), Page(300, 64), Page()});
    ASSERT_EQ(batch.size(), 3u);
    for (const auto& lines : batch) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "ab");
    }
}

TEST_F(EngineLogic, RecogniserRowCountAndVocabularyAreChecked) {
    auto ocr = Make(false);
    g_script.rec_missing_rows = 1;
    try {
        ocr.Recognize(Page());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar: recognizer logits not found");
    }
    g_script.rec_missing_rows = 0;
    g_script.rec_labels = {1, 4};  // dictionary has blank, a, b, space: 4 is past its end
    try {
        ocr.Recognize(Page());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zuzar: dictionary vocab does not match recognition model");
    }
}

TEST_F(EngineLogic, CpuStemReplacesTheDetectorsFirstLayers) {
    auto ocr = Make(false);
    g_script.stem = true;
    ocr.Run(Page(200, 64), true, false, false);
    // 200 x 64 gives a 192 x 64 detector input and a 2 x 16 x 48 stem.
    using Shape = std::vector<std::int64_t>;
    EXPECT_EQ(g_script.det_inputs["stem_out"], (Shape{1, 2, 16, 48}));
    EXPECT_EQ(g_script.det_inputs["x"], (Shape{1}));
    EXPECT_EQ(g_script.det_inputs["c0"], (Shape{1}));
    EXPECT_EQ(g_script.det_inputs["c2"], (Shape{1}));
    setenv("ZUZAR_DISABLE_CPU_DET_STEM", "1", 1);
    ocr.Run(Page(200, 64), true, false, false);
    unsetenv("ZUZAR_DISABLE_CPU_DET_STEM");
    EXPECT_EQ(g_script.det_inputs.size(), 1u);
    EXPECT_EQ(g_script.det_inputs["x"], (Shape{1, 3, 64, 192}));
}

TEST_F(EngineLogic, BatchDetectionGroupsImagesOfOneDetectorSize) {
    struct Case {
        std::int32_t batch_threads;
        std::vector<std::pair<int, int>> sizes;
        int detector_runs;
    };
    const std::vector<Case> cases = {
        {4, {{200, 64}, {201, 64}}, 1},  // both become 192 x 64 detector inputs
        {1, {{200, 64}, {201, 64}}, 2},
        {4, {{200, 64}, {200, 64}, {200, 64}, {200, 64}, {200, 64}}, 2},
        {4, {{200, 64}, {320, 96}}, 2},
    };
    for (const auto& c : cases) {
        auto ocr = Make(false, false, c.batch_threads);
        std::vector<Image> pages;
        for (auto [w, h] : c.sizes)
            pages.push_back(Page(w, h));
        g_script.det_calls = 0;
        const auto lines = ocr.RecognizeBatch(pages);
        EXPECT_EQ(g_script.det_calls, c.detector_runs);
        ASSERT_EQ(lines.size(), pages.size());
        for (const auto& l : lines)
            EXPECT_EQ(l.size(), 1u);
    }
}

TEST_F(EngineLogic, ClassifierSwitchFromEnvironment) {
    setenv("ZUZAR_USE_CLS", "no", 1);
    auto off = Make(true, true);
    EXPECT_TRUE(off.ClsLoaded());
    EXPECT_FALSE(off.ClsEnabled());
    setenv("ZUZAR_USE_CLS", "yes", 1);
    auto on = Make(true, false);
    EXPECT_TRUE(on.ClsEnabled());
}

TEST_F(EngineLogic, MetalFallsBackToCpuWithAReason) {
    Options o;
    o.backend = Backend::metal;
    OCR ocr(dir_ + "/det", dir_ + "/rec", dir_ + "/dict.txt", o);
    EXPECT_EQ(ocr.ActiveBackend(), Backend::cpu);
    EXPECT_EQ(ocr.BackendNote(), "this library was built without Metal");
    o.backend = Backend::gpu_only;
    try {
        OCR gpu(dir_ + "/det", dir_ + "/rec", dir_ + "/dict.txt", o);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "zuzar: GPU-only was requested, but the complete PP-OCRv6 Vulkan graph is unavailable");
    }
}

}  // namespace
}  // namespace zizir
