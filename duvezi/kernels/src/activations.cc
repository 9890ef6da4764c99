// Element-wise activations: the AVX-512 kernel when the host allows it, else the AVX2 kernel,
// else the portable loop. The vector sigmoid is off unless switched on, and the approximate
// GELU is only taken where its selection rule asks for it.
#include <cmath>
#include <cstdint>

#include "avx_kernels.h"
#include "internal.h"
#include "isa_tables.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace internal {

float ExactGeluValue(float x) {
    return x * 0.5f * (std::erf(x * 0.70710677f) + 1.0f);
}

float ApproxGeluValue(float x) {
    const float u = 0.7978846f * (x + 0.044715f * x * x * x);
    // The rational form reaches +-1 at |u| = 3 and is clamped beyond, so it is not evaluated
    // there (it would overflow for huge inputs).
    float t;
    if (u >= 3.0f) {
        t = 1.0f;
    } else if (u <= -3.0f) {
        t = -1.0f;
    } else {
        const float u2 = u * u;
        t = u * (u2 + 27.0f) / (9.0f * u2 + 27.0f);
        t = t > 1.0f ? 1.0f : (t < -1.0f ? -1.0f : t);
    }
    return 0.5f * x * (1.0f + t);
}

}  // namespace internal

namespace {

using internal::EnvSet;
using internal::ParallelFor;

void SigmoidRange(float* out, const float* in, std::uint64_t first, std::uint64_t end) {
    static const bool avx512_on =
        internal::EnvPair("ZUZAR_ENABLE_AVX512_SIGMOID", "ZUZAR_DISABLE_AVX512_SIGMOID");
    static const bool avx2_on =
        internal::EnvPair("ZUZAR_ENABLE_AVX2_SIGMOID", "ZUZAR_DISABLE_AVX2_SIGMOID");
    const std::uint64_t n = end - first;
    if (avx512_on && HasAvx512() && n > 15) {
        Avx512Sigmoid(out + first, in + first, n);
        return;
    }
    if (avx2_on && HasAvx2() && n > 7) {
        Avx2Sigmoid(out + first, in + first, n);
        return;
    }
    for (std::uint64_t i = first; i < end; ++i)
        out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void ExactGeluRange(float* out, const float* in, std::uint64_t first, std::uint64_t end) {
    static const bool simd_off = EnvSet("ZUZAR_DISABLE_EXACT_GELU_SIMD");
    const VectorKernels* v = ChosenVectorKernels();
    if (!simd_off && v != nullptr) {
        v->exact_gelu(out + first, in + first, end - first);
        return;
    }
    for (std::uint64_t i = first; i < end; ++i)
        out[i] = internal::ExactGeluValue(in[i]);
}

void HardSwishPortable(float* out, const float* in, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const float x = in[i];
        float c = x * 0.16666667f + 0.5f;
        c = c < 1.0f ? c : 1.0f;
        c = c > 0.0f ? c : 0.0f;
        out[i] = x * c;
    }
}

bool ApproximateGeluAllowed() {
    return EnvSet("ZUZAR_APPROX_GELU") && !EnvSet("ZUZAR_DISABLE_APPROX_GELU_SIMD")
           && ChosenVectorKernels() != nullptr;
}

}  // namespace

void Relu(float* out, const float* in, std::uint64_t n) {
    const VectorKernels* v = ChosenVectorKernels();
    internal::ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->relu(out + i0, in + i0, i1 - i0);
            return;
        }
        for (std::uint64_t i = i0; i < i1; ++i)
            out[i] = in[i] > 0.0f ? in[i] : 0.0f;
    });
}

void Sigmoid(float* out, const float* in, std::uint64_t n) {
    static const bool row_pf = !EnvSet("ZUZAR_DISABLE_SIGMOID_PF");
    constexpr std::uint64_t kItem = 16384;
    if (n >= 131072 && row_pf) {
        const std::uint64_t count = (n + kItem - 1) / kItem;
        ParallelFor(static_cast<int>(count), [&](int b, int e) {
            for (int i = b; i < e; ++i) {
                const std::uint64_t first = static_cast<std::uint64_t>(i) * kItem;
                const std::uint64_t end = first + kItem < n ? first + kItem : n;
                SigmoidRange(out, in, first, end);
            }
        });
        return;
    }
    SigmoidRange(out, in, 0, n);
}

void HardSigmoid(float* out, const float* in, std::uint64_t n, float alpha, float beta) {
    const VectorKernels* v = ChosenVectorKernels();
    internal::ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->hard_sigmoid(out + i0, in + i0, i1 - i0, alpha, beta);
            return;
        }
        for (std::uint64_t i = i0; i < i1; ++i) {
            float g = alpha * in[i] + beta;
            g = g < 1.0f ? g : 1.0f;
            out[i] = g > 0.0f ? g : 0.0f;
        }
    });
}

void Swish(float* out, const float* in, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = in[i] / (1.0f + std::exp(-in[i]));
}

void HardSwish(float* out, const float* in, std::uint64_t n) {
    const VectorKernels* v = ChosenVectorKernels();
    internal::ForElements(n, [&](std::uint64_t i0, std::uint64_t i1) {
        if (v != nullptr) {
            v->hard_swish(out + i0, in + i0, i1 - i0);
            return;
        }
        HardSwishPortable(out + i0, in + i0, i1 - i0);
    });
}

void ExactGelu(float* out, const float* in, std::uint64_t n) {
    if (n == 0 || out == nullptr || in == nullptr) return;
    constexpr std::uint64_t kItem = 32768;
    if (n < 65536) {
        ExactGeluRange(out, in, 0, n);
        return;
    }
    const std::uint64_t count = (n + kItem - 1) / kItem;
    ParallelFor(static_cast<int>(count), [&](int b, int e) {
        const std::uint64_t first = static_cast<std::uint64_t>(b) * kItem;
        const std::uint64_t last = static_cast<std::uint64_t>(e) * kItem;
        ExactGeluRange(out, in, first, last < n ? last : n);
    });
}

void Gelu(float* out, const float* in, std::uint64_t n, std::uint64_t per_item) {
    if (per_item == 0 || per_item > n || n % per_item != 0) per_item = n;
    if (per_item >= 262144 && ApproximateGeluAllowed()) {
        if (out == nullptr || in == nullptr) return;
        ChosenVectorKernels()->gelu(out, in, n);
        return;
    }
    ExactGelu(out, in, n);
}

void Square(float* out, const float* in, std::uint64_t n) {
    if (n == 0 || out == nullptr || in == nullptr) return;
    if (const VectorKernels* v = ChosenVectorKernels()) {
        v->square(out, in, n);
    } else {
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = in[i] * in[i];
    }
}

bool ApproximateGeluEnabled() {
    return EnvSet("ZUZAR_APPROX_GELU");
}

bool ApproximateGeluSelected(std::uint64_t per_item) {
    return per_item >= 262144 && ApproximateGeluAllowed();
}

}  // namespace zizir::detail::kernels
