#include <corvel_serving/frontend/services/backend.hpp>
#include <corvel_serving/frontend/util.hpp>

#include <support/encoding.hpp>
#include <support/random.hpp>

#include <fmt/format.h>

namespace corvel_serving::frontend::services {

using corvel_inference_api::errors::InferenceErrorKind;
namespace json = support::json;

InferenceGenerationIds InferenceGenerationIds::new_with_trust(
    CacheHints hints, std::optional<std::string_view> agent_session, bool trusted,
    std::optional<RequestIdBytes> request_id) {
    InferenceGenerationIds ids;
    ids.cache_hints = std::move(hints);
    ids.request_id = request_id;
    if (agent_session && trusted && !agent_session->empty()) {
        ids.agent_session = std::string(*agent_session);
        ids.session_wire_id = util::stable_wire_id({"openai-agent-session", *agent_session});
        ids.session_id = fmt::format("openai-agent-{:016x}", ids.session_wire_id);
    } else {
        const auto fresh = support::random_bytes(16);
        const std::string hex = support::hex_encode(fresh);
        ids.session_wire_id = util::stable_wire_id({"openai-session", hex});
        ids.session_id = "openai-" + hex;
    }
    const auto request_bytes = request_id
                                   ? std::vector<uint8_t>(request_id->begin(), request_id->end())
                                   : support::random_bytes(16);
    ids.request_wire_id = util::stable_wire_id(
        {"openai-request", std::string_view(reinterpret_cast<const char*>(request_bytes.data()),
                                            request_bytes.size())});
    return ids;
}

InferenceGenerationIds InferenceGenerationIds::with_execution_scope(
    std::optional<InferenceExecutionScope> scope) && {
    execution_scope = scope;
    return std::move(*this);
}

GenerationTime InferenceGenerationIds::since_created() const {
    return std::chrono::duration_cast<GenerationTime>(std::chrono::steady_clock::now() - created);
}

std::expected<uint32_t, InferenceError> GenerationTokenLimit::resolve(
    uint64_t prompt_tokens, uint64_t context_length) const {
    if (prompt_tokens > context_length)
        return std::unexpected(InferenceError::from_kind(
            400, InferenceErrorKind::ContextLengthExceeded,
            fmt::format("the prompt has {} tokens, more than the model's context of {} tokens",
                        prompt_tokens, context_length)));
    const uint64_t rest = context_length - prompt_tokens;
    const uint64_t limit = mode == Mode::RestOfContext ? rest : std::min<uint64_t>(count, rest);
    return static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX));
}

Attributes proactive_eviction_attrs(std::string_view status, std::optional<std::string_view> reason,
                                    uint64_t evicted_tokens) {
    Attributes a;
    a.insert_or_assign("corvel.kv.proactive_eviction", json::Value(status));
    if (reason) a.insert_or_assign("corvel.kv.proactive_eviction_reason", json::Value(*reason));
    a.insert_or_assign("corvel.kv.evicted_tokens", json::Value(evicted_tokens));
    return a;
}

namespace {
std::mutex observer_lock;
std::shared_ptr<GenerationStatsObserver> observer;
}  // namespace

bool install_generation_stats_observer(std::shared_ptr<GenerationStatsObserver> o) {
    std::lock_guard g(observer_lock);
    if (observer) return false;
    observer = std::move(o);
    return true;
}

std::shared_ptr<GenerationStatsObserver> generation_stats_observer() {
    std::lock_guard g(observer_lock);
    return observer;
}

std::expected<ModelWorkload, InferenceError> WorkloadCell::get(SharedRuntime& runtime) {
    std::call_once(once_, [&] {
        auto guard = lock_runtime(runtime);
        auto info = guard->model().workload_info();
        if (!info) {
            value_ = std::unexpected(util::openai_backend_error(info.error()));
        } else if (!info->workload) {
            value_ = std::unexpected(util::openai_backend_error(RuntimeError(fmt::format(
                "the runtime reports an unknown model workload {}", info->workload_raw))));
        } else {
            value_ = *info->workload;
        }
    });
    return *value_;
}

std::expected<ModelWorkload, InferenceError> StageOpenAiBackend::model_workload() const {
    return workload->get(*runtime);
}

