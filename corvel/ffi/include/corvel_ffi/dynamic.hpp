// Binding to the native inference runtime: finds a runtime bundle, verifies it, opens its
// libraries at run time and keeps the process-wide table of entry points.
//
// Every wrapper in namespace corvel_ffi::dynamic has the name of the entry point it calls and
// passes its arguments through unchanged. Wrappers of required entries stop the process when
// no runtime is loaded (callers check native_runtime_loaded first); wrappers of optional
// entries answer CORVEL_UNSUPPORTED (or "absent") without a call when the runtime lacks them.
#pragma once

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_ffi {

// Variant name of a status ("Ok" ... "RuntimeError"); unknown codes give "Unknown".
std::string_view status_name(corvel_status status);

// The failure of one native call: its status and the runtime's message (possibly empty).
struct NativeError {
    corvel_status status = CORVEL_ERROR;
    std::string message;
    // "{status}: {message}", or "{status}: native runtime returned no error detail".
    std::string display() const;
};

// Turns a status and the content of the error slot into a value, releasing the error object
// exactly once (also on success). Needs a loaded runtime whenever `error` is non-null.
std::expected<void, NativeError> check(corvel_status status, corvel_error* error);

// Releases a non-null error object through the loaded runtime; null is ignored.
void release_error(corvel_error* error);

}  // namespace corvel_ffi

