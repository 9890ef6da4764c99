#include <corvel_scheduler/engine.hpp>
#include <corvel_scheduler/saturating.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel_scheduler {

namespace sat = saturating;

namespace config {

SchedulerConfig SchedulerConfig::normalized() const {
    SchedulerConfig c = *this;
    if (c.max_active_sequences == 0) {
        c.max_active_sequences = 1;
    } else {
        c.max_active_sequences =
            std::min(c.max_active_sequences,
                     std::max<uint64_t>(1, sat::sub(256, c.reserved_sequence_slots)));
    }
    c.max_waiting_sequences = std::max<uint64_t>(c.max_waiting_sequences, 1);
    c.max_batch_tokens = std::max<uint64_t>(c.max_batch_tokens, 1);
    c.max_prefill_chunk_tokens = c.max_prefill_chunk_tokens == 0
                                     ? 1
                                     : std::min(c.max_prefill_chunk_tokens, c.max_batch_tokens);
    c.max_prefill_sequences = std::max<uint64_t>(c.max_prefill_sequences, 1);
    c.max_consecutive_prefill_iterations =
        std::max<uint64_t>(c.max_consecutive_prefill_iterations, 1);
    c.cache_aging_weight = std::max<uint64_t>(c.cache_aging_weight, 1);
    return c;
}

}  // namespace config

namespace sequence {

Sequence Sequence::create(std::string id, std::vector<int32_t> prompt, SharedSampling sampling,
                          uint32_t max_new_tokens) {
    Sequence s;
    s.id = std::move(id);
    s.prompt_tokens = std::move(prompt);
    s.sampling = std::move(sampling);
    s.max_new_tokens = max_new_tokens;
    return s;
}

Sequence Sequence::with_admission_tokens(uint64_t tokens) && {
    admission_tokens = std::max<uint64_t>(tokens, prompt_tokens.size());
    return std::move(*this);
}

Sequence Sequence::with_prefilled_generation(std::vector<int32_t> generated) && {
    generated_tokens = std::move(generated);
    processed_tokens = generated_tokens.empty()
                           ? prompt_tokens.size()
                           : prompt_tokens.size() + generated_tokens.size() - 1;
    return std::move(*this);
}

uint64_t Sequence::target() const {
    return generated_tokens.empty() ? prompt_tokens.size()
                                    : prompt_tokens.size() + generated_tokens.size() - 1;
}

int32_t Sequence::token_at(uint64_t i) const {
    return i < prompt_tokens.size() ? prompt_tokens[i] : generated_tokens[i - prompt_tokens.size()];
}

}  // namespace sequence

