// Decode state of one sequence on a model: KV cache, position, token history, the logits
// and hidden states of the last evaluated batch, and sampling bookkeeping.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model.hpp"

namespace corvel_standin {

class KvCache {
  public:
    void init(const Model& m);
    size_t k_row_bytes = 0, v_row_bytes = 0, kv_dim = 0;
    uint32_t k_type = 0, v_type = 0;
    int32_t n_ctx = 0;
    // Indexed by global layer; only the slice's layers hold storage.
    std::vector<std::vector<uint8_t>> k, v;
    // F32 copies of the stored rows, so attention never converts the history again.
    std::vector<std::vector<float>> kf, vf;
    // Re-derives the F32 copies of rows [from, from + count) of one layer after its stored
    // bytes changed.
    void refresh(size_t layer, size_t from, size_t count);
};

struct SampleState {
    uint64_t draws = 0;
};

class Session {
  public:
    explicit Session(Model& m);

    Model& model;
    KvCache kv;
    int32_t n_past = 0;
    int32_t sequence_id = 0;
    std::vector<int32_t> history;     // tokens at positions 0..n_past-1 (-1 when unknown)
    std::vector<float> batch_logits;  // logits of each row of the last batch (terminal stage)
    size_t batch_logit_rows = 0;
    std::vector<int32_t> batch_positions;
    std::vector<float> batch_hidden;  // output hidden states of the last batch
    size_t batch_rows = 0;
    std::vector<float> normed_last;  // final-normed hidden state of the last row (embeddings)
    bool embeddings_enabled = false;
    std::vector<corvel_token_logprobs> pending_logprobs;
    float mirostat_mu = -1.0f;  // negative: not started
    std::vector<corvel_token_signal> signals;
    uint64_t rollback_first = 0, rollback_second = 0;
    uint64_t n_eval = 0, n_p_eval = 0;
    std::string chat_metadata;
    bool external_decode = false;

    // Everything evaluate() refuses, checked without changing the session.
    Result<void> validate(const int32_t* tokens, size_t n, const int32_t* positions) const;

    // Runs the slice's layers over `n` tokens (first stage) or input hidden states (later
    // stages) at the given positions. `want_all_logits` keeps logits for every row.
    Result<void> evaluate(const int32_t* tokens, const float* input_hidden, size_t n,
                          const int32_t* positions, bool want_all_logits);

    // Logits row of the last batch for the last row, or null when none.
    const float* last_logits() const;
    const float* logits_row(size_t row) const;

    // Samples from a logits row; records log-probabilities and the token signal.
    int32_t sample(const float* logits, const corvel_sampling_config* cfg, int32_t position);

    // The closing reasoning token when the open reasoning span has used its budget, else -1.
    int32_t reasoning_close(int32_t budget) const;
    void apply_dry(std::vector<float>& logits, const corvel_sampling_config& cfg) const;

    // Drops positions at and after n.
    void truncate(int32_t n);
};

}  // namespace corvel_standin
