// The lite engine's micro-kernel tables, the processor feature flags they are chosen by, and the
// int8 block kernels. Every network asks for one table when it is built and calls its kernels
// only through it, so the instruction set is decided in one place.
//
// Feature maps handed to the kernels are channels-last; matrices are row-major with strides in
// floats. Kernels keep no state, allocate nothing and report no errors.
#pragma once

#include <cstdint>

namespace zizir::vessil {

// Activation codes shared by every kernel: 1 hard-swish, 2 ReLU, anything else none.
inline constexpr std::int32_t kActNone = 0;
inline constexpr std::int32_t kActHardSwish = 1;
inline constexpr std::int32_t kActRelu = 2;

// The entry points of one build. `nr` is the panel width: `pack` interleaves `nr` output
// channels per panel, and the networks raise their channel counts to whole panels.
struct KernTable {
    const char* name;
    std::int32_t nr;
    void (*pack)(const float* w, std::int32_t n, std::int32_t k, float* out);
    void (*gemm)(const float* a, std::int32_t m, std::int32_t k, std::int32_t lda,
                 const float* packed, const float* bias, std::int32_t n, float* c, std::int32_t ldc,
                 std::int32_t act);
    void (*dw9)(const float* in, std::int32_t t, std::int32_t c, const float* w, const float* bias,
                float* out);
    void (*rowmax)(const float* row, std::int32_t n, std::int32_t* index, float* prob);
    void (*dw2d)(const float* in, std::int32_t h, std::int32_t w, std::int32_t c, const float* wt,
                 const float* bias, std::int32_t k, std::int32_t stride, std::int32_t pad,
                 float* out, std::int32_t out_w, std::int32_t first, std::int32_t end,
                 std::int32_t act);
    void (*c1conv)(const float* in, std::int32_t h, std::int32_t w, std::int32_t cout,
                   const float* wt, const float* bias, std::int32_t k, std::int32_t stride,
                   std::int32_t pad, float* out, std::int32_t out_w, std::int32_t oy0,
                   std::int32_t oy1, std::int32_t act);
    void (*gemm3)(const float* const* a3, std::int32_t m, std::int32_t k, std::int32_t lda,
                  const float* const* packed3, const float* bias, std::int32_t n, float* c,
                  std::int32_t ldc, std::int32_t act);
    void (*softplus_mul)(float* data, std::uint64_t count, float s);
    void (*gemm_n4)(const float* a, std::int32_t m, std::int32_t k, std::int32_t lda,
                    const float* narrow, const float* bias4, std::int32_t n, float* c,
                    std::int32_t ldc, std::int32_t act);
    void (*gemm_acc)(const float* a, std::int32_t m, std::int32_t k, std::int32_t lda,
                     const float* packed, std::int32_t n, float* c, std::int32_t ldc,
                     std::int32_t act);
    void (*softmax_row)(float* data, std::int32_t n);
    void (*gelu_row)(float* data, std::int32_t n);
};

// The three builds of the one kernel source; each returns its constant table.
const KernTable* KernScalar();
const KernTable* KernAvx2();
const KernTable* KernAvx512();
// The Arm build does not exist on this processor family: always null.
const KernTable* KernNeon();

// The table to use now: reads "ZUZAR_FORCE_ISA" and "ZUZAR_DISABLE_AVX512" on every call.
const KernTable* SelectKern();

namespace cpu {

// What the processor reports, as read once per process. The probe is the one place that talks
// to the processor; the decisions below only look at these numbers.
struct Raw {
    std::uint32_t max_leaf = 0;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint32_t leaf7_ecx = 0;
    std::uint64_t xcr0 = 0;
};
Raw Probe();

struct Features {
    bool avx2_fma = false;
    bool avx512f = false;
    bool avx512_kern = false;
    bool avx512_vnni = false;
    Features() = default;
    explicit Features(const Raw& raw);
};

bool Avx2Fma();
bool Avx512F();
bool Avx512Kern();
bool Avx512Vnni();

}  // namespace cpu

// The table choice for given feature flags and environment values (force = value of
// "ZUZAR_FORCE_ISA", empty when unset; disable = "ZUZAR_DISABLE_AVX512" is present).
const KernTable* SelectKernFor(const char* force, bool disable, bool a512, bool a2);

// On when the processor has AVX-512F, or AVX2 with FMA: the detection post-processing and the
// reading-order features then reproduce the vectorised exponential and logarithm.
bool NumpySimdExpLog();

// Int8 dot-product blocks: out[i * 16 + j] = sum over k < kp of a[i][k] * w[j][k] for r
// activation rows (1 to 4) and the 16 weight rows of one blocked group.
using Int8Block = void (*)(const std::int8_t* a, const std::uint8_t* ua, std::int32_t r,
                           const std::int8_t* w, std::int32_t kp, const std::int32_t* rowsum,
                           std::int32_t* out);
void BlockScalar(const std::int8_t* a, const std::uint8_t* ua, std::int32_t r, const std::int8_t* w,
                 std::int32_t kp, const std::int32_t* rowsum, std::int32_t* out);
void BlockAvx2(const std::int8_t* a, const std::uint8_t* ua, std::int32_t r, const std::int8_t* w,
               std::int32_t kp, const std::int32_t* rowsum, std::int32_t* out);
void BlockVnni(const std::int8_t* a, const std::uint8_t* ua, std::int32_t r, const std::int8_t* w,
               std::int32_t kp, const std::int32_t* rowsum, std::int32_t* out);

struct Int8Kern {
    Int8Block block = nullptr;
    bool u8 = false;
    const char* name = "";
};
// The process-wide int8 choice, made once on first use ("ZUZAR_VESSIL_INT8_ISA").
const Int8Kern& Select();
// The int8 choice for given flags and environment value (null when unset).
Int8Kern SelectInt8For(const char* isa, bool vnni, bool avx2);
// Makes sure the int8 choice exists and returns its name.
const char* Int8Isa();

}  // namespace zizir::vessil
