// Stage 0 of a split model keeps a pool of connected, ready TCP lanes to the next stage, so a
// generation does not pay a connection and a ready handshake per request. A generation checks
// a lane out, uses it alone, and gives it back or has it replaced. The pool also learns how
// prefill time splits between computation and transport along the stage chain.
#pragma once

#include <corvel_scheduler/services/runtime_host.hpp>
#include <corvel_scheduler/services/stage_protocol.hpp>
#include <corvel_scheduler/services/stage_transport.hpp>

#include <corvel_inference_api/errors.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace corvel_serving::frontend::generation::persistent_lanes {

namespace services = corvel_scheduler::services;
using corvel_inference_api::errors::InferenceError;
using services::TcpStream;

struct PersistentStageLane {
    uint64_t lane_id = 0;
    TcpStream stream;
};

struct PrefillTransportEstimate {
    std::pair<double, double> edge_ms{0, 0};
    double compute_ms = 0;
    double compute_ms_per_token = 0;
    std::pair<double, double> edge_ratio{0, 0};
    uint64_t transport_stage = 0;
    uint64_t compute_stage = 0;
    uint64_t compute_tokens = 0;
    uint64_t edge_bytes = 0;
    uint64_t samples = 0;
};

class PersistentStageLanePool : public std::enable_shared_from_this<PersistentStageLanePool> {
  public:
    // No pool when the stage has no downstream; otherwise `lane_count` lanes opened one after
    // another (the first failure fails the whole creation).
    static services::RuntimeResult<std::shared_ptr<PersistentStageLanePool>> create(
        const services::StageConfig& config, uint64_t lane_count, uint64_t connect_timeout_secs,
        services::Telemetry telemetry);

    // The most recently returned healthy lane, or a new one.
    std::expected<std::pair<uint64_t, TcpStream>, InferenceError> checkout(
        const services::InferenceGenerationIds& ids);
    void return_lane(uint64_t lane_id, TcpStream stream);
    // The caller dropped the broken lane's stream; a new lane takes its place.
    void replace_lane(uint64_t retired_lane_id);

    std::optional<std::tuple<double, double, double>> prefill_transport_seed();
    void observe_prefill_transport(const services::StageReplyStats& stats, uint64_t prompt_tokens,
                                   double local_compute_ms, double edge_ms_first,
                                   double edge_ms_second);
    std::optional<PrefillTransportEstimate> prefill_transport_estimate();

    services::RuntimeResult<std::pair<uint64_t, TcpStream>> connect_lane(
        uint64_t connect_timeout_secs, uint64_t ready_timeout_secs);

    uint64_t capacity() const { return capacity_; }
    size_t idle_count();
    void poison_idle_for_test() { poisoned_idle_ = true; }

  private:
    PersistentStageLanePool(services::StageConfig config, services::Telemetry telemetry,
                            uint64_t connect_timeout_secs, uint64_t capacity)
        : config_(std::move(config)),
          telemetry_(std::move(telemetry)),
          connect_timeout_secs_(connect_timeout_secs),
          capacity_(capacity) {}
    services::RuntimeResult<std::pair<uint64_t, TcpStream>> connect_lane_once(
        uint64_t lane_id, uint64_t connect_timeout_secs, uint64_t ready_timeout_secs);

    services::StageConfig config_;
    services::Telemetry telemetry_;
    uint64_t connect_timeout_secs_;
    std::mutex idle_lock_;
    bool poisoned_idle_ = false;
    std::vector<PersistentStageLane> idle_;
    std::mutex estimate_lock_;
    PrefillTransportEstimate estimate_;
    std::atomic<uint64_t> next_lane_id_{0};
    uint64_t capacity_;
};

}  // namespace corvel_serving::frontend::generation::persistent_lanes
