#include <corvel_scheduler/services/kv_cache.hpp>

#include <fmt/format.h>

namespace corvel_scheduler::services {

RuntimeResult<BinaryProactiveEviction> evict_binary_resident_prefix_for_decode(
    RuntimeState& runtime, const KvIntegration& kv, const std::string& session_id,
    const DecodeEvictionRequest& request) {
    BinaryProactiveEviction out;
    if (!kv) return out;
    if (request.activate_session_first) {
        if (auto s = runtime.session(session_id); !s)
            return std::unexpected(s.error().context(fmt::format(
                "activate binary session {} before resident-prefix eviction", session_id)));
    }
    auto evicted =
        request.token_count
            ? kv->evict_resident_prefix_for_tokens(runtime, session_id, *request.token_count)
            : kv->evict_resident_prefix_for_decode_batch(runtime, session_id);
    if (!evicted)
        return std::unexpected(evicted.error().context(fmt::format(
            "evict resident-prefix KV before binary execution for session {}", session_id)));
    out.status = evicted->evicted_entries > 0 ? "evicted" : "noop";
    out.counts[0] = evicted->evicted_entries;
    out.counts[1] = evicted->freed_tokens;
    return out;
}

BinaryKvLookupResult maybe_lookup_binary_prefill(
    const StageConfig&, RuntimeState& runtime, const KvIntegration& kv, const Telemetry& telemetry,
    const std::string& session_id, const StageWireMessage& message, std::span<const int32_t> tokens,
    int32_t activation_width) {
    BinaryKvLookupResult out;
    if (kv) out = kv->lookup_binary_prefill(runtime, session_id, message, tokens, activation_width);
    Attributes a;
    a["rorov_avido.session_key"] = session_id;
    a["rorov_avido.kv_lookup_status"] = out.status;
    telemetry.emit("stage.binary_kv_lookup_decision", std::move(a));
    return out;
}

std::expected<BinaryPrefixCacheControlResult, InferenceError> maybe_prefix_cache_control(
    const StageConfig&, RuntimeState& runtime, const KvIntegration& kv, const Telemetry&,
    const std::string& session_id, const StageWireMessage& message,
    std::span<const int32_t> tokens) {
    if (!kv) return BinaryPrefixCacheControlResult{};
    return kv->prefix_cache_control(runtime, session_id, message, tokens);
}

BinaryKvRecordResult maybe_record_binary_full_prefill(const StageConfig&, RuntimeState& runtime,
                                                      const KvIntegration& kv, const Telemetry&,
                                                      const std::string& session_id,
                                                      const StageWireMessage& message,
                                                      std::span<const int32_t> tokens,
                                                      uint8_t session_end_mode) {
    if (!kv) return BinaryKvRecordResult{};
    return kv->record_binary_full_prefill(runtime, session_id, message, tokens, session_end_mode);
}

std::expected<std::pair<BinaryKvRecordResult, ActivationFrame>, InferenceError>
record_completed_prefill(const StageConfig&, RuntimeState& runtime, const KvIntegration& kv,
                         const Telemetry&, const std::string& session_id,
                         const StageWireMessage& message,
                         const std::optional<std::vector<int32_t>>& full_prefill,
                         std::span<const int32_t> tokens, uint64_t value_u64, int32_t value_i32,
                         ActivationFrame output) {
    if (!kv) return std::pair(BinaryKvRecordResult{}, std::move(output));
    auto recorded = kv->record_completed_prefill(runtime, session_id, message, full_prefill, tokens,
                                                 value_u64, value_i32, output);
    if (!recorded) return std::unexpected(recorded.error());
    return std::pair(std::move(*recorded), std::move(output));
}

}  // namespace corvel_scheduler::services
