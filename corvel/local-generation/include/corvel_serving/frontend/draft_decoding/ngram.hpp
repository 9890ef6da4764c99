// Drafts from the request's own token history: finds an earlier occurrence of the tokens
// produced last and proposes what followed it. Two backends: the native runtime's n-gram cache,
// or an in-process suffix index from fixed-length seeds to the positions where they end.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>

#include <corvel_inference_api/errors.hpp>
#include <corvel_runtime/devices.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvel_serving::frontend::speculative {

using corvel_inference_api::errors::InferenceError;

struct NgramProposerCounters {
    uint64_t attempts = 0;
    uint64_t hits = 0;
    uint64_t proposed_tokens = 0;
    uint64_t match_length_sum = 0;
    uint64_t match_length_max = 0;
    uint64_t candidates_examined = 0;
    uint64_t appended_tokens = 0;
    uint64_t rebuilds = 0;
    uint64_t sync_us = 0;
    uint64_t lookup_us = 0;
};

// Up to eight seed tokens inline, so that a lookup is one hash probe.
struct SeedKey {
    std::array<uint32_t, 8> tokens{};
    uint8_t count = 0;
    bool operator==(const SeedKey&) const = default;
};
struct SeedKeyHash {
    size_t operator()(const SeedKey& key) const noexcept;
};

class HistoryNgramProposer {
  public:
    // No proposer when the settings name none.
    static std::expected<std::optional<HistoryNgramProposer>, InferenceError> from_config(
        const SpeculativeDecodeConfig& config);

    // Up to `max_tokens` tokens continuing `history` followed by `context`. `history` is the
    // whole committed history every time; the proposer keeps in step with it.
    std::expected<std::vector<int32_t>, InferenceError> propose(std::span<const int32_t> history,
                                                                std::span<const int32_t> context,
                                                                size_t max_tokens);

    NgramProposerKind kind() const;
    const NgramProposerCounters& counters() const { return counters_; }

  private:
    struct CacheBackend {
        std::vector<int32_t> history;
        std::optional<corvel_runtime::ngram::Cache> cache;
        size_t ngram_min = 1;
        size_t ngram_max = 1;
    };
    struct SuffixBackend {
        std::vector<int32_t> history;
        std::unordered_map<SeedKey, std::vector<uint32_t>, SeedKeyHash> index;
        size_t min_match = 3;
        size_t max_window = 64;
        size_t max_proposal_tokens = 1;
        size_t seed_len = 3;
    };
    explicit HistoryNgramProposer(std::variant<CacheBackend, SuffixBackend> backend)
        : backend_(std::move(backend)) {}
    std::expected<std::vector<int32_t>, InferenceError> propose_cache(
        CacheBackend& b, std::span<const int32_t> history, std::span<const int32_t> context,
        size_t max_tokens);
    std::vector<int32_t> propose_suffix(SuffixBackend& b, std::span<const int32_t> history,
                                        std::span<const int32_t> context, size_t max_tokens);

    std::variant<CacheBackend, SuffixBackend> backend_;
    NgramProposerCounters counters_;
};

// The configured proposer's tokens after `history` (empty context) and its source label:
// "none" without a configured proposer, else "cache" or "suffix".
std::expected<std::pair<std::vector<int32_t>, std::string_view>, InferenceError>
propose_configured_ngram_tokens(const SpeculativeDecodeConfig& config,
                                std::optional<HistoryNgramProposer>& proposer,
                                std::span<const int32_t> history, size_t limit);

}  // namespace corvel_serving::frontend::speculative