namespace engine {

using sequence::IterationPlan;
using sequence::IterationPrediction;
using sequence::IterationVozu;
using sequence::Sequence;
using sequence::SequenceStatus;
using sequence::VozuKind;

std::string AdmissionError::display() const {
    if (const auto* q = std::get_if<QueueFull>(&reason))
        return fmt::format("scheduler waiting queue is full ({} requests)", q->capacity);
    if (const auto* d = std::get_if<DuplicateSequence>(&reason))
        return fmt::format("sequence id is already queued or active: {}", d->id);
    return "sequence prompt must contain at least one token";
}

Scheduler::Scheduler(config::SchedulerConfig config)
    : config_(config.normalized()), usage_(config_.memory_components.size(), 0) {}

uint64_t Scheduler::demand(const Sequence& s, size_t i) const {
    const auto& c = config_.memory_components[i];
    return sat::add(sat::mul(c.per_token, s.admission_tokens), c.per_sequence);
}

std::expected<void, AdmissionError> Scheduler::submit(Sequence seq) {
    if (seq.prompt_tokens.empty()) return std::unexpected(AdmissionError{EmptyPrompt{}});
    const bool duplicate = active_.contains(seq.id)
                           || std::any_of(waiting_.begin(), waiting_.end(),
                                          [&](const Sequence& w) { return w.id == seq.id; });
    if (duplicate) return std::unexpected(AdmissionError{DuplicateSequence{std::move(seq.id)}});
    if (waiting_.size() >= config_.max_waiting_sequences) {
        rejected_overload_ = sat::add(rejected_overload_, 1);
        return std::unexpected(AdmissionError{QueueFull{config_.max_waiting_sequences}});
    }
    if (seq.prefix_key) {
        prefix_hits_ = sat::add(prefix_hits_, 1);
    } else {
        prefix_misses_ = sat::add(prefix_misses_, 1);
    }
    seq.submitted_iteration = iteration_;
    seq.arrival = next_arrival_;
    next_arrival_ = sat::add(next_arrival_, 1);
    waiting_.push_back(std::move(seq));
    waiting_dirty_ = true;
    return {};
}

bool Scheduler::cancel(const std::string& id) {
    if (active_.contains(id)) {
        remove_active(id);
        cancelled_ = sat::add(cancelled_, 1);
        return true;
    }
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Sequence& w) { return w.id == id; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    waiting_dirty_ = true;
    cancelled_ = sat::add(cancelled_, 1);
    return true;
}

void Scheduler::remove_active(const std::string& id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    for (size_t i = 0; i < usage_.size(); ++i)
        usage_[i] = sat::sub(usage_[i], demand(it->second, i));
    active_.erase(it);
}

const Sequence* Scheduler::sequence(const std::string& id) const {
    if (auto it = active_.find(id); it != active_.end()) return &it->second;
    for (const auto& w : waiting_)
        if (w.id == id) return &w;
    return nullptr;
}

void Scheduler::reorder_waiting() {
    if (!waiting_dirty_) return;
    waiting_dirty_ = false;
    std::vector<cache_policy::CacheAwareCandidate> candidates;
    candidates.reserve(waiting_.size());
    for (size_t i = 0; i < waiting_.size(); ++i) {
        const auto& w = waiting_[i];
        candidates.push_back(
            {&w.cache_affinity, w.prompt_tokens, i, w.priority, w.submitted_iteration, w.arrival});
    }
    const auto order = cache_policy::order_cache_aware_candidates_with_anchor(
        candidates, iteration_, config_.cache_aging_weight, config_.cache_aware_ordering,
        std::nullopt);
    if (!cache_policy::is_permutation_of(order, waiting_.size())) return;
    std::deque<Sequence> rebuilt;
    for (uint64_t i : order)
        rebuilt.push_back(std::move(waiting_[i]));
    waiting_.swap(rebuilt);
}

void Scheduler::admit_waiting(IterationPlan& plan) {
    std::deque<Sequence> kept;
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty()) {
        Sequence s = std::move(waiting_.front());
        waiting_.pop_front();
        bool fits = active_.size() < config_.max_active_sequences;
        for (size_t i = 0; fits && i < usage_.size(); ++i) {
            const auto& c = config_.memory_components[i];
            fits = sat::add(usage_[i], demand(s, i)) <= sat::sub(c.capacity, c.reserved);
        }
        if (!fits) {
            kept.push_back(std::move(s));
            continue;
        }
        for (size_t i = 0; i < usage_.size(); ++i)
            usage_[i] = sat::add(usage_[i], demand(s, i));
        s.status = SequenceStatus::Running;
        s.admitted_at = now;
        plan.admitted = sat::add(plan.admitted, 1);
        std::string id = s.id;
        active_.insert_or_assign(std::move(id), std::move(s));
    }
    waiting_.swap(kept);
}

