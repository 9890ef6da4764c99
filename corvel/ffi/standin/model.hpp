// The stand-in runtime's model: GGUF weights of a decoder-only llama transformer (whole or
// a slice of its layers), its byte-level BPE vocabulary and its chat template.
#pragma once

#include <corvel_ffi/abi.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gguf.hpp"

namespace corvel_standin {

struct Failure {
    corvel_status status;
    std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(corvel_status status, std::string message) {
    return std::unexpected(Failure{status, std::move(message)});
}

// Sends one line to the registered log callback (nothing when none is registered).
void log_line(int32_t level, const std::string& text);
void set_log_callback(ggml_log_callback callback, void* user_data);

class Vocab {
  public:
    std::vector<std::string> tokens;  // in the byte-to-unicode mapped form
    std::vector<int32_t> types;       // 1 normal, 3 control, 4 user defined, 6 byte
    std::unordered_map<std::string, int32_t> ids;
    std::map<std::pair<std::string, std::string>, int32_t> merge_rank;
    std::vector<int32_t> special;  // control and user-defined tokens, longest text first
    std::vector<bool> eog;
    int32_t bos = -1;
    int32_t eos = -1;
    bool add_bos = false;

    Result<void> load(const gguf::File& file);
    std::vector<int32_t> tokenize(const std::string& text, bool add_special) const;
    // Exact bytes of one token's piece.
    std::string piece(int32_t id) const;
    int32_t size() const { return static_cast<int32_t>(tokens.size()); }

  private:
    void bpe_word(const std::string& bytes, std::vector<int32_t>& out) const;
};

// GPT-2 style mapping between bytes and the printable code points that stand for them.
std::string bytes_to_unicode(const std::string& bytes);
std::string unicode_to_bytes(const std::string& text);
// Splits plain text into the pieces that BPE merges never cross.
std::vector<std::string> pre_tokenize(const std::string& text);

struct Weight {
    uint32_t type = 0;
    size_t cols = 0;  // inner dimension
    size_t rows = 0;
    size_t row_bytes = 0;
    const uint8_t* data = nullptr;
    bool present() const { return data != nullptr; }
};

struct LayerWeights {
    Weight attn_norm, wq, wk, wv, wo, ffn_norm, gate, up, down;
};

struct ModelConfig {
    int32_t stage_index = 0;
    int32_t layer_start = 0;
    int32_t layer_end = 0;  // 0 or more than the model has: to the last layer
    int32_t ctx_size = 0;
    int32_t n_batch = 2048;
    int32_t n_ubatch = 512;
    uint32_t cache_type_k = CORVEL_TYPE_F16;
    uint32_t cache_type_v = CORVEL_TYPE_F16;
    int32_t lane_count = 1;
};

ModelConfig config_from_raw(const corvel_runtime_config* raw);

struct ResidentPrefix {
    std::vector<int32_t> tokens;
    std::vector<std::vector<uint8_t>> k, v;  // per local layer, tokens x row bytes
};

struct TensorRef {
    const gguf::TensorInfo* info;
    const uint8_t* data;
};
using TensorMap = std::map<std::string, TensorRef>;

class Model {
  public:
    static Result<std::unique_ptr<Model>> load(const std::vector<std::string>& paths,
                                               const ModelConfig& config);
    // Builds the model from a GGUF header image whose tensors the caller hands over one by one
    // as F32 values; `file_type` chooses the stored weight format.
    static Result<std::unique_ptr<Model>> load_from_source(const uint8_t* header, size_t header_len,
                                                           const corvel_model_source_v1& source,
                                                           int32_t file_type,
                                                           const ModelConfig& config);

    // Hyper-parameters of the whole model.
    int32_t n_vocab = 0, n_embd = 0, n_layer = 0, n_head = 0, n_head_kv = 0, n_ff = 0;
    int32_t n_ctx_train = 0, head_dim = 0, kv_dim = 0;
    float rope_base = 10000.0f, eps = 1e-5f;
    int32_t pooling = 0;  // 0 none, 1 mean
    std::string architecture, name, chat_template;

    ModelConfig config;
    int32_t layer_start = 0, layer_end = 0;  // the slice this model serves
    bool first_stage() const { return layer_start == 0; }
    bool last_stage() const { return layer_end == n_layer; }

    Vocab vocab;
    std::vector<std::unique_ptr<gguf::File>> files;
    std::deque<gguf::TensorInfo> owned_infos;  // tensors converted while loading
    std::deque<std::vector<uint8_t>> owned_data;
    std::vector<std::pair<std::string, std::string>> meta_text;  // key, rendered value
    Weight token_embd, output_norm, output;
    std::vector<LayerWeights> layers;  // indexed by global layer; only the slice is present

    std::mutex prefix_mutex;
    std::map<int32_t, ResidentPrefix> prefixes;
    int32_t next_sequence_id = 0;

  private:
    static Result<std::unique_ptr<Model>> build(std::unique_ptr<Model> m, const gguf::File& meta,
                                                const TensorMap& tensors);

  public:
    // Hidden states in (tokens x n_embd), out likewise.
    void embed_tokens(const int32_t* tokens, size_t n, float* out) const;
    // Output norm and projection of one hidden state.
    void logits(const float* hidden, float* out) const;
    void final_norm(const float* hidden, float* out) const;
};

// Row-major matrix product out[t][r] = dot(W row r, in[t]).
void matmul(const Weight& w, const float* in, size_t n_tokens, float* out);
void rms_norm(const float* x, const Weight& w, float eps, size_t n, float* out);

}  // namespace corvel_standin
