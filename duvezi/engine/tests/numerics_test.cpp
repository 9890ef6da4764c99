#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

#include "zizir/detail/numerics.hpp"
#include "zizir/kernels/host.h"

namespace zizir::detail {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint64_t> Sorted(const std::vector<double>& k, ArgsortIsa isa) {
    std::vector<std::uint64_t> out(k.size(), 99);
    NumpyArgsort(k.data(), k.size(), out.data(), isa);
    return out;
}

TEST(NumpyArgsort, ScalarOrderMatchesNumpyIncludingTies) {
    struct Case {
        std::vector<double> keys;
        std::vector<std::uint64_t> order;
    };
    std::vector<double> seventeen(17, 1.0);
    std::vector<double> sixteen(16, 1.0);
    std::vector<std::uint64_t> identity16(16);
    for (std::uint64_t i = 0; i < 16; ++i)
        identity16[i] = i;
    const std::vector<Case> cases = {
        {{}, {}},
        {{7}, {0}},
        {{2, 1, 2, 0}, {3, 1, 0, 2}},
        {{3, kNaN, 1, 2}, {2, 3, 0, 1}},
        {sixteen, identity16},
        {seventeen, {0, 14, 13, 12, 11, 10, 9, 15, 8, 6, 5, 4, 3, 2, 1, 7, 16}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sorted(c.keys, ArgsortIsa::scalar), c.order);
}

bool KeysAscend(const std::vector<double>& k, const std::vector<std::uint64_t>& order) {
    std::vector<bool> seen(k.size(), false);
    for (auto i : order) {
        if (i >= k.size() || seen[i]) return false;
        seen[i] = true;
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
        const double a = k[order[i - 1]], b = k[order[i]];
        if (std::isnan(a) && !std::isnan(b)) return false;
        if (!std::isnan(a) && !std::isnan(b) && a > b) return false;
    }
    return true;
}

TEST(NumpyArgsort, VectorSortsAgreeWithScalarOnKeys) {
    const ArgsortIsa hw = DetectArgsortIsa();
    std::mt19937_64 rng(7);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = round < 6 ? 2000 + rng() % 5000 : 1 + rng() % 400;
        std::vector<double> k(n);
        const int mode = round % 3;
        for (auto& v : k) {
            if (mode == 0) v = std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
            if (mode == 1) v = static_cast<double>(rng() % (round % 2 ? 2 : 4));  // many ties
            if (mode == 2) v = (rng() % 10 == 0) ? kNaN : static_cast<double>(rng() % 50);
        }
        const auto scalar = Sorted(k, ArgsortIsa::scalar);
        ASSERT_TRUE(KeysAscend(k, scalar));
        for (ArgsortIsa isa : {ArgsortIsa::avx2, ArgsortIsa::avx512}) {
            if (static_cast<int>(isa) > static_cast<int>(hw)) continue;
            const auto vec = Sorted(k, isa);
            ASSERT_TRUE(KeysAscend(k, vec))
                << "isa " << static_cast<int>(isa) << " round " << round;
            for (std::size_t i = 0; i < n; ++i) {
                const double a = k[vec[i]], b = k[scalar[i]];
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
            }
        }
    }
    // Already ascending keys keep the identity, equal keys included.
    if (hw != ArgsortIsa::scalar) {
        std::vector<double> asc = {1, 1, 2, 2, 2, 3, 4, 4, 5};
        auto o = Sorted(asc, ArgsortIsa::avx2);
        for (std::uint64_t i = 0; i < o.size(); ++i)
            EXPECT_EQ(o[i], i);
    }
}

// The sort's own rule on top of the tree's one processor probe.
TEST(NumpyArgsortIsa, RuleOverProbedFeatures) {
    using zizir::detail::host::CpuidWords;
    constexpr std::uint32_t kLeaf1V3 = (1u << 12) | (1u << 19) | (1u << 20) | (1u << 22)
                                       | (1u << 23) | (1u << 27) | (1u << 28) | (1u << 29);
    constexpr std::uint32_t kLeaf7V3 = (1u << 3) | (1u << 5) | (1u << 8);
    constexpr std::uint32_t kAvx512 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    constexpr std::uint32_t kCd = 1u << 28;
    struct Case {
        const char* what;
        CpuidWords words;
        ArgsortIsa want;
    } cases[] = {
        {"x86-64-v3", {7, kLeaf1V3, kLeaf7V3, 0x6, 1u << 5}, ArgsortIsa::avx2},
        {"without LZCNT", {7, kLeaf1V3, kLeaf7V3, 0x6, 0}, ArgsortIsa::scalar},
        {"without MOVBE", {7, kLeaf1V3 & ~(1u << 22), kLeaf7V3, 0x6, 1u << 5}, ArgsortIsa::scalar},
        {"without OS AVX state", {7, kLeaf1V3, kLeaf7V3, 0x2, 1u << 5}, ArgsortIsa::scalar},
        {"leaf 7 missing", {6, kLeaf1V3, kLeaf7V3, 0x6, 1u << 5}, ArgsortIsa::scalar},
        {"AVX-512 with CD",
         {7, kLeaf1V3, kLeaf7V3 | kAvx512 | kCd, 0xE6, 1u << 5},
         ArgsortIsa::avx512},
        {"AVX-512 without CD", {7, kLeaf1V3, kLeaf7V3 | kAvx512, 0xE6, 1u << 5}, ArgsortIsa::avx2},
        {"AVX-512 without ZMM state",
         {7, kLeaf1V3, kLeaf7V3 | kAvx512 | kCd, 0x6, 1u << 5},
         ArgsortIsa::avx2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ArgsortIsaFor(zizir::detail::host::FeaturesFromCpuid(c.words)), c.want) << c.what;
    }
    EXPECT_EQ(DetectArgsortIsa(), ArgsortIsaFor(zizir::detail::host::HostCpu()));
}

TEST(NumpyArgsortIsa, EnvironmentOnlyLowersTheSet) {
    const ArgsortIsa hw = DetectArgsortIsa();
    setenv("ZUZAR_ARGSORT_ISA", "scalar", 1);
    EXPECT_EQ(NumpyArgsortIsa(), ArgsortIsa::scalar);
    setenv("ZUZAR_ARGSORT_ISA", "avx512", 1);
    EXPECT_EQ(NumpyArgsortIsa(), hw);
    setenv("ZUZAR_ARGSORT_ISA", "fast", 1);
    EXPECT_EQ(NumpyArgsortIsa(), hw);
    unsetenv("ZUZAR_ARGSORT_ISA");
}

struct Rows {
    std::int32_t batch = 1, steps = 0;
    std::vector<std::int32_t> labels;
    std::vector<float> probs;
    std::vector<std::uint64_t> row_offsets;
    std::vector<std::int32_t> row_lengths;
};

TEST(DecodeCTC, GreedyDecodingWithRepeatsAndBlanks) {
    std::vector<std::string> dict = {"", "x", "y", "z", "w", "a", "v", "b", " "};
    Rows r;
    r.steps = 7;
    r.labels = {0, 5, 5, 0, 5, 7, 7};
    r.probs = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f};
    const auto line = DecodeCTC(ViewOf(r), 0, dict);
    EXPECT_EQ(line.text, "aab");
    EXPECT_FLOAT_EQ(line.score, (0.8f + 0.5f + 0.4f) / 3.0f);
    std::vector<std::int32_t> pos;
    std::vector<float> sc;
    EXPECT_EQ(DecodeCTCChars(ViewOf(r), 0, pos, sc), 7);
    EXPECT_EQ(pos, (std::vector<std::int32_t>{1, 4, 5}));
    EXPECT_EQ(sc, (std::vector<float>{0.8f, 0.5f, 0.4f}));

