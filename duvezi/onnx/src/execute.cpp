#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "zizir/kernels/kernels.h"
#include "zizir/op_kind.h"
#include "zizir/operators.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

const Tensor& In(const Inputs& in, std::size_t i, const Node& node) {
    if (i >= in.size() || in[i] == nullptr) Fail(node.op_type + " inputs");
    return *in[i];
}

Tensor ConvAct(const Node& node, const Inputs& in, Backend b, bool cw, Activation act,
               float alpha = 0.2f, float beta = 0.5f) {
    ConvOptions o;
    o.activation = act;
    o.alpha = alpha;
    o.beta = beta;
    o.backend = b;
    o.constant_weights = cw;
    return Conv(node, in, o);
}

Tensor ConvRelu(const Node& node, const Inputs& in, Backend b, bool cw) {
    bool done = false;
    ConvOptions o;
    o.activation = Activation::relu;
    o.backend = b;
    o.constant_weights = cw;
    o.relu_done = &done;
    Tensor out = Conv(node, in, o);
    if (done) return out;
    if (out.shape.size() == 4 && in.size() >= 2 && in[1] && in[1]->shape.size() == 4
        && in[1]->shape[2] == 1 && in[1]->shape[3] == 1)
        return out;
    k::Relu(out.data.data(), out.data.data(), out.data.size());
    return out;
}

// A transposed convolution with its activation in the kernel's planes, or after it when that
// is switched off.
Tensor ConvTransposeAct(const Node& node, const Inputs& in, Backend b, bool cw, Activation act) {
    static const bool fused_act = std::getenv("ZUZAR_DISABLE_CONVTRANSPOSE_PLANE_ACT") == nullptr;
    if (fused_act) return ConvTranspose(node, in, b, cw, act);
    Tensor out = ConvTranspose(node, in, b, cw, Activation::none);
    if (act == Activation::relu) k::Relu(out.data.data(), out.data.data(), out.data.size());
    if (act == Activation::sigmoid) k::Sigmoid(out.data.data(), out.data.data(), out.data.size());
    return out;
}

Tensor CopyThen(const Tensor& x, void (*f)(float*, const float*, std::uint64_t)) {
    Tensor out = PooledTensor(x.shape);
    f(out.data.data(), x.data.data(), out.data.size());
    return out;
}

Tensor DepthwiseExpandGeluProjectAddOp(const Node& node, const Inputs& in) {
    if (in.size() != 7 || !in[0] || !in[1] || !in[2] || !in[3] || !in[5])
        Fail("FusedDepthwiseExpandGeluProjectAdd inputs");
    const Tensor &X = *in[0], &Wd = *in[1], &Bd = *in[2], &W1 = *in[3], &W2 = *in[5];
    if (X.shape.size() != 4 || Wd.shape.size() != 4 || W1.shape.size() != 4 || W2.shape.size() != 4
        || Wd.shape[1] != 1 || W1.shape[2] != 1 || W1.shape[3] != 1 || W2.shape[2] != 1
        || W2.shape[3] != 1)
        Fail("invalid FusedDepthwiseExpandGeluProjectAdd shape");
    const auto strides = AttrInts(node, "strides", {1, 1});
    const auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    const int N = static_cast<int>(X.shape[0]), C = static_cast<int>(X.shape[1]);
    const int H = static_cast<int>(X.shape[2]), W = static_cast<int>(X.shape[3]);
    const int E = static_cast<int>(W1.shape[0]);
    if (N <= 0 || C <= 0 || E <= 0 || Wd.shape[0] != C || W1.shape[1] != C || W2.shape[0] != C
        || W2.shape[1] != E || Bd.data.size() != static_cast<std::size_t>(C) || strides.size() != 2
        || pads.size() != 4)
        Fail("invalid FusedDepthwiseExpandGeluProjectAdd parameters");
    Tensor out(X.shape, PooledActivation(X.data.size()));
    const Tensor* B1 = in[4];
    const Tensor* B2 = in[6];
    if (B1 && B1->data.size() != static_cast<std::size_t>(E)) Fail("expand bias shape");
    if (B2 && B2->data.size() != static_cast<std::size_t>(C)) Fail("project bias shape");
    k::DepthwiseExpandGeluProjectAdd(out.data.data(), X.data.data(), Wd.data.data(), Bd.data.data(),
                                     W1.data.data(), B1 ? B1->data.data() : nullptr, W2.data.data(),
                                     B2 ? B2->data.data() : nullptr, N, C, E, H, W,
                                     static_cast<int>(Wd.shape[2]), static_cast<int>(Wd.shape[3]),
                                     static_cast<int>(strides[0]), static_cast<int>(strides[1]),
                                     static_cast<int>(pads[0]), static_cast<int>(pads[1]));
    return out;
}

