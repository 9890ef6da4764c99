// Demand per model: recorded from requests, raised by the node's own requested models and merged
// from what peers announce; entries a day old drop out unless someone still requests the model.
#include <algorithm>
#include <chrono>

#include "state.hpp"

namespace vuvi::node {

namespace aio = support::async;
using tarnet_types::vuvi::DemandMap;

namespace {

std::uint64_t unix_now_secs() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string demand_key(const NodeState& s, const std::string& model) {
    return s.demand_key ? s.demand_key(model) : model;
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

void Node::set_demand_key_function(DemandKeyFn fn) const {
    std::lock_guard lk(s_->demand_mutex);
    s_->demand_key = std::move(fn);
}

void Node::record_request(const std::string& model) const {
    if (model.empty() || model == "auto") return;
    std::lock_guard lk(s_->demand_mutex);
    auto& entry = s_->demand[demand_key(*s_, model)];
    entry.last_active = unix_now_secs();
    entry.request_count += 1;
}

DemandMap Node::get_demand() const {
    std::lock_guard lk(s_->demand_mutex);
    return s_->demand;
}

void Node::merge_remote_demand(const DemandMap& remote) const {
    std::lock_guard lk(s_->demand_mutex);
    tarnet_types::vuvi::merge_demand(s_->demand, remote);
}

void Node::set_requested_models(const std::vector<std::string>& models) const {
    const auto now = unix_now_secs();
    std::lock_guard lk(s_->demand_mutex);
    std::vector<std::string> keys;
    for (const auto& m : models)
        keys.push_back(demand_key(*s_, m));
    for (const auto& k : keys) {
        auto& entry = s_->demand[k];
        entry.last_active = std::max(entry.last_active, now);
    }
    s_->requested_models = std::move(keys);
}

std::vector<std::string> Node::requested_models() const {
    std::lock_guard lk(s_->demand_mutex);
    return s_->requested_models;
}

aio::Task<std::set<std::string>> Node::pinned_requested_models() const {
    auto mine = requested_models();
    std::set<std::string> pinned(mine.begin(), mine.end());
    auto guard = co_await lock_membership(*s_);
    for (const auto& [id, info] : s_->membership.peers)
        pinned.insert(info.announcement.requested_models.begin(),
                      info.announcement.requested_models.end());
    co_return pinned;
}

aio::Task<DemandMap> Node::active_demand() const {
    const auto now = unix_now_secs();
    auto demand = get_demand();
    const auto pinned = co_await pinned_requested_models();
    std::erase_if(demand, [&](const auto& kv) {
        const auto age = now > kv.second.last_active ? now - kv.second.last_active : 0;
        return !pinned.contains(kv.first) && age >= kDemandRetentionSecs;
    });
    co_return demand;
}

void Node::set_explicit_model_interests(std::vector<std::string> models) const {
    std::erase_if(models, blank);
    std::lock_guard lk(s_->demand_mutex);
    s_->explicit_model_interests = std::move(models);
}

std::vector<std::string> Node::explicit_model_interests() const {
    std::lock_guard lk(s_->demand_mutex);
    return s_->explicit_model_interests;
}

}  // namespace vuvi::node
