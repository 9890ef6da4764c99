#include "corvel_protocol/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvel_protocol/stage_messages.hpp"

namespace config = corvel_protocol::config;
namespace json = support::json;
namespace proto = corvel_protocol::proto;
using config::FlashAttentionType;
using config::StageActivationCodec;
using config::StageActivationCodecPolicy;

namespace {

TEST(StageSettingValues, TextFormsNamesAndWireNumbers) {
    struct Codec {
        StageActivationCodec codec;
        std::string_view name;
        std::string_view variant;
        proto::ActivationCodec wire;
    };
    const std::vector<Codec> codecs = {
        {StageActivationCodec::RawF32V1, "raw-f32-v1", "RawF32V1",
         proto::ActivationCodec::raw_f32_v1},
        {StageActivationCodec::F16RneV1, "f16-rne-v1", "F16RneV1",
         proto::ActivationCodec::f16_rne_v1},
        {StageActivationCodec::Bf16RneV1, "bf16-rne-v1", "Bf16RneV1",
         proto::ActivationCodec::bf16_rne_v1},
        {StageActivationCodec::S8RowF32RneV1, "s8-row-f32-rne-v1", "S8RowF32RneV1",
         proto::ActivationCodec::s8_row_f32_rne_v1},
        {StageActivationCodec::Fp8E4m3RowF32RneV1, "fp8-e4m3-row-f32-rne-v1", "Fp8E4m3RowF32RneV1",
         proto::ActivationCodec::fp8_e4m3_row_f32_rne_v1},
        {StageActivationCodec::Fp8E4m3Block32E8m0RneV1, "fp8-e4m3-block32-e8m0-rne-v1",
         "Fp8E4m3Block32E8m0RneV1", proto::ActivationCodec::fp8_e4m3_block32_e8m0_rne_v1},
        {StageActivationCodec::Fp8E5m2RowF32RneV1, "fp8-e5m2-row-f32-rne-v1", "Fp8E5m2RowF32RneV1",
         proto::ActivationCodec::fp8_e5m2_row_f32_rne_v1},
    };
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        const auto& c = codecs[i];
        EXPECT_EQ(config::identifier(c.codec), i);
        EXPECT_EQ(config::codec_name(c.codec), c.name);
        EXPECT_EQ(config::variant_name(c.codec), c.variant);
        EXPECT_EQ(config::wire_number(c.codec), static_cast<std::int32_t>(c.wire));
        EXPECT_EQ(config::codec_from_wire(static_cast<std::int32_t>(c.wire)), c.codec);
        EXPECT_EQ(config::codec_from_identifier(static_cast<std::uint32_t>(i)), c.codec);
    }
    EXPECT_FALSE(config::codec_from_wire(0));
    EXPECT_FALSE(config::codec_from_wire(8));
    EXPECT_FALSE(config::codec_from_identifier(7));

    EXPECT_EQ(config::text(StageActivationCodecPolicy::AutoLosslessV1), "auto-lossless-v1");
    EXPECT_EQ(config::variant_name(StageActivationCodecPolicy::Fixed), "Fixed");
    EXPECT_EQ(config::wire_number(StageActivationCodecPolicy::AutoLosslessV1),
              static_cast<std::int32_t>(proto::ActivationCodecPolicy::auto_lossless_v1));
    EXPECT_EQ(config::policy_from_wire(1), StageActivationCodecPolicy::Fixed);
    EXPECT_FALSE(config::policy_from_wire(0));
    EXPECT_FALSE(config::policy_from_wire(3));

    EXPECT_EQ(config::text(FlashAttentionType::Disabled), "disabled");
    EXPECT_EQ(config::variant_name(FlashAttentionType::Enabled), "Enabled");
    EXPECT_EQ(config::wire_number(FlashAttentionType::Auto),
              static_cast<std::int32_t>(proto::FlashAttention::auto_));
    EXPECT_EQ(config::wire_number(FlashAttentionType::Enabled),
              static_cast<std::int32_t>(proto::FlashAttention::enabled));
    EXPECT_EQ(config::flash_attention_from_wire(2), FlashAttentionType::Disabled);
    EXPECT_EQ(config::flash_attention_from_wire(3), FlashAttentionType::Enabled);
    for (int other : {0, 1, 4, -1}) {
        EXPECT_EQ(config::flash_attention_from_wire(other), FlashAttentionType::Auto);
    }

