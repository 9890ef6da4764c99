/* C interface of the native inference runtime that the serving runtime loads at run time.
 *
 * One header serves both sides: the binding (which never links the runtime and only takes
 * the function types from the prototypes below) and our own runtime library, which defines
 * the prototypes and exports them. Every record crosses the boundary as raw memory, so each
 * offset and size is pinned by a static assertion: a layout drift fails the build on both
 * sides instead of corrupting a call at run time. */
#ifndef CORVEL_FFI_ABI_H
#define CORVEL_FFI_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CORVEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <assert.h>
#define CORVEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(CORVEL_RUNTIME_BUILDING)
#define CORVEL_API __attribute__((visibility("default")))
#else
#define CORVEL_API
#endif

/* Version of this C interface; a runtime bundle's manifest must name the same text. */
#define CORVEL_ABI_VERSION "0.1.79"

/* ---- status codes and error objects ------------------------------------------------------ */

typedef int32_t corvel_status;
enum {
    CORVEL_OK = 0,
    CORVEL_ERROR = 1,
    CORVEL_INVALID_ARGUMENT = 2,
    CORVEL_UNSUPPORTED = 3,
    CORVEL_BUFFER_TOO_SMALL = 4,
    CORVEL_IO_ERROR = 5,
    CORVEL_MODEL_ERROR = 6,
    CORVEL_RUNTIME_ERROR = 7,
};

/* Handed out through the error slot of a failed call; the receiver frees it once with
 * corvel_error_free. Readers rely only on the message in the second pointer-width field. */
typedef struct corvel_error {
    int64_t status;
    char* message;
} corvel_error;

/* ---- feature bits of corvel_abi_features ----------------------------------------------- */

#define CORVEL_FEATURE_RUNTIME_EVENTS (1ull << 24)
#define CORVEL_FEATURE_RUNTIME_EVENT_REPORTER (1ull << 31)
#define CORVEL_FEATURE_MODEL_LOAD_EVENTS_V2 (1ull << 32)
#define CORVEL_FEATURE_KV_EVENTS (1ull << 33)
#define CORVEL_FEATURE_DEVICE_EVENTS (1ull << 34)
#define CORVEL_FEATURE_DIAGNOSTIC_EVENTS (1ull << 35)
#define CORVEL_FEATURE_UNLOAD_EVENTS (1ull << 36)
#define CORVEL_FEATURE_NON_CHAT_WORKLOADS (1ull << 37)
#define CORVEL_FEATURE_OSTREL_DECISIONS (1ull << 40)
#define CORVEL_FEATURE_SPEECH_RECOGNITION (1ull << 41)
#define CORVEL_FEATURE_SORBEL_DECISIONS (1ull << 42)

/* ggml tensor type numbering used for weights, activations and KV caches. */
enum {
    CORVEL_TYPE_F32 = 0,
    CORVEL_TYPE_F16 = 1,
    CORVEL_TYPE_Q4_0 = 2,
    CORVEL_TYPE_Q8_0 = 8,
    CORVEL_TYPE_I32 = 26,
    CORVEL_TYPE_BF16 = 30,
};

/* ---- opaque handles -------------------------------------------------------------------- */

typedef struct corvel_model corvel_model;
typedef struct corvel_session corvel_session;
typedef struct corvel_model_info corvel_model_info;
typedef struct corvel_ngram_cache corvel_ngram_cache;
typedef struct llama_model llama_model;
typedef struct llama_vocab llama_vocab;
typedef struct llama_context llama_context;

/* ---- runtime configuration (one model open) -------------------------------------------- */

typedef struct corvel_runtime_config {
    int32_t stage_index;
    int32_t layer_start;
    int32_t layer_end;
    int32_t ctx_size;
    int32_t lane_count;
    int32_t n_batch;
    int32_t n_ubatch;
    int32_t n_threads;
    int32_t n_threads_batch;
    int32_t n_gpu_layers;
    uint8_t mmap_decided;
    uint8_t mmap_value;
    uint8_t mlock;
    uint8_t pad43;
    int32_t cache_type_k;
    int32_t cache_type_v;
    int32_t flash_attn;
    int32_t load_mode;
    uint8_t no_repack;
    uint8_t zero61;
    uint8_t zero62;
    uint8_t pad63;
    const char* const* resident_tensor_names;
    uint64_t resident_tensor_count;
    const char* resident_tensor_binding_identity;
    const char* const* import_identities;
    uint64_t import_count;
    const char* const* import_bindings;
    const char* const* export_identities;
    uint64_t export_count;
    const char* const* export_bindings;
    int32_t mtp_source;
    int32_t pad140;
    const char* selected_backend_device;
    int32_t preset_enabled;
    int32_t preset_zero_a;
    int32_t preset_tokens;
    int32_t preset_zero_b;
    uint64_t preset_bytes;
    int32_t preset_flag;
    int32_t tri_state[4];
    uint8_t load_flag_a;
    uint8_t load_flag_b;
    uint8_t load_flag_c;
    uint8_t main_gpu_given;
    int32_t main_gpu;
    int32_t shifted_mode;
    int32_t host_expert_start;
    int32_t host_expert_end;
    int32_t passthrough_value;
    int32_t pad220;
} corvel_runtime_config;

enum {
    CORVEL_LOAD_RUNTIME_SLICE = 0,
    CORVEL_LOAD_LAYER_PACKAGE = 1,
    CORVEL_LOAD_ARTIFACT_SLICE = 2
};

