#include "tarnet_types/runtime.hpp"

#include <gtest/gtest.h>

using tarnet_types::runtime::ModelRuntimeKind;

namespace {

TEST(ModelRuntimeKind, ParsesCaseInsensitivelyAndTrimmed) {
    struct Case {
        const char* text;
        ModelRuntimeKind::Value expected;
    };
    const Case cases[] = {
        {"metal", ModelRuntimeKind::Metal},   {"METAL", ModelRuntimeKind::Metal},
        {" Metal ", ModelRuntimeKind::Metal}, {"\tcuda\n", ModelRuntimeKind::Cuda},
        {"Auto", ModelRuntimeKind::Auto},     {"cpu", ModelRuntimeKind::Cpu},
        {"ROCm", ModelRuntimeKind::Rocm},     {"vulkan\xE3\x80\x80", ModelRuntimeKind::Vulkan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto k = ModelRuntimeKind::parse_str(c.text);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, c.expected);
    }
}

TEST(ModelRuntimeKind, RejectsOtherSpellingsWithTheUnknownVariantError) {
    for (const char* text : {"gpu", "mps", "cuda12", "c u d a", "", "   ", "metal-gpu"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ModelRuntimeKind::parse_str(text).has_value());
        auto r = ModelRuntimeKind::read_string(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), std::string("unknown variant `") + text
                                 + "`, expected one of `auto`, `cpu`, `cuda`, `rocm`, `metal`, "
                                   "`vulkan`");
    }
}

TEST(ModelRuntimeKind, WritesLowerCaseWireText) {
    const char* wire[] = {"auto", "cpu", "cuda", "rocm", "metal", "vulkan"};
    for (int i = 0; i < 6; ++i) {
        ModelRuntimeKind k(static_cast<ModelRuntimeKind::Value>(i));
        EXPECT_EQ(k.as_str(), wire[i]);
        // Written text reads back as the same value.
        EXPECT_EQ(ModelRuntimeKind::parse_str(k.as_str()), k);
    }
    EXPECT_EQ(ModelRuntimeKind(ModelRuntimeKind::Metal).debug_name(), "Metal");
}

TEST(ModelRuntimeKind, JsonFormsRoundTripAndRefuseNonStrings) {
    auto parsed = support::json::parse(R"([" Metal ", "gpu", 1, true, null])");
    ASSERT_TRUE(parsed.has_value());
    const auto& a = parsed->as_array();
    auto metal = ModelRuntimeKind::from_json(a[0]);
    ASSERT_TRUE(metal.has_value());
    EXPECT_EQ(support::json::to_string(metal->to_json()), "\"metal\"");
    EXPECT_EQ(ModelRuntimeKind::from_json(a[1]).error().message,
              "unknown variant `gpu`, expected one of `auto`, `cpu`, `cuda`, `rocm`, `metal`, "
              "`vulkan`");
    EXPECT_EQ(ModelRuntimeKind::from_json(a[2]).error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(ModelRuntimeKind::from_json(a[3]).error().message,
              "invalid type: boolean `true`, expected a string");
    EXPECT_FALSE(ModelRuntimeKind::from_json(a[4]).has_value());
}

}  // namespace