    Rows blanks;
    blanks.steps = 3;
    blanks.labels = {0, 0, 0};
    blanks.probs = {1, 1, 1};
    EXPECT_EQ(DecodeCTC(ViewOf(blanks), 0, dict).text, "");
    EXPECT_EQ(DecodeCTC(ViewOf(blanks), 0, dict).score, 0.0f);
    EXPECT_EQ(DecodeCTCChars(ViewOf(blanks), 0, pos, sc), 3);
    EXPECT_TRUE(pos.empty());

    Rows none;
    none.steps = 0;
    EXPECT_EQ(DecodeCTC(ViewOf(none), 0, dict).text, "");
    EXPECT_EQ(DecodeCTCChars(ViewOf(none), 0, pos, sc), 0);
}

TEST(DecodeCTC, RejectsMismatchedOutputs) {
    std::vector<std::string> dict = {"", "a", " "};
    struct Case {
        Rows rows;
        std::uint64_t row;
        const char* message;
    };
    Rows past_end;
    past_end.steps = 2;
    past_end.labels = {1, 3};
    past_end.probs = {1, 1};
    Rows negative = past_end;
    negative.labels = {-1, 0};
    Rows ragged = past_end;
    ragged.batch = 2;
    ragged.labels = {1, 1, 1, 1};
    ragged.probs = {1, 1, 1, 1};
    ragged.row_offsets = {0, 2};
    ragged.row_lengths = {2};
    const std::vector<Case> cases = {
        {past_end, 0, "zuzar: dictionary vocab does not match recognition model"},
        {negative, 0, "zuzar: dictionary vocab does not match recognition model"},
        {ragged, 0, "zuzar: invalid ragged recognizer output"},
        {past_end, 1, "zuzar: unexpected recognizer output"},
    };
    for (const auto& c : cases) {
        try {
            DecodeCTC(ViewOf(c.rows), c.row, dict);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TraceIndex, ParsesWholeUnsignedNumbersOnly) {
    EXPECT_EQ(ParseTraceIndex("12"), std::optional<std::uint64_t>(12));
    EXPECT_EQ(ParseTraceIndex("12x"), std::nullopt);
    EXPECT_EQ(ParseTraceIndex(""), std::nullopt);
    EXPECT_EQ(ParseTraceIndex("x"), std::nullopt);
    EXPECT_EQ(ParseTraceIndex(nullptr), std::nullopt);
}

RecPlanSettings Normal() {
    return RecPlanSettings{};
}

TEST(PlanRecognition, NormalBatchesFollowRatiosAndMinimumWidth) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> w, h;
        std::int32_t width;
        double ratio;
    };
    const std::vector<Case> cases = {
        {"short crop gets the minimum width", {100}, {32}, 320, 320.0 / 48.0},
        {"long crop", {1000}, {20}, 2400, 50.0},
        {"very long crop capped", {3000}, {20}, 3200, 150.0},
    };
    for (const auto& c : cases) {
        const auto plan = PlanRecognition(c.w, c.h, Normal(), nullptr);
        ASSERT_EQ(plan.batches.size(), 1u) << c.name;
        EXPECT_EQ(plan.batches[0].width, c.width) << c.name;
        EXPECT_DOUBLE_EQ(plan.batches[0].ratio, c.ratio) << c.name;
    }
    EXPECT_TRUE(PlanRecognition({}, {}, Normal(), nullptr).batches.empty());
}

