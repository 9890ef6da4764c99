#include <corvel_scheduler/saturating.hpp>
#include <corvel_scheduler/services/runtime_host.hpp>

#include <corvel_ffi/dynamic.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace corvel_scheduler::services {

namespace sat = saturating;
using corvel_runtime::error::fail;

// ---------------------------------------------------------------------------------------------
// Telemetry

uint64_t unix_now_ns() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

double duration_ms(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

Telemetry Telemetry::create(TelemetryLevel level, Attributes common) {
    Telemetry t;
    t.level_ = level;
    t.sink_ = std::make_shared<Sink>();
    t.sink_->common = std::move(common);
    return t;
}

void Telemetry::add_common_attributes(Attributes& attributes) const {
    if (!sink_) return;
    for (const auto& [k, v] : sink_->common)
        attributes.try_emplace(k, v);
}

void Telemetry::emit(std::string_view name, Attributes attributes) const {
    if (!enabled()) return;
    const uint64_t now = unix_now_ns();
    enqueue(name, std::move(attributes), now, now + 1);
}

void Telemetry::emit_debug(std::string_view name, Attributes attributes) const {
    if (!debug()) return;
    emit(name, std::move(attributes));
}

void Telemetry::enqueue(std::string_view name, Attributes attributes, uint64_t start_unix_ns,
                        uint64_t end_unix_ns) const {
    if (!enabled() || !sink_) return;
    add_common_attributes(attributes);
    std::lock_guard lk(sink_->lock);
    if (sink_->events.size() >= kQueueCapacity) {
        ++sink_->dropped;
        return;
    }
    sink_->events.push_back({std::string(name), std::move(attributes), start_unix_ns, end_unix_ns});
}

std::vector<TelemetryEvent> Telemetry::drain() const {
    if (!sink_) return {};
    std::lock_guard lk(sink_->lock);
    std::vector<TelemetryEvent> out(std::make_move_iterator(sink_->events.begin()),
                                    std::make_move_iterator(sink_->events.end()));
    sink_->events.clear();
    return out;
}

uint64_t Telemetry::dropped() const {
    if (!sink_) return 0;
    std::lock_guard lk(sink_->lock);
    return sink_->dropped;
}

Attributes lifecycle_attrs(const StageConfig& c) {
    Attributes a;
    a["rorov_avido.run_id"] = c.run_id;
    a["rorov_avido.model_id"] = c.model_id;
    a["rorov_avido.topology_id"] = c.topology_id;
    a["rorov_avido.stage_id"] = c.stage_id;
    a["rorov_avido.stage_index"] = c.stage_index;
    a["rorov_avido.layer_start"] = c.layer_start;
    a["rorov_avido.layer_end"] = c.layer_end;
    a["rorov_avido.load_mode"] = std::string(corvel_protocol::config::text(c.load_mode));
    return a;
}

Attributes openai_downstream_error_attrs(const StageConfig& c, const InferenceGenerationIds& ids,
                                         std::string_view message) {
    Attributes a = lifecycle_attrs(c);
    a["rorov_avido.role"] = "embedded-stage0";
    a["rorov_avido.request_id"] = std::to_string(ids.request_id);
    a["rorov_avido.session_id"] = std::to_string(ids.session_id);
    if (c.downstream) a["rorov_avido.downstream_endpoint"] = c.downstream->endpoint;
    a["rorov_avido.error"] = message;
    return a;
}

std::chrono::seconds stage_reply_timeout() {
    const char* raw = std::getenv("CORVEL_STAGE_REPLY_TIMEOUT_SECS");
    if (raw == nullptr) return std::chrono::seconds(30);
    std::string_view v(raw);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
        v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::chrono::seconds(30);
    uint64_t n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return std::chrono::seconds(30);
        if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::chrono::seconds(30);
        n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (n == 0) n = 1;
    return std::chrono::seconds(std::min<uint64_t>(n, 3600));
}

// ---------------------------------------------------------------------------------------------
// Compute meter

void StageComputeMeter::add_busy(std::chrono::nanoseconds held) {
    const auto ns = held.count();
    add_busy_ns(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

ComputeMeterSnapshot StageComputeMeter::snapshot() const {
    return {busy_ns_.load(std::memory_order_relaxed), runs_.load(std::memory_order_relaxed),
            decode_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------------------------
// Runtime state

bool supports_causal_readout(const StageModel& model) {
    return corvel_ffi::dynamic::corvel_model_supports_causal_readout(model.handle());
}

RuntimeState::RuntimeState(StageModel model, Options options)
    : model_(std::move(model)),
      reader_(model_.reader()),
      options_(options),
      meter_(std::make_shared<StageComputeMeter>()) {
    options_.lane_count = std::max<uint32_t>(options_.lane_count, 1);
}

std::optional<uint64_t> RuntimeState::session_token_count(std::string_view id) const {
    auto it = token_counts_.find(id);
    if (it == token_counts_.end()) return std::nullopt;
    return it->second;
}

RuntimeResult<StageSession> RuntimeState::open_lane_session() {
    if (!idle_.empty()) {
        StageSession s = std::move(idle_.back());
        idle_.pop_back();
        return s;
    }
    if (sessions_.size() + idle_.size() >= options_.lane_count)
        return fail("all execution lanes are busy");
    return model_.create_session();
}

RuntimeResult<StageSession*> RuntimeState::session(const std::string& id) {
    if (!parked_ends_.empty()) complete_parked_session_ends();
    if (auto it = sessions_.find(id); it != sessions_.end()) return &it->second;
    if (auto it = reset_ids_.find(id); it != reset_ids_.end()) {
        reset_ids_.erase(it);
        return fail(
            fmt::format("session {} was reset after a runtime panic; retry the request", id));
    }
    auto opened = open_lane_session();
    if (!opened) return std::unexpected(opened.error());
    auto [it, fresh] = sessions_.emplace(id, std::move(*opened));
    return &it->second;
}

StageSession* RuntimeState::find_session(std::string_view id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

RuntimeSessionStats RuntimeState::session_stats() const {
    RuntimeSessionStats s;
    s.lane_count = options_.lane_count;
    s.active_sessions = sessions_.size();
    s.idle_sessions = idle_.size();
    s.idle_resident_prefixes = 0;  // resident prefixes live with the KV cache integration
    s.tracked_token_counts = token_counts_.size();
    return s;
}

void RuntimeState::add_session_tokens(const std::string& id, uint64_t count) {
    auto& v = token_counts_[id];
    v = sat::add(v, count);
}

RuntimeResult<void> RuntimeState::trim_session(const std::string& id, uint64_t count) {
    abandon_session_end_kv_exports(id);
    auto s = session(id);
    if (!s) return std::unexpected(s.error());
    if (auto ok = (*s)->trim_session(count); !ok) return ok;
    token_counts_[id] = count;
    return {};
}

RuntimeResult<RuntimeSessionDropStats> RuntimeState::release_session(const std::string& id,
                                                                     bool park) {
    const auto start = std::chrono::steady_clock::now();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail(fmt::format("session {} is not active", id));
    StageSession s = std::move(it->second);
    sessions_.erase(it);
    token_counts_.erase(id);
    deferred_drafts_.erase(id);
    abandon_session_end_kv_exports(id);
    RuntimeSessionDropStats out;
    // A reset session keeps its lane warm for the next request; one that cannot be reset is
    // discarded and its lane opens afresh later.
    if (s.reset()) {
        out.session_reset = true;
        idle_.push_back(std::move(s));
    } else {
        out.lane_discarded = true;
    }
    if (park) parked_ends_.push_back(id);
    out.stats = session_stats();
    out.elapsed = std::chrono::steady_clock::now() - start;
    return out;
}

RuntimeResult<RuntimeSessionDropStats> RuntimeState::drop_session_timed(const std::string& id) {
    return release_session(id, false);
}

RuntimeResult<RuntimeSessionDropStats> RuntimeState::end_session_timed(const std::string& id) {
    return release_session(id, true);
}

void RuntimeState::abandon_session_end_kv_exports(const std::string&) {
    // Session-end KV exports are produced by the KV cache integration; this runtime state
    // parks none, so there is nothing to give up.
}

void RuntimeState::complete_parked_session_ends() {
    if (parked_ends_.empty() || completing_parked_) return;
    completing_parked_ = true;
    finish_parked_session_ends(true);
    completing_parked_ = false;
}

void RuntimeState::finish_parked_session_ends(bool) {
    parked_ends_.clear();
}

RuntimeResult<ScoredBatchOutput> RuntimeState::iteration_batch_with_readouts(
    std::span<const RuntimeIterationBatchRequest> requests,
    const std::vector<std::vector<int32_t>>* readouts) {
    if (requests.empty()) return ScoredBatchOutput{};
    std::set<std::string_view> seen;
    size_t fresh = 0;
    for (const auto& r : requests) {
        if (!seen.insert(r.session_id).second)
            return fail(fmt::format("iteration contains duplicate session {}", r.session_id));
        if (!sessions_.contains(r.session_id)) ++fresh;
    }
    const size_t free_lanes =
        options_.lane_count > sessions_.size() ? options_.lane_count - sessions_.size() : 0;
    if (fresh > free_lanes)
        return fail(fmt::format(
            "iteration requires {} new sessions but only {} execution lanes are available", fresh,
            free_lanes));
    if (!parked_ends_.empty()) complete_parked_session_ends();
    std::vector<corvel_runtime::activation::IterationBatchRequest> native(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        StageSession* s = find_session(r.session_id);
        if (s == nullptr) {
            auto opened = session(std::string(r.session_id));
            if (!opened) return std::unexpected(opened.error());
            s = *opened;
        }
        native[i].session = s;
        native[i].tokens = r.tokens;
        native[i].positions = r.positions;
        native[i].sampling = r.sampling;
        native[i].input_frame = r.input_frame;
        native[i].sampled = r.sample;
        native[i].decode = r.decode;
    }
    RuntimeResult<ScoredBatchOutput> out;
    if (readouts != nullptr) {
        out = corvel_runtime::session::iteration_batch_scored(native, *readouts);
    } else {
        auto sampled = corvel_runtime::session::iteration_batch_sampled(native);
        if (!sampled) return std::unexpected(sampled.error());
        out = ScoredBatchOutput(std::move(*sampled),
                                std::vector<std::vector<float>>(requests.size()));
    }
    if (!out) return out;
    for (const auto& r : requests) {
        if (auto it = token_counts_.find(r.session_id); it != token_counts_.end()) {
            it->second = sat::add(it->second, r.tokens.size());
        } else {
            token_counts_.emplace(std::string(r.session_id), r.tokens.size());
        }
    }
    return out;
}

RuntimeResult<std::pair<std::vector<int32_t>, std::optional<NativeMtpDraft>>>
RuntimeState::verify_tokens_sampled_mtp(const std::string& id, std::span<const int32_t> tokens,
                                        const SamplingConfig* sampling, size_t draft_count) {
    auto s = session(id);
    if (!s) return std::unexpected(s.error());
    auto out = (*s)->verify_tokens_sampled_mtp(tokens, sampling, draft_count);
    if (out) add_session_tokens(id, tokens.size());
    return out;
}

RuntimeResult<void> RuntimeState::retire_verify_checkpoint(const std::string& id, uint64_t,
                                                           uint64_t) {
    if (!parked_ends_.empty()) complete_parked_session_ends();
    StageSession* s = find_session(id);
    if (s == nullptr) return fail(fmt::format("session {} is not active", id));
    // The native call keeps the checkpoint of the last verify itself; position and count name
    // that run and need no tokens.
    return s->retire_verify_checkpoint({});
}

RuntimeResult<std::optional<DFlashProposal>> RuntimeState::dflash_propose(const std::string& id,
                                                                          int32_t, uint32_t) {
    if (!parked_ends_.empty()) finish_parked_session_ends(true);
    if (find_session(id) == nullptr) return fail(fmt::format("session {} is not active", id));
    // No draft model attaches to a session in this runtime state.
    return std::optional<DFlashProposal>();
}

StageReplyStats RuntimeState::dflash_reply_stats(std::string_view, const StageStateHeader&) const {
    return {};
}

RuntimeResult<MediaPrefill> RuntimeState::prefill_media(const std::string& id, std::string_view,
                                                        const std::vector<MediaItem>&,
                                                        const SamplingConfig*) {
    auto s = session(id);
    if (!s) return std::unexpected(s.error());
    return fail("multimodal projector is not configured");
}

RuntimeResult<MediaPrefillFrame> RuntimeState::prefill_media_frame(const std::string& id,
                                                                   std::string_view,
                                                                   const std::vector<MediaItem>&) {
    auto s = session(id);
    if (!s) return std::unexpected(s.error());
    return fail("multimodal projector is not configured");
}

RuntimeResult<bool> RuntimeState::warmup_generation_graph() {
    auto opened = open_lane_session();
    if (!opened) return false;  // every lane is busy: nothing to warm on
    StageSession s = std::move(*opened);
    auto decoded = s.decode_step(0);
    auto reset = s.reset();
    if (reset) idle_.push_back(std::move(s));
    if (!decoded) return std::unexpected(decoded.error());
    if (!reset) return std::unexpected(reset.error());
    return true;
}

RuntimeResult<RuntimeSessionStats> RuntimeState::prewarm_idle_sessions(size_t target) {
    while (idle_.size() < target && sessions_.size() + idle_.size() < options_.lane_count) {
        auto s = model_.create_session();
        if (!s) return std::unexpected(s.error());
        idle_.push_back(std::move(*s));
    }
    return session_stats();
}

std::expected<DecisionOutput, DecisionFailure> RuntimeState::decide(DecisionRequest request) {
    if (!decision_model_)
        return std::unexpected(
            DecisionFailure{DecisionFailure::Kind::Unsupported,
                            RuntimeError("loaded model does not serve decisions")});
    return decision_model_->decide(std::move(request));
}

void RuntimeState::reset_after_panic() {
    for (auto& [id, s] : sessions_)
        reset_ids_.insert(id);
    sessions_.clear();
    idle_.clear();
    token_counts_.clear();
    deferred_drafts_.clear();
    parked_ends_.clear();
    completing_parked_ = false;
}

RuntimeError rollback_restore_failure(RuntimeState& state, const std::string& session_id,
                                      const RuntimeError& restore_error) {
    if (state.has_session(session_id)) {
        auto dropped = state.drop_session_timed(session_id);
        if (!dropped)
            return RuntimeError(fmt::format("cache restore failed ({}; rollback drop failed: {})",
                                            restore_error.display(), dropped.error().display()));
    }
    return restore_error.context("cache restore transaction rolled back for session " + session_id);
}

// ---------------------------------------------------------------------------------------------
// Lock

RuntimeGuard::RuntimeGuard(SharedRuntime& runtime)
    : runtime_(&runtime), lock_(runtime.mutex_), uncaught_(std::uncaught_exceptions()) {}

RuntimeGuard::~RuntimeGuard() {
    unlock();
}

void RuntimeGuard::unlock() {
    if (runtime_ == nullptr || !lock_.owns_lock()) return;
    if (std::uncaught_exceptions() > uncaught_) runtime_->poisoned_ = true;
    lock_.unlock();
}

RuntimeGuard lock_runtime(SharedRuntime& runtime) {
    RuntimeGuard guard(runtime);
    if (runtime.poisoned_) {
        runtime.state_.reset_after_panic();
        runtime.poisoned_ = false;
    }
    return guard;
}

}  // namespace corvel_scheduler::services
