// Where a DFlash draft runs when a model is split over several stages: the draft on the final
// stage (it holds the output head), target-layer captures on the stages before it, stage 0
// decoding with native MTP verify windows derived from the draft plan, the feature-row encoding
// all stages settle on and what the rows cost downstream, and the target tensor the draft
// borrows from the final stage.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>

#include <corvel_inference_api/errors.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_serving::frontend::split_dflash {

using corvel_inference_api::errors::InferenceError;

enum class DFlashFeatureEncoding : uint8_t { Bf16 = 0, Q8 = 1, Q4 = 2 };
// "bf16", "q8" or "q4", blanks trimmed, any case; nothing otherwise.
std::optional<DFlashFeatureEncoding> parse_feature_encoding(std::string_view text);
// Bytes of one feature row of `width` values.
uint64_t feature_row_bytes(DFlashFeatureEncoding encoding, uint64_t width);

struct SplitDFlashDraftSource {
    std::string repository, revision, file, sha256;
    uint64_t size = 0;
};

struct SplitDFlashStage {
    std::optional<uint64_t> max_draft_tokens;
    std::vector<int32_t> target_layers;
    std::optional<std::string> draft_path;
    std::optional<std::string> draft_device;
    std::optional<SplitDFlashDraftSource> draft_source;
    std::optional<int32_t> draft_gpu_layers;
    std::optional<DFlashFeatureEncoding> feature_encoding;

    static std::expected<SplitDFlashStage, InferenceError> from_draft(
        const speculative::DFlashProposalConfig& plan, bool include_path,
        std::optional<int32_t> draft_gpu_layers);
};

// The target layers the draft file declares.
std::expected<std::vector<int32_t>, InferenceError> draft_target_layers(std::string_view path);

// The most compact encoding any stage offers beyond bf16; nothing for bf16 alone.
std::optional<DFlashFeatureEncoding> settled_feature_encoding(
    const std::vector<DFlashFeatureEncoding>& offered);

// Stage 0's settings for a split DFlash plan: native MTP verify windows of 1 to 15 tokens.
std::optional<speculative::SpeculativeDecodeConfig> split_stage0_plan(
    const speculative::SpeculativeDecodeConfig& config);

uint64_t downstream_feature_bytes_per_token(const speculative::DFlashProposalConfig& plan,
                                            uint32_t layer_boundary, uint64_t hidden_width);

std::optional<std::vector<std::string>> borrowed_resident_tensor_ids(
    const SplitDFlashStage& stage, bool final_stage, const std::vector<std::string>& resident);

struct StageLoadPackage {
    std::vector<std::string> resident_tensor_ids;  // sorted
    std::string execution_contract;                // JSON text
};

std::expected<bool, InferenceError> load_borrowed_target_tensors(StageLoadPackage& package,
                                                                 const SplitDFlashStage& stage,
                                                                 bool final_stage);

struct StagePlacement {
    std::string stage_id;
    uint32_t layer_start = 0;
    uint32_t layer_end = 0;
    bool has_downstream = false;
};

struct SplitDFlashAttached {
    std::vector<int32_t> target_layers;
    std::vector<DFlashFeatureEncoding> accepted_encodings;
    std::optional<uint32_t> context_window;
};

// This stage's part in a split DFlash plan. This runtime has neither target-layer captures nor
// DFlash drafts: a stage that would capture or run the draft gets the runtime's refusal;
// a final stage without the draft file serves without speculation (nothing).
std::expected<std::optional<SplitDFlashAttached>, InferenceError> attach_split_dflash(
    const StagePlacement& placement, const SplitDFlashStage& stage);

}  // namespace corvel_serving::frontend::split_dflash
