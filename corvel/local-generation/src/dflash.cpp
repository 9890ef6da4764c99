#include <corvel_serving/frontend/local_generation/dflash.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common.hpp"

namespace corvel_serving::frontend::local_generation {

using local_common::sat_add;

namespace {

constexpr double kDecay = 0.97;
constexpr double kBaselineWeight = 1.8818;  // two consecutive timed plain steps

std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, SharedBlockModel>& registry() {
    static std::map<std::string, SharedBlockModel> r;
    return r;
}

}  // namespace

double Acceptance::rate(size_t position) const {
    const size_t j = std::min<size_t>(position, 63);
    if (!(attempt_weight[j] > 0)) return 0.0;
    return std::clamp(accepted_weight[j] / attempt_weight[j], 0.0, 1.0);
}

void Acceptance::cap_confidence() {
    for (size_t j = 0; j < 64; ++j)
        if (attempt_weight[j] > 4.0) {
            accepted_weight[j] *= 4.0 / attempt_weight[j];
            attempt_weight[j] = 4.0;
        }
}

void BlockCostModel::record_window(double x, double y, double draft_cost) {
    samples = kDecay * samples + 1;
    sum_x = kDecay * sum_x + x;
    sum_y = kDecay * sum_y + y;
    sum_xx = kDecay * sum_xx + x * x;
    sum_xy = kDecay * sum_xy + x * y;
    draft_samples = kDecay * draft_samples + 1;
    sum_draft = kDecay * sum_draft + draft_cost;
}

void BlockCostModel::record_serial(double duration) {
    serial_samples = kDecay * serial_samples + 1;
    sum_serial = kDecay * sum_serial + duration;
}

void SharedBlockModel::record_window(uint64_t x, uint64_t drafted, uint64_t accepted, double y,
                                     double draft) {
    costs.record_window(static_cast<double>(x), y, draft);
    const uint64_t examined = std::min<uint64_t>({drafted, sat_add(accepted, 1), 64});
    for (uint64_t j = 0; j < examined; ++j) {
        acceptance.attempt_weight[j] = kDecay * acceptance.attempt_weight[j] + 1;
        acceptance.accepted_weight[j] =
            kDecay * acceptance.accepted_weight[j] + (j < accepted ? 1.0 : 0.0);
    }
}

SharedBlockModel shared_model(const std::string& key) {
    std::lock_guard guard(registry_lock());
    auto it = registry().find(key);
    return it == registry().end() ? SharedBlockModel{} : it->second;
}

void record_shared(const std::string& key, uint64_t x, uint64_t drafted, uint64_t accepted,
                   double y, double draft_cost) {
    std::lock_guard guard(registry_lock());
    registry()[key].record_window(x, drafted, accepted, y, draft_cost);
}

void record_shared_serial(const std::string& key, double duration) {
    std::lock_guard guard(registry_lock());
    registry()[key].costs.record_serial(duration);
}

uint64_t choose_block(const BlockCostModel& c, const Acceptance& acceptance, uint64_t limit,
                      uint64_t index) {
    if (limit == 0) return 0;
    const double n = c.samples;
    const double mean_x = n > 0 ? c.sum_x / n : 0, mean_y = n > 0 ? c.sum_y / n : 0;
    const double variance = n > 0 ? c.sum_xx / n - mean_x * mean_x : 0;
    if (n <= 0 || variance < 1e-6) return index % 2 == 1 ? limit - limit / 2 : limit;
    const double slope = std::max(0.0, (c.sum_xy / n - mean_x * mean_y) / variance);
    const double intercept = std::max(0.0, mean_y - mean_x * slope);
    const double draft = c.draft_samples > 0 ? c.sum_draft / c.draft_samples : 0.0;
    double best = c.serial_samples >= kBaselineWeight ? c.serial_samples / c.sum_serial : 0.0;
    uint64_t pick = 0;
    double expected = 1.0, prefix = 1.0;
    for (uint64_t i = 1; i <= limit; ++i) {
        prefix *= acceptance.rate(static_cast<size_t>(i - 1));
        expected += prefix;
        const double cost = std::max(slope * static_cast<double>(i + 1) + intercept, 1.0) + draft;
        const double score = expected / cost;
        if (score > best) {
            best = score;
            pick = i;
        }
    }
    if (pick == 0) return 0;
    if (index % 8 == 7)
        pick = (index & 8) != 0 ? std::max<uint64_t>(pick > 2 ? pick - 2 : 0, 1)
                                : std::min(pick + 2, limit);
    return pick;
}

bool adaptive_blocks_enabled() {
    const char* raw = std::getenv("CORVEL_DFLASH_ADAPTIVE");
    return raw == nullptr || std::string_view(raw) != "0";
}

std::optional<AdaptiveBlocks> AdaptiveBlocks::for_key(std::string key) {
    if (!adaptive_blocks_enabled()) return std::nullopt;
    AdaptiveBlocks blocks;
    const auto shared = shared_model(key);
    blocks.key = std::move(key);
    blocks.acceptance = shared.acceptance;
    blocks.acceptance.cap_confidence();
    blocks.costs = shared.costs;
    return blocks;
}

std::optional<AdaptiveBlocks> AdaptiveBlocks::for_split(const std::string& draft_path) {
    return for_key(draft_path + "#split");
}

void AdaptiveBlocks::finish_serial() {
    if (!serial_started) return;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now()
                                                                - *serial_started)
                          .count();
    serial_started.reset();
    costs.record_serial(us);
    record_shared_serial(key, us);
}

