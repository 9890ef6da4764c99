#include <corvel_serving/frontend/generation/concurrency.hpp>

#include <corvel_scheduler/saturating.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvel_serving::frontend::generation {

namespace sat = corvel_scheduler::saturating;
using Clock = std::chrono::steady_clock;

void GenerationConcurrencyWindow::reset() {
    latencies_ms.clear();
    hardware_ms_per_token.clear();
    started_at.reset();
    requests = 0;
    tokens = 0;
}

std::optional<double> p95(const std::deque<double>& ring) {
    const size_t n = ring.size();
    std::vector<double> sorted(ring.begin(), ring.end());
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    const size_t rank = (95 * n + 99) / 100;
    const size_t index = rank == 0 ? 0 : rank - 1;
    if (index >= n) return std::nullopt;
    return sorted[index];
}

GenerationConcurrencyPermit::~GenerationConcurrencyPermit() {
    if (!lane_) return;
    support::async::Permit lane = std::move(*lane_);
    lane_.reset();
    {
        std::unique_lock lk(retirement_->lock);
        if (retirement_->pending > 0) {
            --retirement_->pending;
            lane.forget();  // the lane disappears
        }
    }
    lane.release();
    queue_->notify()->wake_all();
}

GenerationConcurrencyController::GenerationConcurrencyController(uint64_t ceiling, uint64_t limit,
                                                                 bool adaptive)
    : lanes_(limit), ceiling_(ceiling), limit_(limit) {
    if (adaptive) {
        adaptive_.emplace();
        adaptive_->committed = limit;
    }
}

std::shared_ptr<GenerationConcurrencyController> GenerationConcurrencyController::create(
    size_t max_concurrency, bool adaptive, size_t min_concurrency) {
    const uint64_t ceiling = std::max<uint64_t>(max_concurrency, 1);
    const uint64_t start = adaptive ? min_concurrency : ceiling;
    const uint64_t limit = start == 0 ? 1 : std::min<uint64_t>(start, ceiling);
    return std::shared_ptr<GenerationConcurrencyController>(
        new GenerationConcurrencyController(ceiling, limit, adaptive));
}

uint64_t GenerationConcurrencyController::pending_retirements() {
    std::lock_guard lk(retirement_->lock);
    return retirement_->pending;
}

void GenerationConcurrencyController::reduce_limit(uint64_t from, uint64_t to) {
    std::lock_guard lk(retirement_->lock);
    const uint64_t reduce = sat::sub(from, to);
    uint64_t removed = 0;
    while (removed < reduce) {
        auto free = lanes_.try_acquire();
        if (!free) break;
        free->forget();
        ++removed;
    }
    retirement_->pending = sat::add(retirement_->pending, reduce - removed);
    limit_.store(to);
}

namespace {

GenerationConcurrencyDecision decision(std::string_view action, std::string_view reason,
                                       uint64_t previous, uint64_t current) {
    GenerationConcurrencyDecision d;
    d.action = action;
    d.reason = reason;
    d.previous = previous;
    d.current = current;
    return d;
}

void carry(GenerationConcurrencyDecision& d, const GenerationConcurrencyMeasurement& m) {
    d.throughput_tokens_per_second = m.throughput;
    d.p95_latency_ms = m.p95_latency_ms;
    d.p95_hardware_ms_per_token = m.p95_hardware_ms_per_token;
}

void report_counts(GenerationConcurrencyDecision& d, AdaptiveGenerationConcurrencyState& s) {
    d.observed_requests = s.observed;
    d.saturated_requests = s.saturated;
    s.observed = 0;
    s.saturated = 0;
}

}  // namespace

GenerationConcurrencyDecision GenerationConcurrencyController::evaluate_committed_window(
    AdaptiveGenerationConcurrencyState& s, const GenerationConcurrencyMeasurement& m) {
    const uint64_t limit = limit_.load();
    std::optional<double> improvement, latency_ratio, pressure_ratio;
    if (s.baseline) {
        improvement = m.throughput / s.baseline->throughput - 1.0;
        latency_ratio = m.p95_latency_ms / s.baseline->p95_latency_ms;
        pressure_ratio = m.p95_hardware_ms_per_token / s.baseline->p95_hardware_ms_per_token;
    }
    GenerationConcurrencyDecision d;
    if (s.baseline && *pressure_ratio > 1.1 && limit > s.floor) {
        s.committed = limit - 1;
        s.baseline.reset();
        s.cooldown = 2;
        reduce_limit(limit, limit - 1);
        d = decision("backoff", "hardware-backpressure", limit, limit - 1);
    } else {
        s.baseline = m;
        bool draining = false;
        if (s.cooldown == 0 && limit < ceiling_) {
            std::lock_guard lk(retirement_->lock);
            draining = retirement_->pending > 0;
        }
        if (s.cooldown > 0) {
            --s.cooldown;
            d = decision("hold", "reprobe-cooldown", limit, limit);
        } else if (limit >= ceiling_) {
            d = decision("hold", "hard-ceiling-reached", limit, limit);
        } else if (draining) {
            d = decision("hold", "rollback-draining", limit, limit);
        } else {
            s.trial = true;
            s.trial_from = s.committed;
            s.trial_baseline = m;
            lanes_.add_permits(1);
            limit_.store(limit + 1);
            d = decision("probe", "hardware-headroom", limit, limit + 1);
        }
    }
    carry(d, m);
    d.throughput_improvement = improvement;
    d.p95_latency_ratio = latency_ratio;
    d.hardware_pressure_ratio = pressure_ratio;
    return d;
}

