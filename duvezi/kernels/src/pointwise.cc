// 1x1 convolutions of one image and of a batch, with fused residual add and activations, and
// the expand-GELU-project-add block.
//
// Large problems go to the platform BLAS; the rest run on the AVX-512 tiles of 16, 8 or 4
// output channels, the AVX2 tiles of 4, or the portable per-channel path, in channel groups or
// pixel chunks on the pool when the work is large enough.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "platform_blas.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvPair;
using internal::EnvSet;
using internal::ParallelFor;

inline float ReluToPlusZero(float v) {
    return v > 0.0f ? v : 0.0f;
}

// Columns [p0, p1) of every output channel of one image: start values (residual plus bias,
// residual, bias or zeros), one BLAS product over those columns, then the ReLU.
void PointwiseColumns(float* y, const float* x, const float* W, const float* b, const float* r,
                      int C_out, int C_in, std::uint64_t HW, std::uint64_t p0, std::uint64_t p1,
                      bool relu) {
    const std::uint64_t n = p1 - p0;
    // Without a start value the product overwrites the output (beta 0) instead of adding to
    // zeros written first.
    const bool start = r != nullptr || b != nullptr;
    for (int o = 0; o < C_out && start; ++o) {
        float* yo = y + static_cast<std::uint64_t>(o) * HW + p0;
        const float* ro = r != nullptr ? r + static_cast<std::uint64_t>(o) * HW + p0 : nullptr;
        if (ro != nullptr && b != nullptr) {
            for (std::uint64_t p = 0; p < n; ++p)
                yo[p] = ro[p] + b[o];
        } else if (ro != nullptr) {
            std::memcpy(yo, ro, sizeof(float) * n);
        } else {
            for (std::uint64_t p = 0; p < n; ++p)
                yo[p] = b[o];
        }
    }
    const int hw = static_cast<int>(HW);
    platform::Sgemm(false, C_out, static_cast<int>(n), C_in, 1.0f, W, C_in, x + p0, hw,
                    start ? 1.0f : 0.0f, y + p0, hw);
    if (relu) {
        for (int o = 0; o < C_out; ++o) {
            float* yo = y + static_cast<std::uint64_t>(o) * HW + p0;
            for (std::uint64_t p = 0; p < n; ++p)
                yo[p] = ReluToPlusZero(yo[p]);
        }
    }
}

