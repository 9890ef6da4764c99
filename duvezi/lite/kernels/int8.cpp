// Symmetric per-row int8 quantisation and the int8 matrix product.
#include "int8.hpp"

#include <algorithm>
#include <cmath>

#include "kern.hpp"

namespace zizir::vessil {

namespace {

std::int64_t RoundUp(std::int64_t v, std::int64_t m) {
    return (v + m - 1) / m * m;
}

// Quantises one row of k values into out (k bytes) and returns its scale: the largest magnitude
// maps to 127, values round to nearest with ties to even.
float QuantizeRow(const float* x, std::int32_t k, std::int8_t* out) {
    float a = 0.0f;
    for (std::int32_t i = 0; i < k; ++i)
        a = std::max(a, std::fabs(x[i]));
    const float scale = a > 0.0f ? a * 0.007874016f : 1.0f;
    const float inv = 1.0f / scale;
    for (std::int32_t i = 0; i < k; ++i) {
        const float v = std::nearbyint(x[i] * inv);
        out[i] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
    }
    return scale;
}

float ActOf(float y, std::int32_t act) {
    if (act == kActHardSwish) {
        const float g = y * 0.16666667f + 0.5f;
        return y * std::clamp(g, 0.0f, 1.0f);
    }
    if (act == kActRelu) return std::max(y, 0.0f);
    return y;
}

}  // namespace

QMat QuantizeRows(const float* w, std::int32_t n, std::int32_t k) {
    QMat m;
    m.rows = n;
    m.cols = k;
    m.kp = k > 0 ? static_cast<std::int32_t>(RoundUp(k, 64)) : 0;
    const std::int64_t nr = n > 0 ? RoundUp(n, 16) : 0;
    m.q.assign(static_cast<std::size_t>(nr * m.kp), 0);
    m.scale.assign(static_cast<std::size_t>(nr), 1.0f);
    m.rowsum.assign(static_cast<std::size_t>(nr), 0);
    if (n <= 0 || k <= 0) return m;
    std::vector<std::int8_t> row(static_cast<std::size_t>(k));
    for (std::int32_t j = 0; j < n; ++j) {
        m.scale[j] = QuantizeRow(w + static_cast<std::int64_t>(j) * k, k, row.data());
        std::int32_t sum = 0;
        for (std::int32_t l = 0; l < k; ++l) {
            const std::int64_t at = ((j / 16) * static_cast<std::int64_t>(m.kp / 4) + l / 4) * 64
                                    + (j % 16) * 4 + l % 4;
            m.q[static_cast<std::size_t>(at)] = row[l];
            sum += row[l];
        }
        m.rowsum[j] = sum;
    }
    return m;
}

void GemmQ(const float* a, std::int32_t m, std::int32_t k, std::int32_t lda, const QMat& w,
           const float* bias, float* c, std::int32_t ldc, std::int32_t act) {
    const Int8Kern& kern = Select();
    const std::int32_t kp = w.kp;
    std::vector<std::int8_t> qa(static_cast<std::size_t>(m) * kp, 0);
    std::vector<std::uint8_t> ua(kern.u8 ? static_cast<std::size_t>(m) * kp : 0, 0);
    std::vector<float> ascale(static_cast<std::size_t>(m), 1.0f);
    if (m == 0) return;
    if (k <= 0) {
        std::fill(ua.begin(), ua.end(), 128);
    } else {
        for (std::int32_t i = 0; i < m; ++i) {
            std::int8_t* row = qa.data() + static_cast<std::int64_t>(i) * kp;
            ascale[i] = QuantizeRow(a + static_cast<std::int64_t>(i) * lda, k, row);
            if (kern.u8) {
                std::uint8_t* u = ua.data() + static_cast<std::int64_t>(i) * kp;
                for (std::int32_t l = 0; l < kp; ++l)
                    u[l] = static_cast<std::uint8_t>(row[l] + 128);
            }
        }
    }
    if (w.rows <= 0) return;
    std::int32_t acc[64];
    const std::int32_t groups = (w.rows + 15) / 16;
    for (std::int32_t g = 0; g < groups; ++g) {
        const std::int32_t nb = std::min(16, w.rows - 16 * g);
        const std::int8_t* wg = w.q.data() + static_cast<std::int64_t>(g) * 16 * kp;
        for (std::int32_t d = 0; d < m; d += 4) {
            const std::int32_t r = std::min(4, m - d);
            kern.block(qa.data() + static_cast<std::int64_t>(d) * kp,
                       kern.u8 ? ua.data() + static_cast<std::int64_t>(d) * kp : nullptr, r, wg, kp,
                       w.rowsum.data() + 16 * g, acc);
            for (std::int32_t i = 0; i < r; ++i) {
                float* out = c + static_cast<std::int64_t>(d + i) * ldc + 16 * g;
                for (std::int32_t j = 0; j < nb; ++j) {
                    const float y =
                        static_cast<float>(acc[i * 16 + j]) * ascale[d + i] * w.scale[16 * g + j]
                        + bias[16 * g + j];
                    out[j] = ActOf(y, act);
                }
            }
        }
    }
}

}  // namespace zizir::vessil