Tensor ClipOp(const Node& node, const Inputs& in) {
    const Tensor& x = In(in, 0, node);
    // An absent bound is an infinite one: the comparisons below then never fire, and NaN
    // passes through unchanged as it would with no bound at all.
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    if (in.size() >= 2 && in[1] && !in[1]->data.empty()) {
        lo = in[1]->data[0];
    } else if (HasAttr(node, "min")) {
        lo = Attr(node, "min").f;
    }
    if (in.size() >= 3 && in[2] && !in[2]->data.empty()) {
        hi = in[2]->data[0];
    } else if (HasAttr(node, "max")) {
        hi = Attr(node, "max").f;
    }
    Tensor out = PooledTensor(x.shape);
    k::Clip(out.data.data(), x.data.data(), out.data.size(), lo, hi);
    return out;
}

Tensor CastOp(const Node& node, const Inputs& in) {
    Tensor out = PooledCopy(In(in, 0, node));
    const std::int64_t to = AttrInt(node, "to", 1);
    switch (to) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 12:
        case 13:
            for (float& v : out.data)
                v = std::trunc(v);
            break;
        case 9:
            for (float& v : out.data)
                v = (v != 0.0f || std::isnan(v)) ? 1.0f : 0.0f;
            break;
        default:
            break;
    }
    return out;
}

Tensor BatchNormHardSwishOp(const Node& node, const Inputs& in) {
    const Tensor& x = In(in, 0, node);
    const Tensor& scale = In(in, 1, node);
    const Tensor& shift = In(in, 2, node);
    if (x.shape.size() < 2 || scale.data.size() != static_cast<std::size_t>(x.shape[1])
        || shift.data.size() != static_cast<std::size_t>(x.shape[1]))
        Fail("BatchNormalization coefficients");
    Tensor out = PooledTensor(x.shape);
    const int n = static_cast<int>(x.shape[0]), c = static_cast<int>(x.shape[1]);
    const std::uint64_t nc = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(c);
    k::BatchNormAffine(out.data.data(), x.data.data(), scale.data.data(), shift.data.data(), n, c,
                       nc ? x.data.size() / nc : 0);
    k::HardSwish(out.data.data(), out.data.data(), out.data.size());
    return out;
}

Tensor GeluOp(const Node& node, const Inputs& in) {
    const Tensor& x = In(in, 0, node);
    Tensor out = PooledCopy(x);
    const std::uint64_t n = out.data.size();
    const std::uint64_t per =
        x.shape.empty() ? n : (x.shape[0] ? n / static_cast<std::uint64_t>(x.shape[0]) : n);
    k::Gelu(out.data.data(), out.data.data(), n, per);
    return out;
}

bool IsPowSquare(const Inputs& in) {
    return in.size() >= 2 && in[1] && in[1]->data.size() == 1 && in[1]->data[0] == 2.0f;
}

}  // namespace

OpKind OpKindOf(std::string_view op_type) {
    static const std::unordered_map<std::string_view, OpKind> kinds = [] {
        std::unordered_map<std::string_view, OpKind> m;
#define ZZ_OP_NAME(Name) m.emplace(#Name, OpKind::Name);
        ZZ_ONNX_OPERATORS(ZZ_OP_NAME)
#undef ZZ_OP_NAME
        return m;
    }();
    auto it = kinds.find(op_type);
    return it == kinds.end() ? OpKind::unknown : it->second;
}

std::vector<OpKind> OpKindsOf(const GraphData& graph) {
    std::vector<OpKind> kinds;
    kinds.reserve(graph.nodes.size());
    for (const Node& n : graph.nodes)
        kinds.push_back(OpKindOf(n.op_type));
    return kinds;
}