// The 1x1 convolutions (plus residual and ReLU) of N images as BLAS products; false, with
// nothing written, when the problem is too small, BLAS is switched off, or the sizes do not
// fit. Large work is cut into (image, column slice) items on the pool, each with its own start
// values, product and ReLU, so no pass over the output stays on one thread.
bool AcceleratePointwise(float* y, const float* x, const float* W, const float* b, const float* r,
                         int N, int C_out, int C_in, std::uint64_t HW, bool relu) {
    if (y == x) return false;
    const std::int64_t work =
        static_cast<std::int64_t>(C_out) * C_in * static_cast<std::int64_t>(HW);
    if (!AccelerateEnabled(work)) return false;
    if (HW > static_cast<std::uint64_t>(INT_MAX)) return false;
    if (C_out <= 0 || HW == 0 || N <= 0) return true;
    const std::uint64_t in_image = static_cast<std::uint64_t>(C_in) * HW;
    const std::uint64_t out_image = static_cast<std::uint64_t>(C_out) * HW;
    // Slices of at least 64 columns, enough items for two per thread, and no item below a
    // quarter million multiply-adds.
    const std::int64_t threads = RequestedParallelism();
    const std::int64_t by_width = static_cast<std::int64_t>(HW / 64);
    const std::int64_t by_work = work / (1 << 18);
    std::int64_t slices = (2 * threads + N - 1) / N;
    slices = std::max<std::int64_t>(1, std::min({slices, by_width, by_work}));
    const std::int64_t items = slices * N;
    const std::uint64_t step = (HW + static_cast<std::uint64_t>(slices) - 1) / slices;
    auto body = [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            const int n = static_cast<int>(i / slices);
            const std::uint64_t p0 = static_cast<std::uint64_t>(i % slices) * step;
            const std::uint64_t p1 = std::min<std::uint64_t>(HW, p0 + step);
            if (p0 >= p1) continue;
            PointwiseColumns(y + n * out_image, x + n * in_image, W, b,
                             r != nullptr ? r + n * out_image : nullptr, C_out, C_in, HW, p0, p1,
                             relu);
        }
    };
    if (items >= 2 && items <= INT_MAX && work * N >= (1 << 19)) {
        ParallelFor(static_cast<int>(items), body);
    } else {
        body(0, static_cast<int>(std::min<std::int64_t>(items, INT_MAX)));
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

std::int64_t WorkOf(int C_out, int C_in, std::uint64_t HW) {
    return static_cast<std::int64_t>(C_out) * C_in * static_cast<std::int64_t>(HW);
}

// Runs range(first, end) over the output channels: in groups of `tile` channels on the pool
// when the split is worth it, else once over all channels.
template <class Range>
void ByChannelGroups(int C_out, int tile, bool parallel, Range&& range) {
    const int groups = (C_out + tile - 1) / tile;
    if (parallel && groups >= 2) {
        ParallelFor(groups, [&](int g0, int g1) {
            const int e = g1 * tile < C_out ? g1 * tile : C_out;
            range(g0 * tile, e);
        });
    } else {
        range(0, C_out);
    }
}

enum class PwForm { Plain, Add, AddRelu, Relu };

int Avx512Tile(PwForm form, int C_out, int C_in, std::uint64_t HW) {
    if (form == PwForm::Relu || form == PwForm::AddRelu) {
        return UseAvx512PointwiseRelu8(C_out, C_in, HW) ? 8 : 4;
    }
    if (UseAvx512Pointwise16(C_out, C_in, HW)) return 16;
    return UseAvx512Pointwise8(C_out, C_in, HW) ? 8 : 4;
}

// The AVX-512 kernel of a form and tile over the channels [a, e) of one image.
void Avx512Channels(PwForm form, int tile, float* y, const float* x, const float* W, const float* b,
                    const float* r, int a, int e, int C_in, std::uint64_t HW) {
    switch (form) {
        case PwForm::Plain:
            if (tile == 16) {
                Avx512PointwiseConv16(y, x, W, b, a, e, C_in, HW);
            } else if (tile == 8) {
                Avx512PointwiseConv8(y, x, W, b, a, e, C_in, HW);
            } else {
                Avx512PointwiseConv4(y, x, W, b, a, e, C_in, HW);
            }
            return;
        case PwForm::Add:
            if (tile == 8) {
                Avx512PointwiseConvAdd8(y, x, W, b, r, a, e, C_in, HW);
            } else {
                Avx512PointwiseConvAdd4(y, x, W, b, r, a, e, C_in, HW);
            }
            return;
        case PwForm::AddRelu:
            if (tile == 8) {
                Avx512PointwiseConvAddRelu8(y, x, W, b, r, a, e, C_in, HW);
            } else {
                Avx512PointwiseConvAddRelu4(y, x, W, b, r, a, e, C_in, HW);
            }
            return;
        case PwForm::Relu:
            if (tile == 8) {
                Avx512PointwiseConvRelu8(y, x, W, b, a, e, C_in, HW);
            } else {
                Avx512PointwiseConvRelu4(y, x, W, b, a, e, C_in, HW);
            }
            return;
    }
}

// The AVX2 kernel of a form over the channels [a, e) of one image (no ReLU-only tile: that
// form is the plain convolution followed by Relu).
void Avx2Channels(PwForm form, float* y, const float* x, const float* W, const float* b,
                  const float* r, int a, int e, int C_in, std::uint64_t HW) {
    switch (form) {
        case PwForm::Plain:
        case PwForm::Relu:
            Avx2PointwiseConv4(y, x, W, b, a, e, C_in, HW, 0, 0);
            return;
        case PwForm::Add:
            Avx2PointwiseConvAdd4(y, x, W, b, r, a, e, C_in, HW);
            return;
        case PwForm::AddRelu:
            Avx2PointwiseConvAddRelu4(y, x, W, b, r, a, e, C_in, HW);
            return;
    }
}

// AVX-512 single image: channel groups of the form's tile.
void Avx512Image(PwForm form, float* y, const float* x, const float* W, const float* b,
                 const float* r, int C_out, int C_in, std::uint64_t HW) {
    const int tile = Avx512Tile(form, C_out, C_in, HW);
    const int groups = (C_out + tile - 1) / tile;
    const bool parallel = PointwiseVozuParallel(WorkOf(C_out, C_in, HW), C_out, groups, HW, true);
    ByChannelGroups(C_out, tile, parallel, [&](int a, int e) {
        Avx512Channels(form, tile, y, x, W, b, r, a, e, C_in, HW);
    });
}

// AVX2 single image: pixel chunks for large planes of the plain form, else groups of four.
void Avx2Image(PwForm form, float* y, const float* x, const float* W, const float* b,
               const float* r, int C_out, int C_in, std::uint64_t HW) {
    static const bool spatial_tiles = !EnvSet("ZUZAR_DISABLE_AVX2_POINTWISE_SPATIAL");
    if (form == PwForm::Plain && spatial_tiles && HW >= 8192 && C_out >= 16 && C_in >= 8) {
        const std::uint64_t L = C_in <= 16 ? 256 : (C_in <= 32 ? 128 : 64);
        const std::uint64_t chunks = (HW + L - 1) / L;
        if (chunks <= static_cast<std::uint64_t>(INT_MAX)) {
            ParallelFor(static_cast<int>(chunks), [&](int c0, int c1) {
                for (int c = c0; c < c1; ++c) {
                    const std::uint64_t p0 = static_cast<std::uint64_t>(c) * L;
                    const std::uint64_t p1 = p0 + L < HW ? p0 + L : HW;
                    Avx2PointwiseConv4(y, x, W, b, 0, C_out, C_in, HW, p0, p1);
                }
            });
            return;
        }
    }
    const bool rec_serial_case = form == PwForm::AddRelu && RecSerial() && HW >= 1 && HW <= 2047;
    const bool parallel = WorkOf(C_out, C_in, HW) >= 2000000 && C_out >= 32 && !rec_serial_case;
    ByChannelGroups(C_out, 4, parallel,
                    [&](int a, int e) { Avx2Channels(form, y, x, W, b, r, a, e, C_in, HW); });
}

void PointwiseConvPortable(float* y, const float* x, const float* W, const float* b, int C_out,
                           int C_in, std::uint64_t HW) {
    ByChannels(C_out, C_in, HW, false, [&](int a, int e) {
        for (int o = a; o < e; ++o)
            PortableChannel(y, x, W, b, o, C_in, HW);
    });
}

bool VectorShapeOk(const float* y, const float* x, const float* W, int C_out, std::uint64_t HW) {
    return y != nullptr && x != nullptr && W != nullptr && C_out > 0 && HW > 0;
}

}  // namespace

