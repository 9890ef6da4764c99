#include <corvel_serving/frontend/services/runtime_host.hpp>

#include <exception>

namespace corvel_serving::frontend::services {

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace

RuntimeState::RuntimeState(StageModel model, Options options)
    : model_(std::move(model)), options_(std::move(options)) {}

std::string RuntimeState::media_marker() const {
    if (options_.media_marker) return *options_.media_marker;
    if (options_.projector) return options_.projector->default_marker();
    return std::string(kDefaultMediaMarker);
}

RuntimeResult<StageSession*> RuntimeState::session(const std::string& id) {
    if (auto it = sessions_.find(id); it != sessions_.end()) return &it->second;
    auto created = model_.create_session();
    if (!created) return std::unexpected(std::move(created.error()));
    auto [it, inserted] = sessions_.emplace(id, std::move(*created));
    token_counts_.try_emplace(id, 0);
    return &it->second;
}

std::optional<uint64_t> RuntimeState::session_token_count(std::string_view id) const {
    if (auto it = token_counts_.find(id); it != token_counts_.end()) return it->second;
    return std::nullopt;
}

void RuntimeState::add_session_tokens(const std::string& id, uint64_t count) {
    uint64_t& n = token_counts_[id];
    n = count > UINT64_MAX - n ? UINT64_MAX : n + count;
}

RuntimeResult<void> RuntimeState::trim_session(const std::string& id, uint64_t count) {
    auto s = session(id);
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto r = (*s)->trim_session(count); !r) return r;
    token_counts_[id] = count;
    return {};
}

RuntimeSessionStats RuntimeState::session_stats() const {
    RuntimeSessionStats s;
    s.open_sessions = sessions_.size();
    s.tracked_token_counts = token_counts_.size();
    for (const auto& [id, session] : sessions_) {
        if (auto graphs = session.graph_reuse_stats()) {
            s.reused_graphs += graphs->first;
            s.evaluated_graphs += graphs->second;
        }
    }
    return s;
}

RuntimeResult<SessionDropStats> RuntimeState::end_session_timed(const std::string& id) {
    const auto start = std::chrono::steady_clock::now();
    SessionDropStats out;
    if (auto it = sessions_.find(id); it != sessions_.end()) {
        sessions_.erase(it);  // the native session is freed with its last handle
        out.session_reset = true;
    }
    token_counts_.erase(id);
    out.reset_ms = elapsed_ms(start);
    out.after = session_stats();
    return out;
}

RuntimeResult<SessionDropStats> RuntimeState::drop_session_timed(const std::string& id) {
    return end_session_timed(id);
}

RuntimeResult<int32_t> RuntimeState::encode_prompt(const std::string& id,
                                                   std::span<const int32_t> tokens) {
    auto s = session(id);
    if (!s) return std::unexpected(std::move(s.error()));
    auto first = (*s)->encode_prompt(tokens);
    if (first) token_counts_[id] = 0;
    return first;
}

std::expected<MediaPrefill, BackendError> RuntimeState::prefill_media(
    const std::string& id, std::string_view prompt, const std::vector<MediaInput>& media,
    const SamplingConfig* sampling) {
    if (!options_.projector)
        return std::unexpected(RuntimeError("model was not loaded with a multimodal projector"));
    auto s = session(id);
    if (!s) return std::unexpected(std::move(s.error()));
    auto out = options_.projector->prefill_media(**s, prompt, media, sampling);
    if (out) token_counts_[id] = out->position;
    return out;
}

std::expected<MediaPrefillFrame, BackendError> RuntimeState::prefill_media_frame(
    const std::string& id, std::string_view prompt, const std::vector<MediaInput>& media) {
    if (!options_.projector)
        return std::unexpected(RuntimeError("model was not loaded with a multimodal projector"));
    auto s = session(id);
    if (!s) return std::unexpected(std::move(s.error()));
    auto out = options_.projector->prefill_media_frame(**s, prompt, media);
    if (out) token_counts_[id] = out->position;
    return out;
}

RuntimeResult<uint64_t> RuntimeState::canonical_session_position(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return corvel_runtime::error::fail("unknown runtime session " + id);
    auto position = it->second.native_position();
    if (!position) return std::unexpected(std::move(position.error()));
    return static_cast<uint64_t>(*position);
}

RuntimeResult<std::vector<uint8_t>> RuntimeState::export_full_state(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return corvel_runtime::error::fail("unknown runtime session " + id);
    return it->second.export_full_state(options_.layer_start, options_.layer_end);
}

void RuntimeState::reset_after_panic() {
    sessions_.clear();
    token_counts_.clear();
}

RuntimeGuard::RuntimeGuard(SharedRuntime& runtime)
    : runtime_(&runtime), lock_(runtime.mutex_), uncaught_(std::uncaught_exceptions()) {}

RuntimeGuard::RuntimeGuard(RuntimeGuard&& o) noexcept
    : runtime_(std::exchange(o.runtime_, nullptr)),
      lock_(std::move(o.lock_)),
      uncaught_(o.uncaught_) {}

RuntimeGuard::~RuntimeGuard() {
    unlock();
}

void RuntimeGuard::unlock() {
    if (runtime_ == nullptr || !lock_.owns_lock()) return;
    // A holder leaving by an exception may have left the state half changed.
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

}  // namespace corvel_serving::frontend::services