Attributes StageOpenAiBackend::identity_attrs(std::string_view mode_label,
                                              const InferenceGenerationIds& ids) const {
    Attributes a;
    a.insert_or_assign("corvel.session_id", json::Value(ids.session_id));
    a.insert_or_assign("corvel.request_id", json::Value(ids.request_wire_id));
    a.insert_or_assign("rorov_avido.openai_backend", json::Value(mode_label));
    if (ids.request_id)
        a.insert_or_assign("openai.frontend_request_id",
                           json::Value(support::hex_encode(*ids.request_id)));
    return a;
}

Attributes openai_identity_attrs(const StageOpenAiBackend& backend, std::string_view mode_label,
                                 const InferenceGenerationIds& ids) {
    return backend.identity_attrs(mode_label, ids);
}

void StageOpenAiBackend::emit_openai_phase(std::string_view name,
                                           std::chrono::steady_clock::time_point start,
                                           uint64_t start_unix_ns, Attributes attributes) const {
    if (!telemetry.debug()) return;
    attributes.insert_or_assign("rorov_avido.elapsed_ms", json::Value(elapsed_ms(start)));
    telemetry.emit_at(name, std::move(attributes), start_unix_ns);
}

double StageOpenAiBackend::emit_openai_summary(std::string_view name, uint64_t start_unix_ns,
                                               std::chrono::steady_clock::time_point start,
                                               Attributes attributes) const {
    const double ms = elapsed_ms(start);
    if (telemetry.enabled()) {
        attributes.insert_or_assign("rorov_avido.elapsed_ms", json::Value(ms));
        telemetry.emit_at(name, std::move(attributes), start_unix_ns);
    }
    return ms;
}

void StageOpenAiBackend::insert_runtime_session_stats(Attributes& attributes, std::string_view key,
                                                      const RuntimeSessionStats& s) {
    json::Object o;
    o.insert_or_assign("open_sessions", json::Value(s.open_sessions));
    o.insert_or_assign("tracked_token_counts", json::Value(s.tracked_token_counts));
    o.insert_or_assign("reused_graphs", json::Value(s.reused_graphs));
    o.insert_or_assign("evaluated_graphs", json::Value(s.evaluated_graphs));
    attributes.insert_or_assign(key, json::Value(std::move(o)));
}

GenerationStats StageOpenAiBackend::generation_stats(const generation::GeneratedText& g,
                                                     std::string_view speculation_strategy,
                                                     bool speculation_allowed,
                                                     double total_ms) const {
    GenerationStats s;
    s.model = model_name;
    s.split = !mode.local();
    if (mode.stage_zero && mode.stage_zero->lanes)
        s.downstream_lanes = mode.stage_zero->lanes->lane_count();
    s.concurrency_limit = generation_concurrency_limit;
    s.context_size = context_size;
    s.prompt_tokens = g.prompt_tokens;
    s.completion_tokens = g.completion_tokens;
    s.cached_prompt_tokens = g.cached_prompt_tokens;
    s.prefill_tokens = g.suffix_prefill_tokens;
    s.kv_hit_kind = g.kv_hit_kind.value_or("none");
    s.finish_reason = std::string(generation::finish_reason_label(g.finish_reason));
    s.queue_wait_ms = g.queue_wait_ms;
    s.restore_ms = g.cache_restore_ms;
    s.prefill_ms = g.prompt_ms;
    s.decode_ms = g.decode_ms;
    s.total_ms = total_ms;
    s.speculation_strategy = std::string(speculation_strategy);
    s.speculation_allowed = speculation_allowed;
    if (g.speculation) {
        s.speculation_windows = g.speculation->windows;
        s.speculation_proposed = g.speculation->proposed_tokens;
        s.speculation_accepted = g.speculation->accepted_tokens;
    }
    s.native_mtp_verifications = g.native_mtp_verifications;
    s.draft_proposed = g.draft_proposed;
    s.draft_accepted = g.draft_accepted;
    if (g.activation) {
        s.activation_codec = g.activation->codec;
        s.activation_prefill_bytes = g.activation->prefill_bytes;
        s.activation_decode_bytes = g.activation->decode_bytes;
    }
    return s;
}

}  // namespace corvel_serving::frontend::services
