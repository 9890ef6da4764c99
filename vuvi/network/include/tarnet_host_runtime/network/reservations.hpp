#pragma once
// In-flight requests per model and routing target, so that concurrent requests spread over
// equally good targets instead of all landing on the first. A reservation holds one count
// while it lives and moves with its request when that fails over.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnet_routing/targets.hpp"

namespace tarnet_host_runtime::network::reservations {

using tarnet_routing::InferenceTarget;

class RoutingReservation;

// Copies share one table.
class RoutingReservations {
  public:
    RoutingReservations();

    // A reservation on the chosen candidate (ranked best first), or nothing without
    // candidates. Within the first `window` candidates the least loaded one wins, looking from
    // the preferred target onwards; a pinned preferred target, or one ranked beyond the
    // window, is taken as it is.
    std::optional<RoutingReservation> reserve(const std::string& model,
                                              const std::vector<InferenceTarget>& candidates,
                                              std::size_t window, const InferenceTarget& preferred,
                                              bool pinned) const;
    std::size_t active_total() const;
    // Active reservations of one model on one target.
    std::size_t active(const std::string& model, const InferenceTarget& target) const;

  private:
    friend class RoutingReservation;
    struct Table {
        std::mutex mutex;
        std::map<std::pair<std::string, std::string>, std::size_t> counts;  // (model, target)
    };
    static std::pair<std::string, std::string> key(const std::string& model,
                                                   const InferenceTarget& t) {
        return {model, t.debug_string()};
    }
    std::shared_ptr<Table> table_;
};

class RoutingReservation {
  public:
    RoutingReservation(RoutingReservation&& o) noexcept;
    RoutingReservation& operator=(RoutingReservation&& o) noexcept;
    RoutingReservation(const RoutingReservation&) = delete;
    RoutingReservation& operator=(const RoutingReservation&) = delete;
    ~RoutingReservation();

    const std::string& model() const { return model_; }
    const InferenceTarget& target() const { return target_; }
    // Moves this reservation's count to `target`.
    void transfer_to(const InferenceTarget& target);

  private:
    friend class RoutingReservations;
    RoutingReservation(std::shared_ptr<RoutingReservations::Table> t, std::string model,
                       InferenceTarget target)
        : table_(std::move(t)), model_(std::move(model)), target_(std::move(target)) {}
    void release();
    std::shared_ptr<RoutingReservations::Table> table_;
    std::string model_;
    InferenceTarget target_;
};

}  // namespace tarnet_host_runtime::network::reservations
