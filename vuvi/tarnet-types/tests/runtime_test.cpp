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

}  // namespace
