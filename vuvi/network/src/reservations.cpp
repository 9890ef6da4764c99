#include "tarnet_host_runtime/network/reservations.hpp"

#include <algorithm>

namespace tarnet_host_runtime::network::reservations {

namespace {
void take_one(std::map<std::pair<std::string, std::string>, std::size_t>& counts,
              const std::pair<std::string, std::string>& k) {
    auto it = counts.find(k);
    if (it == counts.end()) return;
    if (it->second <= 1)
        counts.erase(it);
    else
        --it->second;
}
}  // namespace

RoutingReservations::RoutingReservations() : table_(std::make_shared<Table>()) {}

std::optional<RoutingReservation> RoutingReservations::reserve(
    const std::string& model, const std::vector<InferenceTarget>& candidates, std::size_t window,
    const InferenceTarget& preferred, bool pinned) const {
    if (candidates.empty()) return std::nullopt;
    const std::size_t w = std::max<std::size_t>(1, std::min(window, candidates.size()));
    std::lock_guard lk(table_->mutex);
    std::size_t p = 0;
    if (auto it = std::find(candidates.begin(), candidates.end(), preferred);
        it != candidates.end())
        p = static_cast<std::size_t>(it - candidates.begin());
    std::size_t chosen = p;
    if (!pinned && p < w) {
        auto count = [&](std::size_t i) {
            auto it = table_->counts.find(key(model, candidates[i]));
            return it == table_->counts.end() ? std::size_t{0} : it->second;
        };
        std::size_t m = count(0);
        for (std::size_t i = 1; i < w; ++i)
            m = std::min(m, count(i));
        for (std::size_t k = 0; k < w; ++k) {
            std::size_t i = (p + k) % w;
            if (count(i) == m) {
                chosen = i;
                break;
            }
        }
    }
    ++table_->counts[key(model, candidates[chosen])];
    return RoutingReservation(table_, model, candidates[chosen]);
}

std::size_t RoutingReservations::active_total() const {
    std::lock_guard lk(table_->mutex);
    std::size_t n = 0;
    for (const auto& [_, c] : table_->counts)
        n += c;
    return n;
}

std::size_t RoutingReservations::active(const std::string& model,
                                        const InferenceTarget& target) const {
    std::lock_guard lk(table_->mutex);
    auto it = table_->counts.find(key(model, target));
    return it == table_->counts.end() ? 0 : it->second;
}

RoutingReservation::RoutingReservation(RoutingReservation&& o) noexcept
    : table_(std::move(o.table_)), model_(std::move(o.model_)), target_(std::move(o.target_)) {}

RoutingReservation& RoutingReservation::operator=(RoutingReservation&& o) noexcept {
    if (this != &o) {
        release();
        table_ = std::move(o.table_);
        model_ = std::move(o.model_);
        target_ = std::move(o.target_);
    }
    return *this;
}

RoutingReservation::~RoutingReservation() {
    release();
}

void RoutingReservation::release() {
    if (!table_) return;
    std::lock_guard lk(table_->mutex);
    take_one(table_->counts, RoutingReservations::key(model_, target_));
    table_.reset();
}

void RoutingReservation::transfer_to(const InferenceTarget& target) {
    if (!table_ || target == target_) return;
    std::lock_guard lk(table_->mutex);
    take_one(table_->counts, RoutingReservations::key(model_, target_));
    target_ = target;
    ++table_->counts[RoutingReservations::key(model_, target_)];
}

}  // namespace tarnet_host_runtime::network::reservations
