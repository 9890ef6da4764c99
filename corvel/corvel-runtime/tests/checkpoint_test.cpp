#include <gtest/gtest.h>

#include <corvel_runtime/checkpoint.hpp>

namespace {

using namespace corvel_runtime::checkpoint;
using Q = CheckpointQuantization;

TEST(CheckpointQuantization, ParsesNormalisedNames) {
    const struct {
        const char* text;
        Q want;
    } cases[] = {
        {"Q4_K_M", Q::Q4KM},       {"q4-k-m", Q::Q4KM},         {" q4km ", Q::Q4KM},
        {"q4_k", Q::Q4KM},         {"Q3_K", Q::Q3KM},           {"Q2_K", Q::Q2K},
        {"q2_k_s", Q::Q2KS},       {"q8_0", Q::Q8_0},           {"mxfp4_moe", Q::Mxfp4Moe},
        {"none", Q::Preserve},     {"Copy", Q::Preserve},       {"direct", Q::Preserve},
        {"preserve", Q::Preserve}, {"bf16", Q::Bf16},           {"IQ2_XXS", Q::IQ2XXS},
        {"iq3.xxs", Q::IQ3XXS},    {"q5\xC3\xA9_k_s", Q::Q5KS},
    };
    for (const auto& c : cases) {
        auto r = parse_checkpoint_quantization(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(CheckpointQuantization, EveryDisplayNameParsesBackToItsVariant) {
    for (size_t i = 0; i < kCheckpointQuantizationCount; ++i) {
        const auto q = static_cast<Q>(i);
        auto r = parse_checkpoint_quantization(display_name(q));
        ASSERT_TRUE(r.has_value()) << display_name(q);
        EXPECT_EQ(*r, q) << display_name(q);
    }
}

TEST(CheckpointQuantization, CodesAndImatrix) {
    const struct {
        Q q;
        int32_t code;
        bool imatrix;
        const char* name;
    } cases[] = {
        {Q::Preserve, -1, false, "Preserve"}, {Q::Bf16, 32, false, "Bf16"},
        {Q::Q4KM, 15, false, "Q4KM"},         {Q::IQ2XXS, 19, true, "IQ2XXS"},
        {Q::Q2KS, 21, true, "Q2KS"},          {Q::IQ3XS, 22, false, "IQ3XS"},
        {Q::Mxfp4Moe, 38, false, "Mxfp4Moe"}, {Q::Q8_0, 7, false, "Q8_0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_type(c.q), c.code) << c.name;
        EXPECT_EQ(requires_imatrix(c.q), c.imatrix) << c.name;
        EXPECT_EQ(variant_name(c.q), c.name);
    }
}

TEST(CheckpointQuantization, UnknownTextNamesTheInputAndListsValues) {
    const std::string list =
        "preserve, F32, F16, BF16, Q1_0, Q2_0, Q4_0, Q4_1, Q5_0, Q5_1, IQ2_XXS, IQ2_XS, IQ2_S, "
        "IQ2_M, IQ1_S, IQ1_M, TQ1_0, TQ2_0, Q2_K, Q2_K_S, IQ3_XS, IQ3_XXS, IQ3_S, IQ3_M, Q3_K_S, "
        "Q3_K_M, Q3_K_L, IQ4_NL, IQ4_XS, Q4_K_S, Q4_K_M, Q5_K_S, Q5_K_M, Q6_K, Q8_0, MXFP4_MOE";
    for (const char* text : {"q7", "", "q4_k_x"}) {
        auto r = parse_checkpoint_quantization(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().display(), std::string("unsupported direct checkpoint quantization \"")
                                           + text + "\"; valid values: " + list);
    }
}

}  // namespace