CORVEL_STATIC_ASSERT(sizeof(corvel_runtime_config) == 224, "corvel_runtime_config size");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, n_gpu_layers) == 36, "config gpu layers");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, mmap_decided) == 40, "config mmap");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, mlock) == 42, "config mlock");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, cache_type_k) == 44, "config cache k");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, load_mode) == 56, "config load mode");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, no_repack) == 60, "config repack");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, resident_tensor_names) == 64, "resident");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, resident_tensor_binding_identity) == 80,
                     "binding identity");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, import_identities) == 88, "imports");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, import_bindings) == 104, "import bindings");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, export_identities) == 112, "exports");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, export_bindings) == 128, "export bindings");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, mtp_source) == 136, "mtp source");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, selected_backend_device) == 144, "device");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, preset_enabled) == 152, "preset");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, preset_bytes) == 168, "preset bytes");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, preset_flag) == 176, "preset flag");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, tri_state) == 180, "tri states");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, load_flag_a) == 196, "load flags");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, main_gpu_given) == 199, "main gpu given");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, main_gpu) == 200, "main gpu");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, shifted_mode) == 204, "shifted mode");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, host_expert_start) == 208, "host experts");
CORVEL_STATIC_ASSERT(offsetof(corvel_runtime_config, passthrough_value) == 216, "passthrough");

/* ---- sampling ----------------------------------------------------------------------------- */

#define CORVEL_SAMPLING_LAYOUT_REVISION 4u
#define CORVEL_SAMPLING_FLAG_ENABLED 1u
#define CORVEL_SAMPLING_FLAG_IGNORE_EOS 2u
#define CORVEL_SAMPLING_FLAG_TOP_LOGPROBS 4u
#define CORVEL_MAX_SAMPLERS 16
#define CORVEL_MAX_DRY_BREAKERS 8
#define CORVEL_MAX_LOGIT_BIAS 256
#define CORVEL_MAX_TOP_LOGPROBS 20

enum {
    CORVEL_SAMPLER_PENALTIES = 1,
    CORVEL_SAMPLER_DRY = 2,
    CORVEL_SAMPLER_TOP_N_SIGMA = 3,
    CORVEL_SAMPLER_TOP_K = 4,
    CORVEL_SAMPLER_TYPICAL_P = 5,
    CORVEL_SAMPLER_TOP_P = 6,
    CORVEL_SAMPLER_MIN_P = 7,
    CORVEL_SAMPLER_XTC = 8,
    CORVEL_SAMPLER_TEMPERATURE = 9,
};

typedef struct corvel_logit_bias {
    int32_t token;
    float bias;
} corvel_logit_bias;

typedef struct corvel_sampling_config {
    uint32_t revision;
    uint32_t flags;
    uint32_t seed;
    int32_t top_k;
    int32_t penalty_last_n;
    float temperature;
    float top_p;
    float presence_penalty;
    float frequency_penalty;
    float repeat_penalty;
    uint32_t logit_bias_count;
    float min_p;
    float typical_p;
    float top_n_sigma;
    float dynatemp_range;
    float dynatemp_exponent;
    float dry_multiplier;
    float dry_base;
    int32_t dry_allowed_length;
    int32_t dry_penalty_last_n;
    float xtc_probability;
    float xtc_threshold;
    int32_t mirostat_mode;
    float mirostat_entropy;
    float mirostat_learning_rate;
    uint32_t sampler_count;
    uint32_t samplers[CORVEL_MAX_SAMPLERS];
    uint32_t ignore_eos;
    uint32_t dry_breaker_count;
    char dry_breakers[CORVEL_MAX_DRY_BREAKERS][16];
    corvel_logit_bias logit_bias[CORVEL_MAX_LOGIT_BIAS];
    int32_t reasoning_budget;
    uint32_t top_logprobs;
} corvel_sampling_config;

CORVEL_STATIC_ASSERT(sizeof(corvel_sampling_config) == 2360, "corvel_sampling_config size");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, temperature) == 20, "temperature");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, logit_bias_count) == 40, "bias count");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, dry_multiplier) == 64, "dry");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, xtc_probability) == 80, "xtc");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, mirostat_learning_rate) == 96, "mirostat");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, sampler_count) == 100, "sampler count");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, samplers) == 104, "samplers");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, ignore_eos) == 168, "ignore eos");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, dry_breaker_count) == 172, "breakers");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, dry_breakers) == 176, "breaker slots");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, logit_bias) == 304, "logit bias");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, reasoning_budget) == 2352, "reasoning");
CORVEL_STATIC_ASSERT(offsetof(corvel_sampling_config, top_logprobs) == 2356, "top logprobs");

/* ---- activation frames and boundaries ---------------------------------------------------- */

#define CORVEL_ACTIVATION_MAX_PARTS 16
#define CORVEL_ACTIVATION_PART_OPTIONAL 1u

typedef struct corvel_activation_part_desc {
    uint8_t identity[32];
    uint32_t ggml_type;
    uint32_t rank;
    int32_t token_axis;
    uint32_t flags;
    int64_t dimensions[4];
    uint64_t byte_strides[4];
    uint64_t payload_offset;
    uint64_t payload_bytes;
} corvel_activation_part_desc;

typedef struct corvel_activation_desc {
    uint32_t version;
    int32_t stage_index;
    int32_t layer_start;
    int32_t layer_end;
    uint32_t token_count;
    uint32_t frame_flags;
    uint32_t part_count;
    uint32_t reserved;
    uint64_t payload_bytes;
    uint8_t frontier_identity[32];
    corvel_activation_part_desc parts[CORVEL_ACTIVATION_MAX_PARTS];
} corvel_activation_desc;

typedef struct corvel_activation_boundary_desc {
    uint32_t version;
    uint32_t part_count;
    uint8_t frontier_identity[32];
    corvel_activation_part_desc parts[CORVEL_ACTIVATION_MAX_PARTS];
} corvel_activation_boundary_desc;