TEST(PlanRecognition, OrderUsesArgsortOrAValidCallerPermutation) {
    const std::vector<std::int32_t> w = {200, 100, 200, 50}, h = {100, 100, 100, 100};
    RecPlanSettings s;
    s.rec_batch = 2;
    auto plan = PlanRecognition(w, h, s, nullptr);
    ASSERT_EQ(plan.order.size(), 4u);
    EXPECT_EQ(plan.order[0], 3u);
    EXPECT_EQ(plan.order[1], 1u);
    EXPECT_EQ(std::set<std::uint64_t>(plan.order.begin() + 2, plan.order.end()),
              (std::set<std::uint64_t>{0, 2}));
    EXPECT_EQ(plan.batches.size(), 2u);

    const std::vector<std::pair<const char*, RecOrderFn>> bad = {
        {"untouched", [](const std::vector<double>&, std::vector<std::uint64_t>&) {}},
        {"short", [](const std::vector<double>&, std::vector<std::uint64_t>& o) { o.pop_back(); }},
        {"repeat",
         [](const std::vector<double>&, std::vector<std::uint64_t>& o) {
             o = {0, 0, 1, 2};
         }},
    };
    for (const auto& [name, fn] : bad)
        EXPECT_EQ(PlanRecognition(w, h, s, fn).order, plan.order) << name;
    const auto good =
        PlanRecognition(w, h, s, [](const std::vector<double>&, std::vector<std::uint64_t>& o) {
            o = {2, 0, 1, 3};
        });
    EXPECT_EQ(good.order, (std::vector<std::uint64_t>{2, 0, 1, 3}));
}

