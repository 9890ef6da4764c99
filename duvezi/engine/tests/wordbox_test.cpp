#include <gtest/gtest.h>

#include <cmath>

#include "zizir/detail/numerics.hpp"

namespace zizir::detail {
namespace {

// A 200 x 40 line at the origin, 50 recogniser steps of 4 pixels each.
Result Line(const std::string& text, std::vector<std::int32_t> positions) {
    Result r;
    r.text = text;
    r.char_positions = std::move(positions);
    r.char_scores.assign(r.char_positions.size(), 0.9f);
    r.rec_steps = 50;
    r.crop_width = 200;
    r.crop_height = 40;
    r.batch_ratio = 5.0;
    const std::int32_t box[8] = {0, 0, 200, 0, 200, 40, 0, 40};
    std::copy(box, box + 8, r.box);
    return r;
}

const float kBox[4][2] = {{0, 0}, {200, 0}, {200, 40}, {0, 40}};

TEST(WordBoxes, DegenerateLinesGiveNoWords) {
    std::vector<std::pair<const char*, Result>> cases;
    cases.emplace_back("empty text", Line("", {}));
    cases.emplace_back("spaces only", Line("   ", {1, 2, 3}));
    cases.emplace_back("no positions", Line("ab", {}));
    Result r = Line("ab", {5, 10});
    r.rec_steps = 0;
    cases.emplace_back("zero steps", r);
    r = Line("ab", {5, 10});
    r.crop_width = 0;
    cases.emplace_back("zero crop width", r);
    r = Line("ab", {5, 10});
    r.crop_height = 0;
    cases.emplace_back("zero crop height", r);
    r = Line("ab", {5, 10});
    r.batch_ratio = 0;
    cases.emplace_back("zero batch ratio", r);
    for (const auto& [name, line] : cases)
        EXPECT_TRUE(WordBoxesAt(line, kBox, false).empty()) << name;
    const float point[4][2] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}};
    EXPECT_TRUE(WordBoxesAt(Line("ab", {5, 10}), point, false).empty());
}

std::vector<std::string> Texts(const std::vector<Word>& w) {
    std::vector<std::string> t;
    for (const auto& x : w)
        t.push_back(x.text);
    return t;
}

TEST(WordBoxes, GroupingBySpacesGapsAndScript) {
    EXPECT_EQ(Texts(WordBoxesAt(Line("ab cd", {5, 10, 15, 20, 25}), kBox, false)),
              (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(Texts(WordBoxesAt(Line("ab cd", {5, 10, 15, 20, 25}), kBox, true)),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Texts(WordBoxesAt(Line("ab", {5, 11}), kBox, false)),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Texts(WordBoxesAt(Line("ab", {5, 10}), kBox, false)),
              (std::vector<std::string>{"ab"}));
    // Any CJK character puts the whole line in character mode.
    EXPECT_EQ(Texts(WordBoxesAt(Line("ab\xe4\xbd\xa0", {5, 7, 9}), kBox, false)),
              (std::vector<std::string>{"a", "b", "\xe4\xbd\xa0"}));
    // Characters beyond the column count are dropped.
    EXPECT_EQ(Texts(WordBoxesAt(Line("abcd", {5, 7}), kBox, false)),
              (std::vector<std::string>{"ab"}));
    // Invalid bytes come back as the encodings of their values.
    EXPECT_EQ(Texts(WordBoxesAt(Line("\xff", {5}), kBox, false)),
              (std::vector<std::string>{"\xc3\xbf"}));
}

TEST(WordBoxes, ScoresAndGeometry) {
    Result r = Line("ab cd", {5, 10, 15, 20, 25});
    r.char_scores = {0.5f, 0.7f, 0.1f, 0.3f};  // the space takes the third score
    const auto words = WordBoxesAt(r, kBox, false);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_DOUBLE_EQ(words[0].score, 0.6);
    EXPECT_DOUBLE_EQ(words[1].score, 0.15);  // "d" has no score left and counts 0
    // Columns 5 and 10 at 4 px a step, character width 20: x from 12 to 52.
    EXPECT_NEAR(words[0].box[0], 12, 1);
    EXPECT_NEAR(words[0].box[2], 52, 1);
    EXPECT_NEAR(words[0].box[5], 40, 1);
    EXPECT_NEAR(words[0].box[1], 0, 1);
    // Turned crops mirror inside the line.
    r.cls_rotated = true;
    const auto turned = WordBoxesAt(r, kBox, false);
    ASSERT_EQ(turned.size(), 2u);
    EXPECT_NEAR(turned[0].box[2], 200 - 12, 1);
    EXPECT_NEAR(turned[0].box[0], 200 - 52, 1);
}

TEST(WordBoxes, Helpers) {
    EXPECT_EQ(PyRound(0.125, 2), 0.12);
    EXPECT_EQ(PyRound(1.496, 2), 1.5);
    EXPECT_EQ(PyRound(1.494, 2), 1.49);
    EXPECT_TRUE(std::signbit(NpPairwiseSum(nullptr, 0)));
    std::vector<double> v(300);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 0.1 * static_cast<double>(i % 7);
    double plain = 0;
    for (double x : v)
        plain += x;
    EXPECT_NEAR(NpPairwiseSum(v.data(), v.size()), plain, 1e-9);
    const double few[3] = {1, 2, 3};
    EXPECT_EQ(NpPairwiseSum(few, 3), 6.0);
}

}  // namespace
}  // namespace zizir::detail