bool UseAvx512Pointwise16(int C_out, int C_in, std::uint64_t HW) {
    static const bool enabled = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE16");
    static const bool oc32 =
        EnvPair("ZUZAR_ENABLE_AVX512_POINTWISE16_OC32", "ZUZAR_DISABLE_AVX512_POINTWISE16_OC32");
    static const bool plane1536 = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE16_PLANE1536");
    static const bool narrow = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE16_NARROW");
    static const bool tiny = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE16_TINY");
    if (!enabled) return false;
    if (oc32 && HW >= 2048 && C_in >= 16 && C_out >= 32) return true;
    if (C_in >= 32 && C_out >= 48 && HW >= (plane1536 ? 1536u : 2048u)) return true;
    if (narrow && HW >= 2048 && C_in >= 48 && C_out >= 16) return true;
    return tiny && HW >= 2048 && C_in >= 16 && C_out >= 16;
}

bool UseAvx512Pointwise8(int C_out, int C_in, std::uint64_t HW) {
    static const bool enabled = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE8");
    static const bool rec_planes = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE8_REC");
    static const bool ic16 = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE8_IC16");
    if (!enabled) return false;
    if (C_out >= 192 && C_in >= 192 && HW >= 256) return true;
    if (rec_planes && C_in >= 192 && C_out >= 192 && HW >= 64) return true;
    if (ic16 && C_out >= 32 && HW >= 2048 && C_in >= 16) return true;
    return C_out >= 32 && C_in >= 24 && HW >= 512;
}

