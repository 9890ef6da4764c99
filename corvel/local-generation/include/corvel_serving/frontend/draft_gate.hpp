// Two feedback controllers per served model, fed by every finished request: the speculation
// gate measures the decode rate in the current mode and, after a cooldown, trials the other
// mode, keeping it only when it is decisively faster; the run-ahead governor measures four
// run-ahead budgets of pipelined verify windows in turn and settles on the best for a while.
#pragma once

#include <corvel_serving/frontend/draft_decoding/config.hpp>
#include <corvel_serving/frontend/services/backend.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace corvel_serving::frontend::speculation_gate {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct GateSettings {
    bool gate = true;
    uint64_t min_window_s = 60;
    uint64_t min_requests = 8;
    double decisive_margin = 0.05;
    uint64_t cooldown_s = 1800;
    static GateSettings from(const speculative::SpeculativeDecodeConfig& config);
};

// The settings' switch, unless CORVEL_SPECULATION_GATE says otherwise ("1", "on", "yes" or
// "true" in any case and with surrounding blanks enable; any other text disables).
bool speculation_gate_enabled(const GateSettings& settings);

struct GateTrial {
    bool enable;
    double baseline;
};
struct GateKeep {
    bool speculating;
    double baseline, observed;
};
struct GateRevert {
    bool enable;
    double baseline, observed;
};
using GateDecision = std::variant<GateTrial, GateKeep, GateRevert>;
std::string to_string(const GateDecision& decision);

// A rate in the decisions' text form: shortest round-trip digits, at least one after the point,
// exponent form below 0.0001 or from 1e16.
std::string format_rate(double rate);

class SpeculationGovernor final : public services::SpeculationGovernor {
  public:
    // `speculating` is the flag the request path reads; it must outlive the governor.
    SpeculationGovernor(GateSettings settings, std::atomic<bool>& speculating, Clock clock = {});

    std::optional<GateDecision> record_sample(double rate, bool speculated);
    bool is_trialling() const override;
    std::optional<std::string> record(const services::GateSample& sample) override;

  private:
    std::atomic<bool>& speculating_;
    Clock clock_;
    mutable std::mutex lock_;
    std::optional<GateTrial> trial_;
    std::optional<std::chrono::steady_clock::time_point> next_trial_at_, window_started_;
    double window_sum_ = 0;
    uint64_t window_samples_ = 0;
    bool window_speculating_ = true;
    uint64_t min_requests_;
    double margin_;
    std::chrono::steady_clock::duration min_window_, cooldown_;
};

// The backend's gate when one is wanted and the settings propose at all; nothing otherwise.
std::shared_ptr<services::SpeculationGate> make_speculation_gate(
    const speculative::SpeculativeDecodeConfig& config, Clock clock = {});

struct SearchTry {
    size_t rung_windows;
};
struct SearchSettle {
    size_t rung_windows;
};
using SearchDecision = std::variant<SearchTry, SearchSettle>;
std::string to_string(const SearchDecision& decision);

inline constexpr size_t kRungWindows[4] = {0, 3, 6, 12};

class RunaheadGovernor final : public services::RunaheadGovernor {
  public:
    explicit RunaheadGovernor(Clock clock = {});

    std::optional<SearchDecision> record_sample(double rate, bool speculated, bool gate_idle);
    size_t rung_windows() const { return rung_windows_.load(); }
    std::optional<std::string> record(const services::RunaheadSample& sample) override;
    // The flow's summary of the settings carries no run-ahead budget; the decode loop applies
    // the budget to the full settings with runahead_after_search.
    std::optional<services::SpeculativeDecodeConfig> settings_after_search(
        const services::SpeculativeDecodeConfig&) override {
        return std::nullopt;
    }

  private:
    std::atomic<size_t> rung_windows_{0};
    Clock clock_;
    std::mutex lock_;
    size_t current_ = 0;
    std::optional<std::pair<size_t, double>> best_;
    std::optional<std::chrono::steady_clock::time_point> settled_until_, window_started_;
    size_t window_rung_ = 0;
    double window_sum_ = 0;
    uint64_t window_samples_ = 0;
};

// The settings with the run-ahead budget of the governor's current rung when the budget is
// automatic; unchanged otherwise.
speculative::SpeculativeDecodeConfig runahead_after_search(
    const speculative::SpeculativeDecodeConfig& config, const RunaheadGovernor* governor);

}  // namespace corvel_serving::frontend::speculation_gate