CORVEL_STATIC_ASSERT(sizeof(corvel_activation_part_desc) == 128, "part desc size");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, ggml_type) == 32, "part type");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, token_axis) == 40, "part token axis");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, dimensions) == 48, "part dims");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, byte_strides) == 80, "part strides");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, payload_offset) == 112, "part offset");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_part_desc, payload_bytes) == 120, "part bytes");
CORVEL_STATIC_ASSERT(sizeof(corvel_activation_desc) == 2120, "activation desc size");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_desc, token_count) == 16, "desc tokens");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_desc, reserved) == 28, "desc reserved");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_desc, payload_bytes) == 32, "desc payload");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_desc, frontier_identity) == 40, "desc frontier");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_desc, parts) == 72, "desc parts");
CORVEL_STATIC_ASSERT(sizeof(corvel_activation_boundary_desc) == 2088, "boundary size");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_boundary_desc, frontier_identity) == 8, "bnd id");
CORVEL_STATIC_ASSERT(offsetof(corvel_activation_boundary_desc, parts) == 40, "boundary parts");

/* ---- KV pages ---------------------------------------------------------------------------------
 */

typedef struct corvel_kv_page_component_desc {
    uint32_t version;
    uint32_t role;
    uint64_t token_start;
    uint64_t token_count;
    uint32_t layer_count;
    uint32_t k_type;
    uint32_t v_type;
    uint32_t k_row_bytes;
    uint32_t v_row_bytes;
    uint32_t v_element_bytes;
    uint32_t k_idx_row_bytes;
    uint32_t pad52;
    uint64_t payload_offset;
    uint64_t payload_bytes;
    uint64_t flags;
} corvel_kv_page_component_desc;

typedef struct corvel_kv_page_desc {
    uint32_t version;
    int32_t layer_start;
    int32_t layer_end;
    uint32_t pad12;
    uint64_t token_start;
    uint64_t token_count;
    uint32_t layer_count;
    uint32_t k_type;
    uint32_t v_type;
    uint32_t k_row_bytes;
    uint32_t v_row_bytes;
    uint32_t v_element_bytes;
    uint32_t k_idx_row_bytes;
    uint32_t pad60;
    uint64_t payload_bytes;
    uint64_t flags;
    uint32_t codec;
    uint32_t component_count;
    corvel_kv_page_component_desc components[2];
} corvel_kv_page_desc;

CORVEL_STATIC_ASSERT(sizeof(corvel_kv_page_component_desc) == 80, "kv component size");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_component_desc, layer_count) == 24, "comp layers");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_component_desc, k_idx_row_bytes) == 48, "comp kidx");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_component_desc, payload_offset) == 56, "comp off");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_component_desc, flags) == 72, "comp flags");
CORVEL_STATIC_ASSERT(sizeof(corvel_kv_page_desc) == 248, "kv page desc size");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, token_start) == 16, "page token start");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, layer_count) == 32, "page layers");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, k_idx_row_bytes) == 56, "page kidx");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, payload_bytes) == 64, "page payload");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, codec) == 80, "page codec");
CORVEL_STATIC_ASSERT(offsetof(corvel_kv_page_desc, components) == 88, "page components");

typedef struct corvel_cachegen_record_v1 {
    uint32_t version;
    uint32_t kind;
    uint32_t element_bytes;
    uint32_t zero;
    uint64_t payload_offset;
    uint64_t decoded_bytes;
    uint64_t row_count;
    uint64_t transposed_first_row;
    uint64_t transposed_total_rows;
    uint64_t stored_address;
    uint64_t stored_bytes;
} corvel_cachegen_record_v1;

CORVEL_STATIC_ASSERT(sizeof(corvel_cachegen_record_v1) == 72, "cachegen record size");
CORVEL_STATIC_ASSERT(offsetof(corvel_cachegen_record_v1, stored_address) == 56, "cachegen addr");

/* ---- session records ----------------------------------------------------------------------- */

#define CORVEL_MTP_MAX_DRAFT 8

typedef struct corvel_native_mtp_draft {
    int32_t reported;
    uint8_t has_draft;
    uint8_t pad5[3];
    int32_t count;
    int32_t tokens[CORVEL_MTP_MAX_DRAFT];
    uint32_t pad44;
    int64_t draft_metric;
} corvel_native_mtp_draft;

CORVEL_STATIC_ASSERT(sizeof(corvel_native_mtp_draft) == 56, "mtp draft size");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_mtp_draft, count) == 8, "mtp count");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_mtp_draft, tokens) == 12, "mtp tokens");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_mtp_draft, draft_metric) == 48, "mtp metric");

typedef struct corvel_token_logprob_pair {
    int32_t token;
    float logprob;
} corvel_token_logprob_pair;

typedef struct corvel_token_logprobs {
    int32_t token;
    float logprob;
    uint32_t top_count;
    corvel_token_logprob_pair top[CORVEL_MAX_TOP_LOGPROBS];
} corvel_token_logprobs;

CORVEL_STATIC_ASSERT(sizeof(corvel_token_logprobs) == 172, "token logprobs size");
CORVEL_STATIC_ASSERT(offsetof(corvel_token_logprobs, top) == 12, "token logprobs pairs");

/* Per-token signal of the last sampled token (our runtime's own field meanings). */
typedef struct corvel_token_signal {
    int32_t token;
    float logprob;
    float entropy;
    float top_margin;
    uint32_t position;
    uint32_t flags;
} corvel_token_signal;

/* Signal summary over the last `window` sampled tokens. */
typedef struct corvel_signal_window {
    uint32_t window;
    uint32_t count;
    float mean_logprob;
    float min_logprob;
    float mean_entropy;
    float max_entropy;
    uint32_t flags;
} corvel_signal_window;

CORVEL_STATIC_ASSERT(sizeof(corvel_token_signal) == 24, "token signal size");
CORVEL_STATIC_ASSERT(sizeof(corvel_signal_window) == 28, "signal window size");

