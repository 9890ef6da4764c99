// Exported C interface of the stand-in runtime. Every entry catches its own failures and
// answers with a status and an error object; nothing throws across the boundary.
#include <corvel_ffi/abi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat.hpp"
#include "model.hpp"
#include "numerics.hpp"
#include "session.hpp"

using namespace corvel_standin;

struct corvel_model {
    std::unique_ptr<Model> model;
};
struct corvel_session {
    std::unique_ptr<Session> session;
};
struct corvel_model_info {
    std::vector<std::unique_ptr<gguf::File>> files;
    std::vector<std::pair<const gguf::File*, const gguf::TensorInfo*>> tensors;
};
struct corvel_ngram_cache {
    uint16_t min = 1, max = 1;
    std::vector<int32_t> history;
    std::map<std::vector<int32_t>, std::map<int32_t, uint32_t>> next;
    void add_from(size_t start) {
        for (size_t end = std::max<size_t>(start, 1); end <= history.size(); ++end) {
            if (end == history.size()) break;
            for (uint16_t n = min; n <= max && n <= end; ++n) {
                std::vector<int32_t> key(history.begin() + static_cast<std::ptrdiff_t>(end - n),
                                         history.begin() + static_cast<std::ptrdiff_t>(end));
                next[key][history[end]]++;
            }
        }
    }
};

namespace {

corvel_status set_error(corvel_error** error, corvel_status status, const std::string& message) {
    if (error != nullptr) {
        auto* e = new (std::nothrow) corvel_error;
        if (e != nullptr) {
            e->status = status;
            e->message = strdup(message.c_str());
            *error = e;
        }
    }
    return status;
}

corvel_status report(corvel_error** error, const Failure& f) {
    return set_error(error, f.status, f.message);
}

template <class F>
corvel_status guarded(corvel_error** error, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return set_error(error, CORVEL_RUNTIME_ERROR, "out of memory");
    } catch (const std::exception& e) {
        return set_error(error, CORVEL_RUNTIME_ERROR, e.what());
    }
}

#define CORVEL_NEED(cond, msg) \
    if (!(cond)) return set_error(error, CORVEL_INVALID_ARGUMENT, msg)

std::mutex g_reporter_mutex;
corvel_runtime_event_reporter_v1 g_reporter{};
bool g_reporter_set = false;

void emit_event(const corvel_runtime_event_reporter_v1* reporter, uint32_t code, uint32_t unit,
                uint64_t done, uint64_t total, const std::string& text) {
    corvel_native_event ev{};
    ev.version = 1;
    ev.size = sizeof ev;
    ev.class_value = 1;
    ev.code = code;
    ev.emitter = 1;
    ev.values24[0] = done;
    ev.values24[1] = total;
    ev.progress_unit = unit;
    ev.text = text.c_str();
    ev.text_len = text.size();
    if (reporter != nullptr && reporter->version == 1 && reporter->callback != nullptr) {
        reporter->callback(&ev, reporter->user_data);
    }
    corvel_runtime_event_reporter_v1 process{};
    {
        // Called outside the lock, so a reporter may install or clear reporters itself.
        std::lock_guard lock(g_reporter_mutex);
        if (g_reporter_set) process = g_reporter;
    }
    if (process.callback != nullptr) process.callback(&ev, process.user_data);
}

corvel_status open_model(std::vector<std::string> paths, const corvel_runtime_config* config,
                         const corvel_runtime_event_reporter_v1* reporter, corvel_model** out,
                         corvel_error** error) {
    CORVEL_NEED(out != nullptr, "model slot is null");
    CORVEL_NEED(!paths.empty(), "no model path given");
    emit_event(reporter, 1, 0, 0, 0, "model open started");
    auto m = Model::load(paths, config_from_raw(config));
    if (!m) {
        log_line(4, "llama_model_load: error loading model: " + m.error().message);
        emit_event(reporter, 5, 0, 0, 0, m.error().message);
        return report(error, m.error());
    }
    emit_event(reporter, 2, 2, (*m)->files.size(), (*m)->files.size(), "model files read");
    emit_event(reporter, 4, 0, 0, 0, "model open finished");
    *out = new corvel_model{std::move(*m)};
    return CORVEL_OK;
}

std::vector<std::string> part_paths(const char* const* paths, size_t count) {
    std::vector<std::string> out;
    for (size_t k = 0; k < count; ++k) {
        if (paths[k] != nullptr) out.emplace_back(paths[k]);
    }
    return out;
}

// ---- frames ----------------------------------------------------------------------------

void frontier_identity(uint8_t* out, int32_t layer) {
    std::memset(out, 0, 32);
    const char* tag = "corvel.hidden";
    std::memcpy(out, tag, std::strlen(tag));
    std::memcpy(out + 24, &layer, 4);
}

void boundary_part(const Model& m, int32_t layer, corvel_activation_part_desc& p, int64_t tokens) {
    std::memset(&p, 0, sizeof p);
    frontier_identity(p.identity, layer);
    p.identity[31] = 1;
    p.ggml_type = CORVEL_TYPE_F32;
    p.rank = 2;
    p.token_axis = 1;
    p.dimensions[0] = m.n_embd;
    p.dimensions[1] = tokens;
    p.dimensions[2] = p.dimensions[3] = 1;
    p.byte_strides[0] = 4;
    p.byte_strides[1] = 4ull * static_cast<uint64_t>(m.n_embd);
    p.byte_strides[2] = p.byte_strides[3] =
        p.byte_strides[1] * static_cast<uint64_t>(tokens < 0 ? 1 : tokens);
}

size_t frame_bytes(const Model& m, size_t n) {
    return m.last_stage() ? 0 : n * static_cast<size_t>(m.n_embd) * 4;
}

void fill_frame(const Session& s, size_t n, corvel_activation_desc* desc, void* out) {
    const Model& m = s.model;
    std::memset(desc, 0, sizeof *desc);
    desc->version = 2;
    desc->stage_index = m.config.stage_index;
    desc->layer_start = m.layer_start;
    desc->layer_end = m.layer_end;
    desc->token_count = static_cast<uint32_t>(n);
    if (m.last_stage() || n == 0) return;  // the terminal stage hands on no activations
    desc->frame_flags = 1;
    desc->part_count = 1;
    desc->payload_bytes = frame_bytes(m, n);
    frontier_identity(desc->frontier_identity, m.layer_end);
    boundary_part(m, m.layer_end, desc->parts[0], static_cast<int64_t>(n));
    desc->parts[0].payload_bytes = desc->payload_bytes;
    const size_t E = static_cast<size_t>(m.n_embd);
    std::memcpy(out, s.batch_hidden.data() + (s.batch_rows - n) * E, n * E * 4);
}

Result<const float*> input_hidden(const Model& m, const corvel_activation_desc* desc,
                                  const void* payload, size_t n) {
    if (m.first_stage()) return nullptr;
    if (desc == nullptr || payload == nullptr) {
        return fail(CORVEL_INVALID_ARGUMENT, "stage starting at layer "
                                                 + std::to_string(m.layer_start)
                                                 + " needs an input activation frame");
    }
    const auto& p = desc->parts[0];
    const size_t want = n * static_cast<size_t>(m.n_embd) * 4;
    if (desc->part_count < 1 || desc->part_count > CORVEL_ACTIVATION_MAX_PARTS
        || p.ggml_type != CORVEL_TYPE_F32 || p.rank != 2 || p.dimensions[0] != m.n_embd
        || p.dimensions[1] != static_cast<int64_t>(n) || desc->payload_bytes != want
        || p.payload_offset != 0 || p.payload_bytes != want) {
        return fail(CORVEL_INVALID_ARGUMENT,
                    "input activation frame does not match the stage boundary (F32 ["
                        + std::to_string(m.n_embd) + " x " + std::to_string(n) + "])");
    }
    return static_cast<const float*>(payload);
}

struct StepArgs {
    const int32_t* tokens = nullptr;
    size_t count = 0;
    const int32_t* positions = nullptr;
    size_t position_count = 0;
    const corvel_sampling_config* sampling = nullptr;
    bool sample = false;
    const corvel_activation_desc* input_desc = nullptr;
    const void* input_payload = nullptr;
    corvel_activation_desc* output_desc = nullptr;
    void* output = nullptr;
    size_t capacity = 0;
    size_t* written = nullptr;
    int32_t* token_out = nullptr;
    bool all_logits = false;
};

