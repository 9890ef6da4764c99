#include "tarnet_host_runtime/network/target_health.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace tarnet_host_runtime::network::target_health {

namespace json = support::json;

json::Value TargetReputationStats::to_json() const {
    json::Object o = json::Object::ordered();
    o.insert_or_assign("penalized_targets", json::Value(penalized_targets));
    o.insert_or_assign("routes_penalized", json::Value(routes_penalized));
    return json::Value(std::move(o));
}

TargetHealth::TargetHealth() : TargetHealth(TargetHealthSettings{}) {}

TargetHealth::TargetHealth(TargetHealthSettings settings) : state_(std::make_shared<State>()) {
    state_->settings = settings;
}

void TargetHealth::prune(State& s, Clock::time_point now) {
    for (auto it = s.records.begin(); it != s.records.end();) {
        if (now >= it->second.cooling_until + s.settings.forget_after)
            it = s.records.erase(it);
        else
            ++it;
    }
}

void TargetHealth::record_failure(const std::string& model, const InferenceTarget& target,
                                  Clock::time_point now) {
    std::lock_guard lock(state_->mutex);
    prune(*state_, now);
    auto& r = state_->records[{model, target.debug_string()}];
    r.consecutive_failures = std::min<std::uint32_t>(r.consecutive_failures + 1, 30);
    auto cooldown = state_->settings.base_cooldown;
    for (std::uint32_t i = 1;
         i < r.consecutive_failures && cooldown < state_->settings.max_cooldown; ++i)
        cooldown *= 2;
    cooldown = std::min(cooldown, state_->settings.max_cooldown);
    r.cooling_until = now + cooldown;
}

void TargetHealth::record_success(const std::string& model, const InferenceTarget& target,
                                  Clock::time_point now) {
    std::lock_guard lock(state_->mutex);
    prune(*state_, now);
    state_->records.erase({model, target.debug_string()});
}

std::vector<InferenceTarget> TargetHealth::eligible_candidates_inner(
    const std::string& model, const std::vector<InferenceTarget>& candidates, bool keep_short_lists,
    Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    prune(*state_, now);
    if (keep_short_lists && candidates.size() < 2) return candidates;
    if (support::trim_unicode_white_space(model).empty()) return candidates;
    std::vector<InferenceTarget> out;
    out.reserve(candidates.size());
    for (const auto& t : candidates) {
        auto it = state_->records.find({model, t.debug_string()});
        if (it != state_->records.end() && now < it->second.cooling_until) {
            ++state_->routes_penalized;
            continue;
        }
        out.push_back(t);
    }
    return out;
}

TargetReputationStats TargetHealth::reputation_stats(Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    prune(*state_, now);
    TargetReputationStats s;
    std::vector<std::string> cooling;
    for (const auto& [key, r] : state_->records)
        if (now < r.cooling_until) cooling.push_back(key.second);
    std::sort(cooling.begin(), cooling.end());
    s.penalized_targets =
        static_cast<std::uint64_t>(std::unique(cooling.begin(), cooling.end()) - cooling.begin());
    s.routes_penalized = state_->routes_penalized;
    return s;
}

}  // namespace tarnet_host_runtime::network::target_health