typedef struct corvel_readout {
    const int32_t* tokens;
    uint64_t count;
    float* logprobs;
} corvel_readout;

typedef struct corvel_iteration_request {
    corvel_session* session;
    const int32_t* tokens;
    uint64_t token_count;
    const int32_t* positions;
    uint64_t position_count;
    const corvel_sampling_config* sampling;
    const corvel_activation_desc* input_desc;
    const void* input_payload;
    uint8_t sampled;
    uint8_t pad65[7];
    const corvel_readout* readout;
} corvel_iteration_request;

CORVEL_STATIC_ASSERT(sizeof(corvel_readout) == 24, "readout size");
CORVEL_STATIC_ASSERT(sizeof(corvel_iteration_request) == 80, "iteration request size");
CORVEL_STATIC_ASSERT(offsetof(corvel_iteration_request, sampling) == 40, "request sampling");
CORVEL_STATIC_ASSERT(offsetof(corvel_iteration_request, sampled) == 64, "request sampled");
CORVEL_STATIC_ASSERT(offsetof(corvel_iteration_request, readout) == 72, "request readout");

/* ---- model records ------------------------------------------------------------------------- */

enum {
    CORVEL_WORKLOAD_CAUSAL_GENERATION = 0,
    CORVEL_WORKLOAD_EMBEDDING = 1,
    CORVEL_WORKLOAD_RERANK = 2,
    CORVEL_WORKLOAD_ENCODER_DECODER = 3,
};

typedef struct corvel_workload_info_v1 {
    uint32_t version;
    uint32_t size;
    uint32_t workload;
    int32_t pooling;
    uint32_t embedding_dimensions;
    uint32_t context_length;
    uint8_t byte24;
    uint8_t byte25;
    uint8_t flag;
    uint8_t reserved;
} corvel_workload_info_v1;

CORVEL_STATIC_ASSERT(sizeof(corvel_workload_info_v1) == 28, "workload size");
CORVEL_STATIC_ASSERT(offsetof(corvel_workload_info_v1, pooling) == 12, "workload value");
CORVEL_STATIC_ASSERT(offsetof(corvel_workload_info_v1, flag) == 26, "workload flag");

typedef struct corvel_tensor_info {
    const char* name;
    int32_t layer_index;
    uint32_t attribute;
    uint32_t ggml_type;
    uint32_t pad20;
    uint64_t byte_size;
    uint64_t element_count;
} corvel_tensor_info;

CORVEL_STATIC_ASSERT(sizeof(corvel_tensor_info) == 40, "tensor info size");
CORVEL_STATIC_ASSERT(offsetof(corvel_tensor_info, layer_index) == 8, "tensor layer");
CORVEL_STATIC_ASSERT(offsetof(corvel_tensor_info, ggml_type) == 16, "tensor type");
CORVEL_STATIC_ASSERT(offsetof(corvel_tensor_info, byte_size) == 24, "tensor bytes");
CORVEL_STATIC_ASSERT(offsetof(corvel_tensor_info, element_count) == 32, "tensor elements");

typedef struct corvel_backend_device {
    uint32_t index;
    uint32_t pad4;
    const char* name;
    const char* description;
    const char* device_id;
    uint64_t memory_free;
    uint64_t memory_total;
    uint32_t device_type;
    uint32_t pad52;
    uint64_t extra;
} corvel_backend_device;

CORVEL_STATIC_ASSERT(sizeof(corvel_backend_device) == 64, "backend device size");
CORVEL_STATIC_ASSERT(offsetof(corvel_backend_device, memory_free) == 32, "device free");
CORVEL_STATIC_ASSERT(offsetof(corvel_backend_device, device_type) == 48, "device type");
CORVEL_STATIC_ASSERT(offsetof(corvel_backend_device, extra) == 56, "device extra");

/* ---- events ---------------------------------------------------------------------------------- */

typedef struct corvel_native_event {
    uint32_t version;
    uint32_t size;
    uint32_t class_value;
    uint32_t code;
    uint32_t emitter;
    uint32_t value20;
    uint64_t values24[6];
    uint64_t value72;
    uint32_t progress_unit;
    uint32_t class_value2;
    uint32_t strict_class;
    uint32_t value92;
    const char* text;
    uint64_t text_len;
    uint64_t tail[4];
} corvel_native_event;

CORVEL_STATIC_ASSERT(sizeof(corvel_native_event) == 144, "native event size");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_event, progress_unit) == 80, "event unit");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_event, text) == 96, "event text");
CORVEL_STATIC_ASSERT(offsetof(corvel_native_event, tail) == 112, "event tail");

typedef void (*corvel_event_callback)(const corvel_native_event* event, void* user_data);

typedef struct corvel_runtime_event_reporter_v1 {
    uint32_t version;
    uint32_t size;
    corvel_event_callback callback;
    void* user_data;
} corvel_runtime_event_reporter_v1;

CORVEL_STATIC_ASSERT(sizeof(corvel_runtime_event_reporter_v1) == 24, "reporter size");

/* ---- checkpoint sources ---------------------------------------------------------------------- */

typedef corvel_status (*corvel_read_tensor_f32_fn)(const char* name, float* dst, uint64_t count,
                                                   const char** error_text, void* user_data);

typedef struct corvel_model_imatrix_entry_v1 {
    const char* name;
    const float* values;
    uint64_t value_count;
} corvel_model_imatrix_entry_v1;

typedef struct corvel_model_source_v1 {
    uint32_t version;
    uint32_t size;
    corvel_read_tensor_f32_fn read_tensor_f32;
    void* user_data;
    const corvel_model_imatrix_entry_v1* imatrix;
    uint64_t imatrix_count;
} corvel_model_source_v1;

