// Block sizing of a draft that proposes whole blocks (a DFlash draft, and here also a plain
// draft model): per request, whether to draft and how long a block, from per-position
// acceptance rates and a linear cost model of verify batches learned per draft model across
// requests; or, with adaptive sizing off, fixed blocks with a back-off after empty windows.
#pragma once

#include <corvel_serving/frontend/draft_decoding/stats.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvel_serving::frontend::local_generation {

struct Acceptance {
    std::array<double, 64> accepted_weight;
    std::array<double, 64> attempt_weight;
    Acceptance() {
        accepted_weight.fill(1.2);
        attempt_weight.fill(2.0);
    }
    double rate(size_t position) const;
    // Evidence of earlier requests enters with the weight of at most four windows.
    void cap_confidence();
};

struct BlockCostModel {
    double samples = 0, sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
    double draft_samples = 0, sum_draft = 0;
    double serial_samples = 0, sum_serial = 0;
    void record_window(double x, double y, double draft_cost);
    void record_serial(double duration);
};

struct SharedBlockModel {
    Acceptance acceptance;
    BlockCostModel costs;
    // `accepted` of `drafted` tokens: the examined positions' evidence.
    void record_window(uint64_t x, uint64_t drafted, uint64_t accepted, double y, double draft);
};

// The process-wide registry, one entry per draft model (local key: the draft's path; the
// split stage-0 pipeline appends "#split").
SharedBlockModel shared_model(const std::string& key);
void record_shared(const std::string& key, uint64_t x, uint64_t drafted, uint64_t accepted,
                   double y, double draft_cost);
void record_shared_serial(const std::string& key, double duration);

// Block length with the best expected tokens per microsecond, 0 when plain decoding is
// faster; `index` steers a little exploration.
uint64_t choose_block(const BlockCostModel& costs, const Acceptance& acceptance, uint64_t limit,
                      uint64_t index);

// CORVEL_DFLASH_ADAPTIVE: exactly "0" switches adaptive sizing off.
bool adaptive_blocks_enabled();

struct AdaptiveBlocks {
    std::string key;
    Acceptance acceptance;
    std::optional<std::chrono::steady_clock::time_point> serial_started;
    BlockCostModel costs;
    uint64_t recorded_windows = 0;
    uint64_t zero_run = 0;
    uint64_t probes = 0;

    // Seeded from the registry entry of `key`, nothing when adaptive sizing is off.
    static std::optional<AdaptiveBlocks> for_key(std::string key);
    static std::optional<AdaptiveBlocks> for_split(const std::string& draft_path);
    // Records a pending serial step's duration, if any.
    void finish_serial();
    uint64_t decide_block(uint64_t limit);
    void record(uint64_t x, uint64_t drafted, uint64_t accepted, double y, double draft_cost);
};

struct DFlashDecodeState {
    speculative::InferenceSpeculativeStats stats;
    std::optional<AdaptiveBlocks> adaptive;
    uint64_t max_block = UINT64_MAX;
    uint64_t backoff = 4;
    uint64_t skip = 0;
    uint32_t misses = 0;

    // The block length to draft under `limit`, 0 for a plain step.
    uint64_t next_block(uint64_t limit);
    void after_window(uint64_t accepted);
    // Counts a window of `drafted` tokens; returns the accepted drafted tokens.
    uint64_t record_window(uint64_t drafted, uint64_t accepted, bool rejected, bool stopped,
                           double verify_ms, double lock_wait_ms, double lock_hold_ms);
};

}  // namespace corvel_serving::frontend::local_generation
