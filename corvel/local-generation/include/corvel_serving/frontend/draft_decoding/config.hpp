// The speculative settings of a generation: which proposer runs (history n-grams, native
// multi-token prediction with or without n-gram extension, a DFlash or plain draft model),
// within which limits, and how verify windows and the speculation gate behave. Plain data,
// validated once and copied into every generation.
#pragma once

#include <support/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel_serving::frontend::speculative {

enum class NgramProposerKind : uint8_t { Cache, Suffix };
std::string_view ngram_proposer_label(NgramProposerKind kind);  // "cache" / "suffix"

struct NgramProposerSettings {
    NgramProposerKind kind = NgramProposerKind::Suffix;
    uint64_t min_ngram = 3;
    uint64_t max_ngram = 16;
    uint64_t max_proposal_tokens = 8;
    bool operator==(const NgramProposerSettings&) const = default;
};

struct NgramExtensionSettings {
    uint64_t max_tokens = 0;
    bool operator==(const NgramExtensionSettings&) const = default;
};

struct NativeMtpSettings {
    bool enabled = false;
    uint64_t max_draft_tokens = 1;
    uint64_t min_draft_tokens = 0;
    uint64_t reject_cooldown_tokens = 0;
    bool suppress_cooldown_drafts = false;
    uint64_t suppress_cooldown_draft_limit = 0;
    bool operator==(const NativeMtpSettings&) const = default;
};

struct VerifyWindowSettings {
    uint64_t min_tokens = 1;
    uint64_t max_tokens = 4;
    uint64_t pipeline_depth = 1;
    uint64_t runahead_max_tokens = 0;
    bool runahead_auto = false;
    bool operator==(const VerifyWindowSettings&) const = default;
};

struct DFlashProposalConfig {
    std::optional<uint64_t> max_draft_tokens;
    std::filesystem::path draft_path;
    std::vector<int32_t> target_layers;
    std::optional<std::string> feature_encoding;
    bool operator==(const DFlashProposalConfig&) const = default;
};

inline constexpr uint64_t kCacheNgramLimit = 4;
inline constexpr uint64_t kSuffixMinMatch = 3;
inline constexpr uint64_t kSuffixMaxWindow = 64;
inline constexpr uint64_t kMaxPipelineDepth = 64;
inline constexpr uint64_t kMaxRunaheadTokens = 4096;

struct SpeculativeDecodeConfig {
    std::string requested_strategy = "auto";
    std::string effective_strategy = "disabled";
    std::optional<NgramProposerSettings> ngram_proposer;
    std::optional<NgramExtensionSettings> ngram_extension;
    bool ngram_fallback_draft = false;
    NativeMtpSettings native_mtp;
    std::optional<DFlashProposalConfig> dflash;
    std::optional<uint64_t> draft_threads;
    std::optional<std::string> draft_device;
    std::string draft_cache_type_k = "f16";
    std::string draft_cache_type_v = "f16";
    double draft_acceptance_threshold = 0.0;
    double draft_split_probability = 0.0;
    VerifyWindowSettings verify_window;
    bool gate = true;
    uint64_t gate_min_window_s = 60;
    uint64_t gate_min_requests = 8;
    double gate_decisive_margin = 0.05;
    uint64_t gate_cooldown_s = 1800;

    // The first rule that fails, as its one-line message.
    std::expected<void, std::string> validate() const;
    // "rorov_avido.spec.requested_strategy" and "rorov_avido.spec.effective_strategy".
    void insert_telemetry_attrs(support::json::Object& attributes) const;
    bool operator==(const SpeculativeDecodeConfig&) const = default;
};

// The DFlash plan check that ends validation.
std::expected<void, std::string> validate_dflash_plan(const SpeculativeDecodeConfig& config);

}  // namespace corvel_serving::frontend::speculative