Tensor Execute(const Node& node, const Inputs& in, std::int32_t opset, Backend b, bool cw) {
    return Execute(OpKindOf(node.op_type), node, in, opset, b, cw);
}

Tensor Execute(OpKind kind, const Node& node, const Inputs& in, std::int32_t opset, Backend b,
               bool cw) {
    using enum OpKind;
    switch (kind) {
        case Identity:
            return PooledCopy(In(in, 0, node));
        // Convolution family.
        case FusedConvRelu:
            return ConvRelu(node, in, b, cw);
        case FusedConvGelu:
            return ConvAct(node, in, b, cw, Activation::gelu);
        case FusedConvChannelBias:
        case Conv:
            return ConvAct(node, in, b, cw, Activation::none);
        case FusedConvSigmoid:
            return ConvAct(node, in, b, cw, Activation::sigmoid);
        case FusedConvHardSigmoid:
            return ConvAct(node, in, b, cw, Activation::hard_sigmoid,
                           Attr(node, "__zuzar_fused_alpha").f, Attr(node, "__zuzar_fused_beta").f);
        case FusedConvSwish:
            return ConvAct(node, in, b, cw, Activation::swish);
        case FusedDepthwiseHardSwish:
            return ConvAct(node, in, b, cw, Activation::hard_swish);
        case FusedDepthwiseExpandGeluProjectAdd:
            return DepthwiseExpandGeluProjectAddOp(node, in);
        case FusedSEGateMul:
            return SqueezeExcitationGateMul(node, in);
        case FusedConvTransposeRelu:
            return ConvTransposeAct(node, in, b, cw, Activation::relu);
        case FusedConvTransposeSigmoid:
            return ConvTransposeAct(node, in, b, cw, Activation::sigmoid);
        case ConvTranspose:
            return detail::ConvTranspose(node, in, b, cw, Activation::none);
        case FusedExpandGeluProjectAdd:
            return ExpandGeluProjectAddOp(node, in);
        case FusedMaxPoolConcatConv:
            return MaxPoolConcatConv(node, in, false, b, cw);
        case FusedMaxPoolConcatConvRelu:
            return MaxPoolConcatConv(node, in, true, b, cw);
        case FusedMaxPoolConcat:
            return detail::MaxPoolConcat(node, in);
        case FusedConvMaxPoolConcat:
            return detail::ConvMaxPoolConcat(node, in);
        case FusedConcatConv:
            return detail::ConcatConv(node, in, false, b, cw);
        case FusedConcatConvRelu:
            return detail::ConcatConv(node, in, true, b, cw);
        case FusedDepthwisePointwiseConv:
            return DepthwisePointwiseConv(node, in, b, cw, DwPwActivation::none);
        case FusedDepthwisePointwiseConvGelu:
            return DepthwisePointwiseConv(node, in, b, cw, DwPwActivation::gelu);
        case FusedDepthwisePointwiseConvHardSwish:
            return DepthwisePointwiseConv(node, in, b, cw, DwPwActivation::hard_swish);
        case FusedDepthwisePointwiseConvRelu:
            return DepthwisePointwiseConv(node, in, b, cw, DwPwActivation::relu);
        case FusedPointwiseDepthwiseConv:
            return PointwiseDepthwiseConvOp(node, in, false, b, cw);
        case FusedPointwiseDepthwiseConvRelu:
            return PointwiseDepthwiseConvOp(node, in, true, b, cw);
        case FusedPointwiseConvAdd:
            return detail::PointwiseConvAdd(node, in, b, cw);
        case FusedPointwiseConvAddRelu:
            return detail::PointwiseConvAddRelu(node, in, b, cw);
        case FusedPointwiseConvAddSwish:
            return detail::PointwiseConvAddSwish(node, in, b, cw);
        case FusedConvTranspose2x2Add:
            return detail::ConvTranspose2x2Add(node, in, b, cw);
        case FusedConvHardSwish:
            return detail::PointwiseConvHardSwish(node, in, b, cw);
        case FusedNearestResizeAdd:
            return detail::NearestResizeAdd(node, in, b);
        case FusedConcatConvDualTranspose:
            return detail::ConcatConvDualTranspose(node, in, b, cw);
        case FusedConvTransposeChain:
            return ConvTransposeChainOp(node, in, b, cw);
        // Matrix, normalisation, pooling, batch normalisation.
        case FusedMatMulBias:
            return detail::MatMul(In(in, 0, node), In(in, 1, node), &In(in, 2, node), b, cw);
        case FusedMatMulBiasSwish:
            return MatMulBiasSwish(In(in, 0, node), In(in, 1, node), In(in, 2, node), b, cw);
        case MatMul:
            return detail::MatMul(In(in, 0, node), In(in, 1, node), nullptr, b, cw);
        case FusedLayerNorm:
            return LayerNorm(node, in);
        case MaxPool:
            return Pool(node, In(in, 0, node), false);
        case AveragePool:
            return Pool(node, In(in, 0, node), true);
        case GlobalAveragePool:
            return detail::GlobalAveragePool(In(in, 0, node));
        case FusedBatchNormGelu:
            return BatchNormGelu(node, in);
        case FusedBatchNormSwish:
            return BatchNormSwish(node, in);
        case FusedBatchNormHardSwish:
            return BatchNormHardSwishOp(node, in);
        case FusedBatchNormSwishAdd:
            return BatchNormSwishAdd(node, in);
        case BatchNormalization:
            return BatchNorm(node, in);
        // Element-wise and activations.
        case FusedGelu:
            return GeluOp(node, in);
        case FusedHardSwish:
            return CopyThen(In(in, 0, node), k::HardSwish);
        case FusedScaleShift: {
            Tensor out = PooledCopy(In(in, 0, node));
            k::ScaleShift(out.data.data(), out.data.data(), out.data.size(), Attr(node, "scale").f,
                          Attr(node, "shift").f);
            return out;
        }
        case Relu:
            return CopyThen(In(in, 0, node), k::Relu);
        case Sigmoid:
            return CopyThen(In(in, 0, node), k::Sigmoid);
        case Erf:
            return Unary(In(in, 0, node), [](float v) { return std::erf(v); });
        case Sqrt:
            return Unary(In(in, 0, node), [](float v) { return std::sqrt(v); });
        case Pow:
            if (IsPowSquare(in)) return CopyThen(In(in, 0, node), k::Square);
            return Binary(In(in, 0, node), In(in, 1, node),
                          [](float a, float e) { return std::pow(a, e); });
        case HardSigmoid: {
            const float alpha = HasAttr(node, "alpha") ? Attr(node, "alpha").f : 0.2f;
            const float beta = HasAttr(node, "beta") ? Attr(node, "beta").f : 0.5f;
            return Unary(In(in, 0, node), [alpha, beta](float v) {
                return std::max(0.0f, std::min(1.0f, alpha * v + beta));
            });
        }
        case Add:
            return Binary(In(in, 0, node), In(in, 1, node), k::BinaryOp::Add);
        case Sub:
            return Binary(In(in, 0, node), In(in, 1, node), k::BinaryOp::Sub);
        case Mul:
            return Binary(In(in, 0, node), In(in, 1, node), k::BinaryOp::Mul);
        case Div:
            return Binary(In(in, 0, node), In(in, 1, node), k::BinaryOp::Div);
        case Clip:
            return ClipOp(node, in);
        case Cast:
            return CastOp(node, in);
        // Shape, layout and resampling.
        case Transpose:
            return detail::Transpose(node, In(in, 0, node));
        case Reshape:
            return detail::Reshape(In(in, 0, node), In(in, 1, node));
        case Concat:
            return detail::Concat(node, in);
        case Softmax:
            return detail::Softmax(node, In(in, 0, node), opset);
        case ReduceMean:
            In(in, 0, node);
            return detail::ReduceMean(node, in);
        case Shape:
            return detail::Shape(In(in, 0, node));
        case Slice:
            return detail::Slice(In(in, 0, node), in);
        case FusedQkvSlice:
            return QkvSlice(node, In(in, 0, node));
        case Squeeze:
        case Unsqueeze:
            In(in, 0, node);
            return detail::Squeeze(node, in, kind == Unsqueeze);
        case Resize:
            In(in, 0, node);
            return detail::Resize(node, in);
        case FusedQkvSplit:
        case unknown:
            break;
    }
    Fail("unsupported PP-OCRv6 operator " + node.op_type);
}

}  // namespace zizir::detail