TEST(PlanRecognition, FastModeGroupsEqualPaddedWidths) {
    RecPlanSettings s;
    s.fast = true;
    s.rec_batch = 4;
    s.align = 32;
    // Heights 48 make the padded width the crop width rounded up to 32.
    const std::vector<std::int32_t> w = {90, 70, 80, 96, 75, 120}, h(6, 48);
    const auto plan = PlanRecognition(w, h, s, nullptr);
    ASSERT_EQ(plan.batches.size(), 3u);
    EXPECT_EQ(plan.batches[0].width, 96);
    EXPECT_EQ(plan.batches[0].count, 4u);
    EXPECT_EQ(plan.batches[1].width, 96);
    EXPECT_EQ(plan.batches[1].count, 1u);
    EXPECT_EQ(plan.batches[2].width, 128);
    EXPECT_DOUBLE_EQ(plan.batches[2].ratio, 128.0 / 48.0);
    s.align = 0;
    EXPECT_EQ(PlanRecognition({75}, {48}, s, nullptr).batches[0].width, 75);
    s.align = 32;
    EXPECT_EQ(PlanRecognition({3190}, {48}, s, nullptr).batches[0].width, 3200);
}

TEST(AssignWorkers, LongestBatchesGoToTheLeastLoadedWorker) {
    std::vector<Batch> b(5);
    const std::int32_t costs[5] = {1280, 2400, 1280, 1920, 640};
    for (int i = 0; i < 5; ++i) {
        b[i].width = costs[i];
        b[i].count = 1;
        b[i].members = static_cast<std::uint64_t>(i);
    }
    const auto out = AssignWorkers(b, 2);
    std::vector<std::uint64_t> got;
    for (const auto& x : out)
        got.push_back(x.members);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 4, 3, 0}));
    std::vector<Batch> seven(7);
    for (int i = 0; i < 7; ++i) {
        seven[i].width = 10 * (i + 1);
        seven[i].count = 1;
        seven[i].members = static_cast<std::uint64_t>(i);
    }
    const auto placed = AssignWorkers(seven, 3);
    std::set<std::uint64_t> all;
    for (const auto& x : placed)
        all.insert(x.members);
    EXPECT_EQ(all.size(), 7u);
}

TEST(RecSwitches, FastAndAlignmentParsing) {
    EXPECT_TRUE(ParseRecFast("False", false));
    EXPECT_FALSE(ParseRecFast("0", true));
    EXPECT_FALSE(ParseRecFast("false", true));
    EXPECT_TRUE(ParseRecFast("00", false));
    EXPECT_TRUE(ParseRecFast(nullptr, true));
    EXPECT_FALSE(ParseRecFast("", false));
    const std::pair<const char*, std::int32_t> align[] = {{"4096", 4096}, {"4097", 32}, {"-1", 32},
                                                          {"16px", 32},   {"", 32},     {"16", 16}};
    for (auto [v, want] : align)
        EXPECT_EQ(ParseRecWidthAlign(nullptr, v), want) << v;
    EXPECT_EQ(ParseRecWidthAlign("", "64"), 0);
}

TEST(IndexExecutor, PoolSizeFollowsHardware) {
    EXPECT_EQ(IndexPoolSize(0), 16);
    EXPECT_EQ(IndexPoolSize(40), 16);
    EXPECT_EQ(IndexPoolSize(1), 1);
    EXPECT_EQ(IndexPoolSize(6), 6);
}

TEST(IndexExecutor, RangesCoverEveryIndexOnce) {
    PersistentIndexExecutor ex(16);
    struct Case {
        std::int32_t count, workers;
    };
    for (const Case c : {Case{10, 4}, Case{9, 4}, Case{3, 8}, Case{0, 4}, Case{1, 16}}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(std::max(c.count, 1)));
        std::atomic<int> calls{0};
        ex.Run(c.count, c.workers, [&](std::int32_t b, std::int32_t e) {
            calls++;
            for (std::int32_t i = b; i < e; ++i)
                hits[i]++;
        });
        for (std::int32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(hits[i].load(), 1);
        }
        if (c.count == 0) {
            EXPECT_EQ(calls.load(), 0);
        }
    }
}

