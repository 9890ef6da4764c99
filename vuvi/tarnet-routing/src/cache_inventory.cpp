#include "tarnet_routing/cache_inventory.hpp"

#include "support/digest.hpp"

#include <algorithm>

#include <limits>

namespace tarnet_routing::cache_inventory {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 26 characters and a zero byte.
constexpr char kDigestLabel[] = "vuvi-cache-affinity-dgst-1";
static_assert(sizeof(kDigestLabel) == 27);
// 31 characters and a zero byte.
constexpr char kSaltLabel[] = "vuvi-cache-affinity-salt-epoch1";
static_assert(sizeof(kSaltLabel) == 32);

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, 16> prefix_digest(const std::array<std::uint8_t, 32>& salt,
                                           const std::string& model, std::uint64_t prefix_hash) {
    support::Blake3 k(support::blake3(salt));
    k.update(std::string_view(kDigestLabel, sizeof(kDigestLabel)));
    k.update(model);
    const std::uint8_t zero = 0;
    k.update(std::span(&zero, 1));
    std::uint8_t le[8];
    put_le64(le, prefix_hash);
    k.update(std::span(le, sizeof le));
    auto full = k.finalize();
    std::array<std::uint8_t, 16> out{};
    std::copy(full.begin(), full.begin() + 16, out.begin());
    return out;
}

std::array<std::uint8_t, 32> rotating_salt(const std::array<std::uint8_t, 32>& node_material,
                                           std::uint64_t now_unix_ms) {
    support::Blake3 h;
    h.update(std::string_view(kSaltLabel, sizeof(kSaltLabel)));
    h.update(node_material);
    std::uint8_t le[8];
    put_le64(le, now_unix_ms / 300000);
    h.update(std::span(le, sizeof le));
    return h.finalize();
}

void CacheInventory::prune(Clock::time_point now) {
    bool removed = false;
    while (!recency_.empty()) {
        auto it = recency_.begin();
        auto obs = observations_.find(it->second);
        if (obs != observations_.end() && now - obs->second.observed_at <= kTtl) break;
        if (obs != observations_.end()) observations_.erase(obs);
        recency_.erase(it);
        removed = true;
    }
    if (removed && epoch_ != kMax) ++epoch_;
}

std::uint64_t CacheInventory::take_sequence() {
    if (next_sequence_ == kMax) {
        std::map<std::uint64_t, CacheKey> renumbered;
        std::uint64_t seq = 0;
        for (auto& [old, key] : recency_) {
            observations_[key].sequence = seq;
            renumbered.emplace(seq++, std::move(key));
        }
        recency_ = std::move(renumbered);
        next_sequence_ = seq;
    }
    return next_sequence_++;
}

void CacheInventory::record_l1_hit_with_cost(const std::string& model, std::uint64_t prefix_hash,
                                             std::uint32_t matched_tokens,
                                             std::uint32_t suffix_prefill_tokens,
                                             std::uint64_t restore_micros,
                                             std::uint64_t queue_delay_micros,
                                             Clock::time_point now) {
    if (matched_tokens == 0) return;
    prune(now);
    CacheKey key{model, prefix_hash};
    std::uint64_t cost = 0;
    if (auto c = prefill_costs_.find(model); c != prefill_costs_.end()) cost = c->second;

    bool changed = true;
    if (auto it = observations_.find(key); it != observations_.end()) {
        const Observation& o = it->second;
        changed =
            !(o.matched_tokens == matched_tokens && o.suffix_prefill_tokens == suffix_prefill_tokens
              && o.restore_micros == restore_micros && o.queue_delay_micros == queue_delay_micros
              && o.tier == kTierL1 && o.prefill_micros_per_token == cost);
        recency_.erase(o.sequence);
        observations_.erase(it);
    }
    Observation obs;
    obs.observed_at = now;
    obs.restore_micros = restore_micros;
    obs.queue_delay_micros = queue_delay_micros;
    obs.prefill_micros_per_token = cost;
    obs.sequence = take_sequence();
    obs.matched_tokens = matched_tokens;
    obs.suffix_prefill_tokens = suffix_prefill_tokens;
    obs.tier = kTierL1;
    recency_.emplace(obs.sequence, key);
    observations_.emplace(std::move(key), obs);
    if (changed && epoch_ != kMax) ++epoch_;

    while (observations_.size() > kCapacity && !recency_.empty()) {
        auto oldest = recency_.begin();
        observations_.erase(oldest->second);
        recency_.erase(oldest);
    }
}

void CacheInventory::observe_prefill_cost(const std::string& model, std::uint64_t sample) {
    if (sample == 0) return;
    if (auto it = prefill_costs_.find(model); it != prefill_costs_.end()) {
        it->second = sat_add(sat_mul(3, it->second), sample) / 4;
        return;
    }
    if (prefill_costs_.size() < kCapacity) prefill_costs_.emplace(model, sample);
}

std::optional<std::uint64_t> CacheInventory::prefill_cost(const std::string& model) const {
    if (auto it = prefill_costs_.find(model); it != prefill_costs_.end()) return it->second;
    return std::nullopt;
}

bool CacheInventory::invalidate(const std::string& model, std::uint64_t prefix_hash) {
    auto it = observations_.find(CacheKey{model, prefix_hash});
    if (it == observations_.end()) return false;
    recency_.erase(it->second.sequence);
    observations_.erase(it);
    if (epoch_ != kMax) ++epoch_;
    return true;
}

namespace {
CacheAffinityEntry entry_of(const std::string& model, const Observation& o) {
    CacheAffinityEntry e;
    e.model_name = model;
    e.matched_tokens = o.matched_tokens;
    e.suffix_prefill_tokens = o.suffix_prefill_tokens;
    e.tier = o.tier;
    e.restore_micros = o.restore_micros;
    e.queue_delay_micros = o.queue_delay_micros;
    e.prefill_micros_per_token = o.prefill_micros_per_token;
    return e;
}
}  // namespace

std::optional<CacheAffinityEntry> CacheInventory::probe_local(const std::string& model,
                                                              std::uint64_t prefix_hash,
                                                              Clock::time_point now) {
    prune(now);
    auto it = observations_.find(CacheKey{model, prefix_hash});
    if (it == observations_.end()) return std::nullopt;
    return entry_of(model, it->second);
}

CacheAffinityAdvertisement CacheInventory::advertisement(const std::array<std::uint8_t, 32>& salt,
                                                         std::uint64_t now_unix_ms,
                                                         Clock::time_point now) {
    prune(now);
    CacheAffinityAdvertisement ad;
    for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
        auto obs = observations_.find(it->second);
        if (obs == observations_.end()) continue;
        CacheAffinityEntry e = entry_of(it->second.model, obs->second);
        e.prefix_digest = prefix_digest(salt, it->second.model, it->second.prefix_hash);
        ad.entries.push_back(std::move(e));
    }
    ad.salt = salt;
    ad.epoch = epoch_;
    ad.generated_at_unix_ms = now_unix_ms;
    const auto ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTtl).count();
    ad.ttl_ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(ttl_ms), 0xFFFFFFFFu));
    return ad;
}

