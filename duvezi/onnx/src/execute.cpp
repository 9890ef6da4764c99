#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

const Tensor& In(const Inputs& in, std::size_t i, const Node& node) {
    if (i >= in.size() || in[i] == nullptr) Fail(node.op_type + " inputs");
    return *in[i];
}

Tensor ConvAct(const Node& node, const Inputs& in, Backend b, bool cw, int act, float alpha = 0.2f,
               float beta = 0.5f) {
    // act: 0 none, 2 sigmoid, 3 hard sigmoid, 4 swish, 5 hard swish, 6 GELU
    return Conv(node, in, false, act == 2, act == 3, alpha, beta, nullptr, b, cw, act == 4,
                act == 5, act == 6);
}

Tensor ConvRelu(const Node& node, const Inputs& in, Backend b, bool cw) {
    bool done = false;
    Tensor out = Conv(node, in, true, false, false, 0.2f, 0.5f, &done, b, cw, false, false, false);
    if (done) return out;
    if (out.shape.size() == 4 && in.size() >= 2 && in[1] && in[1]->shape.size() == 4
        && in[1]->shape[2] == 1 && in[1]->shape[3] == 1)
        return out;
    k::Relu(out.data.data(), out.data.data(), out.data.size());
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
    const float* src = x.data.data();
    float* dst = out.data.data();
    const std::size_t n = out.data.size();
    for (std::size_t i = 0; i < n; ++i) {
        const float v = src[i];
        dst[i] = v < lo ? lo : (hi < v ? hi : v);
    }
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

bool IsPowSquare(const Inputs& in) {
    return in.size() >= 2 && in[1] && in[1]->data.size() == 1 && in[1]->data[0] == 2.0f;
}

// Operators that belong to the fused-block family; their graphs come only from the
// fusion passes, which this loader does not produce yet.
[[noreturn]] void FusedNotBuilt(const Node& node) {
    Fail("unsupported PP-OCRv6 operator " + node.op_type);
}

}  // namespace

