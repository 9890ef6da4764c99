#include "corvel_protocol/config.hpp"

#include <array>

namespace corvel_protocol::config {

namespace json = support::json;

namespace {

constexpr std::array<std::string_view, 3> kFlashTexts = {"auto", "disabled", "enabled"};
constexpr std::array<std::string_view, 3> kFlashNames = {"Auto", "Disabled", "Enabled"};
constexpr std::array<std::string_view, kActivationCodecCount> kCodecNames = {
    "raw-f32-v1",
    "f16-rne-v1",
    "bf16-rne-v1",
    "s8-row-f32-rne-v1",
    "fp8-e4m3-row-f32-rne-v1",
    "fp8-e4m3-block32-e8m0-rne-v1",
    "fp8-e5m2-row-f32-rne-v1",
};
constexpr std::array<std::string_view, kActivationCodecCount> kCodecVariants = {
    "RawF32V1",           "F16RneV1",           "Bf16RneV1",
    "S8RowF32RneV1",      "Fp8E4m3RowF32RneV1", "Fp8E4m3Block32E8m0RneV1",
    "Fp8E5m2RowF32RneV1",
};
constexpr std::array<std::string_view, 2> kPolicyTexts = {"fixed", "auto-lossless-v1"};
constexpr std::array<std::string_view, 2> kPolicyNames = {"Fixed", "AutoLosslessV1"};
constexpr std::array<std::string_view, 3> kLoadModeTexts = {"runtime-slice", "layer-package",
                                                            "artifact-slice"};
constexpr std::array<std::string_view, 3> kLoadModeNames = {"RuntimeSlice", "LayerPackage",
                                                            "ArtifactSlice"};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
    auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : std::string_view("?");
}

}  // namespace

std::string_view text(FlashAttentionType value) {
    return name_of(kFlashTexts, value);
}
std::string_view variant_name(FlashAttentionType value) {
    return name_of(kFlashNames, value);
}
std::string_view codec_name(StageActivationCodec codec) {
    return name_of(kCodecNames, codec);
}
std::string_view variant_name(StageActivationCodec codec) {
    return name_of(kCodecVariants, codec);
}
std::string_view text(StageActivationCodecPolicy policy) {
    return name_of(kPolicyTexts, policy);
}
std::string_view variant_name(StageActivationCodecPolicy policy) {
    return name_of(kPolicyNames, policy);
}
std::string_view text(LoadMode mode) {
    return name_of(kLoadModeTexts, mode);
}
std::string_view variant_name(LoadMode mode) {
    return name_of(kLoadModeNames, mode);
}

std::optional<StageActivationCodec> codec_from_identifier(std::uint32_t id) {
    if (id >= kActivationCodecCount) return std::nullopt;
    return static_cast<StageActivationCodec>(id);
}

std::optional<StageActivationCodec> codec_from_wire(std::int64_t number) {
    if (number < 1 || number > static_cast<std::int64_t>(kActivationCodecCount)) return {};
    return static_cast<StageActivationCodec>(number - 1);
}

std::optional<StageActivationCodecPolicy> policy_from_wire(std::int64_t number) {
    if (number == 1) return StageActivationCodecPolicy::Fixed;
    if (number == 2) return StageActivationCodecPolicy::AutoLosslessV1;
    return std::nullopt;
}

FlashAttentionType flash_attention_from_wire(std::int64_t number) {
    if (number == 2) return FlashAttentionType::Disabled;
    if (number == 3) return FlashAttentionType::Enabled;
    return FlashAttentionType::Auto;
}

std::optional<LoadMode> load_mode_from_wire(std::int64_t number) {
    if (number < 1 || number > 3) return std::nullopt;
    return static_cast<LoadMode>(number - 1);
}

namespace {

std::optional<FlashAttentionType> flash_from_text(std::string_view s) {
    for (std::size_t i = 0; i < kFlashTexts.size(); ++i) {
        if (kFlashTexts[i] == s) return static_cast<FlashAttentionType>(i);
    }
    return std::nullopt;
}

json::Error unknown_flash_variant(std::string_view s) {
    return json::Error::unknown_variant(s, {kFlashTexts.begin(), kFlashTexts.end()});
}

}  // namespace

std::expected<FlashAttentionType, std::string> parse_flash_attention(std::string_view s) {
    if (auto v = flash_from_text(s)) return *v;
    return std::unexpected(unknown_flash_variant(s).message);
}

json::Result<FlashAttentionType> read_flash_attention(const json::Value& v) {
    if (auto s = v.get_string()) {
        if (auto f = flash_from_text(*s)) return *f;
        return std::unexpected(unknown_flash_variant(*s).at(v));
    }
    if (const auto* o = v.get_object()) {
        if (o->size() != 1) {
            return std::unexpected(
                json::Error::custom("invalid value: map, expected map with a single key").at(v));
        }
        const auto& member = *o->begin();
        auto f = flash_from_text(member.key);
        if (!f) return std::unexpected(unknown_flash_variant(member.key).at(v));
        if (!member.value.is_null()) {
            return std::unexpected(json::Error::invalid_type(member.value, "unit variant"));
        }
        return *f;
    }
    return std::unexpected(json::Error::invalid_type(v, "enum FlashAttentionType").at(v));
}

void write_json(json::Writer& w, FlashAttentionType value) {
    w.value(text(value));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostExpertLayers::for_stage(
    std::uint32_t layer_start, std::uint32_t layer_end) const {
    if (mode == Mode::Disabled) return std::nullopt;
    std::uint32_t bound_layer = mode == Mode::All ? layer_end : bound.value_or(0);
    std::uint32_t end = std::min(layer_end, bound_layer);
    if (layer_start >= end) return std::nullopt;
    return std::pair{layer_start, end};
}

const StageTopologyEntry* StageTopology::stage0() const {
    for (const auto& entry : stages) {
        if (entry.stage_index == 0) return &entry;
    }
    return nullptr;
}

}  // namespace corvel_protocol::config