std::vector<int32_t> step_positions(const Session& s, const StepArgs& a) {
    std::vector<int32_t> pos(a.count);
    for (size_t t = 0; t < a.count; ++t) {
        pos[t] = a.position_count ? a.positions[t] : s.n_past + static_cast<int32_t>(t);
    }
    return pos;
}

// Everything a step checks before it may change the session, so a batch can check all of its
// requests before it runs any of them.
corvel_status precheck(Session& s, const StepArgs& a, corvel_error** error) {
    CORVEL_NEED(a.count > 0 && a.tokens != nullptr, "no tokens given");
    CORVEL_NEED(a.sampling == nullptr || a.sampling->revision == CORVEL_SAMPLING_LAYOUT_REVISION,
                "sampling record revision " + std::to_string(a.sampling ? a.sampling->revision : 0)
                    + " is not supported (expected 4)");
    CORVEL_NEED(a.position_count == 0 || a.position_count == a.count,
                "position count " + std::to_string(a.position_count)
                    + " does not match token count " + std::to_string(a.count));
    CORVEL_NEED(!s.external_decode, "session is inside an external-decode scope");
    if (auto in = input_hidden(s.model, a.input_desc, a.input_payload, a.count); !in)
        return report(error, in.error());
    if (auto r = s.validate(a.tokens, a.count, step_positions(s, a).data()); !r)
        return report(error, r.error());
    const size_t need = a.output_desc != nullptr ? frame_bytes(s.model, a.count) : 0;
    if (a.written != nullptr) *a.written = need;
    if (need > a.capacity) {
        return set_error(error, CORVEL_BUFFER_TOO_SMALL,
                         "activation output needs " + std::to_string(need) + " bytes, capacity is "
                             + std::to_string(a.capacity));
    }
    return CORVEL_OK;
}

corvel_status run_step(Session& s, const StepArgs& a, corvel_error** error) {
    if (auto st = precheck(s, a, error); st != CORVEL_OK) return st;
    const std::vector<int32_t> pos = step_positions(s, a);
    auto in = input_hidden(s.model, a.input_desc, a.input_payload, a.count);
    if (auto r = s.evaluate(a.tokens, *in, a.count, pos.data(), a.all_logits); !r)
        return report(error, r.error());
    if (a.output_desc != nullptr) fill_frame(s, a.count, a.output_desc, a.output);
    if (a.token_out != nullptr) *a.token_out = -1;
    if (a.sample && a.token_out != nullptr && s.model.last_stage()) {
        *a.token_out = s.sample(s.last_logits(), a.sampling, pos.back() + 1);
    }
    return CORVEL_OK;
}

Session* sess(corvel_session* s) {
    return s != nullptr ? s->session.get() : nullptr;
}

// ---- state blobs -------------------------------------------------------------------------

constexpr uint32_t kStateMagic = 0x54534356;  // "VCST"

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
}

std::vector<uint8_t> full_state(const Session& s, int32_t ls, int32_t le) {
    std::vector<uint8_t> out;
    const uint32_t head[8] = {kStateMagic,
                              1,
                              static_cast<uint32_t>(ls),
                              static_cast<uint32_t>(le),
                              static_cast<uint32_t>(s.n_past),
                              static_cast<uint32_t>(s.model.kv_dim),
                              s.kv.k_type,
                              s.kv.v_type};
    put_bytes(out, head, sizeof head);
    put_bytes(out, s.history.data(), s.history.size() * 4);
    const uint32_t nl = static_cast<uint32_t>(s.batch_logit_rows ? 1 : 0);
    put_bytes(out, &nl, 4);
    if (nl) put_bytes(out, s.last_logits(), static_cast<size_t>(s.model.n_vocab) * 4);
    for (int32_t l = ls; l < le; ++l) {
        put_bytes(out, s.kv.k[static_cast<size_t>(l)].data(),
                  static_cast<size_t>(s.n_past) * s.kv.k_row_bytes);
        put_bytes(out, s.kv.v[static_cast<size_t>(l)].data(),
                  static_cast<size_t>(s.n_past) * s.kv.v_row_bytes);
    }
    return out;
}

Result<void> import_state(Session& s, int32_t ls, int32_t le, const uint8_t* p, size_t len) {
    uint32_t head[8];
    if (len < sizeof head) return fail(CORVEL_INVALID_ARGUMENT, "state blob is truncated");
    std::memcpy(head, p, sizeof head);
    if (head[0] != kStateMagic || head[1] != 1)
        return fail(CORVEL_INVALID_ARGUMENT, "state blob has an unknown format");
    if (static_cast<int32_t>(head[2]) != ls || static_cast<int32_t>(head[3]) != le) {
        return fail(CORVEL_INVALID_ARGUMENT, "state blob covers other layers");
    }
    if (head[5] != static_cast<uint32_t>(s.model.kv_dim) || head[6] != s.kv.k_type
        || head[7] != s.kv.v_type) {
        return fail(CORVEL_INVALID_ARGUMENT, "state blob was exported with another KV layout");
    }
    const auto n = static_cast<int32_t>(head[4]);
    if (n > s.kv.n_ctx) return fail(CORVEL_INVALID_ARGUMENT, "state blob exceeds the context size");
    const size_t V = static_cast<size_t>(s.model.n_vocab);
    size_t off = sizeof head;
    auto take = [&](size_t bytes) -> const uint8_t* {
        if (len - off < bytes) return nullptr;
        const uint8_t* at = p + off;
        off += bytes;
        return at;
    };
    const uint8_t* hist = take(static_cast<size_t>(n) * 4);
    const uint8_t* nlp = take(4);
    if (hist == nullptr || nlp == nullptr)
        return fail(CORVEL_INVALID_ARGUMENT, "state blob is truncated");
    uint32_t nl;
    std::memcpy(&nl, nlp, 4);
    const uint8_t* logits = nl ? take(V * 4) : nullptr;
    if (nl && logits == nullptr) return fail(CORVEL_INVALID_ARGUMENT, "state blob is truncated");
    const size_t kv_bytes = static_cast<size_t>(n) * (s.kv.k_row_bytes + s.kv.v_row_bytes)
                            * static_cast<size_t>(le - ls);
    if (len - off != kv_bytes)
        return fail(CORVEL_INVALID_ARGUMENT, "state blob length does not match its header");
    for (int32_t l = ls; l < le; ++l) {
        std::memcpy(s.kv.k[static_cast<size_t>(l)].data(),
                    take(static_cast<size_t>(n) * s.kv.k_row_bytes),
                    static_cast<size_t>(n) * s.kv.k_row_bytes);
        std::memcpy(s.kv.v[static_cast<size_t>(l)].data(),
                    take(static_cast<size_t>(n) * s.kv.v_row_bytes),
                    static_cast<size_t>(n) * s.kv.v_row_bytes);
        s.kv.refresh(static_cast<size_t>(l), 0, static_cast<size_t>(n));
    }
    s.history.resize(static_cast<size_t>(n));
    std::memcpy(s.history.data(), hist, static_cast<size_t>(n) * 4);
    s.n_past = n;
    s.batch_logits.clear();
    s.batch_logit_rows = 0;
    s.batch_positions.clear();
    if (nl) {
        s.batch_logits.resize(V);
        std::memcpy(s.batch_logits.data(), logits, V * 4);
        s.batch_logit_rows = 1;
        s.batch_positions = {n - 1};
    }
    return {};
}

uint32_t element_bytes(uint32_t type) {
    return type == CORVEL_TYPE_F32 ? 4 : type == CORVEL_TYPE_F16 ? 2 : 1;
}

}  // namespace

extern "C" {

CORVEL_API uint64_t corvel_abi_features(void) {
    return CORVEL_FEATURE_RUNTIME_EVENTS | CORVEL_FEATURE_RUNTIME_EVENT_REPORTER
           | CORVEL_FEATURE_NON_CHAT_WORKLOADS;
}

CORVEL_API void corvel_error_free(corvel_error* error) {
    if (error == nullptr) return;
    std::free(error->message);
    delete error;
}

CORVEL_API corvel_status corvel_model_open(const char* path, const corvel_runtime_config* config,
                                           corvel_model** out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(path != nullptr, "model path is null");
        return open_model({path}, config, nullptr, out, error);
    });
}

CORVEL_API corvel_status corvel_model_open_from_parts(const char* const* paths, size_t count,
                                                      const corvel_runtime_config* config,
                                                      corvel_model** out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(paths != nullptr, "part paths are null");
        return open_model(part_paths(paths, count), config, nullptr, out, error);
    });
}

