// The pipeline's stages on their own: float32 sums and the vectorised exponential and
// logarithm, the XY-cut on a table of layouts, the order decoders, the line features, the
// segment split, character positions, the width batches and the result conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "impl.hpp"
#include "test_util.hpp"
#include "zizir/ocr.hpp"
#include "zizir/zizir.h"

namespace zizir::vessil {
namespace {

using Impl = LiteEngine::Impl;

TEST(PairSum, TheOrderOfNumPysFloat32Sums) {
    const auto v = lite_test::Random(300, 50, -1000, 1000);
    auto seq = [&](std::size_t a, std::size_t n) {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            s = s + v[a + i];
        return s;
    };
    auto blocks = [&](std::size_t a, std::size_t n) {
        float r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = v[a + static_cast<std::size_t>(k)];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k)
                r[k] = r[k] + v[a + i + static_cast<std::size_t>(k)];
        float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s = s + v[a + i];
        return s;
    };
    EXPECT_EQ(PairSum(v.data(), 7), seq(0, 7));
    EXPECT_EQ(PairSum(v.data(), 0), 0.0f);
    EXPECT_EQ(PairSum(v.data(), 8), blocks(0, 8));
    EXPECT_EQ(PairSum(v.data(), 101), blocks(0, 101));
    EXPECT_EQ(PairSum(v.data(), 128), blocks(0, 128));
    EXPECT_EQ(PairSum(v.data(), 129), blocks(0, 64) + blocks(64, 65));
    EXPECT_EQ(PairSum(v.data(), 300),
              (blocks(0, 72) + blocks(72, 72)) + (blocks(144, 72) + blocks(216, 84)));
}

TEST(SimdMath, ExponentialAndLogarithmOfTheVectorLoops) {
    EXPECT_TRUE(std::isnan(NpExpSimd(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isinf(NpExpSimd(88.72283935546875f)));
    EXPECT_EQ(NpExpSimd(-103.97208404541016f), 0.0f);
    EXPECT_EQ(NpExpSimd(0.0f), 1.0f);
    // Relative error of float rounding; below e^-87.3 the results are subnormal (a step
    // of 1.4e-45).
    for (float x = -100.0f; x < 88.0f; x += 0.37f) {
        const double want = std::exp(static_cast<double>(x));
        EXPECT_NEAR(NpExpSimd(x), want, std::max(4e-7 * want, 1.5e-45)) << x;
    }
    EXPECT_EQ(NpLogSimd(1.0f), 0.0f);
    EXPECT_EQ(NpLogSimd(0.5f), -0.6931472f);
    EXPECT_TRUE(std::isnan(NpLogSimd(-1.0f)));
    EXPECT_EQ(NpLogSimd(0.0f), -INFINITY);
    EXPECT_EQ(NpLogSimd(INFINITY), INFINITY);
    for (float x = 1e-6f; x < 1e6f; x *= 1.7f)
        EXPECT_NEAR(NpLogSimd(x), std::log(static_cast<double>(x)),
                    3e-7 * (1 + std::fabs(std::log(x))))
            << x;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::int32_t> Iota(int n) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = i;
    return v;
}

TEST(XyCut, TableOfLayouts) {
    struct Case {
        const char* what;
        std::vector<LineBox> boxes;
        std::vector<std::int32_t> want;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one", {{0, 0, 10, 10}}, {0}},
        {"one text line, right box first", {{60, 0, 100, 20}, {0, 2, 50, 22}}, {1, 0}},
        {"two columns of three lines",
         {{140, 0, 240, 20},
          {0, 25, 100, 45},
          {0, 0, 100, 20},
          {140, 50, 240, 70},
          {140, 25, 240, 45},
          {0, 50, 100, 70}},
         {2, 1, 5, 0, 4, 3}},
        {"equal bands: upper and lower first",
         {{30, 30, 50, 50}, {0, 0, 20, 20}, {30, 0, 50, 20}, {0, 30, 20, 50}},
         {1, 2, 3, 0}},
        {"box inside another: rows, then left edges", {{10, 40, 20, 60}, {0, 0, 100, 100}}, {1, 0}},
        {"title over two columns",
         {{0, 60, 90, 80},
          {0, 0, 300, 30},
          {110, 40, 200, 55},
          {0, 40, 90, 55},
          {110, 60, 200, 80}},
         {1, 3, 0, 2, 4}},
        {"three columns, header and footer",
         {{0, 0, 400, 20},
          {0, 40, 100, 60},
          {150, 40, 250, 60},
          {300, 40, 400, 60},
          {0, 65, 100, 85},
          {150, 65, 250, 85},
          {300, 65, 400, 85},
          {0, 120, 400, 140}},
         {0, 1, 4, 2, 5, 3, 6, 7}},
        {"touching boxes give no band", {{0, 0, 50, 20}, {50, 0, 100, 20}}, {0, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Impl::XyCut(c.boxes, Iota(static_cast<int>(c.boxes.size()))), c.want) << c.what;
}

TEST(XyCut, BestCutReportsTheWidestFirstBand) {
    const std::vector<LineBox> boxes = {
        {0, 0, 10, 10}, {0, 30, 10, 40}, {0, 12, 10, 20}, {0, 50, 10, 60}};
    float gap = -1;
    std::int32_t pos = 0;
    std::vector<std::int32_t> perm;
    Impl::BestCut(boxes, Iota(4), 1, gap, pos, perm);
    EXPECT_EQ(perm, (std::vector<std::int32_t>{0, 2, 1, 3}));
    EXPECT_EQ(gap, 10.0f);  // 20 to 30 (the later band of 10, 40 to 50, does not replace it)
    EXPECT_EQ(pos, 2);
    Impl::BestCut(boxes, Iota(4), 0, gap, pos, perm);
    EXPECT_EQ(gap, 0.0f);
    EXPECT_EQ(pos, -1);
}

TEST(XyCut, TopDownRowsOnAFixedGrid) {
    // Median height 20, band 10: centres 104 and 96 share key 10 (x decides); 106 is key 11.
    const std::vector<LineBox> boxes = {
        {50, 94, 60, 114}, {0, 86, 10, 106}, {20, 96, 30, 116}, {5, 94, 15, 114}};
    EXPECT_EQ(Impl::TopDown(boxes, Iota(3)), (std::vector<std::int32_t>{1, 0, 2}));
    // Equal key and equal x0 keep the input order.
    const std::vector<LineBox> same = {{0, 0, 10, 20}, {0, 1, 10, 21}};
    EXPECT_EQ(Impl::TopDown(same, {1, 0}), (std::vector<std::int32_t>{1, 0}));
    // Flat boxes: the band is 0.001.
    const std::vector<LineBox> flat = {
        {30, 5, 40, 5}, {0, 5.0004f, 10, 5.0004f}, {10, 5.002f, 20, 5.002f}};
    EXPECT_EQ(Impl::TopDown(flat, Iota(3)), (std::vector<std::int32_t>{1, 0, 2}));
    EXPECT_TRUE(Impl::TopDown(flat, {}).empty());
}

// ---------------------------------------------------------------------------------------------

TEST(DecodeOrder, PairwiseLogitsToAnOrder) {
    const Impl impl;
    const float ab[4] = {0, 5, -5, 0};
    EXPECT_EQ(impl.DecodeOrder(ab, 2, 4), (std::vector<std::int32_t>{0, 1}));
    const float ba[4] = {0, -5, 5, 0};
    EXPECT_EQ(impl.DecodeOrder(ba, 2, 4), (std::vector<std::int32_t>{1, 0}));
    const float zero[9] = {};
    EXPECT_EQ(impl.DecodeOrder(zero, 3, 4), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(impl.DecodeOrder(zero, 1, 4), (std::vector<std::int32_t>{0}));
    // A consistent order of five lines (rank 3, 0, 4, 1, 2) is recovered.
    const int rank[5] = {1, 3, 4, 0, 2};
    std::vector<float> s(25, 0.0f);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            s[static_cast<std::size_t>(i * 5 + j)] = 2.0f * static_cast<float>(rank[j] - rank[i]);
    EXPECT_EQ(impl.DecodeOrder(s.data(), 5, 4), (std::vector<std::int32_t>{3, 0, 4, 1, 2}));
}

TEST(Cluster, AverageLinkageOnSameBlockLogits) {
    const Impl impl;
    const float none[9] = {0, -1, -2, -1, 0, -3, -2, -3, 0};
    EXPECT_EQ(impl.Cluster(none, 3), (std::vector<std::vector<std::int32_t>>{{0}, {1}, {2}}));
    const float all[9] = {0, 1, 2, 1, 0, 3, 2, 3, 0};
    EXPECT_EQ(impl.Cluster(all, 3), (std::vector<std::vector<std::int32_t>>{{0, 1, 2}}));
    // Two candidates with the same best value: the lower cluster index merges first, and the
    // average to the third line then stays negative.
    const float tie[9] = {0, 1, -5, 1, 0, 1, -5, 1, 0};
    EXPECT_EQ(impl.Cluster(tie, 3), (std::vector<std::vector<std::int32_t>>{{0, 1}, {2}}));
    const float pairs[16] = {0, 2, -1, -1, 2, 0, -1, -1, -1, -1, 0, 3, -1, -1, 3, 0};
    EXPECT_EQ(impl.Cluster(pairs, 4), (std::vector<std::vector<std::int32_t>>{{0, 1}, {2, 3}}));
    EXPECT_TRUE(impl.Cluster(none, 0).empty());
}

TEST(DecodeBlocksOrder, ClassDecidesRowsOrXyCutAndBlocksFollowTheOrderLogits) {
    const Impl impl;
    // A 2 x 2 grid: 40 px between the columns, 5 px between the rows.
    const std::vector<LineBox> grid = {
        {0, 0, 100, 20}, {140, 0, 240, 20}, {0, 25, 100, 45}, {140, 25, 240, 45}};
    std::vector<float> order(16, 0.0f), block(16, 1.0f);
    std::vector<float> cls(4 * 10, 0.0f);
    for (int i = 0; i < 4; ++i)
        cls[static_cast<std::size_t>(i * 10 + 8)] = 1.0f;
    EXPECT_EQ(impl.DecodeBlocksOrder(order.data(), block.data(), grid, cls.data(), 10, 4),
              (std::vector<std::int32_t>{0, 1, 2, 3}));
    std::fill(cls.begin(), cls.end(), 0.0f);
    EXPECT_EQ(impl.DecodeBlocksOrder(order.data(), block.data(), grid, cls.data(), 10, 4),
              (std::vector<std::int32_t>{0, 2, 1, 3}));
    // Two blocks (the columns) and order logits that read the right column first.
    std::vector<float> b2(16, -1.0f), o2(16, 0.0f);
    b2[0 * 4 + 2] = b2[2 * 4 + 0] = b2[1 * 4 + 3] = b2[3 * 4 + 1] = 4.0f;
    for (int i : {0, 2})
        for (int j : {1, 3}) {
            o2[static_cast<std::size_t>(j * 4 + i)] = 3.0f;
            o2[static_cast<std::size_t>(i * 4 + j)] = -3.0f;
        }
    EXPECT_EQ(impl.DecodeBlocksOrder(o2.data(), b2.data(), grid, cls.data(), 10, 4),
              (std::vector<std::int32_t>{1, 3, 0, 2}));
    EXPECT_EQ(impl.DecodeBlocksOrder(o2.data(), b2.data(), grid, cls.data(), 0, 1),
              (std::vector<std::int32_t>{0}));
}

TEST(ReadingOrder, RoundsBoxesBeforeTheGeometricOrder) {
    // Unrounded, the band between the rows (1.6) beats the band between the columns (1.0);
    // rounded (10.6 -> 11, 12.2 -> 12, 10.5 -> 10, 11.5 -> 12) the columns win.
    const std::vector<LineBox> boxes = {{11.5f, 0, 20, 10.6f}, {0, 12.2f, 10.5f, 20}};
    Impl impl;
    EXPECT_EQ(impl.ReadingOrder(boxes, {"a", "b"}, 100, 100), (std::vector<std::int32_t>{1, 0}));
    impl.box_round = false;
    EXPECT_EQ(impl.ReadingOrder(boxes, {"a", "b"}, 100, 100), (std::vector<std::int32_t>{0, 1}));
    EXPECT_TRUE(impl.ReadingOrder({}, {}, 100, 100).empty());
}

TEST(LineFeatures, GeometryAndTextFeatures) {
    const Impl impl;
    const std::vector<LineBox> boxes = {{10, 20, 110, 40}, {0, 50, 0, 80}, {5, 5, 55, 25},
                                        {0, 0, 1, 1},      {0, 0, 1, 1},   {0, 0, 1, 1},
                                        {0, 0, 1, 1}};
    const std::vector<std::string> texts = {
        "\xE2\x80\xA2 item", "12) Results", " 1. Intro ", "12.", "-", "  ", "Ab1\xC2\xB2:"};
    const auto f = impl.LineFeatures(boxes, 200, 100, texts);
    ASSERT_EQ(f.size(), 7u * 16);
    auto at = [&](int line, int k) { return f[static_cast<std::size_t>(line * 16 + k)]; };
    EXPECT_EQ(at(0, 0), 10.0f / 200);
    EXPECT_EQ(at(0, 3), 40.0f / 100);
    EXPECT_EQ(at(0, 4), 120.0f / 400);
    EXPECT_EQ(at(0, 6), 100.0f / 200);
    EXPECT_EQ(at(1, 6), 0.001f / 200);  // zero width counts as 0.001
    const float med = 1.0f;             // heights 20, 30, 20, 1, 1, 1, 1
    auto lg = [](float v) {
        return NumpySimdExpLog() ? NpLogSimd(v)
                                 : static_cast<float>(std::log(static_cast<double>(v)));
    };
    EXPECT_EQ(at(0, 7), lg(20.0f / med));
    EXPECT_EQ(at(1, 8), 0.25f * lg(0.001f / 30.0f));
    EXPECT_EQ(at(2, 9), static_cast<float>(1.0 / 100.0 * 20.0));
    EXPECT_EQ(at(0, 12), 1.0f);  // bullet
    EXPECT_EQ(at(1, 12), 1.0f);  // 12) -> 12
    EXPECT_EQ(at(2, 12), 0.0f);  // "1. " ends in a space
    EXPECT_EQ(at(3, 12), 0.0f);  // only three code points
    EXPECT_EQ(at(4, 12), 1.0f);
    EXPECT_EQ(at(4, 13), 1.0f);
    for (int k = 10; k < 16; ++k)
        EXPECT_EQ(at(5, k), 0.0f) << k;
    EXPECT_EQ(at(6, 10), static_cast<float>(std::log1p(5.0) / 5.0));
    EXPECT_EQ(at(6, 11), static_cast<float>(2.0 / 5.0));  // 1 and superscript two
    EXPECT_EQ(at(6, 14), 1.0f);
    EXPECT_EQ(at(6, 15), 1.0f);
    EXPECT_EQ(at(2, 15), 0.0f);
}

// ---------------------------------------------------------------------------------------------

Tok T(std::int64_t label, double x, float prob = 0.9f) {
    Tok t;
    t.label = label;
    t.x = x;
    t.prob = prob;
    t.step = 4.0;
    return t;
}

Tok Text(const std::u32string& s, double x, float prob = 0.9f) {
    Tok t = T(0, x, prob);
    t.has_text = true;
    t.text = s;
    return t;
}

// A Latin vocabulary whose space has label 3.
struct LatinImpl : Impl {
    LatinImpl() { vocab.Load("{\"chars\": [\"a\", \"b\", \" \", \"c\"]}"); }
};

Box5 B(float x0, float y0, float x1, float y1) {
    Box5 b;
    b.x0 = x0;
    b.y0 = y0;
    b.x1 = x1;
    b.y1 = y1;
    return b;
}

RecOut R(std::vector<Tok> toks) {
    RecOut r;
    r.toks = std::move(toks);
    r.score = 0.8;
    return r;
}

TEST(Split, SegmentsAtWideGapsAndColumnCuts) {
    const LatinImpl impl;
    std::vector<double> scores;
    // One non-space token: the detected box and the untrimmed text.
    auto segs = impl.Split({B(0, 0, 50, 20)}, {R({T(3, 5), T(1, 10), T(3, 15)})}, scores);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].text, " a ");
    EXPECT_EQ(segs[0].box[2], 50.0f);
    EXPECT_EQ(scores, (std::vector<double>{0.8}));
    // 2 h apart (h = 20) and nothing else on the page: one segment.
    segs = impl.Split({B(0, 0, 200, 20)}, {R({T(1, 10), T(2, 50)})}, scores);
    EXPECT_EQ(segs.size(), 1u);
    // 3.5 h apart: two segments, boxes tightened to the tokens, spaces on the first side.
    segs = impl.Split({B(0, 0, 200, 20)}, {R({T(1, 10), T(3, 30), T(2, 80), T(4, 90)})}, scores);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].text, "a");
    EXPECT_EQ(segs[0].toks.size(), 2u);
    EXPECT_EQ(segs[0].box[0], 3.0f);
    EXPECT_EQ(segs[0].box[2], 17.0f);
    EXPECT_EQ(segs[1].text, "bc");
    EXPECT_EQ(segs[1].box[0], 73.0f);
    EXPECT_EQ(segs[1].box[2], 97.0f);
    // 2 h apart with three other boxes ending just right of the left token: a column cut.
    const std::vector<Box5> page = {B(0, 0, 200, 20), B(0, 30, 17, 50), B(0, 60, 18, 80),
                                    B(0, 90, 22, 110)};
    std::vector<RecOut> recs = {R({T(1, 10), T(2, 50)}), R({}), R({}), R({})};
    segs = impl.Split(page, recs, scores);
    ASSERT_EQ(segs.size(), 5u);  // the line split in two, and the three token-less boxes
    EXPECT_EQ(segs[0].text, "a");
    EXPECT_EQ(segs[1].text, "b");
    EXPECT_EQ(segs[2].text, "");
    // A group of spaces only gives no segment.
    segs = impl.Split({B(0, 0, 200, 20)}, {R({T(1, 10), T(2, 100), T(3, 190)})}, scores);
    EXPECT_EQ(segs.size(), 2u);
    segs = impl.Split({B(0, 0, 300, 20)}, {R({T(1, 10), T(3, 100), T(3, 110), T(2, 200)})}, scores);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].toks.size(), 3u);  // the spaces stay with the first group
}

