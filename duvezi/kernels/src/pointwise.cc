// 1x1 convolutions of one image and of a batch, with fused residual add and activations, and
// the expand-GELU-project-add block.
//
// Large problems go to the platform BLAS; the rest run on the portable per-channel path until
// the SIMD kernels are linked in.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvPair;
using internal::ParallelFor;

inline float ReluToPlusZero(float v) {
    return v > 0.0f ? v : 0.0f;
}

// The whole 1x1 convolution (plus residual and ReLU) as one BLAS product; false, with nothing
// written, when the problem is too small, BLAS is switched off, or the sizes do not fit.
bool AcceleratePointwise(float* y, const float* x, const float* W, const float* b, const float* r,
                         int C_out, int C_in, std::uint64_t HW, bool relu) {
    if (y == x) return false;
    const std::int64_t work =
        static_cast<std::int64_t>(C_out) * C_in * static_cast<std::int64_t>(HW);
    if (!AccelerateEnabled(work)) return false;
    if (HW > static_cast<std::uint64_t>(INT_MAX)) return false;
    const std::uint64_t total = static_cast<std::uint64_t>(C_out) * HW;
    if (C_out > 0 && HW > 0) {
        for (int o = 0; o < C_out; ++o) {
            float* yo = y + static_cast<std::uint64_t>(o) * HW;
            const float* ro = r != nullptr ? r + static_cast<std::uint64_t>(o) * HW : nullptr;
            if (ro != nullptr && b != nullptr) {
                for (std::uint64_t p = 0; p < HW; ++p)
                    yo[p] = ro[p] + b[o];
            } else if (ro != nullptr) {
                std::memcpy(yo, ro, sizeof(float) * HW);
            } else if (b != nullptr) {
                for (std::uint64_t p = 0; p < HW; ++p)
                    yo[p] = b[o];
            } else {
                std::memset(yo, 0, sizeof(float) * HW);
            }
        }
    }
    const int hw = static_cast<int>(HW);
    platform::Sgemm(false, C_out, hw, C_in, 1.0f, W, C_in, x, hw, 1.0f, y, hw);
    if (relu) {
        for (std::uint64_t i = 0; i < total; ++i)
            y[i] = ReluToPlusZero(y[i]);
    }
    return true;
}

bool RecSerial() {
    static const bool rec_serial =
        EnvPair("ZUZAR_ENABLE_AVX512_REC_PW_SERIAL", "ZUZAR_DISABLE_AVX512_REC_PW_SERIAL");
    return rec_serial;
}

// Whether a split of G channel groups is worth it.
bool PointwiseVozuParallel(std::int64_t work, int C_out, int G, std::uint64_t HW, bool rec_clause) {
    if (work < 2000000 || C_out < 32 || G < 2) return false;
    if (rec_clause && RecSerial() && HW >= 1 && HW <= 2047) return false;
    return true;
}

// Runs step(a, e) over output channels, split by single channels when worth it.
template <class Step>
void ByChannels(int C_out, int C_in, std::uint64_t HW, bool rec_clause, Step&& step) {
    const std::int64_t work =
        static_cast<std::int64_t>(C_out) * C_in * static_cast<std::int64_t>(HW);
    if (PointwiseVozuParallel(work, C_out, C_out, HW, rec_clause)) {
        ParallelFor(C_out, step);
    } else {
        step(0, C_out);
    }
}

void PortableChannel(float* y, const float* x, const float* W, const float* b, int o, int C_in,
                     std::uint64_t HW) {
    float* yo = y + static_cast<std::uint64_t>(o) * HW;
    const float bias = b != nullptr ? b[o] : 0.0f;
    for (std::uint64_t p = 0; p < HW; ++p)
        yo[p] = bias;
    const float* wo = W + static_cast<std::int64_t>(o) * C_in;
    for (int i = 0; i < C_in; ++i)
        Axpy(yo, x + static_cast<std::uint64_t>(i) * HW, wo[i], HW);
}

void PointwiseConvPortable(float* y, const float* x, const float* W, const float* b, int C_out,
                           int C_in, std::uint64_t HW) {
    ByChannels(C_out, C_in, HW, false, [&](int a, int e) {
        for (int o = a; o < e; ++o)
            PortableChannel(y, x, W, b, o, C_in, HW);
    });
}

}  // namespace

void PointwiseConv(float* y, const float* x, const float* W, const float* b, int C_out, int C_in,
                   std::uint64_t HW) {
    if (y && x && W && AcceleratePointwise(y, x, W, b, nullptr, C_out, C_in, HW, false)) return;
    PointwiseConvPortable(y, x, W, b, C_out, C_in, HW);
}

void PointwiseConvRelu(float* y, const float* x, const float* W, const float* b, int C_out,
                       int C_in, std::uint64_t HW) {
    if (y && x && W && AcceleratePointwise(y, x, W, b, nullptr, C_out, C_in, HW, true)) return;
    PointwiseConv(y, x, W, b, C_out, C_in, HW);
    if (C_out > 0) Relu(y, y, static_cast<std::uint64_t>(C_out) * HW);
}