TEST(RunIndexed, FirstErrorReachesCallerAfterOthersFinish) {
    std::vector<std::atomic<int>> hits(64);
    try {
        RunIndexed(64, 8, [&](std::uint64_t i) {
            if (i == 3 || i == 40) throw std::runtime_error("boom " + std::to_string(i));
            hits[i]++;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        EXPECT_TRUE(m == "boom 3" || m == "boom 40");
    }
    // Indices outside the two throwing ranges all ran.
    EXPECT_EQ(hits[63].load(), 1);
    EXPECT_EQ(hits[0].load(), 1);
    // Nested use runs inline and still covers everything.
    std::atomic<int> inner{0};
    RunIndexed(4, 4, [&](std::uint64_t) { RunIndexed(5, 4, [&](std::uint64_t) { inner++; }); });
    EXPECT_EQ(inner.load(), 20);
}

TEST(PixelHelpers, WidthRulesAndTables) {
    EXPECT_EQ(cvc::RecResizedWidth(100, 30, 48, 320), 160);
    EXPECT_EQ(cvc::RecResizedWidth(1000, 30, 48, 320), 320);
    EXPECT_EQ(cvc::RecBatchWidth(nullptr, nullptr, 0, 48, 320), 320);
    const std::int32_t w[2] = {100, 900}, h[2] = {48, 48};
    EXPECT_EQ(cvc::RecBatchWidth(w, h, 2, 48, 320), 900);
    const auto r = cvc::RecNormalizeTable(0.5f, 0.5f);
    const auto d = cvc::DetNormalizeTable(0.485f, 0.229f);
    EXPECT_FLOAT_EQ(r[0], -1.0f);
    EXPECT_FLOAT_EQ(r[255], 1.0f);
    EXPECT_FLOAT_EQ(d[0], -0.485f / 0.229f);
}

TEST(ResizeLinear8u, HalvingAveragesAndGeneralPathInterpolates) {
    // 4 x 2 single channel halved: each output is the rounded 2 x 2 mean.
    const std::uint8_t src[8] = {0, 10, 20, 31, 100, 110, 120, 130};
    std::uint8_t dst[2] = {0, 0};
    cvc::ResizeLinear8u(src, 4, 2, 4, 1, dst, 2, 1, 2);
    EXPECT_EQ(dst[0], (0 + 10 + 100 + 110 + 2) >> 2);
    EXPECT_EQ(dst[1], (20 + 31 + 120 + 130 + 2) >> 2);
    // A one-pixel-wide image is copied into every output column.
    const std::uint8_t col[3] = {10, 20, 30};
    std::uint8_t wide[3 * 5];
    cvc::ResizeLinear8u(col, 1, 3, 1, 1, wide, 5, 3, 5);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(wide[y * 5 + x], col[y]);
    // Uniform images stay uniform on the general path.
    std::vector<std::uint8_t> flat(101 * 40 * 3, 77), out(50 * 20 * 3, 0);
    cvc::ResizeLinear8u(flat.data(), 101, 40, 303, 3, out.data(), 50, 20, 150);
    for (auto v : out)
        EXPECT_EQ(v, 77);
}

TEST(ResizeCubic8u, EnlargesSharperThanBilinearAndKeepsFlatAreas) {
    // A dark one-pixel column (a gap between strokes turned around: a thin stroke) on white,
    // enlarged 3 times: the bicubic kernel keeps the stroke darker than the bilinear one.
    const std::int32_t w = 7, h = 4;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 3, 255);
    for (std::int32_t y = 0; y < h; ++y)
        for (int c = 0; c < 3; ++c)
            src[(static_cast<std::size_t>(y) * w + 3) * 3 + c] = 0;
    std::vector<std::uint8_t> cubic(21 * 12 * 3), linear(21 * 12 * 3);
    cvc::ResizeCubic8u(src.data(), w, h, w * 3, cubic.data(), 21, 12, 21 * 3);
    cvc::ResizeLinear8u(src.data(), w, h, w * 3, 3, linear.data(), 21, 12, 21 * 3);
    const std::size_t centre = (6 * 21 + 10) * 3;  // output column 10 samples source x = 3
    EXPECT_LT(cubic[centre], linear[centre] + 1);
    EXPECT_LT(cubic[centre], 20);
    // Far from the stroke, and in every channel alike, the white stays white.
    for (std::int32_t y = 0; y < 12; ++y) {
        EXPECT_EQ(cubic[(static_cast<std::size_t>(y) * 21) * 3], 255);
        EXPECT_EQ(cubic[(static_cast<std::size_t>(y) * 21 + 20) * 3 + 2], 255);
        for (std::int32_t x = 0; x < 21; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * 21 + x) * 3;
            EXPECT_EQ(cubic[at], cubic[at + 1]);
            EXPECT_EQ(cubic[at], cubic[at + 2]);
        }
    }
    // A flat image stays flat, and an empty size writes nothing.
    std::vector<std::uint8_t> flat(5 * 3 * 3, 77), out(11 * 9 * 3, 0);
    cvc::ResizeCubic8u(flat.data(), 5, 3, 15, out.data(), 11, 9, 33);
    for (auto v : out)
        EXPECT_EQ(v, 77);
    std::uint8_t untouched[3] = {1, 2, 3};
    cvc::ResizeCubic8u(flat.data(), 0, 3, 0, untouched, 1, 1, 3);
    EXPECT_EQ(untouched[0], 1);
}

