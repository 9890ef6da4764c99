#include <corvel_serving/frontend/generation/types.hpp>

namespace corvel_serving::frontend::generation {

namespace {

void merge(json::Object& out, const json::Object& timings) {
    for (const auto& [key, value] : timings)
        out.insert_or_assign(key, value);
}

double per(double amount, double divisor) {
    return divisor > 0 ? amount / divisor : 0.0;
}

}  // namespace

void NativeMtpDecodeTelemetry::insert_response_timings(json::Object& out) const {
    merge(out, timings);
}
void VerifyWindowPipelineStats::insert_response_timings(json::Object& out) const {
    merge(out, timings);
}
void InferenceSpeculativeStats::insert_response_timings(json::Object& out) const {
    merge(out, timings);
}

std::string_view finish_reason_label(FinishReason reason) {
    return corvel_inference_api::common::finish_reason_name(reason);
}

json::Object GeneratedText::timings() const {
    json::Object t;
    t.insert_or_assign("prompt_n", json::Value(prompt_tokens));
    t.insert_or_assign("prompt_ms", json::Value(prompt_ms));
    t.insert_or_assign("queue_wait_ms", json::Value(queue_wait_ms));
    t.insert_or_assign("cache_restore_ms", json::Value(cache_restore_ms));
    t.insert_or_assign("suffix_prefill_n", json::Value(suffix_prefill_tokens));
    t.insert_or_assign("prompt_per_second", json::Value(per(prompt_tokens * 1000.0, prompt_ms)));
    t.insert_or_assign("predicted_n", json::Value(completion_tokens));
    t.insert_or_assign("predicted_ms", json::Value(decode_ms));
    t.insert_or_assign("predicted_per_second",
                       json::Value(per(completion_tokens * 1000.0, decode_ms)));
    uint64_t drafted = draft_proposed, accepted = draft_accepted;
    if (speculation && speculation->windows != 0) {
        drafted = speculation->proposed_tokens;
        accepted = speculation->accepted_tokens;
    } else if (native_mtp && native_mtp->drafted != 0) {
        drafted = native_mtp->drafted;
        accepted = native_mtp->accepted;
    }
    t.insert_or_assign("draft_n", json::Value(drafted));
    t.insert_or_assign("draft_n_accepted", json::Value(accepted));
    t.insert_or_assign("native_mtp_rejected", json::Value(native_mtp_rejected));
    t.insert_or_assign("native_mtp_proposal_compute_us",
                       json::Value(native_mtp_proposal_compute_us));
    t.insert_or_assign("native_mtp_verification_compute_us",
                       json::Value(native_mtp_verification_compute_us));
    t.insert_or_assign("native_mtp_verifications", json::Value(native_mtp_verifications));
    if (native_mtp) native_mtp->insert_response_timings(t);
    if (verify_window) verify_window->insert_response_timings(t);
    if (speculation) speculation->insert_response_timings(t);
    if (activation) {
        const double base = suffix_prefill_tokens != 0
                                ? suffix_prefill_tokens
                                : (prompt_tokens == 0 ? 0.0 : prompt_tokens - 1.0);
        const double completion = completion_tokens;
        t.insert_or_assign("activation_codec", json::Value(activation->codec));
        t.insert_or_assign("activation_prefill_bytes", json::Value(activation->prefill_bytes));
        t.insert_or_assign("activation_prefill_bytes_per_token",
                           json::Value(per(static_cast<double>(activation->prefill_bytes), base)));
        t.insert_or_assign("activation_decode_bytes", json::Value(activation->decode_bytes));
        t.insert_or_assign(
            "activation_decode_bytes_per_token",
            json::Value(per(static_cast<double>(activation->decode_bytes), completion)));
        if (activation->dflash_feature_bytes) {
            const auto [prefill, decode] = *activation->dflash_feature_bytes;
            t.insert_or_assign("dflash_feature_prefill_bytes", json::Value(prefill));
            t.insert_or_assign("dflash_feature_prefill_bytes_per_token",
                               json::Value(per(static_cast<double>(prefill), base)));
            t.insert_or_assign("dflash_feature_decode_bytes", json::Value(decode));
            t.insert_or_assign("dflash_feature_decode_bytes_per_token",
                               json::Value(per(static_cast<double>(decode), completion)));
        }
    }
    if (prefix_cache) {
        t.insert_or_assign("prefix_cache_hit_tokens", json::Value(prefix_cache->hit_tokens));
        t.insert_or_assign("prefix_cache_hit_stages", json::Value(prefix_cache->hit_stages));
        t.insert_or_assign("prefix_cache_prefill_bytes_sent",
                           json::Value(prefix_cache->prefill_bytes_sent));
        t.insert_or_assign("prefix_cache_bytes_saved", json::Value(prefix_cache->bytes_saved));
    }
    return t;
}

}  // namespace corvel_serving::frontend::generation