bool UseAvx512PointwiseRelu8(int C_out, int C_in, std::uint64_t HW) {
    static const bool det16 = !EnvSet("ZUZAR_DISABLE_AVX512_POINTWISE_RELU8_DET");
    static const bool enabled =
        EnvPair("ZUZAR_ENABLE_AVX512_POINTWISE_RELU8", "ZUZAR_DISABLE_AVX512_POINTWISE_RELU8");
    if (det16 && HW >= 2048 && C_in >= 16 && C_out >= 32) return true;
    return enabled && C_out >= 128 && C_in >= 256 && HW >= 256;
}

void PointwiseConv(float* y, const float* x, const float* W, const float* b, int C_out, int C_in,
                   std::uint64_t HW) {
    if (y && x && W && AcceleratePointwise(y, x, W, b, nullptr, 1, C_out, C_in, HW, false)) return;
    if (VectorShapeOk(y, x, W, C_out, HW)) {
        if (HasAvx512()) {
            Avx512Image(PwForm::Plain, y, x, W, b, nullptr, C_out, C_in, HW);
            return;
        }
        if (HasAvx2()) {
            Avx2Image(PwForm::Plain, y, x, W, b, nullptr, C_out, C_in, HW);
            return;
        }
    }
    PointwiseConvPortable(y, x, W, b, C_out, C_in, HW);
}

void PointwiseConvRelu(float* y, const float* x, const float* W, const float* b, int C_out,
                       int C_in, std::uint64_t HW) {
    if (y && x && W && AcceleratePointwise(y, x, W, b, nullptr, 1, C_out, C_in, HW, true)) return;
    if (VectorShapeOk(y, x, W, C_out, HW) && HasAvx512()) {
        Avx512Image(PwForm::Relu, y, x, W, b, nullptr, C_out, C_in, HW);
        return;
    }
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
    if (y && x && W && r && AcceleratePointwise(y, x, W, b, r, 1, C_out, C_in, HW, false)) return;
    if (r != nullptr && VectorShapeOk(y, x, W, C_out, HW)) {
        if (HasAvx512()) {
            Avx512Image(PwForm::Add, y, x, W, b, r, C_out, C_in, HW);
            return;
        }
        if (HasAvx2()) {
            Avx2Image(PwForm::Add, y, x, W, b, r, C_out, C_in, HW);
            return;
        }
    }
    PointwiseConv(y, x, W, b, C_out, C_in, HW);
    if (y != nullptr && r != nullptr && C_out > 0 && HW > 0) {
        Binary(y, y, r, static_cast<std::uint64_t>(C_out) * HW, BinaryOp::Add);
    }
}

