// The text-line recogniser: a patch stem, mixing blocks and a classifier head, matched once
// against "rec.onnx" and run on the micro-kernels (optionally with int8 pointwise layers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "int8.hpp"
#include "kern.hpp"

namespace zizir::vessil {

class RecNet {
  public:
    struct Block {
        std::vector<float> dw_w, dw_b;
        std::vector<float> pw1_w, pw1_b;
        std::vector<float> se1_w, se1_b;
        std::vector<float> se2_w, se2_b;
        std::vector<float> pw2_w, pw2_b;
        QMat pw1_q, pw2_q;
    };

    RecNet(const std::string& path, std::int32_t threads);

    // `batch` images of height x width floats (rows contiguous); per item T = width / patch_w
    // labels and scores (item-major) and the valid step count.
    void Run(const float* images, std::int32_t batch, std::int32_t height, std::int32_t width,
             const std::int64_t* widths, std::int64_t* labels, float* scores,
             std::int64_t* lengths) const;
    // One image whose rows are `stride` floats apart, over its first `steps` time steps.
    void Line(const float* image, std::int32_t stride, std::int64_t steps, std::int64_t* labels,
              float* scores) const;

    const KernTable* kern = nullptr;
    std::int32_t threads = 1;
    std::int32_t dim = 0, hidden = 0, se_dim = 0, classes = 0;
    std::int32_t patch_h = 0, patch_w = 0;
    std::int32_t dim_pad = 0, hidden_pad = 0, classes_pad = 0;
    std::vector<float> stem_w, stem_b, head_w, head_b;
    std::vector<Block> blocks;
    QMat head_q;
    std::string desc;
};

}  // namespace zizir::vessil