CORVEL_STATIC_ASSERT(sizeof(corvel_model_imatrix_entry_v1) == 24, "imatrix entry size");
CORVEL_STATIC_ASSERT(sizeof(corvel_model_source_v1) == 40, "model source size");
CORVEL_STATIC_ASSERT(offsetof(corvel_model_source_v1, imatrix) == 24, "model source imatrix");

/* ---- base library records -------------------------------------------------------------------- */

typedef struct llama_perf_context_data {
    double t_start_ms;
    double t_load_ms;
    double t_p_eval_ms;
    double t_eval_ms;
    int32_t n_p_eval;
    int32_t n_eval;
    int32_t n_reused;
    int32_t pad44;
} llama_perf_context_data;

CORVEL_STATIC_ASSERT(offsetof(llama_perf_context_data, n_eval) == 36, "perf n_eval");
CORVEL_STATIC_ASSERT(offsetof(llama_perf_context_data, n_reused) == 40, "perf n_reused");

/* Log levels of the callbacks: 1 debug, 2 info, 3 warning, 4 error, 5 continuation. */
typedef void (*ggml_log_callback)(int32_t level, const char* text, void* user_data);

/* ---- entry points -----------------------------------------------------------------------------
 */

CORVEL_API uint64_t corvel_abi_features(void);
CORVEL_API void corvel_error_free(corvel_error* error);