void PointwiseConvAddRelu(float* y, const float* x, const float* W, const float* b, const float* r,
                          int C_out, int C_in, std::uint64_t HW) {
    if (y && x && W && r && AcceleratePointwise(y, x, W, b, r, 1, C_out, C_in, HW, true)) return;
    if (r != nullptr && VectorShapeOk(y, x, W, C_out, HW)) {
        if (HasAvx512()) {
            Avx512Image(PwForm::AddRelu, y, x, W, b, r, C_out, C_in, HW);
            return;
        }
        if (HasAvx2()) {
            Avx2Image(PwForm::AddRelu, y, x, W, b, r, C_out, C_in, HW);
            return;
        }
    }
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
        AcceleratePointwise(y, x, W, b, add ? r : nullptr, N, C_out, C_in, HW, relu);
        return;
    }
    if (!pointers || N <= 0 || C_out <= 0 || C_in <= 0 || HW == 0) return;
    const PwForm pw_form = form == BatchForm::Plain  ? PwForm::Plain
                           : form == BatchForm::Relu ? PwForm::Relu
                           : form == BatchForm::Add  ? PwForm::Add
                                                     : PwForm::AddRelu;
    const bool avx512 = N > 1 && HasAvx512();
    const bool avx2 = N > 1 && !avx512 && HasAvx2() && form != BatchForm::Relu;
    if (avx512 || avx2) {
        // One index per (image, channel group), so small images still give enough indices.
        const int tile = avx512 ? Avx512Tile(pw_form, C_out, C_in, HW) : 4;
        const int G = (C_out + tile - 1) / tile;
        const std::int64_t items = static_cast<std::int64_t>(N) * G;
        if (items <= INT_MAX) {
            auto body = [&](int i0, int i1) {
                for (int i = i0; i < i1; ++i) {
                    const int n = i / G;
                    const int a = (i % G) * tile;
                    const int e = a + tile < C_out ? a + tile : C_out;
                    float* yn = y + n * out_image;
                    const float* xn = x + n * in_image;
                    const float* rn = add ? r + n * out_image : nullptr;
                    if (avx512) {
                        Avx512Channels(pw_form, tile, yn, xn, W, b, rn, a, e, C_in, HW);
                    } else {
                        Avx2Channels(pw_form, yn, xn, W, b, rn, a, e, C_in, HW);
                    }
                }
            };
            if (q1 * N >= 3000000 && items >= 2) {
                ParallelFor(static_cast<int>(items), body);
            } else {
                body(0, static_cast<int>(items));
            }
            return;
        }
    }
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
    if (const VectorKernels* v = ChosenVectorKernels()) {
        // Tiles of pixels on the vector row kernels: the tile's inputs gathered into rows,
        // hidden = GELU(We * x + be) in the error-function form, then y = x + bp + Wp * hidden.
        constexpr std::uint64_t kTile = 256;
        const std::uint64_t tiles = (HW + kTile - 1) / kTile;
        auto tile_step = [&](int t0, int t1) {
            thread_local std::vector<float> xs, hs, ys;
            xs.resize(static_cast<std::size_t>(C) * kTile);
            hs.resize(static_cast<std::size_t>(hidden) * kTile);
            ys.resize(static_cast<std::size_t>(C) * kTile);
            for (int t = t0; t < t1; ++t) {
                const std::uint64_t p0 = static_cast<std::uint64_t>(t) * kTile;
                const int m = static_cast<int>(HW - p0 < kTile ? HW - p0 : kTile);
                for (int c = 0; c < C; ++c) {
                    const float* src = x + static_cast<std::uint64_t>(c) * HW + p0;
                    const float bias = bp != nullptr ? bp[c] : 0.0f;
                    for (int j = 0; j < m; ++j) {
                        xs[static_cast<std::size_t>(c) * m + j] = src[j];
                        ys[static_cast<std::size_t>(c) * m + j] = src[j] + bias;
                    }
                }
                for (int h = 0; h < hidden; ++h) {
                    const float b = be != nullptr ? be[h] : 0.0f;
                    for (int j = 0; j < m; ++j)
                        hs[static_cast<std::size_t>(h) * m + j] = b;
                }
                v->gemm_accumulate_rows(hs.data(), We, xs.data(), 0, hidden, m, C);
                const std::uint64_t hm = static_cast<std::uint64_t>(hidden) * m;
                v->exact_gelu(hs.data(), hs.data(), hm);
                v->gemm_accumulate_rows(ys.data(), Wp, hs.data(), 0, C, m, hidden);
                for (int c = 0; c < C; ++c) {
                    std::memcpy(y + static_cast<std::uint64_t>(c) * HW + p0,
                                ys.data() + static_cast<std::size_t>(c) * m,
                                sizeof(float) * static_cast<std::size_t>(m));
                }
            }
        };
        if (tiles >= 2 && work >= 1000000 && tiles <= INT_MAX) {
            ParallelFor(static_cast<int>(tiles), tile_step);
        } else {
            tile_step(0, static_cast<int>(tiles));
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