Tensor Execute(const Node& node, const Inputs& in, std::int32_t opset, Backend b, bool cw) {
    const std::string& op = node.op_type;
    const std::size_t len = op.size();
    // Fast path: one candidate per name length.
    if (len >= 8 && len <= 34) {
        switch (len) {
            case 8:
                if (op == "Identity") return PooledCopy(In(in, 0, node));
                break;
            case 13:
                if (op == "FusedConvRelu") return ConvRelu(node, in, b, cw);
                if (op == "FusedConvGelu") return ConvAct(node, in, b, cw, 6);
                break;
            case 20:
                if (op == "FusedConvChannelBias") return ConvAct(node, in, b, cw, 0);
                break;
            case 25:
                if (op == "FusedExpandGeluProjectAdd") FusedNotBuilt(node);
                break;
            case 34:
                if (op == "FusedDepthwiseExpandGeluProjectAdd")
                    return DepthwiseExpandGeluProjectAddOp(node, in);
                break;
            default:
                break;
        }
    }
    // Convolution family.
    if (op == "FusedMaxPoolConcatConv" || op == "FusedMaxPoolConcatConvRelu"
        || op == "FusedMaxPoolConcat" || op == "FusedConvMaxPoolConcat" || op == "FusedConcatConv"
        || op == "FusedConcatConvRelu" || op == "FusedDepthwisePointwiseConv"
        || op == "FusedDepthwisePointwiseConvGelu" || op == "FusedDepthwisePointwiseConvHardSwish"
        || op == "FusedDepthwisePointwiseConvRelu" || op == "FusedPointwiseDepthwiseConv"
        || op == "FusedPointwiseDepthwiseConvRelu" || op == "FusedPointwiseConvAdd"
        || op == "FusedPointwiseConvAddRelu" || op == "FusedPointwiseConvAddSwish"
        || op == "FusedConvTranspose2x2Add")
        FusedNotBuilt(node);
    if (op == "FusedSEGateMul") return SqueezeExcitationGateMul(node, in);
    if (op == "FusedConvTransposeRelu") {
        static const bool fused_act =
            std::getenv("ZUZAR_DISABLE_CONVTRANSPOSE_PLANE_ACT") == nullptr;
        if (fused_act) return ConvTranspose(node, in, b, cw, 1);
        Tensor out = ConvTranspose(node, in, b, cw, 0);
        k::Relu(out.data.data(), out.data.data(), out.data.size());
        return out;
    }
    if (op == "FusedConvTransposeSigmoid") {
        static const bool fused_act =
            std::getenv("ZUZAR_DISABLE_CONVTRANSPOSE_PLANE_ACT") == nullptr;
        if (fused_act) return ConvTranspose(node, in, b, cw, 2);
        Tensor out = ConvTranspose(node, in, b, cw, 0);
        k::Sigmoid(out.data.data(), out.data.data(), out.data.size());
        return out;
    }
    if (op == "FusedConvSigmoid") return ConvAct(node, in, b, cw, 2);
    if (op == "FusedConvHardSigmoid") {
        return ConvAct(node, in, b, cw, 3, Attr(node, "__zuzar_fused_alpha").f,
                       Attr(node, "__zuzar_fused_beta").f);
    }
    if (op == "FusedConvHardSwish") FusedNotBuilt(node);
    if (op == "FusedConvSwish") return ConvAct(node, in, b, cw, 4);
    if (op == "Conv") return ConvAct(node, in, b, cw, 0);
    if (op == "ConvTranspose") return ConvTranspose(node, in, b, cw, 0);
    // Matrix, normalisation, pooling, batch normalisation.
    if (op == "FusedMatMulBias")
        return MatMul(In(in, 0, node), In(in, 1, node), &In(in, 2, node), b, cw);
    if (op == "FusedMatMulBiasSwish")
        return MatMulBiasSwish(In(in, 0, node), In(in, 1, node), In(in, 2, node), b, cw);
    if (op == "MatMul") return MatMul(In(in, 0, node), In(in, 1, node), nullptr, b, cw);
    if (op == "FusedLayerNorm") return LayerNorm(node, in);
    if (op == "MaxPool") return Pool(node, In(in, 0, node), false);
    if (op == "AveragePool") return Pool(node, In(in, 0, node), true);
    if (op == "GlobalAveragePool") return GlobalAveragePool(In(in, 0, node));
    if (op == "FusedBatchNormGelu") return BatchNormGelu(node, in);
    if (op == "FusedBatchNormSwish") return BatchNormSwish(node, in);
    if (op == "FusedBatchNormHardSwish") {
        const Tensor& x = In(in, 0, node);
        const Tensor& scale = In(in, 1, node);
        const Tensor& shift = In(in, 2, node);
        if (x.shape.size() < 2 || scale.data.size() != static_cast<std::size_t>(x.shape[1])
            || shift.data.size() != static_cast<std::size_t>(x.shape[1]))
            Fail("BatchNormalization coefficients");
        Tensor out = PooledTensor(x.shape);
        const int n = static_cast<int>(x.shape[0]), c = static_cast<int>(x.shape[1]);
        const std::uint64_t nc = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(c);
        k::BatchNormAffine(out.data.data(), x.data.data(), scale.data.data(), shift.data.data(), n,
                           c, nc ? x.data.size() / nc : 0);
        k::HardSwish(out.data.data(), out.data.data(), out.data.size());
        return out;
    }
    if (op == "FusedBatchNormSwishAdd") return BatchNormSwishAdd(node, in);
    if (op == "BatchNormalization") return BatchNorm(node, in);
    // Element-wise and activations.
    if (op == "FusedGelu") {
        const Tensor& x = In(in, 0, node);
        Tensor out = PooledCopy(x);
        const std::uint64_t n = out.data.size();
        const std::uint64_t per =
            x.shape.empty() ? n : (x.shape[0] ? n / static_cast<std::uint64_t>(x.shape[0]) : n);
        k::Gelu(out.data.data(), out.data.data(), n, per);
        return out;
    }
    if (op == "FusedHardSwish") return CopyThen(In(in, 0, node), k::HardSwish);
    if (op == "FusedScaleShift") {
        Tensor out = PooledCopy(In(in, 0, node));
        k::ScaleShift(out.data.data(), out.data.data(), out.data.size(), Attr(node, "scale").f,
                      Attr(node, "shift").f);
        return out;
    }
    if (op == "Relu") return CopyThen(In(in, 0, node), k::Relu);
    if (op == "Sigmoid") return CopyThen(In(in, 0, node), k::Sigmoid);
    if (op == "Erf") return Unary(In(in, 0, node), [](float v) { return std::erf(v); });
    if (op == "Sqrt") return Unary(In(in, 0, node), [](float v) { return std::sqrt(v); });
    if (op == "Pow" && IsPowSquare(in)) return CopyThen(In(in, 0, node), k::Square);
    if (op == "Pow") {
        return Binary(In(in, 0, node), In(in, 1, node),
                      [](float a, float e) { return std::pow(a, e); });
    }
    if (op == "HardSigmoid") {
        const float alpha = HasAttr(node, "alpha") ? Attr(node, "alpha").f : 0.2f;
        const float beta = HasAttr(node, "beta") ? Attr(node, "beta").f : 0.5f;
        return Unary(In(in, 0, node), [alpha, beta](float v) {
            return std::max(0.0f, std::min(1.0f, alpha * v + beta));
        });
    }
    if (op == "Add") return Binary(In(in, 0, node), In(in, 1, node), 0);
    if (op == "Sub") return Binary(In(in, 0, node), In(in, 1, node), 1);
    if (op == "Mul") return Binary(In(in, 0, node), In(in, 1, node), 2);
    if (op == "Div") return Binary(In(in, 0, node), In(in, 1, node), 3);
    if (op == "Clip") return ClipOp(node, in);
    if (op == "Cast") return CastOp(node, in);
    // Shape, layout and resampling.
    if (op == "Transpose") return Transpose(node, In(in, 0, node));
    if (op == "Reshape") return Reshape(In(in, 0, node), In(in, 1, node));
    if (op == "Concat") return Concat(node, in);
    if (op == "Softmax") return Softmax(node, In(in, 0, node), opset);
    if (op == "ReduceMean") {
        In(in, 0, node);
        return ReduceMean(node, in);
    }
    if (op == "Shape") return Shape(In(in, 0, node));
    if (op == "Slice") return Slice(In(in, 0, node), in);
    if (op == "FusedQkvSlice") return QkvSlice(node, In(in, 0, node));
    if (op == "Squeeze" || op == "Unsqueeze") {
        In(in, 0, node);
        return Squeeze(node, in, op == "Unsqueeze");
    }
    if (op == "Resize") {
        In(in, 0, node);
        return Resize(node, in);
    }
    if (op == "FusedNearestResizeAdd" || op == "FusedConcatConvDualTranspose"
        || op == "FusedConvTransposeChain")
        FusedNotBuilt(node);
    if (op == "FusedDepthwiseHardSwish") return ConvAct(node, in, b, cw, 5);
    Fail("unsupported PP-OCRv6 operator " + op);
}

}  // namespace zizir::detail
