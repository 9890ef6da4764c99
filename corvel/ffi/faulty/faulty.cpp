// A runtime that misbehaves on purpose, for the binding's tests: it asks twice for a buffer,
// hands out a null session with success, answers with a wrong record version, leaves out
// optional entries while advertising their feature bits, and counts released error objects.
#include <corvel_ffi/abi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_error_frees{0};
std::atomic<int> g_tokenize_calls{0};
ggml_log_callback g_log = nullptr;
void* g_log_user = nullptr;
int g_model_token = 0;

corvel_status fail_with(corvel_error** error, corvel_status status, const char* message) {
    if (error != nullptr) {
        auto* e = static_cast<corvel_error*>(std::calloc(1, sizeof(corvel_error)));
        e->status = status;
        e->message = message ? strdup(message) : nullptr;
        *error = e;
    }
    return status;
}
}  // namespace

extern "C" {

// Test hook: how many error objects the caller released.
CORVEL_API int corvel_faulty_error_frees(void) {
    return g_error_frees.load();
}

CORVEL_API uint64_t corvel_abi_features(void) {
    // Advertises three families; only the event reporter has all of its entry points.
    return CORVEL_FEATURE_RUNTIME_EVENTS | CORVEL_FEATURE_RUNTIME_EVENT_REPORTER
           | CORVEL_FEATURE_NON_CHAT_WORKLOADS;
}

CORVEL_API void corvel_error_free(corvel_error* error) {
    if (error == nullptr) return;
    g_error_frees.fetch_add(1);
    std::free(error->message);
    std::free(error);
}

// "ok" opens; "quiet" fails without detail; anything else fails with a message holding an
// invalid UTF-8 byte after logging two error lines.
CORVEL_API corvel_status corvel_model_open(const char* path, const corvel_runtime_config*,
                                           corvel_model** out, corvel_error** error) {
    if (std::strcmp(path, "ok") == 0) {
        *out = reinterpret_cast<corvel_model*>(&g_model_token);
        return CORVEL_OK;
    }
    if (std::strcmp(path, "quiet") == 0) return CORVEL_MODEL_ERROR;
    if (g_log != nullptr) {
        g_log(4, "llama_model_load: error loading model\n", g_log_user);
        g_log(4, "llama_model_load: second line\n", g_log_user);
    }
    return fail_with(error, CORVEL_MODEL_ERROR, "bad \xff byte");
}

CORVEL_API corvel_status corvel_model_open_with_events(const char* path,
                                                       const corvel_runtime_config* config,
                                                       const corvel_runtime_event_reporter_v1*,
                                                       corvel_model** out, corvel_error** error) {
    return corvel_model_open(path, config, out, error);
}

CORVEL_API corvel_status corvel_model_free(corvel_model*, void*) {
    return CORVEL_OK;
}
CORVEL_API llama_model* corvel_model_llama_model(const corvel_model*) {
    return nullptr;
}
CORVEL_API const llama_vocab* llama_model_get_vocab(const llama_model*) {
    return nullptr;
}
CORVEL_API int32_t llama_vocab_n_tokens(const llama_vocab*) {
    return -1;
}

// The first call asks for a larger buffer, every later call succeeds.
CORVEL_API corvel_status corvel_tokenize(const corvel_model*, const char*, uint8_t, int32_t* tokens,
                                         size_t capacity, size_t* count, corvel_error** error) {
    *count = 5;
    if (g_tokenize_calls.fetch_add(1) == 0 || capacity < 5) {
        return fail_with(error, CORVEL_BUFFER_TOO_SMALL, "token buffer too small");
    }
    for (int i = 0; i < 5; ++i)
        tokens[i] = i + 1;
    return fail_with(error, CORVEL_OK, "an error object on success");
}

CORVEL_API corvel_status corvel_session_create(corvel_model*, corvel_session** out,
                                               corvel_error**) {
    *out = nullptr;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_model_workload_info_v1(const corvel_model*,
                                                       corvel_workload_info_v1* info,
                                                       corvel_error**) {
    info->version = 2;
    info->size = 24;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_backend_device_count(size_t* count, corvel_error**) {
    *count = 0;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_backend_device_at(size_t, corvel_backend_device*,
                                                  corvel_error** error) {
    return fail_with(error, CORVEL_INVALID_ARGUMENT, nullptr);
}

CORVEL_API corvel_status corvel_model_info_open(const char*, corvel_model_info** out,
                                                corvel_error**) {
    *out = nullptr;
    return CORVEL_OK;
}

CORVEL_API void llama_log_set(ggml_log_callback callback, void* user_data) {
    g_log = callback;
    g_log_user = user_data;
}

CORVEL_API corvel_status corvel_model_open_from_parts(const char* const*, size_t,
                                                      const corvel_runtime_config*, corvel_model**,
                                                      corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_model_open_from_source(const void*, size_t,
                                                       const corvel_model_source_v1*, int32_t,
                                                       const corvel_runtime_config*, corvel_model**,
                                                       corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API uint32_t corvel_model_memory_cache_capabilities(const corvel_model*) {
    return {};
}
CORVEL_API bool corvel_model_input_activation_boundary(const corvel_model*,
                                                       corvel_activation_boundary_desc*) {
    return false;
}
CORVEL_API bool corvel_model_output_activation_boundary(const corvel_model*,
                                                        corvel_activation_boundary_desc*) {
    return false;
}
CORVEL_API corvel_status corvel_token_is_eog(const corvel_model*, int32_t, bool*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API bool corvel_model_supports_causal_readout(const corvel_model*) {
    return false;
}
CORVEL_API corvel_status
corvel_set_runtime_event_reporter(const corvel_runtime_event_reporter_v1*) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_clear_runtime_event_reporter(void) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_detokenize(const corvel_model*, const int32_t*, size_t, char*,
                                           size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API void ggml_log_set(ggml_log_callback, void*) {}
CORVEL_API corvel_status corvel_session_free(corvel_session*, void*) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_sample_current(corvel_session*,
                                                       const corvel_sampling_config*, int32_t*,
                                                       corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_decode_step_sampled(corvel_session*, int32_t,
                                                    const corvel_sampling_config*,
                                                    const corvel_activation_desc*, const void*,
                                                    void*, size_t, uint64_t*, int32_t*,
                                                    corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_decode_step_frame_sampled(
    corvel_session*, int32_t, const corvel_sampling_config*, const corvel_activation_desc*,
    const void*, corvel_activation_desc*, void*, size_t, size_t*, int32_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_decode_step_frame_sampled_mtp(
    corvel_session*, int32_t, const corvel_sampling_config*, const corvel_activation_desc*,
    const void*, corvel_activation_desc*, void*, size_t, size_t*, int32_t*, size_t,
    corvel_native_mtp_draft*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_prefill_chunk(corvel_session*, const int32_t*, size_t,
                                              const corvel_activation_desc*, const void*, void*,
                                              size_t, uint64_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_prefill_chunk_frame(corvel_session*, const int32_t*, size_t,
                                                    const corvel_activation_desc*, const void*,
                                                    corvel_activation_desc*, void*, size_t, size_t*,
                                                    corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_prefill_chunk_frame_with_positions(
    corvel_session*, const int32_t*, size_t, const int32_t*, size_t, const corvel_activation_desc*,
    const void*, corvel_activation_desc*, void*, size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled(corvel_session*, const int32_t*, size_t,
                                                            const corvel_sampling_config*,
                                                            const corvel_activation_desc*,
                                                            const void*, corvel_activation_desc*,
                                                            void*, size_t, size_t*, int32_t*,
                                                            corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled_with_positions(
    corvel_session*, const int32_t*, size_t, const int32_t*, size_t, const corvel_sampling_config*,
    const corvel_activation_desc*, const void*, corvel_activation_desc*, void*, size_t, size_t*,
    int32_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_verify_tokens_frame_sampled(
    corvel_session*, const int32_t*, size_t, const corvel_sampling_config*,
    const corvel_activation_desc*, const void*, corvel_activation_desc*, void*, size_t, size_t*,
    int32_t*, size_t, size_t*, size_t, corvel_native_mtp_draft*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_copy_output_activation_frame(corvel_session*, size_t,
                                                                     corvel_activation_desc*, void*,
                                                                     size_t, size_t*,
                                                                     corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_iteration_batch_sampled(const corvel_iteration_request*, size_t,
                                                        corvel_activation_desc*, void* const*,
                                                        const size_t*, size_t*, uint64_t*, int32_t*,
                                                        size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_take_token_logprobs(corvel_session*, corvel_token_logprobs*,
                                                            size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_configure_chat_sampling(corvel_session*,
                                                                const corvel_sampling_config*,
                                                                const char*, uint64_t,
                                                                corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_embed(corvel_session*, const int32_t*, size_t, float*,
                                              size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_encode_prompt(corvel_session*, const int32_t*, size_t,
                                                      int32_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
#ifndef CORVEL_FAULTY_OMIT_REQUIRED
CORVEL_API corvel_status corvel_session_reset(corvel_session*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
#endif
CORVEL_API corvel_status corvel_session_set_position(corvel_session*, int32_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_trim_session(corvel_session*, uint64_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_retire_verify_checkpoint(corvel_session*, const int32_t*, size_t,
                                                         corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_verify_rollback_counts(corvel_session*, uint64_t*,
                                                               uint64_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_signal_window(corvel_session*, uint32_t,
                                                      corvel_signal_window*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_last_token_signal(corvel_session*, corvel_token_signal*,
                                                          corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_memory_used_cells(corvel_session*, uint64_t*,
                                                          corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API int32_t corvel_session_batch_size(const corvel_session*) {
    return -1;
}
CORVEL_API int32_t corvel_session_position(const corvel_session*) {
    return -1;
}
CORVEL_API int32_t corvel_session_sequence_id(const corvel_session*) {
    return -1;
}
CORVEL_API llama_context* corvel_session_llama_context(corvel_session*) {
    return nullptr;
}
CORVEL_API corvel_status corvel_session_save_prefix(corvel_session*, int32_t, uint64_t,
                                                    corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_restore_prefix(corvel_session*, int32_t, uint64_t, uint64_t,
                                                       corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_drop_sequence(corvel_session*, int32_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_session_restore_token_history(corvel_session*, const int32_t*,
                                                              size_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_export_kv_page(corvel_session*, uint32_t, uint32_t, uint64_t,
                                               uint64_t, corvel_kv_page_desc*, void*, size_t,
                                               size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_import_kv_page(corvel_session*, const corvel_kv_page_desc*,
                                               const void*, size_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_import_cachegen_kv_page_v1(corvel_session*,
                                                           const corvel_kv_page_desc*,
                                                           const corvel_cachegen_record_v1*, size_t,
                                                           corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_export_full_state(corvel_session*, uint32_t, uint32_t, void*,
                                                  size_t, size_t*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_import_full_state(corvel_session*, uint32_t, uint32_t, const void*,
                                                  size_t, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_export_recurrent_state(corvel_session*, void*, size_t, size_t*,
                                                       corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_import_recurrent_state(corvel_session*, const void*, size_t,
                                                       corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_ngram_cache_create(uint16_t, uint16_t, corvel_ngram_cache**,
                                                   corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_ngram_cache_append(corvel_ngram_cache*, const int32_t*, size_t,
                                                   corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_ngram_cache_reset(corvel_ngram_cache*, const int32_t*, size_t,
                                                  corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_ngram_cache_draft(corvel_ngram_cache*, const int32_t*, size_t,
                                                  uint16_t, int32_t*, size_t, size_t*,
                                                  corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API void corvel_ngram_cache_free(corvel_ngram_cache*) {}
CORVEL_API corvel_status corvel_model_info_tensor_count(const corvel_model_info*, uint64_t*,
                                                        corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API corvel_status corvel_model_info_tensor_at(const corvel_model_info*, uint64_t,
                                                     corvel_tensor_info*, corvel_error**) {
    return CORVEL_UNSUPPORTED;
}
CORVEL_API void corvel_model_info_free(corvel_model_info*) {}

}  // extern "C"
