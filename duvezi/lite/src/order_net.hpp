// The reading-order network: a small transformer over the lines of a page that gives pairwise
// "read before" and "same block" logits and per-line block classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kern.hpp"
#include "pool.hpp"

namespace zizir::vessil {

class OrderNet {
  public:
    // One dense layer y = x W + b with W packed for the kernel table.
    struct Lin {
        std::int32_t in = 0, out = 0, out_pad = 0;
        std::vector<float> packed;
        std::vector<float> bias;
        std::vector<float> raw;
    };
    struct Layer {
        std::vector<float> ln1_gamma, ln1_beta, ln2_gamma, ln2_beta;
        Lin qkv, proj, ffn1, ffn2;
    };

    OrderNet(const std::string& path, std::int32_t threads);

    // features: n rows of raw_dim floats; mask: n bytes or null (0 excludes a line as a key);
    // order and block: n x n; classes: n x K when K != 0; relations: null or G x n x n.
    void Run(const float* features, const std::uint8_t* mask, std::int32_t n, float* order,
             float* block, float* classes, float* relations) const;

    void Linear(const Lin& lin, const float* in, std::int32_t ld_in, std::int32_t rows, float* out,
                std::int32_t ld_out, std::int32_t act) const;
    void Pair(const float* a, std::int32_t lda, const float* b, std::int32_t ldb, std::int32_t n,
              std::int32_t d, float* out, std::int32_t mode) const;

    const KernTable* kern = nullptr;
    std::unique_ptr<Pool> pool;
    std::int32_t raw_dim = 16;
    std::int32_t dim = 128;
    std::int32_t heads = 4;
    std::int32_t classes = 0;
    std::int32_t freq_count = 0;
    std::int32_t encoded = 4;
    std::vector<float> freqs;
    Lin embed1, embed2, order_a, order_b, block_a, block_b, rel_a, rel_b, cls;
    std::vector<Layer> layers;
    std::vector<float> norm_gamma, norm_beta;
    float eps = 1e-5f;
    float pair_div = 11.313708f;

  private:
    void LayerNorm(const float* x, std::int32_t ld, std::int32_t rows, const std::vector<float>& g,
                   const std::vector<float>& b, float* out) const;
};

}  // namespace zizir::vessil