CORVEL_API corvel_status corvel_model_open_with_events(
    const char* path, const corvel_runtime_config* config,
    const corvel_runtime_event_reporter_v1* reporter, corvel_model** out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(path != nullptr, "model path is null");
        return open_model({path}, config, reporter, out, error);
    });
}

CORVEL_API corvel_status corvel_model_open_from_parts_with_events(
    const char* const* paths, size_t count, const corvel_runtime_config* config,
    const corvel_runtime_event_reporter_v1* reporter, corvel_model** out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(paths != nullptr, "part paths are null");
        return open_model(part_paths(paths, count), config, reporter, out, error);
    });
}

CORVEL_API corvel_status corvel_model_open_from_source(const void* gguf_header, size_t header_len,
                                                       const corvel_model_source_v1* source,
                                                       int32_t file_type,
                                                       const corvel_runtime_config* config,
                                                       corvel_model** out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(gguf_header != nullptr && source != nullptr && out != nullptr,
                    "header, source record or model slot is null");
        auto m = Model::load_from_source(static_cast<const uint8_t*>(gguf_header), header_len,
                                         *source, file_type, config_from_raw(config));
        if (!m) {
            log_line(4, "llama_model_load: error loading model: " + m.error().message);
            return report(error, m.error());
        }
        *out = new corvel_model{std::move(*m)};
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_model_free(corvel_model* model, void*) {
    if (model != nullptr) emit_event(nullptr, 500, 0, 0, 0, "model released");
    delete model;
    return CORVEL_OK;
}

CORVEL_API llama_model* corvel_model_llama_model(const corvel_model* model) {
    return reinterpret_cast<llama_model*>(const_cast<corvel_model*>(model));
}

CORVEL_API uint32_t corvel_model_memory_cache_capabilities(const corvel_model* model) {
    return model != nullptr ? 1u : 0u;  // bit 0: the KV cache can be trimmed and paged
}

CORVEL_API corvel_status corvel_model_workload_info_v1(const corvel_model* model,
                                                       corvel_workload_info_v1* info,
                                                       corvel_error** error) {
    CORVEL_NEED(model != nullptr && info != nullptr, "model or descriptor is null");
    CORVEL_NEED(info->version == 1 && info->size == sizeof *info,
                "workload descriptor version or size is unsupported");
    const Model& m = *model->model;
    info->workload = m.pooling != 0 ? CORVEL_WORKLOAD_EMBEDDING : CORVEL_WORKLOAD_CAUSAL_GENERATION;
    info->pooling = m.pooling != 0 ? m.pooling : -1;
    info->embedding_dimensions = static_cast<uint32_t>(m.n_embd);
    info->context_length = static_cast<uint32_t>(m.n_ctx_train);
    info->byte24 = m.last_stage() ? 1 : 0;
    info->byte25 = m.first_stage() ? 1 : 0;
    info->flag = 1;
    return CORVEL_OK;
}

CORVEL_API bool corvel_model_input_activation_boundary(const corvel_model* model,
                                                       corvel_activation_boundary_desc* out) {
    if (model == nullptr || out == nullptr || model->model->first_stage()) return false;
    const Model& m = *model->model;
    out->version = 2;
    out->part_count = 1;
    frontier_identity(out->frontier_identity, m.layer_start);
    boundary_part(m, m.layer_start, out->parts[0], -1);
    return true;
}

CORVEL_API bool corvel_model_output_activation_boundary(const corvel_model* model,
                                                        corvel_activation_boundary_desc* out) {
    if (model == nullptr || out == nullptr || model->model->last_stage()) return false;
    const Model& m = *model->model;
    out->version = 2;
    out->part_count = 1;
    frontier_identity(out->frontier_identity, m.layer_end);
    boundary_part(m, m.layer_end, out->parts[0], -1);
    return true;
}

CORVEL_API corvel_status corvel_token_is_eog(const corvel_model* model, int32_t token, bool* out,
                                             corvel_error** error) {
    CORVEL_NEED(model != nullptr && out != nullptr, "model or answer slot is null");
    const Vocab& v = model->model->vocab;
    CORVEL_NEED(token >= 0 && token < v.size(),
                "token id " + std::to_string(token) + " is outside the vocabulary");
    *out = v.eog[static_cast<size_t>(token)];
    return CORVEL_OK;
}

CORVEL_API bool corvel_model_supports_causal_readout(const corvel_model* model) {
    return model != nullptr && model->model->last_stage() && model->model->pooling == 0;
}

CORVEL_API corvel_status
corvel_set_runtime_event_reporter(const corvel_runtime_event_reporter_v1* reporter) {
    if (reporter == nullptr || reporter->version != 1 || reporter->size != sizeof *reporter)
        return CORVEL_INVALID_ARGUMENT;
    std::lock_guard lock(g_reporter_mutex);
    g_reporter = *reporter;
    g_reporter_set = true;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_clear_runtime_event_reporter(void) {
    std::lock_guard lock(g_reporter_mutex);
    g_reporter_set = false;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_model_attach_mtp_draft_model(corvel_model*, const char*,
                                                             const corvel_runtime_config*,
                                                             corvel_error** error) {
    return set_error(error, CORVEL_UNSUPPORTED,
                     "multi-token-prediction drafts are not supported by this runtime");
}

// ---- tokenizer and chat --------------------------------------------------------------------

CORVEL_API corvel_status corvel_tokenize(const corvel_model* model, const char* text,
                                         uint8_t add_special, int32_t* tokens, size_t capacity,
                                         size_t* count, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(model != nullptr && text != nullptr && count != nullptr,
                    "model, text or count slot is null");
        const auto ids = model->model->vocab.tokenize(text, add_special != 0);
        *count = ids.size();
        if (ids.size() > capacity || (tokens == nullptr && !ids.empty())) {
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "token buffer too small");
        }
        std::copy(ids.begin(), ids.end(), tokens);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_detokenize(const corvel_model* model, const int32_t* tokens,
                                           size_t count, char* buffer, size_t capacity,
                                           size_t* length, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(model != nullptr && length != nullptr && (tokens != nullptr || count == 0),
                    "model, tokens or length slot is null");
        const Vocab& v = model->model->vocab;
        std::string out;
        for (size_t k = 0; k < count; ++k) {
            CORVEL_NEED(tokens[k] >= 0 && tokens[k] < v.size(),
                        "token id " + std::to_string(tokens[k]) + " is outside the vocabulary");
            out += v.piece(tokens[k]);
        }
        *length = out.size();
        if (out.size() > capacity || (buffer == nullptr && !out.empty())) {
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "byte buffer too small");
        }
        if (!out.empty()) std::memcpy(buffer, out.data(), out.size());
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_apply_chat_template_json(
    const corvel_model* model, const char* messages_json, const char* tools_json, const char*, bool,
    bool enable_thinking_given, bool enable_thinking, bool add_generation_prompt,
    const char* reasoning_format, const char*, const char* chat_template, bool, const char* grammar,
    const char* json_schema, bool, char* prompt, size_t prompt_capacity, size_t* prompt_length,
    char* metadata, size_t metadata_capacity, size_t* metadata_length, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(model != nullptr && messages_json != nullptr && prompt_length != nullptr
                        && metadata_length != nullptr,
                    "model, messages or length slots are null");
        if ((grammar != nullptr && *grammar != 0)
            || (json_schema != nullptr && *json_schema != 0)) {
            return set_error(
                error, CORVEL_UNSUPPORTED,
                "grammar and JSON-schema constrained sampling are not supported by this runtime");
        }
        ChatRequest req;
        req.messages_json = messages_json;
        req.tools_json = tools_json ? tools_json : "";
        req.template_text = chat_template ? chat_template : model->model->chat_template;
        req.add_generation_prompt = add_generation_prompt;
        req.enable_thinking =
            enable_thinking_given ? std::optional<bool>(enable_thinking) : std::nullopt;
        req.reasoning_format = reasoning_format ? reasoning_format : "";
        auto rendered = render_chat(req);
        if (!rendered) return report(error, rendered.error());
        *prompt_length = rendered->prompt.size();
        *metadata_length = rendered->metadata.size();
        if (rendered->prompt.size() > prompt_capacity
            || rendered->metadata.size() > metadata_capacity || prompt == nullptr
            || metadata == nullptr) {
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "chat template buffers too small");
        }
        std::memcpy(prompt, rendered->prompt.data(), rendered->prompt.size());
        std::memcpy(metadata, rendered->metadata.data(), rendered->metadata.size());
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_parse_chat_response_json(const char* text, const char* metadata,
                                                         bool is_partial, char* out,
                                                         size_t capacity, size_t* length,
                                                         corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(text != nullptr && length != nullptr, "text or length slot is null");
        auto parsed = parse_chat_response(text, metadata ? metadata : "", is_partial);
        if (!parsed) return report(error, parsed.error());
        *length = parsed->size();
        if (parsed->size() > capacity || out == nullptr) {
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "output buffer too small");
        }
        std::memcpy(out, parsed->data(), parsed->size());
        return CORVEL_OK;
    });
}

