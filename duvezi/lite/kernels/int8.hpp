// Int8 matrix product: weights quantised per row once at load, activations per row per call,
// exact int32 dot products on the process's int8 block, scaled back to float.
#pragma once

#include <cstdint>
#include <vector>

namespace zizir::vessil {

// A weight matrix of `rows` x `cols` in int8, blocked for the 4-byte dot-product instructions:
// the byte of row j, column l lies at ((j / 16) * (kp / 4) + l / 4) * 64 + (j % 16) * 4 + l % 4.
struct QMat {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t kp = 0;  // cols raised to a multiple of 64
    std::vector<std::int8_t> q;
    std::vector<float> scale;          // per row; 1 past the last row
    std::vector<std::int32_t> rowsum;  // per row; 0 past the last row
    bool empty() const { return rows <= 0; }
};

QMat QuantizeRows(const float* w, std::int32_t n, std::int32_t k);

// C[m][j] = act(acc * ascale[m] * scale[j] + bias[j]) for m < M, j < W.rows.
void GemmQ(const float* a, std::int32_t m, std::int32_t k, std::int32_t lda, const QMat& w,
           const float* bias, float* c, std::int32_t ldc, std::int32_t act);

}  // namespace zizir::vessil