uint64_t AdaptiveBlocks::decide_block(uint64_t limit) {
    finish_serial();
    auto timed_plain_step = [&] {
        serial_started = std::chrono::steady_clock::now();
        return uint64_t{0};
    };
    if (recorded_windows > 0 && costs.serial_samples < kBaselineWeight) return timed_plain_step();
    const uint64_t pick = choose_block(costs, acceptance, limit, recorded_windows);
    if (pick > 0) {
        zero_run = 0;
        return pick;
    }
    if (++zero_run < 16) return timed_plain_step();
    zero_run = 0;
    const uint64_t q = probes++;
    const uint64_t probe = q % 2 == 1 ? limit : std::min<uint64_t>(limit, 2);
    return probe == 0 ? timed_plain_step() : probe;
}

void AdaptiveBlocks::record(uint64_t x, uint64_t drafted, uint64_t accepted, double y,
                            double draft_cost) {
    recorded_windows = sat_add(recorded_windows, 1);
    SharedBlockModel local{acceptance, costs};
    local.record_window(x, drafted, accepted, y, draft_cost);
    acceptance = local.acceptance;
    costs = local.costs;
    record_shared(key, x, drafted, accepted, y, draft_cost);
}

uint64_t DFlashDecodeState::next_block(uint64_t limit) {
    limit = std::min(limit, max_block);
    if (adaptive) return adaptive->decide_block(limit);
    if (skip > 0) {
        --skip;
        return 0;
    }
    return limit;
}

void DFlashDecodeState::after_window(uint64_t accepted) {
    if (accepted > 0) {
        backoff = 4;
        skip = 0;
        misses = 0;
        return;
    }
    if (++misses >= 2) {
        skip = backoff;
        backoff = std::min<uint64_t>(backoff * 2, 64);
        misses = 1;
    }
}

uint64_t DFlashDecodeState::record_window(uint64_t drafted, uint64_t accepted, bool rejected,
                                          bool stopped, double verify_ms, double lock_wait_ms,
                                          double lock_hold_ms) {
    const uint64_t m = std::min(drafted, accepted);
    auto& s = stats;
    s.windows = sat_add(s.windows, 1);
    s.proposed = sat_add(s.proposed, drafted);
    s.accepted = sat_add(s.accepted, m);
    s.rejected = sat_add(s.rejected, drafted - m);
    s.primary_verify_elapsed_ms += verify_ms;
    s.primary_verify_runtime_lock_wait_ms += lock_wait_ms;
    s.primary_verify_runtime_lock_hold_ms += lock_hold_ms;
    if (rejected) {
        s.rejected_windows = sat_add(s.rejected_windows, 1);
        if (m + 1 == drafted)
            s.tail_reject_windows = sat_add(s.tail_reject_windows, 1);
        else
            s.early_reject_windows = sat_add(s.early_reject_windows, 1);
    } else if (drafted <= accepted) {
        s.full_accept_windows = sat_add(s.full_accept_windows, 1);
    } else if (stopped) {
        s.accepted_stop_windows = sat_add(s.accepted_stop_windows, 1);
    }
    s.window_min = s.window_min == 0 ? drafted : std::min(s.window_min, drafted);
    s.window_max_seen = std::max(s.window_max_seen, drafted);
    return m;
}

}  // namespace corvel_serving::frontend::local_generation