CORVEL_API const llama_vocab* llama_model_get_vocab(const llama_model* model) {
    if (model == nullptr) return nullptr;
    return reinterpret_cast<const llama_vocab*>(
        &reinterpret_cast<const corvel_model*>(model)->model->vocab);
}

CORVEL_API int32_t llama_vocab_n_tokens(const llama_vocab* vocab) {
    return vocab != nullptr ? reinterpret_cast<const Vocab*>(vocab)->size() : -1;
}

CORVEL_API int32_t llama_model_meta_val_str(const llama_model* model, const char* key, char* buf,
                                            size_t buf_size) {
    if (model == nullptr || key == nullptr) return -1;
    const Model& m = *reinterpret_cast<const corvel_model*>(model)->model;
    for (const auto& [k, v] : m.meta_text) {
        if (k != key) continue;
        if (buf != nullptr && buf_size > 0) {
            const size_t n = std::min(v.size(), buf_size - 1);
            std::memcpy(buf, v.data(), n);
            buf[n] = 0;
        }
        return static_cast<int32_t>(v.size());
    }
    return -1;
}

CORVEL_API void llama_log_set(ggml_log_callback callback, void* user_data) {
    set_log_callback(callback, user_data);
}
CORVEL_API void ggml_log_set(ggml_log_callback callback, void* user_data) {
    set_log_callback(callback, user_data);
}

CORVEL_API void llama_set_embeddings(llama_context* ctx, bool embeddings) {
    if (ctx != nullptr) reinterpret_cast<Session*>(ctx)->embeddings_enabled = embeddings;
}

CORVEL_API float* llama_get_embeddings_ith(llama_context* ctx, int32_t i) {
    if (ctx == nullptr) return nullptr;
    auto* s = reinterpret_cast<Session*>(ctx);
    if (!s->embeddings_enabled || s->batch_rows == 0) return nullptr;
    const auto rows = static_cast<int32_t>(s->batch_rows);
    const int32_t row = i < 0 ? rows + i : i;
    if (row < 0 || row >= rows) return nullptr;
    return s->batch_hidden.data() + static_cast<size_t>(row) * static_cast<size_t>(s->model.n_embd);
}

CORVEL_API bool llama_model_is_recurrent(const llama_model*) {
    return false;
}
CORVEL_API bool llama_model_is_hybrid(const llama_model*) {
    return false;
}
CORVEL_API bool llama_model_is_diffusion(const llama_model*) {
    return false;
}

CORVEL_API llama_perf_context_data llama_perf_context(const llama_context* ctx) {
    llama_perf_context_data d{};
    if (ctx != nullptr) {
        const auto* s = reinterpret_cast<const Session*>(ctx);
        d.n_eval = static_cast<int32_t>(s->n_eval);
        d.n_p_eval = static_cast<int32_t>(s->n_p_eval);
    }
    return d;
}

// ---- sessions ----------------------------------------------------------------------------

CORVEL_API corvel_status corvel_session_create(corvel_model* model, corvel_session** out,
                                               corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(model != nullptr && out != nullptr, "model or session slot is null");
        auto s = std::make_unique<Session>(*model->model);
        {
            std::lock_guard lock(model->model->prefix_mutex);
            s->sequence_id = model->model->next_sequence_id++ % model->model->config.lane_count;
        }
        const Model& m = *model->model;
        const double k_mib = static_cast<double>(s->kv.k_row_bytes) * s->kv.n_ctx
                             * (m.layer_end - m.layer_start) / 1048576.0;
        const double v_mib = static_cast<double>(s->kv.v_row_bytes) * s->kv.n_ctx
                             * (m.layer_end - m.layer_start) / 1048576.0;
        char line[256];
        std::snprintf(line, sizeof line,
                      "llama_kv_cache: size = %7.2f MiB (%6d cells, %3d layers, 1/1 seqs), K (%s): "
                      "%7.2f MiB, V (%s): %7.2f MiB",
                      k_mib + v_mib, s->kv.n_ctx, m.layer_end - m.layer_start,
                      type_name(s->kv.k_type), k_mib, type_name(s->kv.v_type), v_mib);
        log_line(2, line);
        for (int32_t l = m.layer_start; l < m.layer_end; ++l) {
            std::snprintf(line, sizeof line, "llama_kv_cache: layer %3d: dev = CPU", l);
            log_line(2, line);
        }
        std::snprintf(line, sizeof line, "llama_kv_cache:        CPU KV buffer size = %8.2f MiB",
                      k_mib + v_mib);
        log_line(2, line);
        const double compute_mib =
            4.0 * static_cast<double>(m.n_embd + m.n_vocab) * m.config.n_ubatch / 1048576.0;
        std::snprintf(line, sizeof line,
                      "llama_context:        CPU compute buffer size = %8.2f MiB", compute_mib);
        log_line(2, line);
        *out = new corvel_session{std::move(s)};
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_free(corvel_session* session, void*) {
    delete session;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_sample_current(corvel_session* session,
                                                       const corvel_sampling_config* sampling,
                                                       int32_t* token, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && token != nullptr, "session or token slot is null");
        CORVEL_NEED(sampling == nullptr || sampling->revision == CORVEL_SAMPLING_LAYOUT_REVISION,
                    "sampling record revision is not supported");
        if (s->last_logits() == nullptr)
            return set_error(error, CORVEL_INVALID_ARGUMENT,
                             "session has no logits to sample from");
        *token = s->sample(s->last_logits(), sampling, s->n_past);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_decode_step_sampled(corvel_session* session, int32_t token,
                                                    const corvel_sampling_config* sampling,
                                                    const corvel_activation_desc* input_desc,
                                                    const void* input_payload, void*, size_t,
                                                    uint64_t* output_written, int32_t* token_out,
                                                    corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr, "session is null");
        StepArgs a;
        a.tokens = &token;
        a.count = 1;
        a.sampling = sampling;
        a.sample = true;
        a.input_desc = input_desc;
        a.input_payload = input_payload;
        a.token_out = token_out;
        if (output_written != nullptr) *output_written = 0;
        return run_step(*s, a, error);
    });
}

CORVEL_API corvel_status corvel_decode_step_frame_sampled(
    corvel_session* session, int32_t token, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && output_desc != nullptr, "session or output descriptor is null");
        StepArgs a;
        a.tokens = &token;
        a.count = 1;
        a.sampling = sampling;
        a.sample = true;
        a.input_desc = input_desc;
        a.input_payload = input_payload;
        a.output_desc = output_desc;
        a.output = output;
        a.capacity = output == nullptr ? 0 : capacity;
        a.written = written;
        a.token_out = token_out;
        return run_step(*s, a, error);
    });
}

CORVEL_API corvel_status corvel_decode_step_frame_sampled_mtp(
    corvel_session* session, int32_t token, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, size_t, corvel_native_mtp_draft* draft, corvel_error** error) {
    if (draft != nullptr)
        std::memset(draft, 0, sizeof *draft);  // no multi-token head: never a draft
    return corvel_decode_step_frame_sampled(session, token, sampling, input_desc, input_payload,
                                            output_desc, output, capacity, written, token_out,
                                            error);
}

CORVEL_API corvel_status corvel_prefill_chunk(corvel_session* session, const int32_t* tokens,
                                              size_t count,
                                              const corvel_activation_desc* input_desc,
                                              const void* input_payload, void*, size_t,
                                              uint64_t* output_written, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr, "session is null");
        StepArgs a;
        a.tokens = tokens;
        a.count = count;
        a.input_desc = input_desc;
        a.input_payload = input_payload;
        if (output_written != nullptr) *output_written = 0;
        return run_step(*s, a, error);
    });
}