void Scheduler::add_prompt_chunk(Sequence& s, uint64_t& budget, IterationPlan& plan) {
    const uint64_t target = s.target();
    const uint64_t len =
        std::min({target - s.processed_tokens, config_.max_prefill_chunk_tokens, budget});
    IterationVozu w;
    w.sequence_id = s.id;
    w.tokens.reserve(len);
    w.positions.reserve(len);
    for (uint64_t k = 0; k < len; ++k) {
        const uint64_t pos = s.processed_tokens + k;
        w.tokens.push_back(s.token_at(pos));
        w.positions.push_back(
            static_cast<int32_t>(std::min<uint64_t>(pos, std::numeric_limits<int32_t>::max())));
    }
    w.sampling = s.sampling;
    w.sample = s.generated_tokens.empty() && s.processed_tokens + len >= target;
    w.kind = s.generated_tokens.empty() ? VozuKind::Prefill : VozuKind::Recompute;
    s.processed_tokens += len;
    budget -= len;
    plan.scheduled_tokens = sat::add(plan.scheduled_tokens, len);
    plan.works.push_back(std::move(w));
}

void Scheduler::add_decode(Sequence& s, uint64_t& budget, IterationPlan& plan) {
    const uint64_t target = s.target();
    IterationVozu w;
    w.sequence_id = s.id;
    w.tokens = {s.generated_tokens.back()};
    w.positions = {
        static_cast<int32_t>(std::min<uint64_t>(target, std::numeric_limits<int32_t>::max()))};
    w.sampling = s.sampling;
    w.sample = true;
    w.kind = VozuKind::Decode;
    s.processed_tokens = target + 1;
    budget -= 1;
    plan.scheduled_tokens = sat::add(plan.scheduled_tokens, 1);
    plan.works.push_back(std::move(w));
}

IterationPlan Scheduler::plan_iteration() {
    IterationPlan plan;
    iteration_ = sat::add(iteration_, 1);
    reorder_waiting();
    admit_waiting(plan);

    uint64_t ready = 0;
    std::vector<Sequence*> keys;
    keys.reserve(active_.size());
    for (auto& [id, s] : active_) {
        keys.push_back(&s);
        if (s.decode_ready()) ++ready;
    }
    const uint64_t decode_count = std::min(ready, config_.max_batch_tokens);
    uint64_t budget = config_.max_batch_tokens;

    if (decode_count > 0 && config_.mixed_prefill_decode && mixed_prefill_allowed_
        && decode_duration_us_.contains(decode_count)) {
        const size_t n = keys.size();
        const size_t start = static_cast<size_t>(decode_rotation_ % n);
        size_t visited = 0;
        while (budget > 0 && visited < n) {
            Sequence& s = *keys[(start + visited) % n];
            ++visited;
            if (s.decode_ready()) add_decode(s, budget, plan);
        }
        decode_rotation_ = (start + visited) % n;
        uint64_t chunks = 0;
        for (size_t i = 0; i < n && budget > 0 && chunks < config_.max_prefill_sequences; ++i) {
            if (keys[i]->needs_prefill()) {
                add_prompt_chunk(*keys[i], budget, plan);
                ++chunks;
            }
        }
        consecutive_prefill_iterations_ = 0;
        return plan;
    }

    bool all_prefilled = true, has_decode = false;
    for (Sequence* s : keys) {
        all_prefilled = all_prefilled && !s->needs_prefill();
        has_decode = has_decode || s->decode_ready();
    }
    const bool prefill_turn =
        has_decode
            ? (!all_prefilled
               && consecutive_prefill_iterations_ < config_.max_consecutive_prefill_iterations)
            : !all_prefilled;
    uint64_t chunks = 0;
    for (size_t i = 0; i < keys.size() && budget > 0; ++i) {
        Sequence& s = *keys[i];
        if (prefill_turn) {
            if (s.needs_prefill() && chunks < config_.max_prefill_sequences) {
                add_prompt_chunk(s, budget, plan);
                ++chunks;
            }
        } else if (s.decode_ready()) {
            add_decode(s, budget, plan);
        }
    }
    bool any_prompt = false, any_decode = false;
    for (const auto& w : plan.works) {
        if (w.kind == VozuKind::Decode) {
            any_decode = true;
        } else {
            any_prompt = true;
        }
    }
    if (any_prompt) {
        consecutive_prefill_iterations_ =
            has_decode ? sat::add(consecutive_prefill_iterations_, 1) : 0;
    } else if (any_decode) {
        consecutive_prefill_iterations_ = 0;
    }
    return plan;
}