TEST(RotateCropImage, SizesTurnsAndDegenerateQuads) {
    std::vector<std::uint8_t> img(60 * 50 * 3);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(i % 251);
    std::vector<std::uint8_t> out;
    std::int32_t w = 0, h = 0;
    const float tall[8] = {5, 5, 15, 5, 15, 45, 5, 45};
    cvc::RotateCropImage(img.data(), 60, 50, tall, out, w, h);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 10);
    const float square_ish[8] = {0, 0, 20, 0, 20, 29, 0, 29};
    cvc::RotateCropImage(img.data(), 60, 50, square_ish, out, w, h);
    EXPECT_EQ(w, 20);
    EXPECT_EQ(h, 29);
    const float flat[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    cvc::RotateCropImage(img.data(), 60, 50, flat, out, w, h);
    EXPECT_EQ(w, 60);
    EXPECT_EQ(h, 50);
    // An axis-aligned crop at integer corners copies the pixels.
    const float exact[8] = {10, 10, 30, 10, 30, 20, 10, 20};
    cvc::RotateCropImage(img.data(), 60, 50, exact, out, w, h);
    ASSERT_EQ(w, 20);
    EXPECT_EQ(out[0], img[(10 * 60 + 10) * 3]);
    EXPECT_EQ(out[(5 * 20 + 7) * 3 + 1], img[(15 * 60 + 17) * 3 + 1]);
}

TEST(BicubicRow, VectorBuildGivesTheScalarBytes) {
    if (DetectArgsortIsa() == ArgsortIsa::scalar) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(5);
    std::vector<std::uint8_t> img(37 * 23 * 3);
    for (auto& b : img)
        b = static_cast<std::uint8_t>(rng());
    const cvc::CubicRow row{img.data(), 37, 23, 37 * 3};
    std::vector<float> xs(128), ys(128);
    std::uniform_real_distribution<float> cx(-60.0f, 100.0f), cy(-40.0f, 70.0f);
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 128; ++i) {
            xs[i] = cx(rng);
            ys[i] = cy(rng);
        }
        std::vector<std::uint8_t> a(128 * 3), b(128 * 3);
        cvc::BicubicRowScalar(row, xs.data(), ys.data(), 128, a.data());
        cvc::BicubicRowAvx2(row, xs.data(), ys.data(), 128, b.data());
        ASSERT_EQ(a, b);
    }
}

TEST(DetInputSize, SideRulesRoundToMultiplesOf32) {
    struct Case {
        std::int32_t w, h, limit, type, W, H;
    };
    const Case cases[] = {
        {1000, 500, 960, 0, 960, 480}, {48, 80, 960, 0, 64, 64}, {112, 10, 960, 0, 128, 32},
        {1, 1, 960, 0, 32, 32},        {1, 1, 960, 1, 960, 960}, {100, 100, 0, 0, 32, 32},
        {100, 100, -5, 0, 32, 32},
    };
    for (const auto& c : cases) {
        Options o;
        o.limit_side = c.limit;
        o.limit_type = c.type;
        const auto [W, H] = DetInputSize(c.w, c.h, o);
        EXPECT_EQ(W, c.W) << c.w << "x" << c.h;
        EXPECT_EQ(H, c.H) << c.w << "x" << c.h;
    }
}

TEST(WriteDetInput, PlanesAreBlueGreenRed) {
    Image img;
    img.width = 1;
    img.height = 1;
    img.pixels = {255, 0, 0};
    Options o;
    std::vector<float> t(3 * 32 * 32);
    WriteDetInput(t.data(), img, 32, 32, o);
    EXPECT_FLOAT_EQ(t[0], cvc::DetNormalizeTable(o.det_mean[0], o.det_std[0])[0]);
    EXPECT_FLOAT_EQ(t[1024], cvc::DetNormalizeTable(o.det_mean[1], o.det_std[1])[0]);
    EXPECT_FLOAT_EQ(t[2048], cvc::DetNormalizeTable(o.det_mean[2], o.det_std[2])[255]);
}

}  // namespace
}  // namespace zizir::detail