GenerationConcurrencyDecision GenerationConcurrencyController::evaluate_trial(
    AdaptiveGenerationConcurrencyState& s, uint64_t trial_from,
    const GenerationConcurrencyMeasurement& baseline, const GenerationConcurrencyMeasurement& m) {
    const uint64_t limit = limit_.load();
    const double improvement = m.throughput / baseline.throughput - 1.0;
    const double latency_ratio = m.p95_latency_ms / baseline.p95_latency_ms;
    const double pressure_ratio = m.p95_hardware_ms_per_token / baseline.p95_hardware_ms_per_token;
    GenerationConcurrencyDecision d;
    if (improvement >= 0.03 && latency_ratio <= 1.1 && pressure_ratio <= 1.1) {
        s.committed = limit;
        s.baseline = m;
        s.cooldown = 0;
        d = decision("commit", "probe-healthy", trial_from, limit);
    } else {
        const std::string_view reason = pressure_ratio > 1.1  ? "hardware-backpressure"
                                        : latency_ratio > 1.1 ? "p95-latency-regression"
                                                              : "retirement-not-improved";
        s.committed = trial_from;
        s.baseline.reset();
        s.cooldown = 2;
        reduce_limit(limit, trial_from);
        d = decision("rollback", reason, limit, trial_from);
    }
    carry(d, m);
    d.throughput_improvement = improvement;
    d.p95_latency_ratio = latency_ratio;
    d.hardware_pressure_ratio = pressure_ratio;
    return d;
}

std::optional<GenerationConcurrencyDecision> GenerationConcurrencyController::observe_completed(
    const GenerationConcurrencyObservation& o) {
    admission::PoisonableMutex::Guard g(adaptive_lock_);
    if (g.poisoned() || !adaptive_) return std::nullopt;
    auto& s = *adaptive_;
    const auto now = Clock::now();
    if (o.tokens == 0 || o.hardware_tokens == 0 || !std::isfinite(o.elapsed_ms)
        || o.elapsed_ms <= 0) {
        s.window.reset();
        return std::nullopt;
    }
    s.observed = sat::add(s.observed, 1);
    const bool counts = o.saturated || (s.trial && o.lanes_exhausted);
    if (counts) {
        s.last_saturated_at = now;
        s.saturated = sat::add(s.saturated, 1);
        auto& w = s.window;
        w.started_at = w.started_at ? std::min(*w.started_at, o.started_at) : o.started_at;
        w.requests = sat::add(w.requests, 1);
        w.tokens = sat::add(w.tokens, o.tokens);
        w.latencies_ms.push_back(o.elapsed_ms);
        w.hardware_ms_per_token.push_back(o.elapsed_ms / static_cast<double>(o.hardware_tokens));
        if (w.requests >= kWindowRequests) {
            const double secs = now > *w.started_at
                                    ? std::chrono::duration<double>(now - *w.started_at).count()
                                    : 0.0;
            const auto lat = p95(w.latencies_ms);
            const auto hw = p95(w.hardware_ms_per_token);
            // A window that cannot be measured is not evaluated; it keeps filling.
            if (w.tokens != 0 && secs != 0 && std::isfinite(secs) && lat && hw) {
                const GenerationConcurrencyMeasurement m{static_cast<double>(w.tokens) / secs, *lat,
                                                         *hw};
                w.reset();
                GenerationConcurrencyDecision d;
                if (s.trial) {
                    s.trial = false;
                    d = evaluate_trial(s, s.trial_from, s.trial_baseline, m);
                } else {
                    d = evaluate_committed_window(s, m);
                }
                report_counts(d, s);
                return d;
            }
        }
    } else if (s.last_saturated_at && now - *s.last_saturated_at >= std::chrono::seconds(5)) {
        s.window.reset();
        s.baseline.reset();
        s.last_saturated_at.reset();
        const bool was_trial = s.trial;
        s.trial = false;
        if (was_trial) {
            const uint64_t before = limit_.load();
            s.committed = s.trial_from;
            s.cooldown = 2;
            reduce_limit(before, s.trial_from);
            auto d = decision("rollback", "trial-demand-ended", before, s.trial_from);
            report_counts(d, s);
            return d;
        }
    }
    if (s.observed >= kWindowRequests) {
        const uint64_t limit = limit_.load();
        auto d = decision("hold", "insufficient-sustained-demand", limit, limit);
        report_counts(d, s);
        return d;
    }
    return std::nullopt;
}

std::optional<GenerationConcurrencyDecision> GenerationConcurrencyController::observe_failed() {
    admission::PoisonableMutex::Guard g(adaptive_lock_);
    if (g.poisoned() || !adaptive_) return std::nullopt;
    auto& s = *adaptive_;
    s.window.reset();
    s.baseline.reset();
    s.last_saturated_at.reset();
    s.observed = 0;
    s.saturated = 0;
    const uint64_t limit = limit_.load();
    if (s.trial) {
        s.trial = false;
        s.committed = s.trial_from;
        s.cooldown = 2;
        reduce_limit(limit, s.trial_from);
        return decision("rollback", "generation-failure", limit, s.trial_from);
    }
    if (limit > s.floor) {
        s.committed = limit - 1;
        s.cooldown = 2;
        reduce_limit(limit, limit - 1);
        return decision("backoff", "generation-failure", limit, limit - 1);
    }
    return decision("hold", "generation-failure-at-minimum", limit, limit);
}

}  // namespace corvel_serving::frontend::generation
