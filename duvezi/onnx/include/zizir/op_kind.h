// The operators the executor knows, as one enum: a node's operator name is resolved once when
// the graph loads, so a run switches on a number instead of comparing names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zizir::detail {

struct GraphData;

// Every operator name the executor dispatches or recognises, standard ONNX ones first.
#define ZZ_ONNX_OPERATORS(X)                \
    X(Add)                                  \
    X(AveragePool)                          \
    X(BatchNormalization)                   \
    X(Cast)                                 \
    X(Clip)                                 \
    X(Concat)                               \
    X(Conv)                                 \
    X(ConvTranspose)                        \
    X(Div)                                  \
    X(Erf)                                  \
    X(GlobalAveragePool)                    \
    X(HardSigmoid)                          \
    X(Identity)                             \
    X(MatMul)                               \
    X(MaxPool)                              \
    X(Mul)                                  \
    X(Pow)                                  \
    X(ReduceMean)                           \
    X(Relu)                                 \
    X(Reshape)                              \
    X(Resize)                               \
    X(Shape)                                \
    X(Sigmoid)                              \
    X(Slice)                                \
    X(Softmax)                              \
    X(Sqrt)                                 \
    X(Squeeze)                              \
    X(Sub)                                  \
    X(Transpose)                            \
    X(Unsqueeze)                            \
    X(FusedBatchNormGelu)                   \
    X(FusedBatchNormHardSwish)              \
    X(FusedBatchNormSwish)                  \
    X(FusedBatchNormSwishAdd)               \
    X(FusedConcatConv)                      \
    X(FusedConcatConvDualTranspose)         \
    X(FusedConcatConvRelu)                  \
    X(FusedConvChannelBias)                 \
    X(FusedConvGelu)                        \
    X(FusedConvHardSigmoid)                 \
    X(FusedConvHardSwish)                   \
    X(FusedConvMaxPoolConcat)               \
    X(FusedConvRelu)                        \
    X(FusedConvSigmoid)                     \
    X(FusedConvSwish)                       \
    X(FusedConvTranspose2x2Add)             \
    X(FusedConvTransposeChain)              \
    X(FusedConvTransposeRelu)               \
    X(FusedConvTransposeSigmoid)            \
    X(FusedDepthwiseExpandGeluProjectAdd)   \
    X(FusedDepthwiseHardSwish)              \
    X(FusedDepthwisePointwiseConv)          \
    X(FusedDepthwisePointwiseConvGelu)      \
    X(FusedDepthwisePointwiseConvHardSwish) \
    X(FusedDepthwisePointwiseConvRelu)      \
    X(FusedExpandGeluProjectAdd)            \
    X(FusedGelu)                            \
    X(FusedHardSwish)                       \
    X(FusedLayerNorm)                       \
    X(FusedMatMulBias)                      \
    X(FusedMatMulBiasSwish)                 \
    X(FusedMaxPoolConcat)                   \
    X(FusedMaxPoolConcatConv)               \
    X(FusedMaxPoolConcatConvRelu)           \
    X(FusedNearestResizeAdd)                \
    X(FusedPointwiseConvAdd)                \
    X(FusedPointwiseConvAddRelu)            \
    X(FusedPointwiseConvAddSwish)           \
    X(FusedPointwiseDepthwiseConv)          \
    X(FusedPointwiseDepthwiseConvRelu)      \
    X(FusedQkvSlice)                        \
    X(FusedQkvSplit)                        \
    X(FusedScaleShift)                      \
    X(FusedSEGateMul)

enum class OpKind : std::uint8_t {
    unknown,  // a name the executor does not know; dispatching it fails
#define ZZ_OP_KIND(Name) Name,
    ZZ_ONNX_OPERATORS(ZZ_OP_KIND)
#undef ZZ_OP_KIND
};

// The kind of an operator name (exact and case-sensitive); unknown for any other name.
OpKind OpKindOf(std::string_view op_type);
// The kind of every node of the graph, in node order.
std::vector<OpKind> OpKindsOf(const GraphData& graph);

}  // namespace zizir::detail