void Scheduler::observe_iteration_duration(const IterationPlan& plan,
                                           std::chrono::nanoseconds elapsed) {
    const double us = static_cast<double>(elapsed.count()) / 1000.0;
    if (us == 0.0 || !std::isfinite(us) || plan.works.empty()) return;
    uint64_t prompt_tokens = 0, decodes = 0;
    for (const auto& w : plan.works) {
        if (w.kind == VozuKind::Decode) {
            ++decodes;
        } else {
            prompt_tokens = sat::add(prompt_tokens, w.tokens.size());
        }
    }
    if (prompt_tokens > 0 && decodes > 0) {
        auto it = decode_duration_us_.find(decodes);
        if (it == decode_duration_us_.end()) return;
        const double g = it->second;
        if (std::max(us - g, 1.0) > std::min(20000.0, std::max(8000.0, 0.2 * g)))
            mixed_prefill_allowed_ = false;
    } else if (prompt_tokens == 0 && decodes > 0) {
        auto [it, fresh] = decode_duration_us_.try_emplace(decodes, us);
        it->second += (us - it->second) * 0.25;
    }
}

telemetry::IterationTelemetry Scheduler::complete_iteration(
    const IterationPlan& plan, const std::vector<IterationPrediction>& predictions) {
    telemetry::IterationTelemetry t;
    const size_t n = plan.works.size();
    std::vector<std::optional<int32_t>> tokens(n);
    std::vector<uint32_t> counts(n, 0);
    for (const auto& p : predictions) {
        if (p.vozu_index >= n) continue;
        const size_t i = static_cast<size_t>(p.vozu_index);
        if (++counts[i] == 1) {
            tokens[i] = p.token;
        } else {
            tokens[i].reset();
        }
    }
    std::vector<std::string> ended;
    for (size_t i = 0; i < n; ++i) {
        const auto& w = plan.works[i];
        switch (w.kind) {
            case VozuKind::Prefill:
                t.prefill_tokens += w.tokens.size();
                break;
            case VozuKind::Recompute:
                t.recompute_tokens += w.tokens.size();
                break;
            case VozuKind::Decode:
                t.decode_tokens += w.tokens.size();
                break;
        }
        if (!w.sample) continue;
        auto it = active_.find(w.sequence_id);
        if (it == active_.end()) continue;
        Sequence& s = it->second;
        if (s.status != SequenceStatus::Running) continue;
        if (!tokens[i]) {
            s.status = SequenceStatus::Failed;
        } else if (*tokens[i] < 0) {
            s.status = SequenceStatus::Finished;
        } else {
            s.generated_tokens.push_back(*tokens[i]);
            if (s.generated_tokens.size() >= s.max_new_tokens) s.status = SequenceStatus::Finished;
        }
        if (s.status != SequenceStatus::Running) ended.push_back(s.id);
    }
    for (const auto& id : ended) {
        const bool failed = active_.at(id).status == SequenceStatus::Failed;
        remove_active(id);
        if (failed) {
            failed_ = sat::add(failed_, 1);
        } else {
            finished_ = sat::add(finished_, 1);
        }
    }
    completed_iterations_ = sat::add(completed_iterations_, 1);
    for (size_t i = 0; i < usage_.size(); ++i) {
        const auto& c = config_.memory_components[i];
        t.component_usage.emplace_back(c.name, usage_[i]);
        t.component_capacity.emplace_back(c.name, sat::sub(c.capacity, c.reserved));
    }
    t.iteration = completed_iterations_;
    t.running = active_.size();
    t.waiting = waiting_.size();
    t.admitted = plan.admitted;
    t.preempted = plan.preempted;
    t.prefix_hits = prefix_hits_;
    t.prefix_misses = prefix_misses_;
    t.finished = finished_;
    t.failed = failed_;
    t.cancelled = cancelled_;
    t.rejected_overload = rejected_overload_;
    return t;
}

}  // namespace engine
}  // namespace corvel_scheduler