void PointwiseConvHardSwish(float* y, const float* x, const float* W, const float* b, int C_out,
                            int C_in, std::uint64_t HW) {
    PointwiseConv(y, x, W, b, C_out, C_in, HW);
    if (C_out > 0) HardSwish(y, y, static_cast<std::uint64_t>(C_out) * HW);
}

void PointwiseConvAdd(float* y, const float* x, const float* W, const float* b, const float* r,
                      int C_out, int C_in, std::uint64_t HW) {
    if (y && x && W && r && AcceleratePointwise(y, x, W, b, r, C_out, C_in, HW, false)) return;
    PointwiseConv(y, x, W, b, C_out, C_in, HW);
    if (y != nullptr && r != nullptr && C_out > 0 && HW > 0) {
        Binary(y, y, r, static_cast<std::uint64_t>(C_out) * HW, BinaryOp::Add);
    }
}

void PointwiseConvAddRelu(float* y, const float* x, const float* W, const float* b, const float* r,
                          int C_out, int C_in, std::uint64_t HW) {
    if (y && x && W && r && AcceleratePointwise(y, x, W, b, r, C_out, C_in, HW, true)) return;
    ByChannels(C_out, C_in, HW, true, [&](int a, int e) {
        for (int o = a; o < e; ++o) {
            PortableChannel(y, x, W, b, o, C_in, HW);
            float* yo = y + static_cast<std::uint64_t>(o) * HW;
            const float* ro = r + static_cast<std::uint64_t>(o) * HW;
            for (std::uint64_t p = 0; p < HW; ++p)
                yo[p] = ReluToPlusZero(ro[p] + yo[p]);
        }
    });
}

void PointwiseConvAddSwish(float* y, const float* x, const float* W, const float* b, const float* r,
                           int C_out, int C_in, std::uint64_t HW) {
    PointwiseConvAdd(y, x, W, b, r, C_out, C_in, HW);
    if (C_out > 0) Swish(y, y, static_cast<std::uint64_t>(C_out) * HW);
}

// ---------------------------------------------------------------------------------------------
// Batch forms
// ---------------------------------------------------------------------------------------------

namespace {

enum class BatchForm { Plain, Relu, Add, AddRelu };

void PointwiseBatch(BatchForm form, float* y, const float* x, const float* W, const float* b,
                    const float* r, int N, int C_out, int C_in, std::uint64_t HW) {
    const bool add = form == BatchForm::Add || form == BatchForm::AddRelu;
    const bool relu = form == BatchForm::Relu || form == BatchForm::AddRelu;
    const bool pointers = y && x && W && (!add || r);
    const std::uint64_t in_image = static_cast<std::uint64_t>(C_in > 0 ? C_in : 0) * HW;
    const std::uint64_t out_image = static_cast<std::uint64_t>(C_out > 0 ? C_out : 0) * HW;
    const std::int64_t q1 = static_cast<std::int64_t>(C_out) * C_in * static_cast<std::int64_t>(HW);
    if (pointers && N > 0 && AccelerateEnabled(q1) && y != x) {
        for (int n = 0; n < N; ++n) {
            AcceleratePointwise(y + n * out_image, x + n * in_image, W, b,
                                add ? r + n * out_image : nullptr, C_out, C_in, HW, relu);
        }
        return;
    }
    if (!pointers || N <= 0 || C_out <= 0 || C_in <= 0 || HW == 0) return;
    for (int n = 0; n < N; ++n) {
        float* yn = y + n * out_image;
        const float* xn = x + n * in_image;
        const float* rn = add ? r + n * out_image : nullptr;
        switch (form) {
            case BatchForm::Plain:
                PointwiseConv(yn, xn, W, b, C_out, C_in, HW);
                break;
            case BatchForm::Relu:
                PointwiseConvRelu(yn, xn, W, b, C_out, C_in, HW);
                break;
            case BatchForm::Add:
                PointwiseConvAdd(yn, xn, W, b, rn, C_out, C_in, HW);
                break;
            case BatchForm::AddRelu:
                PointwiseConvAddRelu(yn, xn, W, b, rn, C_out, C_in, HW);
                break;
        }
    }
}

}  // namespace

void PointwiseConvBatch(float* y, const float* x, const float* W, const float* b, int N, int C_out,
                        int C_in, std::uint64_t HW) {
    PointwiseBatch(BatchForm::Plain, y, x, W, b, nullptr, N, C_out, C_in, HW);
}

void PointwiseConvReluBatch(float* y, const float* x, const float* W, const float* b, int N,
                            int C_out, int C_in, std::uint64_t HW) {
    PointwiseBatch(BatchForm::Relu, y, x, W, b, nullptr, N, C_out, C_in, HW);
}