TEST(DecodeToks, TextTokensJoinWordsWithSingleSpaces) {
    const LatinImpl impl;
    EXPECT_EQ(impl.DecodeToks(
                  {Text(U"a", 0), Text(U" ", 1), Text(U" ", 2), Text(U"b", 3), Text(U"\u3000", 4)}),
              "a b");
    EXPECT_EQ(impl.DecodeToks({T(1, 0), T(3, 1), T(2, 2)}), "a b");
    EXPECT_EQ(impl.DecodeToks({}), "");
}

TEST(LiteChars, PositionsGapsAndMismatches) {
    const LatinImpl impl;
    LiteLine line;
    LiteChars(line, {T(1, 10, 0.9f), T(3, 20), T(2, 30, 0.6f)}, 0, 40, U"a b", &Impl::SpaceSkip,
              &impl);
    EXPECT_EQ(line.char_x, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(line.char_prob, (std::vector<float>{0.9f, 0.6f, 0.6f}));
    EXPECT_EQ(line.char_step, 0.1f);
    // A run of spaces is one gap; leading and trailing spaces leave nothing.
    LiteChars(line, {T(3, 0), T(1, 10), T(3, 15), T(3, 20), T(2, 30), T(3, 35)}, 0, 40, U"a b",
              &Impl::SpaceSkip, &impl);
    EXPECT_EQ(line.char_x.size(), 3u);
    LiteChars(line, {T(3, 0), T(1, 10), T(2, 30), T(3, 35)}, 0, 40, U"ab", &Impl::SpaceSkip, &impl);
    EXPECT_EQ(line.char_x.size(), 2u);
    // Mismatches leave no data, and say why when asked.
    lite_test::Env env("ZUZAR_LITE_CHARS_DEBUG", "1");
    lite_test::StderrCapture err;
    LiteChars(line, {T(1, 10), T(3, 20), T(3, 25), T(2, 30)}, 0, 40, U"a  b", &Impl::SpaceSkip,
              &impl);
    EXPECT_TRUE(line.char_x.empty());
    EXPECT_EQ(line.char_step, 0.0f);
    LiteChars(line, {T(1, 10)}, 5, 5, U"a", &Impl::SpaceSkip, &impl);
    LiteChars(line, {Text(U"ab", 10)}, 0, 40, U"ab", &Impl::SpaceSkip, &impl);
    EXPECT_TRUE(line.char_x.empty());
    EXPECT_EQ(err.Take(),
              "lite chars: 4 tokens (3 kept) vs 4 code points\nlite chars: width 0, 1 tokens\n"
              "lite chars: 1 tokens (1 kept) vs 2 code points\n");
}

TEST(WidthBatches, SortedRatioCapAndBudget) {
    // Stable order by width; a strip joins while within 1.3 x the first (both at least 64)
    // and while count x width stays within 40960.
    EXPECT_EQ(Impl::WidthBatches({100, 50, 120, 130, 64, 8}, 64),
              (std::vector<std::vector<std::int32_t>>{{5, 1, 4}, {0, 2, 3}}));
    EXPECT_EQ(Impl::WidthBatches({80, 80, 80}, 2),
              (std::vector<std::vector<std::int32_t>>{{0, 1}, {2}}));
    std::vector<std::int32_t> wide(12, 4096);
    EXPECT_EQ(Impl::WidthBatches(wide, 64).size(), 2u);  // 10 x 4096 fit the budget
    EXPECT_TRUE(Impl::WidthBatches({}, 64).empty());
}

[[noreturn]] void BucketChild(const char* value) {
    ::setenv("ZUZAR_LITE_BUCKET", value, 1);
    std::exit(Impl::WidthBatches({70, 70, 70}, 64).size() == 3 ? 0 : 1);
}

TEST(WidthBatches, BucketSettingsFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(BucketChild("1.0,1,40960"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(BucketChild("0.5"), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------

LiteLine Line(float x0, float y0, float x1, float y1, std::vector<float> xs, float step) {
    LiteLine l;
    l.box[0] = x0;
    l.box[1] = y0;
    l.box[2] = x1;
    l.box[3] = y1;
    l.text = "t" + std::to_string(xs.size());
    l.score = 0.75f;
    l.char_x = xs;
    l.char_prob.assign(xs.size(), 0.5f);
    l.char_step = step;
    return l;
}

TEST(FillLite, RecordsColumnsAndOwnership) {
    zizir_result r{reinterpret_cast<zizir_line*>(0x1), 9};
    EXPECT_EQ(FillLite({}, &r), 0);
    EXPECT_EQ(r.lines, nullptr);
    EXPECT_EQ(r.count, 0u);
    const std::vector<LiteLine> lines = {
        Line(10.4f, 20.6f, 30.5f, 40.5f, {0.0f, 0.01f, 0.02f}, 0.04f),
        Line(0, 0, 20, 40, {0.5f}, 0.1f),
        Line(0, 0, 20, 29, {1.0f, 1.0f}, 0.04f),
        Line(0, 0, 10, 10, {}, 0.0f),
        Line(0, 0, 50, 10, {0.1f, 0.2f, 0.3f}, 0.9f),
    };
    ASSERT_EQ(FillLite(lines, &r), 0);
    ASSERT_EQ(r.count, 5u);
    const auto* x = reinterpret_cast<const zizir_line_extra*>(r.lines + r.count);
    EXPECT_STREQ(r.lines[0].text, "t3");
    EXPECT_EQ(r.lines[0].score, 0.75f);
    EXPECT_EQ(r.lines[0].x, 10);
    EXPECT_EQ(r.lines[0].y, 20);
    EXPECT_EQ(r.lines[0].width, 21);
    EXPECT_EQ(r.lines[0].height, 21);
    const float quad[8] = {10.4f, 20.6f, 30.5f, 20.6f, 30.5f, 40.5f, 10.4f, 40.5f};
    EXPECT_EQ(std::memcmp(r.lines[0].quad, quad, sizeof(quad)), 0);
    EXPECT_EQ(x[0].cls_label, -1);
    EXPECT_EQ(x[0].crop_width, 21);  // lround: 31 - 10 by 41 - 21
    EXPECT_EQ(x[0].crop_height, 20);
    EXPECT_EQ(x[0].rec_steps, 25);
    ASSERT_EQ(x[0].char_count, 3u);
    EXPECT_EQ(x[0].char_positions[0], 0);
    EXPECT_EQ(x[0].char_positions[1], 1);
    EXPECT_EQ(x[0].char_positions[2], 2);
    EXPECT_EQ(x[0].char_scores[2], 0.5f);
    EXPECT_EQ(x[1].crop_width, 40);  // tall line: swapped
    EXPECT_EQ(x[1].crop_height, 20);
    EXPECT_EQ(x[1].batch_ratio, 2.0);
    EXPECT_EQ(x[2].crop_width, 20);
    EXPECT_EQ(x[2].crop_height, 29);
    EXPECT_DOUBLE_EQ(x[2].batch_ratio, 20.0 / 29.0);
    EXPECT_EQ(x[2].char_positions[0], 24);
    EXPECT_EQ(x[2].char_positions[1], 25);
    EXPECT_EQ(x[2].rec_steps, 26);
    EXPECT_EQ(x[3].cls_label, -1);  // no characters: every other detail is zero
    EXPECT_EQ(x[3].char_count, 0u);
    EXPECT_EQ(x[3].char_positions, nullptr);
    EXPECT_EQ(x[3].rec_steps, 0);
    EXPECT_EQ(x[3].crop_width, 0);
    EXPECT_EQ(x[4].rec_steps, 3);  // T = 1: columns 0, 1, 2
    EXPECT_EQ(x[4].char_positions[2], 2);
    zizir_result_free(&r);
    EXPECT_EQ(r.lines, nullptr);
}

TEST(LiteResults, TheOcrObjectsRecords) {
    const auto results = LiteResults(
        {Line(10.5f, 20.4f, 30.5f, 40.6f, {0.0f, 0.5f}, 0.1f), Line(0, 0, 5, 5, {}, 0)});
    ASSERT_EQ(results.size(), 2u);
    const zizir::Result& r = results[0];
    EXPECT_EQ(r.x, 11);  // half away from zero
    EXPECT_EQ(r.y, 20);
    EXPECT_EQ(r.width, 20);
    EXPECT_EQ(r.height, 21);
    EXPECT_EQ(r.box[2], 31);
    EXPECT_EQ(r.box[5], 41);
    EXPECT_EQ(r.cls_label, -1);
    EXPECT_EQ(r.rec_steps, 10);
    EXPECT_EQ(r.char_positions, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(r.crop_width, 20);
    EXPECT_EQ(r.crop_height, 21);
    EXPECT_TRUE(results[1].char_positions.empty());
}

}  // namespace
}  // namespace zizir::vessil