    EXPECT_EQ(config::text(config::LoadMode::ArtifactSlice), "artifact-slice");
    EXPECT_EQ(config::variant_name(config::LoadMode::LayerPackage), "LayerPackage");
    EXPECT_EQ(config::wire_number(config::LoadMode::RuntimeSlice),
              static_cast<std::int32_t>(proto::StageLoadMode::runtime_slice));
    EXPECT_EQ(config::load_mode_from_wire(3), config::LoadMode::ArtifactSlice);
    EXPECT_FALSE(config::load_mode_from_wire(4));
}

TEST(StageSettingValues, FlashAttentionReadsOnlyItsThreeTexts) {
    EXPECT_EQ(config::parse_flash_attention("enabled"), FlashAttentionType::Enabled);
    for (std::string_view bad : {"Enabled", "Auto", "on", "off", ""}) {
        auto r = config::parse_flash_attention(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), fmt::format("unknown variant `{}`, expected one of `auto`, "
                                         "`disabled`, `enabled`",
                                         bad));
    }

    auto read = [](std::string_view text) {
        return json::from_str(text,
                              [](const json::Value& v) { return config::read_flash_attention(v); });
    };
    EXPECT_EQ(read(R"("disabled")"), FlashAttentionType::Disabled);
    EXPECT_EQ(read(R"({"auto": null})"), FlashAttentionType::Auto);
    EXPECT_EQ(read("1").error().to_string(),
              "invalid type: integer `1`, expected enum FlashAttentionType at line 1 column 1");
    EXPECT_EQ(read("true").error().message,
              "invalid type: boolean `true`, expected enum FlashAttentionType");
    EXPECT_EQ(read(R"("on")").error().message,
              "unknown variant `on`, expected one of `auto`, `disabled`, `enabled`");

    // An optional setting: null and a missing key are absent; written back as its text.
    struct Section {
        std::optional<FlashAttentionType> flash;
    };
    auto section = [](std::string_view text) {
        return json::from_str(text, [](const json::Value& v) -> json::Result<Section> {
            json::ObjectReader r(v, "struct Section");
            Section s;
            r.optional("flash_attention", s.flash);
            if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
            return s;
        });
    };
    EXPECT_EQ(section(R"({"flash_attention": null})")->flash, std::nullopt);
    EXPECT_EQ(section("{}")->flash, std::nullopt);
    EXPECT_EQ(section(R"({"flash_attention": "enabled"})")->flash, FlashAttentionType::Enabled);
    std::string out;
    json::Writer w(out);
    w.begin_object().key("flash_attention");
    config::write_json(w, FlashAttentionType::Disabled);
    w.end_object();
    EXPECT_EQ(out, R"({"flash_attention":"disabled"})");
}

TEST(StageConfiguration, HostExpertLayersClipToTheStage) {
    using Mode = config::HostExpertLayers::Mode;
    using Range = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        config::HostExpertLayers placement;
        Range expected;
    };
    const std::vector<Case> cases = {
        {{Mode::All, {}}, Range({10, 20})},   {{Mode::UpTo, 16}, Range({10, 16})},
        {{Mode::UpTo, 8}, std::nullopt},      {{Mode::UpTo, 10}, std::nullopt},
        {{Mode::UpTo, 40}, Range({10, 20})},  {{Mode::UpTo, {}}, std::nullopt},
        {{Mode::Disabled, 40}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.placement.for_stage(10, 20), c.expected);
    }
}

TEST(StageConfiguration, TheTopologyFindsStageZeroByIndex) {
    config::StageTopology topology{"t", "m", {}};
    EXPECT_EQ(topology.stage0(), nullptr);
    topology.stages = {{"stage-1", "b:1", {}, 1, 10, 20, config::LoadMode::RuntimeSlice},
                       {"stage-0", "a:1", {}, 0, 0, 10, config::LoadMode::RuntimeSlice}};
    ASSERT_NE(topology.stage0(), nullptr);
    EXPECT_EQ(topology.stage0()->endpoint, "a:1");
}

}  // namespace
