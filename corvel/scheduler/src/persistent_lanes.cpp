#include <corvel_serving/frontend/generation/persistent_lanes.hpp>

#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/text_generation.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvel_serving::frontend::generation::persistent_lanes {

namespace sat = corvel_scheduler::saturating;
using corvel_inference_api::errors::InferenceErrorKind;
using services::RuntimeError;
using services::RuntimeResult;
using Clock = std::chrono::steady_clock;
using Word = services::StageReplyStats::Word;

namespace {

std::array<uint8_t, 4> word_bytes(uint32_t w) {
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
            static_cast<uint8_t>(w >> 24)};
}

void warn(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

RuntimeResult<std::pair<uint64_t, TcpStream>> PersistentStageLanePool::connect_lane_once(
    uint64_t lane_id, uint64_t connect_timeout_secs, uint64_t ready_timeout_secs) {
    if (!config_.downstream)
        return std::unexpected(RuntimeError("embedded stage0 has no downstream"));
    auto connected = services::connect_binary_downstream_inner(
        config_, std::chrono::seconds(connect_timeout_secs), nullptr);
    if (!connected) return std::unexpected(connected.error());
    TcpStream stream = std::move(*connected);
    if (services::client_ready_hello_enabled()) {
        const auto hello = word_bytes(services::kStageReadyWord);
        if (auto ok = stream.write_all(hello); !ok)
            return std::unexpected(
                ok.error()
                    .context("send client ready hello")
                    .context("send persistent downstream lane client ready hello"));
    }
    if (auto ok = stream.set_read_timeout(std::chrono::seconds(ready_timeout_secs)); !ok)
        return std::unexpected(ok.error().context("set persistent downstream lane ready timeout"));
    std::array<uint8_t, 4> ready{};
    std::optional<RuntimeError> ready_error;
    if (auto ok = stream.read_exact(ready); !ok) {
        ready_error = ok.error().context("persistent downstream lane did not become ready");
    } else if (ready != word_bytes(services::kStageReadyWord)) {
        ready_error = services::invalid_data("stage ready magic mismatch")
                          .context("persistent downstream lane did not become ready");
    }
    if (auto ok = stream.set_read_timeout(std::nullopt); !ok)
        return std::unexpected(
            ok.error().context("restore persistent downstream lane read timeout"));
    if (ready_error) return std::unexpected(*ready_error);
    if (config_.downstream->persistent_lane) {
        const std::array<uint8_t, 4> marker{'S', 'P', 'L', 'N'};
        if (auto ok = stream.write_all(marker); !ok)
            return std::unexpected(ok.error().context("mark persistent downstream lane"));
    }
    const auto reply_timeout = services::stage_reply_timeout();
    if (auto ok = stream.set_read_timeout(reply_timeout); !ok)
        return std::unexpected(ok.error().context("set persistent downstream lane read timeout"));
    if (auto ok = stream.set_write_timeout(reply_timeout); !ok)
        return std::unexpected(ok.error().context("set persistent downstream lane write timeout"));
    return std::pair(lane_id, std::move(stream));
}

RuntimeResult<std::pair<uint64_t, TcpStream>> PersistentStageLanePool::connect_lane(
    uint64_t connect_timeout_secs, uint64_t ready_timeout_secs) {
    const uint64_t lane_id = next_lane_id_.fetch_add(1);
    const uint64_t start_unix = services::unix_now_ns();
    const auto start = Clock::now();
    auto lane = connect_lane_once(lane_id, connect_timeout_secs, ready_timeout_secs);
    if (!lane) {
        warn(fmt::format("openai downstream lane handshake failed: stage_id={} lane_id={}: {}",
                         config_.stage_id, lane_id, lane.error().alternate()));
        return lane;
    }
    services::Attributes a = services::lifecycle_attrs(config_);
    a["rorov_avido.openai_downstream_lane_id"] = lane_id;
    a["rorov_avido.openai_downstream_pool_capacity"] = capacity_;
    a["rorov_avido.elapsed_ms"] = services::duration_ms(Clock::now() - start);
    telemetry_.enqueue("stage.openai_downstream_persistent_connect", std::move(a), start_unix,
                       std::max(services::unix_now_ns(), start_unix + 1));
    return lane;
}

RuntimeResult<std::shared_ptr<PersistentStageLanePool>> PersistentStageLanePool::create(
    const services::StageConfig& config, uint64_t lane_count, uint64_t connect_timeout_secs,
    services::Telemetry telemetry) {
    if (!config.downstream) return std::shared_ptr<PersistentStageLanePool>();
    const uint64_t start_unix = services::unix_now_ns();
    const auto start = Clock::now();
    std::shared_ptr<PersistentStageLanePool> pool(new PersistentStageLanePool(
        config, std::move(telemetry), connect_timeout_secs, lane_count));
    pool->idle_.reserve(lane_count);
    for (uint64_t i = 0; i < lane_count; ++i) {
        auto lane = pool->connect_lane(connect_timeout_secs, 20);
        if (!lane) return std::unexpected(lane.error());
        pool->return_lane(lane->first, std::move(lane->second));
    }
    services::Attributes a = services::lifecycle_attrs(config);
    a["rorov_avido.openai_downstream_pool_capacity"] = lane_count;
    a["rorov_avido.elapsed_ms"] = services::duration_ms(Clock::now() - start);
    pool->telemetry_.enqueue("stage.openai_downstream_pool_ready", std::move(a), start_unix,
                             std::max(services::unix_now_ns(), start_unix + 1));
    return pool;
}

size_t PersistentStageLanePool::idle_count() {
    std::lock_guard lk(idle_lock_);
    return idle_.size();
}

std::expected<std::pair<uint64_t, TcpStream>, InferenceError> PersistentStageLanePool::checkout(
    const services::InferenceGenerationIds& ids) {
    const uint64_t start_unix = services::unix_now_ns();
    const auto start = Clock::now();
    std::optional<PersistentStageLane> taken;
    {
        std::lock_guard lk(idle_lock_);
        if (poisoned_idle_)
            return std::unexpected(InferenceError::from_kind(
                502, InferenceErrorKind::ServiceUnavailable, "persistent lane pool lock poisoned"));
        if (!idle_.empty()) {
            taken.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    if (taken) {
        // Healthy only when nothing is pending and the peer has not closed.
        bool would_block = false;
        bool healthy = taken->stream.set_nonblocking(true).has_value();
        if (healthy) {
            auto peeked = taken->stream.peek_one(would_block);
            healthy = peeked.has_value() && would_block;
        }
        healthy = taken->stream.set_nonblocking(false).has_value() && healthy;
        if (!healthy) taken.reset();  // closes the stream
    }
    if (!taken) {
        auto lane = connect_lane(3, 3);
        if (!lane) {
            const std::string message = lane.error().alternate();
            telemetry_.emit("stage.binary_downstream_connect_error",
                            services::openai_downstream_error_attrs(config_, ids, message));
            return std::unexpected(services::openai_backend_error(lane.error()));
        }
        taken.emplace(PersistentStageLane{lane->first, std::move(lane->second)});
    }
    services::Attributes a;
    a["rorov_avido.openai_downstream_persistent"] = true;
    a["rorov_avido.openai_downstream_lane_id"] = taken->lane_id;
    a["rorov_avido.openai_downstream_pool_capacity"] = capacity_;
    a["rorov_avido.request_id"] = std::to_string(ids.request_id);
    a["rorov_avido.session_id"] = std::to_string(ids.session_id);
    a["rorov_avido.elapsed_ms"] = services::duration_ms(Clock::now() - start);
    telemetry_.enqueue("stage.openai_downstream_connect", std::move(a), start_unix,
                       std::max(services::unix_now_ns(), start_unix + 1));
    return std::pair(taken->lane_id, std::move(taken->stream));
}

void PersistentStageLanePool::return_lane(uint64_t lane_id, TcpStream stream) {
    {
        std::lock_guard lk(idle_lock_);
        if (!poisoned_idle_) {
            idle_.push_back({lane_id, std::move(stream)});
            return;
        }
    }
    services::Attributes a = services::lifecycle_attrs(config_);
    a["rorov_avido.error"] = "persistent lane pool lock poisoned";
    telemetry_.emit("stage.openai_downstream_lane_return_failed", std::move(a));
    stream.close();
}

void PersistentStageLanePool::replace_lane(uint64_t retired_lane_id) {
    const uint64_t start_unix = services::unix_now_ns();
    const auto start = Clock::now();
    services::Attributes a = services::lifecycle_attrs(config_);
    a["rorov_avido.openai_downstream_retired_lane_id"] = retired_lane_id;
    auto lane = connect_lane(3, 3);
    if (lane) {
        a["rorov_avido.openai_downstream_lane_id"] = lane->first;
        a["rorov_avido.elapsed_ms"] = services::duration_ms(Clock::now() - start);
        return_lane(lane->first, std::move(lane->second));
        telemetry_.enqueue("stage.openai_downstream_lane_replaced", std::move(a), start_unix,
                           std::max(services::unix_now_ns(), start_unix + 1));
        return;
    }
    a["rorov_avido.error"] = lane.error().display();
    a["rorov_avido.elapsed_ms"] = services::duration_ms(Clock::now() - start);
    telemetry_.enqueue("stage.openai_downstream_lane_replace_failed", std::move(a), start_unix,
                       std::max(services::unix_now_ns(), start_unix + 1));
}

void PersistentStageLanePool::observe_prefill_transport(const services::StageReplyStats& stats,
                                                        uint64_t tokens, double local_compute_ms,
                                                        double edge_first, double edge_second) {
    if (tokens == 0) return;
    const double downstream_ms = static_cast<double>(stats[Word::prefill_compute_us]) / 1000.0;
    const uint64_t stats_tokens =
        static_cast<uint64_t>(std::max<int64_t>(stats[Word::prefill_compute_token_count], 1));
    double compute = local_compute_ms;
    uint64_t compute_stage = config_.stage_index;
    uint64_t compute_tokens =
        std::min<uint64_t>(tokens, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (downstream_ms / static_cast<double>(stats_tokens)
        > local_compute_ms / static_cast<double>(tokens)) {
        compute = downstream_ms;
        compute_stage = static_cast<uint64_t>(stats[Word::prefill_compute_stage_index]);
        compute_tokens = stats_tokens;
    }
    auto larger = [](double mine, int64_t stats_us) {
        const double theirs = static_cast<double>(stats_us) / 1000.0;
        if (std::isnan(mine) || std::isnan(theirs)) return mine;
        return std::max(mine, theirs);
    };
    const double edge1 = larger(edge_first, stats[Word::prefill_edge_write_us_max]);
    const double edge2 = larger(edge_second, stats[Word::prefill_edge_wait_us_max]);
    const uint64_t transport_stage =
        static_cast<double>(stats[Word::prefill_edge_total_us_max]) / 1000.0
                > edge_first + edge_second
            ? static_cast<uint64_t>(stats[Word::prefill_edge_stage_index])
            : config_.stage_index;
    const uint64_t weight =
        static_cast<uint64_t>(std::max<int64_t>(stats[Word::prefill_edge_observation_count], 1));
    std::lock_guard lk(estimate_lock_);
    auto& e = estimate_;
    const double c = std::max(compute, 0.001);
    const double per_token = c / static_cast<double>(compute_tokens);
    if (e.samples == 0) {
        e.edge_ms = {edge1, edge2};
        e.compute_ms = c;
        e.compute_ms_per_token = per_token;
        e.edge_ratio = {edge1 / c, edge2 / c};
        e.samples = weight;
    } else {
        auto blend = [](double old, double value) { return old * 0.75 + value * 0.25; };
        e.edge_ms = {blend(e.edge_ms.first, edge1), blend(e.edge_ms.second, edge2)};
        e.compute_ms = blend(e.compute_ms, c);
        e.compute_ms_per_token = blend(e.compute_ms_per_token, per_token);
        e.edge_ratio = {blend(e.edge_ratio.first, edge1 / c),
                        blend(e.edge_ratio.second, edge2 / c)};
        e.samples = sat::add(e.samples, weight);
    }
    e.transport_stage = transport_stage;
    e.compute_stage = compute_stage;
    e.compute_tokens = compute_tokens;
    e.edge_bytes = static_cast<uint64_t>(stats[Word::prefill_edge_detail]);
}

std::optional<std::tuple<double, double, double>>
PersistentStageLanePool::prefill_transport_seed() {
    std::lock_guard lk(estimate_lock_);
    if (estimate_.samples == 0) return std::nullopt;
    return std::tuple(1.0, estimate_.edge_ratio.first, estimate_.edge_ratio.second);
}

std::optional<PrefillTransportEstimate> PersistentStageLanePool::prefill_transport_estimate() {
    std::lock_guard lk(estimate_lock_);
    if (estimate_.samples == 0) return std::nullopt;
    return estimate_;
}

}  // namespace corvel_serving::frontend::generation::persistent_lanes
