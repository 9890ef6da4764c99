// The vector kernels that exist in an AVX2 and an AVX-512 form with one signature, gathered
// into one table per instruction set. The dispatchers take the table this process chose once
// (or portable code when there is none); the tests walk every table the processor can run, so
// a kernel listed here is checked on every instruction set.
//
// Adding a kernel: declare its two forms in avx_kernels.h and list it below (name without the
// prefix, then the table field); the tables fill themselves from the list.
#pragma once

#include <array>
#include <cstdint>

#include "avx_kernels.h"

namespace zizir::detail::kernels {

// Element-wise kernels of the form (dst, src, n).
#define ZZ_VECTOR_UNARY_KERNELS(X) \
    X(Relu, relu)                  \
    X(Square, square)              \
    X(HardSwish, hard_swish)       \
    X(Gelu, gelu)                  \
    X(Sigmoid, sigmoid)            \
    X(ExactGelu, exact_gelu)

// Element-wise kernels of the form (dst, src, n, a, b).
#define ZZ_VECTOR_AFFINE_KERNELS(X) \
    X(ScaleShift, scale_shift)      \
    X(HardSigmoid, hard_sigmoid)    \
    X(Clip, clip)                   \
    X(BatchNormGelu, batch_norm_gelu)

// Every other kernel of the tables, each with a signature of its own.
#define ZZ_VECTOR_OTHER_KERNELS(X)                    \
    X(Axpy, axpy)                                     \
    X(Binary, binary)                                 \
    X(BinaryScalar, binary_scalar)                    \
    X(WidenU8ToFloat, widen_u8_to_float)              \
    X(GemmRows, gemm_rows)                            \
    X(GemmAccumulateRows, gemm_accumulate_rows)       \
    X(GemmPacked32, gemm_packed32)                    \
    X(DepthwiseConv, depthwise_conv)                  \
    X(Depthwise3x3Stride2x1, depthwise_3x3_stride2x1) \
    X(DepthwiseConvPadded, depthwise_conv_padded)     \
    X(PhaseSplit, phase_split)                        \
    X(DirectConvItems, direct_conv_items)             \
    X(ConvTranspose2x2, conv_transpose2x2)            \
    X(ArgMax, arg_max)                                \
    X(SoftmaxDenom, softmax_denom)                    \
    X(SpatialMean, spatial_mean)                      \
    X(LayerNormAffine, layer_norm_affine)             \
    X(NearestResize2xAdd, nearest_resize2x_add)       \
    X(MaxPool2x2Same, max_pool_2x2_same)              \
    X(MaxPool2x2Valid, max_pool_2x2_valid)            \
    X(MaxPool, max_pool)                              \
    X(ThresholdRows, threshold_rows)                  \
    X(DetStemTailRows, det_stem_tail_rows)            \
    X(DepthwisePointwise5x5Rows, dwpw5x5_rows)        \
    X(DepthwisePointwise3x3Rows, dwpw3x3_rows)

#define ZZ_VECTOR_KERNELS(X)    \
    ZZ_VECTOR_UNARY_KERNELS(X)  \
    ZZ_VECTOR_AFFINE_KERNELS(X) \
    ZZ_VECTOR_OTHER_KERNELS(X)

struct VectorKernels {
    const char* name;  // "avx2" or "avx512"
    int width;         // floats in one vector
#define ZZ_VECTOR_FIELD(Name, field) decltype(&Avx2##Name) field;
    ZZ_VECTOR_KERNELS(ZZ_VECTOR_FIELD)
#undef ZZ_VECTOR_FIELD
};

const VectorKernels& Avx2Kernels();
const VectorKernels& Avx512Kernels();

// The table of HasAvx512, else of HasAvx2, chosen once per process; null where only portable
// code may run.
const VectorKernels* ChosenVectorKernels();

// The widest chosen table whose vector fits into n elements: the AVX-512 table for n >= 16,
// else the AVX2 table for n >= 8 (also on an AVX-512 host); null otherwise.
const VectorKernels* ChosenVectorKernelsFor(std::uint64_t n);

// Each table with whether this processor can run it, whatever the environment switches say
// (the tests call the kernels of both tables directly).
struct VectorTable {
    const VectorKernels* kernels;
    bool runnable;
};
std::array<VectorTable, 2> AllVectorTables();

}  // namespace zizir::detail::kernels