namespace {
corvel_status prefill_frame(corvel_session* session, const int32_t* tokens, size_t count,
                            const int32_t* positions, size_t position_count,
                            const corvel_sampling_config* sampling, bool sample,
                            const corvel_activation_desc* input_desc, const void* input_payload,
                            corvel_activation_desc* output_desc, void* output, size_t capacity,
                            size_t* written, int32_t* token_out, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && output_desc != nullptr, "session or output descriptor is null");
        StepArgs a;
        a.tokens = tokens;
        a.count = count;
        a.positions = positions;
        a.position_count = positions != nullptr ? position_count : 0;
        a.sampling = sampling;
        a.sample = sample;
        a.input_desc = input_desc;
        a.input_payload = input_payload;
        a.output_desc = output_desc;
        a.output = output;
        a.capacity = output == nullptr ? 0 : capacity;
        a.written = written;
        a.token_out = token_out;
        return run_step(*s, a, error);
    });
}
}  // namespace

CORVEL_API corvel_status corvel_prefill_chunk_frame(corvel_session* session, const int32_t* tokens,
                                                    size_t count,
                                                    const corvel_activation_desc* input_desc,
                                                    const void* input_payload,
                                                    corvel_activation_desc* output_desc,
                                                    void* output, size_t capacity, size_t* written,
                                                    corvel_error** error) {
    return prefill_frame(session, tokens, count, nullptr, 0, nullptr, false, input_desc,
                         input_payload, output_desc, output, capacity, written, nullptr, error);
}

CORVEL_API corvel_status corvel_prefill_chunk_frame_with_positions(
    corvel_session* session, const int32_t* tokens, size_t count, const int32_t* positions,
    size_t position_count, const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    corvel_error** error) {
    return prefill_frame(session, tokens, count, positions, position_count, nullptr, false,
                         input_desc, input_payload, output_desc, output, capacity, written, nullptr,
                         error);
}

CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled(
    corvel_session* session, const int32_t* tokens, size_t count,
    const corvel_sampling_config* sampling, const corvel_activation_desc* input_desc,
    const void* input_payload, corvel_activation_desc* output_desc, void* output, size_t capacity,
    size_t* written, int32_t* token_out, corvel_error** error) {
    return prefill_frame(session, tokens, count, nullptr, 0, sampling, true, input_desc,
                         input_payload, output_desc, output, capacity, written, token_out, error);
}

CORVEL_API corvel_status corvel_prefill_chunk_frame_sampled_with_positions(
    corvel_session* session, const int32_t* tokens, size_t count, const int32_t* positions,
    size_t position_count, const corvel_sampling_config* sampling,
    const corvel_activation_desc* input_desc, const void* input_payload,
    corvel_activation_desc* output_desc, void* output, size_t capacity, size_t* written,
    int32_t* token_out, corvel_error** error) {
    return prefill_frame(session, tokens, count, positions, position_count, sampling, true,
                         input_desc, input_payload, output_desc, output, capacity, written,
                         token_out, error);
}

CORVEL_API corvel_status corvel_verify_tokens_frame_sampled(
    corvel_session* session, const int32_t* tokens, size_t count,
    const corvel_sampling_config* sampling, const corvel_activation_desc* input_desc,
    const void* input_payload, corvel_activation_desc* output_desc, void* output, size_t capacity,
    size_t* written, int32_t* verified, size_t verified_capacity, size_t* accepted, size_t,
    corvel_native_mtp_draft* draft, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && accepted != nullptr, "session or accepted slot is null");
        CORVEL_NEED(s->model.last_stage(),
                    "verification needs the stage that computes the model's output");
        CORVEL_NEED(verified != nullptr && verified_capacity >= count,
                    "verified-token buffer is too small");
        if (draft != nullptr) std::memset(draft, 0, sizeof *draft);
        corvel_activation_desc scratch{};
        StepArgs a;
        a.tokens = tokens;
        a.count = count;
        a.sampling = sampling;
        a.input_desc = input_desc;
        a.input_payload = input_payload;
        a.output_desc = output_desc != nullptr ? output_desc : &scratch;
        a.output = output;
        a.capacity = output == nullptr ? 0 : capacity;
        a.written = written;
        a.all_logits = true;
        const int32_t start = s->n_past;
        if (auto st = run_step(*s, a, error); st != CORVEL_OK) return st;
        // Draft tokens are accepted while the model agrees; the first disagreement is
        // accepted too, as the model's own correction.
        size_t n_ok = 0;
        for (size_t i = 0; i < count; ++i) {
            verified[i] =
                s->sample(s->logits_row(i), sampling, start + static_cast<int32_t>(i) + 1);
            ++n_ok;
            if (i + 1 < count && verified[i] != tokens[i + 1]) break;
        }
        *accepted = n_ok;
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_copy_output_activation_frame(
    corvel_session* session, size_t token_count, corvel_activation_desc* output_desc, void* output,
    size_t capacity, size_t* written, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && output_desc != nullptr && written != nullptr,
                    "session, descriptor or length slot is null");
        CORVEL_NEED(token_count <= s->batch_rows,
                    "the last batch holds only " + std::to_string(s->batch_rows) + " tokens");
        const size_t need = token_count * static_cast<size_t>(s->model.n_embd) * 4;
        *written = need;
        if (need > capacity || (output == nullptr && need > 0))
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "output buffer too small");
        std::memset(output_desc, 0, sizeof *output_desc);
        output_desc->version = 2;
        output_desc->stage_index = s->model.config.stage_index;
        output_desc->layer_start = s->model.layer_start;
        output_desc->layer_end = s->model.layer_end;
        output_desc->token_count = static_cast<uint32_t>(token_count);
        if (token_count == 0) return CORVEL_OK;
        output_desc->frame_flags = 1;
        output_desc->part_count = 1;
        output_desc->payload_bytes = need;
        frontier_identity(output_desc->frontier_identity, s->model.layer_end);
        boundary_part(s->model, s->model.layer_end, output_desc->parts[0],
                      static_cast<int64_t>(token_count));
        output_desc->parts[0].payload_bytes = need;
        std::memcpy(output,
                    s->batch_hidden.data()
                        + (s->batch_rows - token_count) * static_cast<size_t>(s->model.n_embd),
                    need);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_iteration_batch_sampled(
    const corvel_iteration_request* requests, size_t request_count,
    corvel_activation_desc* output_descs, void* const* outputs, const size_t* capacities,
    size_t* written, uint64_t* sample_request_indices, int32_t* sample_tokens,
    size_t sample_capacity, size_t* sample_count, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(sample_count != nullptr, "sample-count slot is null");
        *sample_count = 0;
        if (request_count == 0) return CORVEL_OK;
        CORVEL_NEED(requests != nullptr && output_descs != nullptr && outputs != nullptr
                        && capacities != nullptr && written != nullptr,
                    "request or output arrays are null");
        std::vector<StepArgs> args(request_count);
        bool too_small = false;
        for (size_t k = 0; k < request_count; ++k) {
            const auto& r = requests[k];
            Session* s = sess(r.session);
            CORVEL_NEED(s != nullptr, "request " + std::to_string(k) + " has no session");
            for (size_t j = 0; j < k; ++j) {
                CORVEL_NEED(requests[j].session != r.session, "two requests share one session");
            }
            StepArgs& a = args[k];
            a.tokens = r.tokens;
            a.count = static_cast<size_t>(r.token_count);
            a.positions = r.positions;
            a.position_count = r.positions != nullptr ? static_cast<size_t>(r.position_count) : 0;
            a.sampling = r.sampling;
            a.sample = r.sampled != 0;
            a.input_desc = r.input_desc;
            a.input_payload = r.input_payload;
            a.output_desc = &output_descs[k];
            a.output = outputs[k];
            a.capacity = outputs[k] == nullptr ? 0 : capacities[k];
            a.written = &written[k];
            corvel_error* inner = nullptr;
            const corvel_status st = precheck(*s, a, &inner);
            if (st == CORVEL_BUFFER_TOO_SMALL) {
                too_small = true;
                corvel_error_free(inner);
                continue;
            }
            if (st != CORVEL_OK) {
                const std::string msg = "request " + std::to_string(k) + ": "
                                        + (inner && inner->message ? inner->message : "");
                corvel_error_free(inner);
                return set_error(error, st, msg);
            }
            if (r.readout != nullptr) {
                CORVEL_NEED(!a.sample,
                            "request " + std::to_string(k) + ": a readout cannot sample");
                CORVEL_NEED(r.readout->count == 0
                                || (r.readout->tokens != nullptr && r.readout->logprobs != nullptr),
                            "request " + std::to_string(k) + ": readout arrays are null");
            }
        }
        // Sizes are answered before any session changes, so the caller can repeat the call.
        if (too_small)
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "activation output buffers too small");
        size_t samples = 0;
        for (size_t k = 0; k < request_count; ++k) {
            if (args[k].sample && sess(requests[k].session)->model.last_stage()) ++samples;
        }
        CORVEL_NEED(samples == 0
                        || (samples <= sample_capacity && sample_request_indices != nullptr
                            && sample_tokens != nullptr),
                    "sample arrays are too small");
        for (size_t k = 0; k < request_count; ++k) {
            Session& s = *sess(requests[k].session);
            int32_t token = -1;
            args[k].token_out = &token;
            if (auto st = run_step(s, args[k], error); st != CORVEL_OK) return st;
            if (args[k].sample && s.model.last_stage()) {
                CORVEL_NEED(*sample_count < sample_capacity, "sample arrays are too small");
                sample_request_indices[*sample_count] = k;
                sample_tokens[*sample_count] = token;
                ++*sample_count;
            }
            if (const corvel_readout* ro = requests[k].readout; ro != nullptr && ro->count > 0) {
                const float* l = s.last_logits();
                if (l == nullptr) {
                    std::fill(ro->logprobs, ro->logprobs + ro->count, 0.0f);
                    continue;
                }
                const auto V = static_cast<size_t>(s.model.n_vocab);
                const float mx = *std::max_element(l, l + V);
                double z = 0;
                for (size_t t = 0; t < V; ++t)
                    z += std::exp(static_cast<double>(l[t] - mx));
                const float logz = mx + static_cast<float>(std::log(z));
                for (uint64_t i = 0; i < ro->count; ++i) {
                    const int32_t id = ro->tokens[i];
                    ro->logprobs[i] = id >= 0 && static_cast<size_t>(id) < V
                                          ? std::min(0.0f, l[id] - logz)
                                          : -std::numeric_limits<float>::infinity();
                }
            }
        }
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_take_token_logprobs(corvel_session* session,
                                                            corvel_token_logprobs* records,
                                                            size_t capacity, size_t* count,
                                                            corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && count != nullptr, "session or count slot is null");
    *count = s->pending_logprobs.size();
    if (records == nullptr) return CORVEL_OK;
    const size_t n = std::min(capacity, s->pending_logprobs.size());
    std::copy(s->pending_logprobs.begin(),
              s->pending_logprobs.begin() + static_cast<std::ptrdiff_t>(n), records);
    s->pending_logprobs.erase(s->pending_logprobs.begin(),
                              s->pending_logprobs.begin() + static_cast<std::ptrdiff_t>(n));
    *count = n;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_configure_chat_sampling(
    corvel_session* session, const corvel_sampling_config* sampling, const char* metadata, uint64_t,
    corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && metadata != nullptr, "session or metadata is null");
        CORVEL_NEED(sampling == nullptr || sampling->revision == CORVEL_SAMPLING_LAYOUT_REVISION,
                    "sampling record revision is not supported");
        auto doc = nlohmann::json::parse(metadata, nullptr, false);
        CORVEL_NEED(!doc.is_discarded() && doc.is_object(),
                    "chat sampling metadata is not a JSON object");
        if (auto g = doc.find("grammar");
            g != doc.end() && g->is_string() && !g->get<std::string>().empty()) {
            return set_error(error, CORVEL_UNSUPPORTED,
                             "grammar-constrained sampling is not supported by this runtime");
        }
        s->chat_metadata = metadata;
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_embed(corvel_session* session, const int32_t* tokens,
                                              size_t count, float* output, size_t dimensions,
                                              size_t* written, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && written != nullptr && tokens != nullptr && count > 0,
                    "session, tokens or length slot is null");
        const Model& m = s->model;
        CORVEL_NEED(m.first_stage() && m.last_stage(), "embeddings need the whole model");
        const auto E = static_cast<size_t>(m.n_embd);
        *written = E;
        if (dimensions < E || output == nullptr)
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "embedding buffer too small");
        s->truncate(0);
        std::vector<int32_t> pos(count);
        for (size_t t = 0; t < count; ++t)
            pos[t] = static_cast<int32_t>(t);
        if (auto r = s->evaluate(tokens, nullptr, count, pos.data(), false); !r)
            return report(error, r.error());
        std::vector<double> acc(E, 0.0);
        std::vector<float> normed(E);
        const size_t first = m.pooling == 1 ? 0 : count - 1;  // mean pooling, or the last token
        for (size_t t = first; t < count; ++t) {
            m.final_norm(&s->batch_hidden[t * E], normed.data());
            for (size_t d = 0; d < E; ++d)
                acc[d] += normed[d];
        }
        double norm = 0;
        for (double x : acc)
            norm += x * x;
        norm = std::sqrt(norm);
        for (size_t d = 0; d < E; ++d)
            output[d] = static_cast<float>(norm > 0 ? acc[d] / norm : 0.0);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_rerank(corvel_session*, const char*, const char*, float*,
                                               uint64_t*, corvel_error** error) {
    return set_error(error, CORVEL_UNSUPPORTED, "model has no rerank head");
}