CORVEL_API corvel_status corvel_model_open(const char* path, const corvel_runtime_config* config,
                                           corvel_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_model_open_from_parts(const char* const* paths, size_t count,
                                                      const corvel_runtime_config* config,
                                                      corvel_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_model_open_with_events(
    const char* path, const corvel_runtime_config* config,
    const corvel_runtime_event_reporter_v1* reporter, corvel_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_model_open_from_parts_with_events(
    const char* const* paths, size_t count, const corvel_runtime_config* config,
    const corvel_runtime_event_reporter_v1* reporter, corvel_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_model_open_from_source(const void* gguf_header, size_t header_len,
                                                       const corvel_model_source_v1* source,
                                                       int32_t file_type,
                                                       const corvel_runtime_config* config,
                                                       corvel_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_model_free(corvel_model* model, void* reserved);
CORVEL_API llama_model* corvel_model_llama_model(const corvel_model* model);
CORVEL_API uint32_t corvel_model_memory_cache_capabilities(const corvel_model* model);
CORVEL_API corvel_status corvel_model_workload_info_v1(const corvel_model* model,
                                                       corvel_workload_info_v1* info,
                                                       corvel_error** error);
CORVEL_API bool corvel_model_input_activation_boundary(const corvel_model* model,
                                                       corvel_activation_boundary_desc* out);
CORVEL_API bool corvel_model_output_activation_boundary(const corvel_model* model,
                                                        corvel_activation_boundary_desc* out);
CORVEL_API corvel_status corvel_token_is_eog(const corvel_model* model, int32_t token, bool* out,
                                             corvel_error** error);
CORVEL_API bool corvel_model_supports_causal_readout(const corvel_model* model);
CORVEL_API corvel_status
corvel_set_runtime_event_reporter(const corvel_runtime_event_reporter_v1* reporter);
CORVEL_API corvel_status corvel_clear_runtime_event_reporter(void);
CORVEL_API corvel_status corvel_model_attach_mtp_draft_model(corvel_model* model,
                                                             const char* draft_path,
                                                             const corvel_runtime_config* config,
                                                             corvel_error** error);

CORVEL_API corvel_status corvel_tokenize(const corvel_model* model, const char* text,
                                         uint8_t add_special, int32_t* tokens, size_t capacity,
                                         size_t* count, corvel_error** error);
CORVEL_API corvel_status corvel_detokenize(const corvel_model* model, const int32_t* tokens,
                                           size_t count, char* buffer, size_t capacity,
                                           size_t* length, corvel_error** error);
CORVEL_API corvel_status corvel_apply_chat_template_json(
    const corvel_model* model, const char* messages_json, const char* tools_json,
    const char* tool_choice_json, bool render_flag_1, bool enable_thinking_given,
    bool enable_thinking, bool render_flag_2, const char* reasoning_format, const char* kwargs_json,
    const char* chat_template, bool render_flag_3, const char* grammar, const char* json_schema,
    bool render_flag_4, char* prompt, size_t prompt_capacity, size_t* prompt_length, char* metadata,
    size_t metadata_capacity, size_t* metadata_length, corvel_error** error);
CORVEL_API corvel_status corvel_parse_chat_response_json(const char* text, const char* metadata,
                                                         bool is_partial, char* out,
                                                         size_t capacity, size_t* length,
                                                         corvel_error** error);

CORVEL_API const llama_vocab* llama_model_get_vocab(const llama_model* model);
CORVEL_API int32_t llama_vocab_n_tokens(const llama_vocab* vocab);
CORVEL_API int32_t llama_model_meta_val_str(const llama_model* model, const char* key, char* buf,
                                            size_t buf_size);
CORVEL_API void llama_log_set(ggml_log_callback callback, void* user_data);
CORVEL_API void ggml_log_set(ggml_log_callback callback, void* user_data);
CORVEL_API void llama_set_embeddings(llama_context* ctx, bool embeddings);
CORVEL_API float* llama_get_embeddings_ith(llama_context* ctx, int32_t i);
CORVEL_API bool llama_model_is_recurrent(const llama_model* model);
CORVEL_API bool llama_model_is_hybrid(const llama_model* model);
CORVEL_API bool llama_model_is_diffusion(const llama_model* model);
CORVEL_API llama_perf_context_data llama_perf_context(const llama_context* ctx);

CORVEL_API corvel_status corvel_session_create(corvel_model* model, corvel_session** out,
                                               corvel_error** error);
CORVEL_API corvel_status corvel_session_free(corvel_session* session, void* reserved);
CORVEL_API corvel_status corvel_session_sample_current(corvel_session* session,
                                                       const corvel_sampling_config* sampling,
                                                       int32_t* token, corvel_error** error);
/* The four activation arguments of the unframed calls (input descriptor, input payload,
 * output buffer, its capacity) are passed as nulls and zero. */
CORVEL_API corvel_status corvel_decode_step_sampled(
    corvel_session* session, int32_t token, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload, void* output,
    size_t output_capacity, uint64_t* output_written, int32_t* token_out, corvel_error** error);
CORVEL_API corvel_status corvel_decode_step_sampled_mtp(corvel_session* session, int32_t token,
                                                        const corvel_sampling_config* sampling,
                                                        int32_t* token_out, size_t draft_max,
                                                        corvel_native_mtp_draft* draft,
                                                        corvel_error** error);
CORVEL_API corvel_status corvel_decode_step_frame_sampled(
    corvel_session* session, int32_t token, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, corvel_error** error);
CORVEL_API corvel_status corvel_decode_step_frame_sampled_mtp(
    corvel_session* session, int32_t token, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, size_t draft_max, corvel_native_mtp_draft* draft, corvel_error** error);
CORVEL_API corvel_status corvel_prefill_chunk(corvel_session* session, const int32_t* tokens,
                                              size_t count,
                                              const corvel_activation_desc* input_desc,
                                              const void* input_payload, void* output,
                                              size_t output_capacity, uint64_t* output_written,
                                              corvel_error** error);
CORVEL_API corvel_status corvel_prefill_chunk_frame(corvel_session* session, const int32_t* tokens,
                                                    size_t count,
                                                    const corvel_activation_desc* input_desc,
                                                    const void* input_payload,
                                                    corvel_activation_desc* output_desc,
                                                    void* output, size_t capacity, size_t* written,
                                                    corvel_error** error);
CORVEL_API corvel_status corvel_prefill_chunk_frame_with_positions(
    corvel_session* session, const int32_t* tokens, size_t count, const int32_t* positions,
    size_t position_count, const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    corvel_error** error);
CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled(
    corvel_session* session, const int32_t* tokens, size_t count,
    const corvel_sampling_config* sampling, const corvel_activation_desc* input_desc,
    const void* input_payload, corvel_activation_desc* output_desc, void* output, size_t capacity,
    size_t* written, int32_t* token_out, corvel_error** error);
CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled_with_positions(
    corvel_session* session, const int32_t* tokens, size_t count, const int32_t* positions,
    size_t position_count, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, corvel_error** error);
CORVEL_API corvel_status corvel_verify_tokens_frame_sampled(
    corvel_session* session, const int32_t* tokens, size_t count,
    const corvel_sampling_config* sampling, const corvel_activation_desc* input_desc,
    const void* input_payload, corvel_activation_desc* output_desc, void* output, size_t capacity,
    size_t* written, int32_t* verified, size_t verified_capacity, size_t* accepted,
    size_t draft_max, corvel_native_mtp_draft* draft, corvel_error** error);
CORVEL_API corvel_status corvel_session_copy_output_activation_frame(
    corvel_session* session, size_t token_count, corvel_activation_desc* output_desc, void* output,
    size_t capacity, size_t* written, corvel_error** error);
CORVEL_API corvel_status corvel_iteration_batch_sampled(
    const corvel_iteration_request* requests, size_t request_count,
    corvel_activation_desc* output_descs, void* const* outputs, const size_t* capacities,
    size_t* written, uint64_t* sample_request_indices, int32_t* sample_tokens,
    size_t sample_capacity, size_t* sample_count, corvel_error** error);
CORVEL_API corvel_status corvel_session_take_token_logprobs(corvel_session* session,
                                                            corvel_token_logprobs* records,
                                                            size_t capacity, size_t* count,
                                                            corvel_error** error);
CORVEL_API corvel_status corvel_session_configure_chat_sampling(
    corvel_session* session, const corvel_sampling_config* sampling, const char* metadata,
    uint64_t value, corvel_error** error);
CORVEL_API corvel_status corvel_session_embed(corvel_session* session, const int32_t* tokens,
                                              size_t count, float* output, size_t dimensions,
                                              size_t* written, corvel_error** error);
CORVEL_API corvel_status corvel_session_rerank(corvel_session* session, const char* query,
                                               const char* document, float* score,
                                               uint64_t* used_tokens, corvel_error** error);
CORVEL_API corvel_status corvel_session_encode_prompt(corvel_session* session,
                                                      const int32_t* tokens, size_t count,
                                                      int32_t* out, corvel_error** error);
CORVEL_API corvel_status corvel_session_reset(corvel_session* session, corvel_error** error);
CORVEL_API corvel_status corvel_session_set_position(corvel_session* session, int32_t position,
                                                     corvel_error** error);
CORVEL_API corvel_status corvel_trim_session(corvel_session* session, uint64_t token_count,
                                             corvel_error** error);
CORVEL_API corvel_status corvel_retire_verify_checkpoint(corvel_session* session,
                                                         const int32_t* tokens, size_t count,
                                                         corvel_error** error);
CORVEL_API corvel_status corvel_session_verify_rollback_counts(corvel_session* session,
                                                               uint64_t* first, uint64_t* second,
                                                               corvel_error** error);
CORVEL_API corvel_status corvel_session_signal_window(corvel_session* session, uint32_t window,
                                                      corvel_signal_window* out,
                                                      corvel_error** error);
CORVEL_API corvel_status corvel_session_last_token_signal(corvel_session* session,
                                                          corvel_token_signal* out,
                                                          corvel_error** error);
CORVEL_API corvel_status corvel_session_memory_used_cells(corvel_session* session, uint64_t* out,
                                                          corvel_error** error);
CORVEL_API int32_t corvel_session_batch_size(const corvel_session* session);
CORVEL_API int32_t corvel_session_position(const corvel_session* session);
CORVEL_API int32_t corvel_session_sequence_id(const corvel_session* session);
CORVEL_API llama_context* corvel_session_llama_context(corvel_session* session);
CORVEL_API corvel_status corvel_session_begin_external_decode(corvel_session* session,
                                                              corvel_error** error);
CORVEL_API corvel_status corvel_session_end_external_decode(corvel_session* session,
                                                            corvel_error** error);
CORVEL_API corvel_status corvel_session_save_prefix(corvel_session* session, int32_t sequence_id,
                                                    uint64_t token_count, corvel_error** error);
CORVEL_API corvel_status corvel_session_restore_prefix(corvel_session* session, int32_t sequence_id,
                                                       uint64_t second, uint64_t token_count,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_session_drop_sequence(corvel_session* session, int32_t sequence_id,
                                                      corvel_error** error);
CORVEL_API corvel_status corvel_session_restore_token_history(corvel_session* session,
                                                              const int32_t* tokens, size_t count,
                                                              corvel_error** error);
CORVEL_API corvel_status corvel_export_kv_page(corvel_session* session, uint32_t layer_start,
                                               uint32_t layer_end, uint64_t token_start,
                                               uint64_t token_count, corvel_kv_page_desc* desc,
                                               void* buffer, size_t capacity, size_t* size,
                                               corvel_error** error);
CORVEL_API corvel_status corvel_import_kv_page(corvel_session* session,
                                               const corvel_kv_page_desc* desc, const void* bytes,
                                               size_t length, corvel_error** error);
CORVEL_API corvel_status corvel_import_cachegen_kv_page_v1(corvel_session* session,
                                                           const corvel_kv_page_desc* desc,
                                                           const corvel_cachegen_record_v1* records,
                                                           size_t record_count,
                                                           corvel_error** error);
CORVEL_API corvel_status corvel_export_full_state(corvel_session* session, uint32_t layer_start,
                                                  uint32_t layer_end, void* buffer, size_t capacity,
                                                  size_t* size, corvel_error** error);
CORVEL_API corvel_status corvel_import_full_state(corvel_session* session, uint32_t layer_start,
                                                  uint32_t layer_end, const void* bytes,
                                                  size_t length, corvel_error** error);
CORVEL_API corvel_status corvel_export_recurrent_state(corvel_session* session, void* buffer,
                                                       size_t capacity, size_t* size,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_import_recurrent_state(corvel_session* session, const void* bytes,
                                                       size_t length, corvel_error** error);

CORVEL_API corvel_status corvel_backend_device_count(size_t* count, corvel_error** error);
CORVEL_API corvel_status corvel_backend_device_at(size_t index, corvel_backend_device* out,
                                                  corvel_error** error);

CORVEL_API corvel_status corvel_ngram_cache_create(uint16_t ngram_min, uint16_t ngram_max,
                                                   corvel_ngram_cache** out, corvel_error** error);
CORVEL_API corvel_status corvel_ngram_cache_append(corvel_ngram_cache* cache, const int32_t* tokens,
                                                   size_t count, corvel_error** error);
CORVEL_API corvel_status corvel_ngram_cache_reset(corvel_ngram_cache* cache, const int32_t* tokens,
                                                  size_t count, corvel_error** error);
CORVEL_API corvel_status corvel_ngram_cache_draft(corvel_ngram_cache* cache, const int32_t* context,
                                                  size_t context_count, uint16_t limit,
                                                  int32_t* out, size_t capacity, size_t* written,
                                                  corvel_error** error);
CORVEL_API void corvel_ngram_cache_free(corvel_ngram_cache* cache);

CORVEL_API corvel_status corvel_model_info_open(const char* path, corvel_model_info** out,
                                                corvel_error** error);
CORVEL_API corvel_status corvel_model_info_tensor_count(const corvel_model_info* info,
                                                        uint64_t* count, corvel_error** error);
CORVEL_API corvel_status corvel_model_info_tensor_at(const corvel_model_info* info, uint64_t index,
                                                     corvel_tensor_info* out, corvel_error** error);
CORVEL_API void corvel_model_info_free(corvel_model_info* info);

/* ---- stage planner (optional family) ---------------------------------------------------------
 * The record types are completed by the code that fills or reads them; every record starts
 * with a u32 version and a u32 size. */

typedef struct corvel_stage_planner corvel_stage_planner;
typedef struct corvel_stage_plan corvel_stage_plan;
struct corvel_stage_planner_desc_v1;
struct corvel_stage_plan_desc_v1;
struct corvel_stage_plan_resident_tensor_v1;
struct corvel_stage_plan_profile_v1;
struct corvel_stage_plan_value_v1;
struct corvel_stage_plan_state_v1;

CORVEL_API corvel_status
corvel_stage_planner_create_v1(const struct corvel_stage_planner_desc_v1* desc,
                               corvel_stage_planner** out, corvel_error** error);
CORVEL_API corvel_status corvel_stage_planner_realize_v1(corvel_stage_planner* planner,
                                                         int32_t layer_start, int32_t layer_end,
                                                         corvel_stage_plan** out,
                                                         corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_describe_v1(const corvel_stage_plan* plan,
                                                       struct corvel_stage_plan_desc_v1* out,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_resident_tensor_at_v1(
    const corvel_stage_plan* plan, uint64_t index, struct corvel_stage_plan_resident_tensor_v1* out,
    corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_profile_at_v1(const corvel_stage_plan* plan,
                                                         uint64_t profile,
                                                         struct corvel_stage_plan_profile_v1* out,
                                                         corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_value_at_v1(const corvel_stage_plan* plan,
                                                       uint64_t profile, uint32_t kind,
                                                       uint64_t index,
                                                       struct corvel_stage_plan_value_v1* out,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_state_at_v1(const corvel_stage_plan* plan,
                                                       uint64_t profile, uint64_t index,
                                                       struct corvel_stage_plan_state_v1* out,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_string_v1(const corvel_stage_plan* plan, uint64_t word0,
                                                     uint64_t word1, const char** data,
                                                     uint64_t* length, corvel_error** error);
CORVEL_API corvel_status corvel_stage_plan_validate_chain_v1(const corvel_stage_plan* const* plans,
                                                             uint64_t count, corvel_error** error);
CORVEL_API void corvel_stage_plan_free(corvel_stage_plan* plan);
CORVEL_API void corvel_stage_planner_free(corvel_stage_planner* planner);

/* ---- speech recognition, decision models (optional families) ----------------------------------
 * Records without a layout here are completed by the code that fills or reads them. */

typedef struct corvel_asr_model corvel_asr_model;
typedef struct corvel_asr_result corvel_asr_result;
struct corvel_asr_model_info_v1;        /* 48 bytes, size and version filled by the caller */
struct corvel_asr_transcribe_params_v1; /* 40 bytes */
struct corvel_asr_segment_v1;           /* 40 bytes, size and version filled by the caller */
typedef bool (*corvel_asr_cancel_fn)(void* user_data);

CORVEL_API corvel_status corvel_asr_model_open(const char* path, const char* device,
                                               corvel_asr_model** out, corvel_error** error);
CORVEL_API corvel_status corvel_asr_model_info_v1(const corvel_asr_model* model,
                                                  struct corvel_asr_model_info_v1* out,
                                                  corvel_error** error);
CORVEL_API void corvel_asr_model_free(corvel_asr_model* model);
CORVEL_API corvel_status corvel_asr_transcribe(corvel_asr_model* model, const float* samples,
                                               size_t sample_count,
                                               const struct corvel_asr_transcribe_params_v1* params,
                                               corvel_asr_cancel_fn cancel, void* user_data,
                                               corvel_asr_result** out, corvel_error** error);
CORVEL_API size_t corvel_asr_result_segment_count(const corvel_asr_result* result);
CORVEL_API corvel_status corvel_asr_result_segment_v1(const corvel_asr_result* result, size_t index,
                                                      struct corvel_asr_segment_v1* out,
                                                      corvel_error** error);
CORVEL_API const char* corvel_asr_result_language(const corvel_asr_result* result);
CORVEL_API double corvel_asr_result_duration_seconds(const corvel_asr_result* result);
CORVEL_API void corvel_asr_result_free(corvel_asr_result* result);
CORVEL_API corvel_status corvel_asr_decode_audio(const void* bytes, size_t length, float** samples,
                                                 size_t* sample_count, corvel_error** error);
CORVEL_API void corvel_asr_samples_free(float* samples);

typedef struct corvel_ostrel_model corvel_ostrel_model;
struct corvel_ostrel_model_info_v1;   /* 72 bytes */
struct corvel_ostrel_model_memory_v1; /* 40 bytes */

typedef struct corvel_ostrel_sequence {
    uint64_t first_token;
    uint64_t token_count;
    uint32_t kind;
    uint32_t pad20;
    uint64_t first_marker;
    uint64_t marker_count;
} corvel_ostrel_sequence;

CORVEL_STATIC_ASSERT(sizeof(corvel_ostrel_sequence) == 40, "ostrel sequence size");
CORVEL_STATIC_ASSERT(offsetof(corvel_ostrel_sequence, first_marker) == 24, "ostrel markers");

CORVEL_API corvel_status corvel_ostrel_model_open(const char* path, int32_t threads,
                                                  const char* device, corvel_ostrel_model** out,
                                                  corvel_error** error);
CORVEL_API corvel_status corvel_ostrel_model_info_v1(const corvel_ostrel_model* model,
                                                     struct corvel_ostrel_model_info_v1* out,
                                                     corvel_error** error);
CORVEL_API corvel_status corvel_ostrel_model_memory_v1(const corvel_ostrel_model* model,
                                                       struct corvel_ostrel_model_memory_v1* out,
                                                       corvel_error** error);
CORVEL_API corvel_status corvel_ostrel_tokenize(const corvel_ostrel_model* model, const char* text,
                                                size_t length, int32_t* tokens, size_t capacity,
                                                uint64_t* count, corvel_error** error);
CORVEL_API corvel_status corvel_ostrel_read(const corvel_ostrel_model* model, const int32_t* tokens,
                                            size_t token_count, const int32_t* markers,
                                            size_t marker_count,
                                            const corvel_ostrel_sequence* sequences,
                                            size_t sequence_count, float* option_scores,
                                            size_t option_length, float* class_scores,
                                            size_t class_length, corvel_error** error);
CORVEL_API void corvel_ostrel_model_free(corvel_ostrel_model* model);

typedef struct corvel_system_one_slot {
    uint32_t canvas_position;
    uint32_t pad4;
    uint64_t first_label;
    uint64_t label_count;
} corvel_system_one_slot;

CORVEL_STATIC_ASSERT(sizeof(corvel_system_one_slot) == 24, "system one slot size");

CORVEL_API corvel_status corvel_system_one_canvas_length(const corvel_model* model,
                                                         uint64_t* length, corvel_error** error);
CORVEL_API corvel_status corvel_system_one_read(
    const corvel_model* model, const int32_t* prompt, size_t prompt_count, const int32_t* canvas,
    size_t canvas_count, const int32_t* labels, size_t label_count,
    const corvel_system_one_slot* slots, size_t slot_count, float* output, size_t output_capacity,
    uint64_t* written, corvel_error** error);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_FFI_ABI_H */