void PointwiseConvAddBatch(float* y, const float* x, const float* W, const float* b, const float* r,
                           int N, int C_out, int C_in, std::uint64_t HW) {
    PointwiseBatch(BatchForm::Add, y, x, W, b, r, N, C_out, C_in, HW);
}

void PointwiseConvAddReluBatch(float* y, const float* x, const float* W, const float* b,
                               const float* r, int N, int C_out, int C_in, std::uint64_t HW) {
    PointwiseBatch(BatchForm::AddRelu, y, x, W, b, r, N, C_out, C_in, HW);
}

void PointwiseConvHardSwishBatch(float* y, const float* x, const float* W, const float* b, int N,
                                 int C_out, int C_in, std::uint64_t HW) {
    if (HW == 0 || C_in <= 0 || C_out <= 0 || N <= 0 || !W || !x || !y) return;
    PointwiseConvBatch(y, x, W, b, N, C_out, C_in, HW);
    HardSwish(y, y, static_cast<std::uint64_t>(N) * C_out * HW);
}

void PointwiseConvAddSwishBatch(float* y, const float* x, const float* W, const float* b,
                                const float* r, int N, int C_out, int C_in, std::uint64_t HW) {
    if (HW == 0 || C_in <= 0 || C_out <= 0 || N <= 0 || !r || !W || !x || !y) return;
    PointwiseConvAddBatch(y, x, W, b, r, N, C_out, C_in, HW);
    Swish(y, y, static_cast<std::uint64_t>(N) * C_out * HW);
}

// ---------------------------------------------------------------------------------------------
// Expand-GELU-project-add block
// ---------------------------------------------------------------------------------------------

void ExpandGeluProjectAdd(float* y, const float* x, const float* We, const float* be,
                          const float* Wp, const float* bp, int C, int hidden, std::uint64_t HW) {
    if (!y || !x || !We || !Wp || C <= 0 || hidden <= 0 || HW == 0) return;
    const std::int64_t work = static_cast<std::int64_t>(C) * hidden * static_cast<std::int64_t>(HW);
    if (AccelerateEnabled(work) && HW <= static_cast<std::uint64_t>(INT_MAX)) {
        const std::uint64_t T = HW < 4096 ? HW : 512;
        const std::uint64_t tiles = (HW + T - 1) / T;
        const int ld = static_cast<int>(HW);
        auto tile_step = [&](int t0, int t1) {
            thread_local std::vector<float> hidden_act;
            hidden_act.resize(static_cast<std::size_t>(hidden) * T);
            for (int t = t0; t < t1; ++t) {
                const std::uint64_t p0 = static_cast<std::uint64_t>(t) * T;
                const int m = static_cast<int>(HW - p0 < T ? HW - p0 : T);
                float* H = hidden_act.data();
                for (int h = 0; h < hidden; ++h) {
                    const float v = be != nullptr ? be[h] : 0.0f;
                    for (int j = 0; j < m; ++j)
                        H[static_cast<std::size_t>(h) * m + j] = v;
                }
                platform::Sgemm(false, hidden, m, C, 1.0f, We, C, x + p0, ld, 1.0f, H, m);
                const std::uint64_t hm = static_cast<std::uint64_t>(hidden) * m;
                Gelu(H, H, hm, hm);
                for (int c = 0; c < C; ++c) {
                    const float bias = bp != nullptr ? bp[c] : 0.0f;
                    const std::uint64_t off = static_cast<std::uint64_t>(c) * HW + p0;
                    for (int j = 0; j < m; ++j)
                        y[off + j] = x[off + j] + bias;
                }
                platform::Sgemm(false, C, m, hidden, 1.0f, Wp, hidden, H, m, 1.0f, y + p0, ld);
            }
        };
        if (tiles < 2) {
            tile_step(0, 1);
        } else {
            ParallelFor(static_cast<int>(tiles), tile_step);
        }
        return;
    }
    thread_local std::vector<float> hidden_act;
    hidden_act.resize(static_cast<std::size_t>(hidden));
    float* a = hidden_act.data();
    for (std::uint64_t p = 0; p < HW; ++p) {
        for (int h = 0; h < hidden; ++h) {
            float v = be != nullptr ? be[h] : 0.0f;
            const float* wr = We + static_cast<std::int64_t>(h) * C;
            for (int c = 0; c < C; ++c)
                v += wr[c] * x[static_cast<std::uint64_t>(c) * HW + p];
            a[h] = (std::erf(v * 0.70710677f) + 1.0f) * (v * 0.5f);
        }
        for (int c = 0; c < C; ++c) {
            const std::uint64_t idx = static_cast<std::uint64_t>(c) * HW + p;
            float v = (bp != nullptr ? bp[c] : 0.0f) + x[idx];
            const float* wr = Wp + static_cast<std::int64_t>(c) * hidden;
            for (int h = 0; h < hidden; ++h)
                v += wr[h] * a[h];
            y[idx] = v;
        }
    }
}

}  // namespace zizir::detail::kernels