CORVEL_API corvel_status corvel_session_encode_prompt(corvel_session*, const int32_t*, size_t,
                                                      int32_t*, corvel_error** error) {
    return set_error(error, CORVEL_UNSUPPORTED, "decoder-only models have no encoder");
}

CORVEL_API corvel_status corvel_session_reset(corvel_session* session, corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    s->truncate(0);
    s->batch_hidden.clear();
    s->batch_rows = 0;
    s->pending_logprobs.clear();
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_set_position(corvel_session* session, int32_t position,
                                                     corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    CORVEL_NEED(position >= 0 && position <= s->n_past,
                "position " + std::to_string(position) + " is beyond the "
                    + std::to_string(s->n_past) + " cached tokens");
    s->truncate(position);
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_trim_session(corvel_session* session, uint64_t token_count,
                                             corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    CORVEL_NEED(token_count <= static_cast<uint64_t>(s->n_past),
                "cannot trim to " + std::to_string(token_count) + " tokens: session holds "
                    + std::to_string(s->n_past));
    if (token_count < static_cast<uint64_t>(s->n_past)) ++s->rollback_first;
    s->rollback_second += static_cast<uint64_t>(s->n_past) - token_count;
    s->truncate(static_cast<int32_t>(token_count));
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_retire_verify_checkpoint(corvel_session* session,
                                                         const int32_t* tokens, size_t count,
                                                         corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && (tokens != nullptr || count == 0), "session or tokens are null");
    return CORVEL_OK;  // verification keeps no checkpoint beyond the KV cache itself
}

CORVEL_API corvel_status corvel_session_verify_rollback_counts(corvel_session* session,
                                                               uint64_t* first, uint64_t* second,
                                                               corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && first != nullptr && second != nullptr,
                "session or output slots are null");
    *first = s->rollback_first;
    *second = s->rollback_second;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_signal_window(corvel_session* session, uint32_t window,
                                                      corvel_signal_window* out,
                                                      corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && out != nullptr, "session or record is null");
    std::memset(out, 0, sizeof *out);
    out->window = window;
    const size_t n = std::min<size_t>(window, s->signals.size());
    out->count = static_cast<uint32_t>(n);
    if (n == 0) return CORVEL_OK;
    out->min_logprob = std::numeric_limits<float>::infinity();
    for (size_t k = s->signals.size() - n; k < s->signals.size(); ++k) {
        const auto& sg = s->signals[k];
        out->mean_logprob += sg.logprob / static_cast<float>(n);
        out->mean_entropy += sg.entropy / static_cast<float>(n);
        out->min_logprob = std::min(out->min_logprob, sg.logprob);
        out->max_entropy = std::max(out->max_entropy, sg.entropy);
    }
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_last_token_signal(corvel_session* session,
                                                          corvel_token_signal* out,
                                                          corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && out != nullptr, "session or record is null");
    if (s->signals.empty())
        return set_error(error, CORVEL_INVALID_ARGUMENT, "no token has been sampled yet");
    *out = s->signals.back();
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_memory_used_cells(corvel_session* session, uint64_t* out,
                                                          corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && out != nullptr, "session or output slot is null");
    *out = static_cast<uint64_t>(s->n_past);
    return CORVEL_OK;
}

CORVEL_API int32_t corvel_session_batch_size(const corvel_session* session) {
    return session != nullptr ? session->session->model.config.n_batch : -1;
}
CORVEL_API int32_t corvel_session_position(const corvel_session* session) {
    return session != nullptr ? session->session->n_past : -1;
}
CORVEL_API int32_t corvel_session_sequence_id(const corvel_session* session) {
    return session != nullptr ? session->session->sequence_id : -1;
}
CORVEL_API llama_context* corvel_session_llama_context(corvel_session* session) {
    return session != nullptr ? reinterpret_cast<llama_context*>(session->session.get()) : nullptr;
}

CORVEL_API corvel_status corvel_session_begin_external_decode(corvel_session* session,
                                                              corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    CORVEL_NEED(!s->external_decode, "external-decode scope is already open");
    s->external_decode = true;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_end_external_decode(corvel_session* session,
                                                            corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    CORVEL_NEED(s->external_decode, "no external-decode scope is open");
    s->external_decode = false;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_save_prefix(corvel_session* session, int32_t sequence_id,
                                                    uint64_t token_count, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr, "session is null");
        CORVEL_NEED(token_count <= static_cast<uint64_t>(s->n_past),
                    "prefix is longer than the session");
        ResidentPrefix p;
        const auto n = static_cast<size_t>(token_count);
        p.tokens.assign(s->history.begin(), s->history.begin() + static_cast<std::ptrdiff_t>(n));
        p.k.resize(s->kv.k.size());
        p.v.resize(s->kv.v.size());
        for (size_t l = 0; l < s->kv.k.size(); ++l) {
            if (s->kv.k[l].empty()) continue;
            p.k[l].assign(s->kv.k[l].begin(),
                          s->kv.k[l].begin() + static_cast<std::ptrdiff_t>(n * s->kv.k_row_bytes));
            p.v[l].assign(s->kv.v[l].begin(),
                          s->kv.v[l].begin() + static_cast<std::ptrdiff_t>(n * s->kv.v_row_bytes));
        }
        std::lock_guard lock(s->model.prefix_mutex);
        s->model.prefixes[sequence_id] = std::move(p);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_restore_prefix(corvel_session* session, int32_t sequence_id,
                                                       uint64_t, uint64_t token_count,
                                                       corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr, "session is null");
        std::lock_guard lock(s->model.prefix_mutex);
        auto it = s->model.prefixes.find(sequence_id);
        CORVEL_NEED(it != s->model.prefixes.end(),
                    "no resident prefix in sequence " + std::to_string(sequence_id));
        const ResidentPrefix& p = it->second;
        CORVEL_NEED(token_count <= p.tokens.size(),
                    "resident prefix holds only " + std::to_string(p.tokens.size()) + " tokens");
        const auto n = static_cast<size_t>(token_count);
        for (size_t l = 0; l < p.k.size(); ++l) {
            if (p.k[l].empty()) continue;
            std::memcpy(s->kv.k[l].data(), p.k[l].data(), n * s->kv.k_row_bytes);
            std::memcpy(s->kv.v[l].data(), p.v[l].data(), n * s->kv.v_row_bytes);
            s->kv.refresh(l, 0, n);
        }
        s->history.assign(p.tokens.begin(), p.tokens.begin() + static_cast<std::ptrdiff_t>(n));
        s->n_past = static_cast<int32_t>(n);
        s->batch_logits.clear();
        s->batch_logit_rows = 0;
        s->batch_positions.clear();
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_session_drop_sequence(corvel_session* session, int32_t sequence_id,
                                                      corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr, "session is null");
    std::lock_guard lock(s->model.prefix_mutex);
    s->model.prefixes.erase(sequence_id);
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_session_restore_token_history(corvel_session* session,
                                                              const int32_t* tokens, size_t count,
                                                              corvel_error** error) {
    Session* s = sess(session);
    CORVEL_NEED(s != nullptr && (tokens != nullptr || count == 0), "session or tokens are null");
    CORVEL_NEED(count <= static_cast<size_t>(s->n_past),
                "token history is longer than the session");
    std::copy(tokens, tokens + count, s->history.begin());
    return CORVEL_OK;
}

// ---- KV pages and state ------------------------------------------------------------------------

CORVEL_API corvel_status corvel_export_kv_page(corvel_session* session, uint32_t layer_start,
                                               uint32_t layer_end, uint64_t token_start,
                                               uint64_t token_count, corvel_kv_page_desc* desc,
                                               void* buffer, size_t capacity, size_t* size,
                                               corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && desc != nullptr && size != nullptr,
                    "session, descriptor or size slot is null");
        const Model& m = s->model;
        CORVEL_NEED(static_cast<int32_t>(layer_start) >= m.layer_start
                        && static_cast<int32_t>(layer_end) <= m.layer_end
                        && layer_start < layer_end,
                    "layer range is outside the stage's layers");
        CORVEL_NEED(token_start + token_count <= static_cast<uint64_t>(s->n_past)
                        && token_start + token_count >= token_start,
                    "token range is beyond the session's tokens");
        const size_t layers = layer_end - layer_start, n = static_cast<size_t>(token_count);
        const size_t bytes = layers * n * (s->kv.k_row_bytes + s->kv.v_row_bytes);
        std::memset(desc, 0, sizeof *desc);
        desc->version = 1;
        desc->layer_start = static_cast<int32_t>(layer_start);
        desc->layer_end = static_cast<int32_t>(layer_end);
        desc->token_start = token_start;
        desc->token_count = token_count;
        desc->layer_count = static_cast<uint32_t>(layers);
        desc->k_type = s->kv.k_type;
        desc->v_type = s->kv.v_type;
        desc->k_row_bytes = static_cast<uint32_t>(s->kv.k_row_bytes);
        desc->v_row_bytes = static_cast<uint32_t>(s->kv.v_row_bytes);
        desc->v_element_bytes = element_bytes(s->kv.v_type);
        desc->payload_bytes = bytes;
        *size = bytes;
        if (buffer == nullptr || capacity < bytes)
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "KV page buffer too small");
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t l = layer_start; l < layer_end; ++l) {
            const auto& k = s->kv.k[l];
            const auto& v = s->kv.v[l];
            std::memcpy(out, k.data() + token_start * s->kv.k_row_bytes, n * s->kv.k_row_bytes);
            out += n * s->kv.k_row_bytes;
            std::memcpy(out, v.data() + token_start * s->kv.v_row_bytes, n * s->kv.v_row_bytes);
            out += n * s->kv.v_row_bytes;
        }
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_import_kv_page(corvel_session* session,
                                               const corvel_kv_page_desc* desc, const void* bytes,
                                               size_t length, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && desc != nullptr && (bytes != nullptr || length == 0),
                    "session, descriptor or bytes are null");
        const Model& m = s->model;
        CORVEL_NEED(desc->codec <= 1 && desc->component_count == 0,
                    "only plain KV pages are supported");
        CORVEL_NEED(desc->layer_start >= m.layer_start && desc->layer_end <= m.layer_end
                        && desc->layer_start < desc->layer_end,
                    "page layers are outside the stage's layers");
        CORVEL_NEED(desc->k_type == s->kv.k_type && desc->v_type == s->kv.v_type
                        && desc->k_row_bytes == s->kv.k_row_bytes
                        && desc->v_row_bytes == s->kv.v_row_bytes,
                    "page K/V layout does not match the session's cache");
        const size_t n = static_cast<size_t>(desc->token_count);
        const size_t layers = static_cast<size_t>(desc->layer_end - desc->layer_start);
        CORVEL_NEED(desc->payload_bytes == length
                        && length == layers * n * (s->kv.k_row_bytes + s->kv.v_row_bytes),
                    "page payload length does not match its descriptor");
        CORVEL_NEED(desc->token_start <= static_cast<uint64_t>(s->n_past),
                    "page leaves a gap after the session's tokens");
        CORVEL_NEED(desc->token_start + n <= static_cast<uint64_t>(s->kv.n_ctx),
                    "page exceeds the context size");
        const auto* in = static_cast<const uint8_t*>(bytes);
        for (int32_t l = desc->layer_start; l < desc->layer_end; ++l) {
            std::memcpy(
                s->kv.k[static_cast<size_t>(l)].data() + desc->token_start * s->kv.k_row_bytes, in,
                n * s->kv.k_row_bytes);
            in += n * s->kv.k_row_bytes;
            std::memcpy(
                s->kv.v[static_cast<size_t>(l)].data() + desc->token_start * s->kv.v_row_bytes, in,
                n * s->kv.v_row_bytes);
            in += n * s->kv.v_row_bytes;
            s->kv.refresh(static_cast<size_t>(l), static_cast<size_t>(desc->token_start), n);
        }
        const auto end = static_cast<int32_t>(desc->token_start + n);
        if (end > s->n_past) {
            s->history.resize(static_cast<size_t>(end), -1);
            s->n_past = end;
        }
        s->batch_logits.clear();
        s->batch_logit_rows = 0;
        s->batch_positions.clear();
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_import_cachegen_kv_page_v1(corvel_session*,
                                                           const corvel_kv_page_desc*,
                                                           const corvel_cachegen_record_v1*, size_t,
                                                           corvel_error** error) {
    return set_error(error, CORVEL_UNSUPPORTED, "CacheGen pages are not supported by this runtime");
}

CORVEL_API corvel_status corvel_export_full_state(corvel_session* session, uint32_t layer_start,
                                                  uint32_t layer_end, void* buffer, size_t capacity,
                                                  size_t* size, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && size != nullptr, "session or size slot is null");
        const Model& m = s->model;
        CORVEL_NEED(static_cast<int32_t>(layer_start) >= m.layer_start
                        && static_cast<int32_t>(layer_end) <= m.layer_end
                        && layer_start < layer_end,
                    "layer range is outside the stage's layers");
        const auto blob =
            full_state(*s, static_cast<int32_t>(layer_start), static_cast<int32_t>(layer_end));
        *size = blob.size();
        if (buffer == nullptr || capacity < blob.size())
            return set_error(error, CORVEL_BUFFER_TOO_SMALL, "state buffer too small");
        std::memcpy(buffer, blob.data(), blob.size());
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_import_full_state(corvel_session* session, uint32_t layer_start,
                                                  uint32_t layer_end, const void* bytes,
                                                  size_t length, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        Session* s = sess(session);
        CORVEL_NEED(s != nullptr && bytes != nullptr, "session or bytes are null");
        const Model& m = s->model;
        CORVEL_NEED(static_cast<int32_t>(layer_start) >= m.layer_start
                        && static_cast<int32_t>(layer_end) <= m.layer_end
                        && layer_start < layer_end,
                    "layer range is outside the stage's layers");
        auto r =
            import_state(*s, static_cast<int32_t>(layer_start), static_cast<int32_t>(layer_end),
                         static_cast<const uint8_t*>(bytes), length);
        if (!r) return report(error, r.error());
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_export_recurrent_state(corvel_session*, void*, size_t, size_t* size,
                                                       corvel_error** error) {
    if (size != nullptr) *size = 0;
    return set_error(error, CORVEL_UNSUPPORTED, "model has no recurrent state");
}

CORVEL_API corvel_status corvel_import_recurrent_state(corvel_session*, const void*, size_t,
                                                       corvel_error** error) {
    return set_error(error, CORVEL_UNSUPPORTED, "model has no recurrent state");
}

// ---- devices ----------------------------------------------------------------------------------

CORVEL_API corvel_status corvel_backend_device_count(size_t* count, corvel_error** error) {
    CORVEL_NEED(count != nullptr, "count slot is null");
    *count = 1;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_backend_device_at(size_t index, corvel_backend_device* out,
                                                  corvel_error** error) {
    CORVEL_NEED(out != nullptr, "device record is null");
    CORVEL_NEED(index == 0, "device index " + std::to_string(index) + " is out of range");
    const long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES),
               page = sysconf(_SC_PAGESIZE);
    std::memset(out, 0, sizeof *out);
    out->index = 0;
    out->name = "CPU";
    out->description = "corvel stand-in CPU backend";
    out->device_id = nullptr;
    out->memory_total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    out->memory_free = static_cast<uint64_t>(avail) * static_cast<uint64_t>(page);
    out->device_type = 0;
    out->extra = 0;
    return CORVEL_OK;
}

// ---- n-gram cache -------------------------------------------------------------------------------

CORVEL_API corvel_status corvel_ngram_cache_create(uint16_t ngram_min, uint16_t ngram_max,
                                                   corvel_ngram_cache** out, corvel_error** error) {
    CORVEL_NEED(out != nullptr, "cache slot is null");
    CORVEL_NEED(ngram_min >= 1 && ngram_min <= ngram_max && ngram_max <= 4,
                "n-gram lengths must satisfy 1 <= min <= max <= 4");
    auto* c = new (std::nothrow) corvel_ngram_cache;
    if (c == nullptr) return set_error(error, CORVEL_RUNTIME_ERROR, "out of memory");
    c->min = ngram_min;
    c->max = ngram_max;
    *out = c;
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_ngram_cache_append(corvel_ngram_cache* cache, const int32_t* tokens,
                                                   size_t count, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(cache != nullptr && (tokens != nullptr || count == 0),
                    "cache or tokens are null");
        const size_t start = cache->history.size();
        cache->history.insert(cache->history.end(), tokens, tokens + count);
        cache->add_from(start);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_ngram_cache_reset(corvel_ngram_cache* cache, const int32_t* tokens,
                                                  size_t count, corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(cache != nullptr && (tokens != nullptr || count == 0),
                    "cache or tokens are null");
        cache->history.assign(tokens, tokens + count);
        cache->next.clear();
        cache->add_from(0);
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_ngram_cache_draft(corvel_ngram_cache* cache, const int32_t* context,
                                                  size_t context_count, uint16_t limit,
                                                  int32_t* out, size_t capacity, size_t* written,
                                                  corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(
            cache != nullptr && written != nullptr && (context != nullptr || context_count == 0),
            "cache, context or written slot is null");
        std::vector<int32_t> ctx(context, context + context_count);
        size_t n = 0;
        while (n < limit && n < capacity) {
            int32_t best = -1;
            for (uint16_t len = cache->max; len >= cache->min && best < 0; --len) {
                if (ctx.size() < len) continue;
                auto it = cache->next.find(std::vector<int32_t>(ctx.end() - len, ctx.end()));
                if (it == cache->next.end()) continue;
                uint32_t top = 0;
                for (auto [tok, c] : it->second) {
                    if (c > top) {
                        top = c;
                        best = tok;
                    }
                }
                if (len == 1) break;
            }
            if (best < 0) break;
            out[n++] = best;
            ctx.push_back(best);
        }
        *written = n;
        return CORVEL_OK;
    });
}

CORVEL_API void corvel_ngram_cache_free(corvel_ngram_cache* cache) {
    delete cache;
}

// ---- model info -------------------------------------------------------------------------------

CORVEL_API corvel_status corvel_model_info_open(const char* path, corvel_model_info** out,
                                                corvel_error** error) {
    return guarded(error, [&]() -> corvel_status {
        CORVEL_NEED(path != nullptr && out != nullptr, "path or handle slot is null");
        auto f = gguf::File::open(path);
        if (!f) return set_error(error, CORVEL_IO_ERROR, f.error());
        auto info = std::make_unique<corvel_model_info>();
        info->files.push_back(std::move(*f));
        for (const auto& t : info->files.back()->tensors())
            info->tensors.emplace_back(info->files.back().get(), &t);
        *out = info.release();
        return CORVEL_OK;
    });
}

CORVEL_API corvel_status corvel_model_info_tensor_count(const corvel_model_info* info,
                                                        uint64_t* count, corvel_error** error) {
    CORVEL_NEED(info != nullptr && count != nullptr, "handle or count slot is null");
    *count = info->tensors.size();
    return CORVEL_OK;
}

CORVEL_API corvel_status corvel_model_info_tensor_at(const corvel_model_info* info, uint64_t index,
                                                     corvel_tensor_info* out,
                                                     corvel_error** error) {
    CORVEL_NEED(info != nullptr && out != nullptr, "handle or record is null");
    CORVEL_NEED(index < info->tensors.size(),
                "tensor index " + std::to_string(index) + " is out of range");
    const auto& t = *info->tensors[index].second;
    out->name = t.name.c_str();
    out->layer_index = -1;
    if (t.name.rfind("blk.", 0) == 0) {
        const auto dot = t.name.find('.', 4);
        try {
            out->layer_index = std::stoi(t.name.substr(4, dot - 4));
        } catch (...) {
            out->layer_index = -1;
        }
    }
    out->attribute = static_cast<uint32_t>(t.dims.size());
    out->ggml_type = t.type;
    out->byte_size = t.n_bytes();
    out->element_count = t.n_elements();
    return CORVEL_OK;
}

CORVEL_API void corvel_model_info_free(corvel_model_info* info) {
    delete info;
}

}  // extern "C"
