#pragma once
// Per-target outcome tracking: targets that failed for a model cool down for a while and are
// left out of that model's candidates until then.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tarnet_routing/targets.hpp"

namespace tarnet_host_runtime::network::target_health {

using Clock = std::chrono::steady_clock;
using tarnet_routing::InferenceTarget;

struct TargetHealthSettings {
    // First cool-down after a failure; each further consecutive failure doubles it.
    std::chrono::milliseconds base_cooldown{5000};
    std::chrono::milliseconds max_cooldown{120000};
    // A record with no failure for this long after its cool-down ended is forgotten.
    std::chrono::milliseconds forget_after{300000};
};

// Reported under "target_reputation" of the routing-affinity status.
struct TargetReputationStats {
    std::uint64_t penalized_targets = 0;  // targets cooling down now
    std::uint64_t routes_penalized = 0;   // candidates left out of routes so far
    support::json::Value to_json() const;
    friend bool operator==(const TargetReputationStats&, const TargetReputationStats&) = default;
};

// A cheap handle: copies share one mutex-guarded state.
class TargetHealth {
  public:
    TargetHealth();
    explicit TargetHealth(TargetHealthSettings settings);

    void record_failure(const std::string& model, const InferenceTarget& target,
                        Clock::time_point now = Clock::now());
    void record_success(const std::string& model, const InferenceTarget& target,
                        Clock::time_point now = Clock::now());

    // Candidates allowed now, in routing order. With keep_short_lists a list of fewer than two
    // targets comes back unchanged; a blank model name returns the list as given.
    std::vector<InferenceTarget> eligible_candidates_inner(
        const std::string& model, const std::vector<InferenceTarget>& candidates,
        bool keep_short_lists, Clock::time_point now = Clock::now()) const;

    TargetReputationStats reputation_stats(Clock::time_point now = Clock::now()) const;

    // Whether two handles share one state.
    bool same_tracker(const TargetHealth& other) const { return state_ == other.state_; }

  private:
    struct Record {
        std::uint32_t consecutive_failures = 0;
        Clock::time_point cooling_until;
    };
    struct State {
        std::mutex mutex;
        TargetHealthSettings settings;
        std::map<std::pair<std::string, std::string>, Record> records;  // (model, target)
        std::uint64_t routes_penalized = 0;
    };
    static void prune(State& s, Clock::time_point now);
    std::shared_ptr<State> state_;
};

}  // namespace tarnet_host_runtime::network::target_health