namespace corvel_ffi::dynamic {

// What the binding reads of a runtime directory's "manifest.json".
struct RuntimeManifest {
    std::string id;
    std::optional<std::string> release_version;
    std::string corvel_abi;
    std::string os;
    std::string arch;
    std::vector<std::string> libraries;        // relative paths, load order
    std::map<std::string, std::string> files;  // relative path -> lower-case hex SHA-256
    std::map<std::string, std::string> tools;  // helper programs, verified like files
};

// Parses manifest text (the current form with schema_version 2, or the unversioned form with
// `vuvi_version`). Checks the form only; nothing on disk is looked at.
std::expected<RuntimeManifest, std::string> parse_runtime_manifest(std::string_view text);

// Reads dir/"manifest.json", checks the artifact's paths and verifies the SHA-256 of every
// listed file and tool, each of which must resolve (links followed) to a regular file inside
// the directory. A directory is trusted only when this succeeds.
std::expected<RuntimeManifest, std::string> read_runtime_manifest(const std::filesystem::path& dir);

// Runtime directories below `root`: `root` itself when it holds "manifest.json", otherwise
// its direct sub-directories that hold one, in name order.
std::vector<std::filesystem::path> find_runtime_bundles(const std::filesystem::path& root);

// Libraries opened, but not installed process-wide; lets callers and tests check a bundle
// without committing the process to it.
class OpenedRuntime;

struct OpenedRuntimeDeleter {
    void operator()(OpenedRuntime* runtime) const;
};
using OpenedRuntimePtr = std::unique_ptr<OpenedRuntime, OpenedRuntimeDeleter>;

// Opens the libraries in order and binds every required entry point (a missing one fails
// naming it); optional entries are looked up here, once.
std::expected<OpenedRuntimePtr, std::string> open_runtime_libraries(
    std::span<const std::filesystem::path> libraries);

// Manifest read and verified, interface version checked against CORVEL_ABI_VERSION, then
// open_runtime_libraries on the manifest's libraries.
std::expected<OpenedRuntimePtr, std::string> open_runtime_bundle(const std::filesystem::path& dir);

// Installs an opened runtime as the process-wide one. Only one runtime is ever installed per
// process; a second install fails and the argument is closed again.
std::expected<void, std::string> install_runtime(OpenedRuntimePtr runtime);

// open_runtime_bundle + install_runtime. Loading the same directory again succeeds at once.
std::expected<void, std::string> load_runtime_bundle(const std::filesystem::path& dir);

// Loads the first bundle that verifies among: $CORVEL_NATIVE_RUNTIME_DIR (a runtime directory
// or a root of them), then "native-runtimes" beside the running executable.
std::expected<std::filesystem::path, std::string> load_default_runtime();

// True once the process-wide table of native entry points has been loaded; never fails.
bool native_runtime_loaded();

// Directory (or first library's directory) of the installed runtime; empty when none.
std::filesystem::path loaded_runtime_location();

// True when the loaded runtime exports `name` (false when no runtime is loaded).
bool symbol_present(const char* name);

using AbiFeaturesFn = uint64_t (*)();
// The runtime's optional corvel_abi_features entry, looked up once; absent when not exported.
std::optional<AbiFeaturesFn> corvel_abi_features_optional();
// (present, advertised bits); absent reads as (false, 0): every optional feature missing.
std::pair<bool, uint64_t> try_abi_features();

// One optional feature family: its bit and the entry points it needs.
struct FeatureFamily {
    int bit;
    std::string_view name;
    std::vector<std::string_view> symbols;
};
const std::vector<FeatureFamily>& feature_families();
// Advertised family bits whose entry points are all present; bits without a family pass.
uint64_t enabled_features();

// ---- wrappers ---------------------------------------------------------------------------------

// Entries every runtime must export; a runtime missing one is refused at load time.
#define CORVEL_FFI_REQUIRED_ENTRIES(X)                   \
    X(corvel_error_free)                                 \
    X(corvel_model_open)                                 \
    X(corvel_model_open_from_parts)                      \
    X(corvel_model_open_from_source)                     \
    X(corvel_model_free)                                 \
    X(corvel_model_llama_model)                          \
    X(corvel_model_memory_cache_capabilities)            \
    X(corvel_model_input_activation_boundary)            \
    X(corvel_model_output_activation_boundary)           \
    X(corvel_token_is_eog)                               \
    X(corvel_model_supports_causal_readout)              \
    X(corvel_tokenize)                                   \
    X(corvel_detokenize)                                 \
    X(llama_model_get_vocab)                             \
    X(llama_vocab_n_tokens)                              \
    X(llama_log_set)                                     \
    X(ggml_log_set)                                      \
    X(corvel_session_create)                             \
    X(corvel_session_free)                               \
    X(corvel_session_sample_current)                     \
    X(corvel_decode_step_sampled)                        \
    X(corvel_decode_step_frame_sampled)                  \
    X(corvel_decode_step_frame_sampled_mtp)              \
    X(corvel_prefill_chunk)                              \
    X(corvel_prefill_chunk_frame)                        \
    X(corvel_prefill_chunk_frame_with_positions)         \
    X(corvel_prefill_chunk_frame_sampled)                \
    X(corvel_prefill_chunk_frame_sampled_with_positions) \
    X(corvel_verify_tokens_frame_sampled)                \
    X(corvel_session_copy_output_activation_frame)       \
    X(corvel_iteration_batch_sampled)                    \
    X(corvel_session_take_token_logprobs)                \
    X(corvel_session_configure_chat_sampling)            \
    X(corvel_session_reset)                              \
    X(corvel_session_set_position)                       \
    X(corvel_trim_session)                               \
    X(corvel_retire_verify_checkpoint)                   \
    X(corvel_session_verify_rollback_counts)             \
    X(corvel_session_signal_window)                      \
    X(corvel_session_last_token_signal)                  \
    X(corvel_session_memory_used_cells)                  \
    X(corvel_session_batch_size)                         \
    X(corvel_session_position)                           \
    X(corvel_session_sequence_id)                        \
    X(corvel_session_llama_context)                      \
    X(corvel_session_save_prefix)                        \
    X(corvel_session_restore_prefix)                     \
    X(corvel_session_drop_sequence)                      \
    X(corvel_session_restore_token_history)              \
    X(corvel_export_kv_page)                             \
    X(corvel_import_kv_page)                             \
    X(corvel_import_cachegen_kv_page_v1)                 \
    X(corvel_export_full_state)                          \
    X(corvel_import_full_state)                          \
    X(corvel_export_recurrent_state)                     \
    X(corvel_import_recurrent_state)                     \
    X(corvel_backend_device_count)                       \
    X(corvel_backend_device_at)                          \
    X(corvel_ngram_cache_create)                         \
    X(corvel_ngram_cache_append)                         \
    X(corvel_ngram_cache_reset)                          \
    X(corvel_ngram_cache_draft)                          \
    X(corvel_ngram_cache_free)                           \
    X(corvel_model_info_open)                            \
    X(corvel_model_info_tensor_count)                    \
    X(corvel_model_info_tensor_at)                       \
    X(corvel_model_info_free)

// Optional entries that return a status: absent answers CORVEL_UNSUPPORTED without a call
// and without touching any output slot.
#define CORVEL_FFI_OPTIONAL_STATUS_ENTRIES(X)   \
    X(corvel_model_open_with_events)            \
    X(corvel_model_open_from_parts_with_events) \
    X(corvel_set_runtime_event_reporter)        \
    X(corvel_clear_runtime_event_reporter)      \
    X(corvel_apply_chat_template_json)          \
    X(corvel_parse_chat_response_json)          \
    X(corvel_decode_step_sampled_mtp)           \
    X(corvel_model_workload_info_v1)            \
    X(corvel_session_embed)                     \
    X(corvel_session_rerank)                    \
    X(corvel_session_encode_prompt)             \
    X(corvel_session_begin_external_decode)     \
    X(corvel_session_end_external_decode)       \
    X(corvel_model_attach_mtp_draft_model)      \
    X(corvel_stage_planner_create_v1)           \
    X(corvel_stage_planner_realize_v1)          \
    X(corvel_stage_plan_describe_v1)            \
    X(corvel_stage_plan_resident_tensor_at_v1)  \
    X(corvel_stage_plan_profile_at_v1)          \
    X(corvel_stage_plan_value_at_v1)            \
    X(corvel_stage_plan_state_at_v1)            \
    X(corvel_stage_plan_string_v1)              \
    X(corvel_stage_plan_validate_chain_v1)      \
    X(corvel_asr_model_open)                    \
    X(corvel_asr_model_info_v1)                 \
    X(corvel_asr_transcribe)                    \
    X(corvel_asr_result_segment_v1)             \
    X(corvel_asr_decode_audio)                  \
    X(corvel_ostrel_model_open)                 \
    X(corvel_ostrel_model_info_v1)              \
    X(corvel_ostrel_model_memory_v1)            \
    X(corvel_ostrel_tokenize)                   \
    X(corvel_ostrel_read)                       \
    X(corvel_system_one_canvas_length)          \
    X(corvel_system_one_read)

// Optional entries with their own absent answer (see the wrappers below).
#define CORVEL_FFI_OPTIONAL_OTHER_ENTRIES(X) \
    X(corvel_abi_features)                   \
    X(llama_model_is_recurrent)              \
    X(llama_model_is_hybrid)                 \
    X(llama_model_is_diffusion)              \
    X(llama_perf_context)                    \
    X(llama_model_meta_val_str)              \
    X(llama_set_embeddings)                  \
    X(llama_get_embeddings_ith)              \
    X(corvel_stage_plan_free)                \
    X(corvel_stage_planner_free)             \
    X(corvel_asr_model_free)                 \
    X(corvel_asr_result_segment_count)       \
    X(corvel_asr_result_language)            \
    X(corvel_asr_result_duration_seconds)    \
    X(corvel_asr_result_free)                \
    X(corvel_asr_samples_free)               \
    X(corvel_ostrel_model_free)

namespace detail {

struct EntryTable {
#define CORVEL_FFI_FIELD(name) decltype(&::name) name = nullptr;
    CORVEL_FFI_REQUIRED_ENTRIES(CORVEL_FFI_FIELD)
    CORVEL_FFI_OPTIONAL_STATUS_ENTRIES(CORVEL_FFI_FIELD)
    CORVEL_FFI_OPTIONAL_OTHER_ENTRIES(CORVEL_FFI_FIELD)
#undef CORVEL_FFI_FIELD
};

// The installed table; stops the process with "Tarnet native runtime library has not been
// loaded" when none is installed.
const EntryTable& entries();
// The installed table or null.
const EntryTable* entries_if_loaded();

}  // namespace detail

#define CORVEL_FFI_REQUIRED_WRAPPER(name)                       \
    template <class... Args>                                    \
    inline auto name(Args... args)->decltype(::name(args...)) { \
        return detail::entries().name(args...);                 \
    }
CORVEL_FFI_REQUIRED_ENTRIES(CORVEL_FFI_REQUIRED_WRAPPER)
#undef CORVEL_FFI_REQUIRED_WRAPPER

#define CORVEL_FFI_OPTIONAL_STATUS_WRAPPER(name)      \
    template <class... Args>                          \
    inline corvel_status name(Args... args) {         \
        const auto fn = detail::entries().name;       \
        if (fn == nullptr) return CORVEL_UNSUPPORTED; \
        return fn(args...);                           \
    }
CORVEL_FFI_OPTIONAL_STATUS_ENTRIES(CORVEL_FFI_OPTIONAL_STATUS_WRAPPER)
#undef CORVEL_FFI_OPTIONAL_STATUS_WRAPPER

// The cached optional entry of corvel_decode_step_sampled_mtp; absent when not exported.
std::optional<decltype(&::corvel_decode_step_sampled_mtp)> corvel_decode_step_sampled_mtp_fn();
// The cached optional entry that attaches an external MTP draft model.
std::optional<decltype(&::corvel_model_attach_mtp_draft_model)>
corvel_model_attach_mtp_draft_model_fn();
// The cached optional llama_perf_context entry.
std::optional<decltype(&::llama_perf_context)> llama_perf_context_optional();

// Unknown (nullopt) when the base library lacks the entry.
std::optional<bool> llama_model_is_recurrent(const llama_model* model);
std::optional<bool> llama_model_is_hybrid(const llama_model* model);
std::optional<bool> llama_model_is_diffusion(const llama_model* model);

// Metadata value of the native model as text; none when the key is absent, holds a NUL, or
// the runtime lacks the entry.
std::optional<std::string> llama_model_meta_val_str(const llama_model* model, std::string_view key);

// No-op / null when the base library lacks them.
void llama_set_embeddings(llama_context* ctx, bool embeddings);
float* llama_get_embeddings_ith(llama_context* ctx, int32_t i);

// The stage planner's release calls: no-ops when the runtime lacks the planner family.
void corvel_stage_plan_free(corvel_stage_plan* plan);
void corvel_stage_planner_free(corvel_stage_planner* planner);

// Speech recognition and decision-model release and read-outs: no-ops, 0, null when the
// runtime lacks the family.
void corvel_asr_model_free(corvel_asr_model* model);
size_t corvel_asr_result_segment_count(const corvel_asr_result* result);
const char* corvel_asr_result_language(const corvel_asr_result* result);
double corvel_asr_result_duration_seconds(const corvel_asr_result* result);
void corvel_asr_result_free(corvel_asr_result* result);
void corvel_asr_samples_free(float* samples);
void corvel_ostrel_model_free(corvel_ostrel_model* model);

// Any other entry point of the loaded runtime by name, looked up once per name and
// remembered; null when absent or when no runtime is loaded. For families whose records
// their callers define (speech recognition, decision models, the multimodal library).
void* optional_symbol(const char* name);

// The base library's draft-context entry table, resolved once on first use; none when any
// entry is missing. Entries are raw addresses: their callers cast them to the signatures
// they use.
struct LlamaDraftApi {
    void* llama_model_default_params;
    void* llama_context_default_params;
    void* llama_model_load_from_file;
    void* llama_model_free;
    void* llama_init_from_model;
    void* llama_free;
    void* llama_decode;
    void* llama_get_model;
    void* llama_get_memory;
    void* llama_memory_seq_rm;
    void* llama_get_logits_ith;
    void* llama_n_ctx;
    void* llama_n_batch;
    void* llama_n_ubatch;
    void* llama_model_n_embd;
    void* llama_model_n_layer;
    void* llama_model_rope_type;
    void* llama_model_get_vocab;
    void* llama_vocab_n_tokens;
    void* llama_vocab_mask;
    void* llama_set_causal_attn;
    // Exported only under mangled names (Itanium first, then Microsoft).
    void* llama_set_embeddings_nextn;
    void* llama_get_embeddings_nextn;
    void* llama_set_embeddings_layer_inp;
    void* llama_get_embeddings_layer_inp;
    void* llama_layer_inp_published;
    void* llama_model_target_layer_ids;
    void* llama_model_target_layer_ids_n;
    void* llama_model_dflash_selector_top_k;
    void* ggml_backend_dev_by_name;
};
const std::optional<LlamaDraftApi>& llama_draft_api();

// Optional in the multimodal library; a no-op when absent.
void mtmd_helper_log_set(ggml_log_callback callback, void* user_data);

// Tensor element type of a KV cache type code of the runtime configuration: 0..43 map to
// themselves except 4, 5, 31, 32, 33, 36, 37 and 38, which give -1, as does every code
// above 43.
int32_t ggml_type_from_cache_code(uint32_t code);

}  // namespace corvel_ffi::dynamic
