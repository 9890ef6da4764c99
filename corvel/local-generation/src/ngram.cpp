#include <corvel_serving/frontend/draft_decoding/ngram.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "common.hpp"

namespace corvel_serving::frontend::speculative {

using local_common::sat_add;
using local_common::unavailable;

namespace {

using corvel_inference_api::errors::InferenceErrorKind;
using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

bool extends(std::span<const int32_t> stored, std::span<const int32_t> history) {
    return stored.size() <= history.size()
           && std::equal(stored.begin(), stored.end(), history.begin());
}

// A random per-process seed keeps the index's buckets unpredictable to crafted prompts.
uint64_t process_seed() {
    static const uint64_t seed = [] {
        std::random_device rd;
        return (uint64_t{rd()} << 32) ^ rd();
    }();
    return seed;
}

}  // namespace

size_t SeedKeyHash::operator()(const SeedKey& key) const noexcept {
    uint64_t h = process_seed() ^ key.count;
    for (uint32_t t : key.tokens) {
        h ^= t;
        h *= 0x100000001b3ull;
        h ^= h >> 29;
    }
    return static_cast<size_t>(h);
}

std::expected<std::optional<HistoryNgramProposer>, InferenceError>
HistoryNgramProposer::from_config(const SpeculativeDecodeConfig& config) {
    if (!config.ngram_proposer) return std::optional<HistoryNgramProposer>();
    const auto& s = *config.ngram_proposer;
    if (s.kind == NgramProposerKind::Cache) {
        if (s.min_ngram == 0 || s.min_ngram > s.max_ngram || s.max_ngram > kCacheNgramLimit)
            return std::unexpected(unavailable(
                fmt::format("cache N-gram proposer requires 0 < ngram_min <= ngram_max <= {}",
                            kCacheNgramLimit)));
        CacheBackend b;
        b.ngram_min = s.min_ngram;
        b.ngram_max = s.max_ngram;
        return std::optional(HistoryNgramProposer(std::move(b)));
    }
    if (s.min_ngram < kSuffixMinMatch || s.min_ngram > s.max_ngram)
        return std::unexpected(unavailable(fmt::format(
            "suffix N-gram proposer requires {} <= min_match <= max_window", kSuffixMinMatch)));
    if (s.max_ngram > kSuffixMaxWindow)
        return std::unexpected(unavailable(fmt::format(
            "suffix N-gram proposer max_window {} exceeds {}", s.max_ngram, kSuffixMaxWindow)));
    if (s.max_proposal_tokens == 0)
        return std::unexpected(
            unavailable("suffix N-gram proposer requires max_proposal_tokens > 0"));
    SuffixBackend b;
    b.min_match = s.min_ngram;
    b.max_window = s.max_ngram;
    b.max_proposal_tokens = s.max_proposal_tokens;
    b.seed_len = std::min<size_t>(s.min_ngram, 8);
    return std::optional(HistoryNgramProposer(std::move(b)));
}

NgramProposerKind HistoryNgramProposer::kind() const {
    return std::holds_alternative<CacheBackend>(backend_) ? NgramProposerKind::Cache
                                                          : NgramProposerKind::Suffix;
}

std::expected<std::vector<int32_t>, InferenceError> HistoryNgramProposer::propose(
    std::span<const int32_t> history, std::span<const int32_t> context, size_t max_tokens) {
    ++counters_.attempts;
    if (auto* cache = std::get_if<CacheBackend>(&backend_))
        return propose_cache(*cache, history, context, max_tokens);
    return propose_suffix(std::get<SuffixBackend>(backend_), history, context, max_tokens);
}

std::expected<std::vector<int32_t>, InferenceError> HistoryNgramProposer::propose_cache(
    CacheBackend& b, std::span<const int32_t> history, std::span<const int32_t> context,
    size_t max_tokens) {
    const auto start = Clock::now();
    auto fail = [](const corvel_runtime::error::Error& e) { return unavailable(e.display()); };
    if (!b.cache) {
        auto created = corvel_runtime::ngram::Cache::create(b.ngram_min, b.ngram_max);
        if (!created) return std::unexpected(fail(created.error()));
        b.cache.emplace(std::move(*created));
    }
    if (!b.history.empty() && extends(b.history, history)) {
        if (auto r = b.cache->append(history.subspan(b.history.size())); !r)
            return std::unexpected(fail(r.error()));
    } else if (auto r = b.cache->reset(history); !r) {
        return std::unexpected(fail(r.error()));
    }
    b.history.assign(history.begin(), history.end());
    // The cache matches the tail of what it is given, so it gets the history followed by the
    // context: the context alone is empty for standalone windows and could never match.
    std::vector<int32_t> tail(history.begin(), history.end());
    tail.insert(tail.end(), context.begin(), context.end());
    auto draft = b.cache->draft_after(tail, max_tokens);
    if (!draft) return std::unexpected(fail(draft.error()));
    if (draft->size() > max_tokens) draft->resize(max_tokens);
    counters_.lookup_us = sat_add(counters_.lookup_us, micros_since(start));
    if (!draft->empty()) counters_.hits = sat_add(counters_.hits, 1);
    counters_.proposed_tokens = sat_add(counters_.proposed_tokens, draft->size());
    return std::move(*draft);
}

std::vector<int32_t> HistoryNgramProposer::propose_suffix(SuffixBackend& b,
                                                          std::span<const int32_t> history,
                                                          std::span<const int32_t> context,
                                                          size_t max_tokens) {
    const auto sync_start = Clock::now();
    uint64_t appended = 0, rebuilt = 0;
    size_t first = 0;
    if (extends(b.history, history)) {
        appended = history.size() - b.history.size();
        first = std::max(b.seed_len - 1, b.history.size());
        b.history.insert(b.history.end(),
                         history.begin() + static_cast<ptrdiff_t>(b.history.size()), history.end());
    } else {
        b.index.clear();
        b.history.assign(history.begin(), history.end());
        appended = history.size();
        first = b.seed_len - 1;
        rebuilt = 1;
    }
    auto seed_at = [&](auto&& token_at, size_t end) {
        SeedKey key;
        key.count = static_cast<uint8_t>(b.seed_len);
        for (size_t k = 0; k < b.seed_len; ++k)
            key.tokens[k] = static_cast<uint32_t>(token_at(end + 1 - b.seed_len + k));
        return key;
    };
    auto stored_at = [&](size_t i) { return b.history[i]; };
    for (size_t i = first; i < b.history.size(); ++i)
        b.index[seed_at(stored_at, i)].push_back(static_cast<uint32_t>(i));
    const uint64_t sync_us = micros_since(sync_start);

    const auto lookup_start = Clock::now();
    size_t best_len = 0, best_pos = 0, candidates = 0;
    std::vector<int32_t> proposal;
    const size_t stored = b.history.size();
    const size_t n = stored + context.size();
    auto combined_at = [&](size_t i) { return i < stored ? b.history[i] : context[i - stored]; };
    if (max_tokens > 0 && n >= b.seed_len && n >= b.min_match) {
        if (auto it = b.index.find(seed_at(combined_at, n - 1)); it != b.index.end()) {
            const auto& positions = it->second;
            for (auto p_it = positions.rbegin(); p_it != positions.rend(); ++p_it) {
                const size_t p = *p_it;
                if (p + 1 >= stored) continue;
                ++candidates;
                const size_t limit = std::min(b.max_window - 1, p) + 1;
                size_t len = 0;
                while (len < limit && b.history[p - len] == combined_at(n - 1 - len))
                    ++len;
                if (len > best_len) {
                    best_len = len;
                    best_pos = p;
                }
                if (candidates >= 64 || best_len >= b.max_window) break;
            }
            if (best_len >= b.min_match) {
                size_t take = std::min({std::max<size_t>(4, 2 * best_len), b.max_proposal_tokens,
                                        max_tokens, stored - best_pos - 1});
                proposal.assign(b.history.begin() + static_cast<ptrdiff_t>(best_pos + 1),
                                b.history.begin() + static_cast<ptrdiff_t>(best_pos + 1 + take));
            }
        }
    }
    counters_.match_length_sum = sat_add(counters_.match_length_sum, best_len);
    counters_.match_length_max = std::max<uint64_t>(counters_.match_length_max, best_len);
    counters_.candidates_examined = sat_add(counters_.candidates_examined, candidates);
    counters_.appended_tokens = sat_add(counters_.appended_tokens, appended);
    counters_.rebuilds += rebuilt;
    counters_.sync_us = sat_add(counters_.sync_us, sync_us);
    counters_.lookup_us = sat_add(counters_.lookup_us, micros_since(lookup_start));
    if (!proposal.empty()) counters_.hits = sat_add(counters_.hits, 1);
    counters_.proposed_tokens = sat_add(counters_.proposed_tokens, proposal.size());
    return proposal;
}

std::expected<std::pair<std::vector<int32_t>, std::string_view>, InferenceError>
propose_configured_ngram_tokens(const SpeculativeDecodeConfig& config,
                                std::optional<HistoryNgramProposer>& proposer,
                                std::span<const int32_t> history, size_t limit) {
    using Out = std::pair<std::vector<int32_t>, std::string_view>;
    if (!config.ngram_proposer) return Out{{}, "none"};
    if (!proposer)
        return std::unexpected(unavailable("configured history N-gram proposer is missing"));
    auto tokens = proposer->propose(
        history, {}, std::min<size_t>(config.ngram_proposer->max_proposal_tokens, limit));
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Out{std::move(*tokens), ngram_proposer_label(config.ngram_proposer->kind)};
}

}  // namespace corvel_serving::frontend::speculative