std::optional<CacheAffinityEntry> CacheAffinityAdvertisement::probe(
    const std::string& model, std::uint64_t prefix_hash, std::uint64_t now_unix_ms) const {
    if (generated_at_unix_ms > sat_add(now_unix_ms, 30000)) return std::nullopt;
    std::uint64_t age = now_unix_ms > generated_at_unix_ms ? now_unix_ms - generated_at_unix_ms : 0;
    if (age > ttl_ms) return std::nullopt;
    auto digest = prefix_digest(salt, model, prefix_hash);
    for (const auto& e : entries)
        if (e.model_name == model && e.prefix_digest == digest) return e;
    return std::nullopt;
}

bool CacheAffinityAdvertisement::has_same_cache_state(
    const CacheAffinityAdvertisement& other) const {
    return salt == other.salt && epoch == other.epoch && ttl_ms == other.ttl_ms
           && entries == other.entries;
}

}  // namespace tarnet_routing::cache_inventory

namespace tarnet_routing::cache_aware {

std::optional<CacheTargetChoice> select_cache_target(
    const std::vector<InferenceTarget>& targets, const std::vector<TargetCacheEvidence>& evidence,
    std::uint64_t default_prefill_micros_per_token, std::uint32_t min_matched_tokens) {
    using cache_inventory::kTierL1;
    std::optional<CacheTargetChoice> best;
    for (const auto& target : targets) {
        const TargetCacheEvidence* ev = nullptr;
        for (const auto& e : evidence) {
            if (e.target == target) {
                ev = &e;
                break;
            }
        }
        if (ev == nullptr) continue;
        const auto& entry = ev->entry;
        if (entry.matched_tokens < min_matched_tokens) continue;
        const std::uint64_t m = entry.matched_tokens;
        const std::uint64_t s = entry.suffix_prefill_tokens;
        const std::uint64_t u = entry.prefill_micros_per_token != 0
                                    ? entry.prefill_micros_per_token
                                    : default_prefill_micros_per_token;
        auto sat_add = [](std::uint64_t a, std::uint64_t b) {
            return a > UINT64_MAX - b ? UINT64_MAX : a + b;
        };
        auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
            return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
        };
        const std::uint64_t estimate =
            sat_add(sat_mul(s, u), sat_add(entry.restore_micros, entry.queue_delay_micros));
        const std::uint64_t full = sat_mul(sat_add(s, m), u);
        if (!(estimate < full)) continue;
        if (!best || estimate < best->estimated_micros
            || (estimate == best->estimated_micros
                && entry.matched_tokens > best->entry.matched_tokens)) {
            best = CacheTargetChoice{target, entry, estimate};
        }
    }
    return best;
}

}  // namespace tarnet_routing::cache_aware
