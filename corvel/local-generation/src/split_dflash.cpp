#include <corvel_serving/frontend/split_dflash.hpp>

#include <corvel_events/diagnostics.hpp>
#include <support/json.hpp>
#include <support/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common.hpp"

namespace corvel_serving::frontend::split_dflash {

using local_common::unavailable;

namespace {

namespace json = support::json;
using corvel_inference_api::errors::InferenceErrorKind;

InferenceError unsupported(std::string_view message) {
    return InferenceError::from_kind(400, InferenceErrorKind::UnsupportedModelFeature, message);
}

uint64_t round4(uint64_t n) {
    return (n + 3) / 4 * 4;
}

}  // namespace

std::optional<DFlashFeatureEncoding> parse_feature_encoding(std::string_view text) {
    std::string v(support::trim_ascii_white_space(text));
    for (auto& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "bf16") return DFlashFeatureEncoding::Bf16;
    if (v == "q8") return DFlashFeatureEncoding::Q8;
    if (v == "q4") return DFlashFeatureEncoding::Q4;
    return std::nullopt;
}

uint64_t feature_row_bytes(DFlashFeatureEncoding encoding, uint64_t n) {
    switch (encoding) {
        case DFlashFeatureEncoding::Bf16:
            return 2 * n;
        case DFlashFeatureEncoding::Q8:
            return round4(n + 2 * ((n + 31) / 32));
        case DFlashFeatureEncoding::Q4: {
            const uint64_t r = n % 32;
            return round4(18 * (n / 32) + (r != 0 ? 2 + (r + 1) / 2 : 0));
        }
    }
    return 2 * n;
}

std::expected<std::vector<int32_t>, InferenceError> draft_target_layers(std::string_view path) {
    // The GGUF metadata scan of model files is not part of this build, so the declared layers
    // cannot be read: the plan must name them.
    return std::unexpected(unavailable(fmt::format("read DFlash target layers from {}", path)));
}

std::expected<SplitDFlashStage, InferenceError> SplitDFlashStage::from_draft(
    const speculative::DFlashProposalConfig& plan, bool include_path,
    std::optional<int32_t> draft_gpu_layers) {
    SplitDFlashStage stage;
    if (!plan.target_layers.empty()) {
        stage.target_layers = plan.target_layers;
    } else {
        auto layers = draft_target_layers(plan.draft_path.string());
        if (!layers) return std::unexpected(std::move(layers.error()));
        if (layers->empty())
            return std::unexpected(unavailable(
                fmt::format("DFlash draft {} names no target layers", plan.draft_path.string())));
        stage.target_layers = std::move(*layers);
    }
    if (include_path) stage.draft_path = plan.draft_path.string();
    if (plan.feature_encoding)
        stage.feature_encoding = parse_feature_encoding(*plan.feature_encoding);
    stage.max_draft_tokens = plan.max_draft_tokens;
    stage.draft_gpu_layers = draft_gpu_layers;
    return stage;
}

std::optional<DFlashFeatureEncoding> settled_feature_encoding(
    const std::vector<DFlashFeatureEncoding>& offered) {
    auto has = [&](DFlashFeatureEncoding e) {
        return std::find(offered.begin(), offered.end(), e) != offered.end();
    };
    if (has(DFlashFeatureEncoding::Q4)) return DFlashFeatureEncoding::Q4;
    if (has(DFlashFeatureEncoding::Q8)) return DFlashFeatureEncoding::Q8;
    return std::nullopt;
}

std::optional<speculative::SpeculativeDecodeConfig> split_stage0_plan(
    const speculative::SpeculativeDecodeConfig& config) {
    if (!config.dflash) return std::nullopt;
    const uint64_t k = std::clamp<uint64_t>(config.dflash->max_draft_tokens.value_or(15), 1, 15);
    auto out = config;
    out.ngram_extension.reset();
    out.dflash.reset();
    out.native_mtp.enabled = true;
    out.native_mtp.max_draft_tokens = k;
    out.native_mtp.min_draft_tokens = 1;
    out.native_mtp.reject_cooldown_tokens = 0;
    out.native_mtp.suppress_cooldown_drafts = false;
    out.ngram_proposer.reset();
    out.verify_window.min_tokens = k;
    out.verify_window.max_tokens = k;
    return out;
}

uint64_t downstream_feature_bytes_per_token(const speculative::DFlashProposalConfig& plan,
                                            uint32_t layer_boundary, uint64_t width) {
    const uint64_t row = std::max({feature_row_bytes(DFlashFeatureEncoding::Bf16, width),
                                   feature_row_bytes(DFlashFeatureEncoding::Q8, width),
                                   feature_row_bytes(DFlashFeatureEncoding::Q4, width)});
    const auto count = static_cast<uint64_t>(std::count_if(
        plan.target_layers.begin(), plan.target_layers.end(),
        [&](int32_t layer) { return static_cast<uint32_t>(layer) >= layer_boundary; }));
    return row != 0 && count > UINT64_MAX / row ? UINT64_MAX : count * row;
}

std::optional<std::vector<std::string>> borrowed_resident_tensor_ids(
    const SplitDFlashStage& stage, bool final_stage, const std::vector<std::string>& resident) {
    auto has = [&](std::string_view name) {
        return std::find(resident.begin(), resident.end(), name) != resident.end();
    };
    if (!final_stage || !stage.draft_path || !has("output.weight") || has("token_embd.weight"))
        return std::nullopt;
    auto out = resident;
    out.push_back("token_embd.weight");
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::expected<bool, InferenceError> load_borrowed_target_tensors(StageLoadPackage& package,
                                                                 const SplitDFlashStage& stage,
                                                                 bool final_stage) {
    if (!final_stage || !stage.draft_path) return false;
    auto& ids = package.resident_tensor_ids;
    if (!std::binary_search(ids.begin(), ids.end(), std::string("output.weight"))) return false;
    bool changed = false;
    const std::string embd = "token_embd.weight";
    if (auto it = std::lower_bound(ids.begin(), ids.end(), embd); it == ids.end() || *it != embd) {
        ids.insert(it, embd);
        changed = true;
    }
    auto contract = json::parse(package.execution_contract);
    if (!contract)
        return std::unexpected(unavailable(
            fmt::format("parse the stage execution contract: {}", contract.error().to_string())));
    if (!contract->is_object())
        return std::unexpected(unavailable("the stage execution contract is not an object"));
    auto& object = contract->as_object();
    json::Value* borrowed = object.find("borrowed");
    if (borrowed == nullptr)
        borrowed = &object.insert_or_assign("borrowed", json::Value(json::Array{}));
    if (!borrowed->is_array())
        return std::unexpected(unavailable("the contract's borrowed tensors are not an array"));
    auto& list = borrowed->as_array();
    for (const auto& v : list)
        if (v.is_string() && v.as_string() == embd) return changed;
    list.push_back(json::Value(embd));
    std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
        if (a.is_string() != b.is_string()) return !a.is_string();
        return a.is_string() && a.as_string() < b.as_string();
    });
    package.execution_contract = json::to_string(*contract);
    return true;
}

std::expected<std::optional<SplitDFlashAttached>, InferenceError> attach_split_dflash(
    const StagePlacement& placement, const SplitDFlashStage& stage) {
    if (placement.has_downstream)
        return std::unexpected(unsupported(
            fmt::format("stage {}: the loaded runtime cannot capture DFlash target-layer rows",
                        placement.stage_id)));
    if (!stage.draft_path) return std::optional<SplitDFlashAttached>();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*stage.draft_path, ec)) {
        (void)corvel_events::diagnostics::emit(corvel_events::diagnostics::Warning{
            "split DFlash draft is not on this node; serving without speculation",
            fmt::format("draft={}", *stage.draft_path)});
        return std::optional<SplitDFlashAttached>();
    }
    return std::unexpected(unsupported(fmt::format(
        "attach split DFlash draft {}: DFlash drafts are not supported by the loaded runtime",
        *stage.draft_path)));
}

}  // namespace corvel_serving::frontend::split_dflash
