// The activation-chain pass: one left-to-right scan that replaces short runs of neighbouring
// nodes by fused nodes and folds constant arithmetic into new initialisers. The loader runs it
// twice, because a chain can only use a product of the scan in the next scan.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fusion_support.h"
#include "zizir/graph.h"

namespace zizir::detail {

namespace {

using namespace fusion;

bool ReducesLastAxis(const Node& n) {
    auto it = n.attributes.find("axes");
    return it != n.attributes.end() && it->second.ints == std::vector<std::int64_t>{-1};
}

bool IsBiasedPointwiseConv(const Scan& s, const Node& n) {
    if (n.inputs.size() != 3 || !s.IsInit(n.inputs[1]) || !s.IsInit(n.inputs[2])) return false;
    const Tensor& w = *s.Init(n.inputs[1]);
    return w.shape.size() == 4 && w.shape[2] == 1 && w.shape[3] == 1
           && Ints(n, "strides", kOnes) == kOnes && Ints(n, "pads", kZeros4) == kZeros4
           && Ints(n, "dilations", kOnes) == kOnes && AttrInt(n, "group", 1) == 1;
}

// Batch-norm factor and offset per channel; false unless the four parameters are initialisers
// of c >= 1 elements (c = the scale's count when expect is 0).
bool BatchNormAffine(const Scan& s, const Node& bn, std::size_t expect, std::vector<float>& factor,
                     std::vector<float>& offset) {
    if (bn.inputs.size() != 5) return false;
    const Tensor* t[4];
    for (int i = 0; i < 4; ++i)
        if (!(t[i] = s.Init(bn.inputs[static_cast<std::size_t>(i) + 1]))) return false;
    const std::size_t c = expect ? expect : t[0]->data.size();
    if (c < 1) return false;
    for (const Tensor* p : t)
        if (p->data.size() != c) return false;
    const float eps = AttrFloat(bn, "epsilon", 1e-5f);
    factor.resize(c);
    offset.resize(c);
    for (std::size_t i = 0; i < c; ++i) {
        factor[i] = t[0]->data[i] / std::sqrt(t[3]->data[i] + eps);
        offset[i] = t[1]->data[i] - t[2]->data[i] * factor[i];
    }
    return true;
}

Tensor Vector(const std::vector<float>& v) {
    return Tensor({static_cast<std::int64_t>(v.size())}, v);
}

// A batch normalisation as a per-channel factor and offset ("__zuzar_bn_factor_" and
// "__zuzar_bn_offset_" + tag + position) feeding the fused activation `op`.
std::size_t EmitBatchNormAffine(Scan& s, std::size_t p, const Node& bn, const char* tag,
                                const char* op, std::string name,
                                const std::vector<std::string>& outputs, std::size_t consumed) {
    std::vector<float> factor, offset;
    if (!BatchNormAffine(s, bn, 0, factor, offset)) return 0;
    const std::string t = std::string(tag) + "_";
    const std::string f = s.Insert("__zuzar_bn_factor_" + t, p, Vector(factor));
    const std::string o = s.Insert("__zuzar_bn_offset_" + t, p, Vector(offset));
    Node n = Copy(bn, op, std::move(name), outputs);
    n.inputs = {bn.inputs[0], f, o};
    return s.Emit(std::move(n), consumed);
}

// The Add's other operand when it is a [1, K, 1, 1] initialiser and the convolution's weight
// has K output channels; empty otherwise.
std::string ChannelConstant(const Scan& s, const Node& conv, const Node& add) {
    const std::string constant = OtherOperand(add, conv.outputs[0]);
    const Tensor* c = s.Init(constant);
    const Tensor* W = s.Init(conv.inputs[1]);
    if (!c || c->shape.size() != 4 || c->shape[0] != 1 || c->shape[2] != 1 || c->shape[3] != 1 || !W
        || W->shape.size() != 4 || W->shape[0] != c->shape[1])
        return "";
    return constant;
}

std::int64_t ChannelsOf(const Scan& s, const Node& conv) {
    return s.Init(conv.inputs[1])->shape[0];
}

// 1: ReduceMean, Conv, Relu, Conv, HardSigmoid, Mul as one squeeze-excitation gate.
std::size_t SeGate(Scan& s, std::size_t p) {
    if (s.se_off || !s.At(p, 5)) return 0;
    const Node& R = s.src[p];
    if (!Is(&R, "ReduceMean") || R.inputs.size() != 1 || !OneOut(R)) return 0;
    const std::string& X = R.inputs[0];
    const std::string& m = R.outputs[0];
    if (!s.SingleInternal(m)) return 0;
    const Node &C1 = s.src[p + 1], &A = s.src[p + 2], &C2 = s.src[p + 3], &H = s.src[p + 4],
               &M = s.src[p + 5];
    if (!Is(&C1, "Conv") || !Is(&A, "Relu") || !Is(&C2, "Conv") || !Is(&H, "HardSigmoid")
        || !Is(&M, "Mul"))
        return 0;
    if (Ints(R, "axes", {}) != std::vector<std::int64_t>{2, 3}) return 0;
    std::int64_t keep = AttrInt(R, "keepdims", 1);
    if (keep == 0) keep = 1;
    if (keep != 1) return 0;
    auto chain = [&](const Node& n, std::size_t inputs, const std::string& in) {
        return n.inputs.size() == inputs && n.inputs[0] == in && OneOut(n)
               && s.Single(n.outputs[0]);
    };
    if (!chain(C1, 3, m) || !chain(A, 1, C1.outputs[0]) || !chain(C2, 3, A.outputs[0])
        || !chain(H, 1, C2.outputs[0]))
        return 0;
    if (!OneOut(M) || s.Output(M.outputs[0]) || !Reads(M, X, H.outputs[0])) return 0;
    const Tensor* W1 = s.Init(C1.inputs[1]);
    const Tensor* W2 = s.Init(C2.inputs[1]);
    if (!W1 || !W2 || s.Uses(X) != 2) return 0;
    if (!IsBiasedPointwiseConv(s, C1) || !IsBiasedPointwiseConv(s, C2)) return 0;
    const std::int64_t S = W1->shape[0], C = W1->shape[1];
    if (C < 1 || W2->shape[0] != C || W2->shape[1] != S) return 0;
    if (s.Init(C1.inputs[2])->data.size() != static_cast<std::size_t>(S)
        || s.Init(C2.inputs[2])->data.size() != static_cast<std::size_t>(C))
        return 0;
    if (!s.se_any_size && C < s.se_min) return 0;
    Node n = Fresh("FusedSEGateMul", Named(R.name, "_se_gate_mul", "fused_se_gate_mul"),
                   {X, C1.inputs[1], C1.inputs[2], C2.inputs[1], C2.inputs[2]}, M.outputs);
    n.attributes["alpha"].f = AttrFloat(H, "alpha", 0.2f);
    n.attributes["beta"].f = AttrFloat(H, "beta", 0.5f);
    return s.Emit(std::move(n), 6);
}

// 2: Conv then BatchNormalization, folded into the convolution's weight and bias.
std::size_t ConvBatchNorm(Scan& s, std::size_t p) {
    const Node& K = s.src[p];
    const Node* N = s.At(p, 1);
    if (!Is(&K, "Conv") || !N || !OneOut(K) || !s.SingleInternal(K.outputs[0])) return 0;
    if (!Is(N, "BatchNormalization") || N->inputs.size() != 5 || N->inputs[0] != K.outputs[0]
        || !OneOut(*N) || !s.Single(N->outputs[0]) || K.inputs.size() < 2)
        return 0;
    const Tensor* W = s.Init(K.inputs[1]);
    if (!W || W->shape.size() != 4 || W->shape[0] < 1) return 0;
    const std::size_t cout = static_cast<std::size_t>(W->shape[0]);
    std::vector<float> factor, offset;
    if (!BatchNormAffine(s, *N, cout, factor, offset)) return 0;
    const Tensor* b = nullptr;
    if (K.inputs.size() >= 3) {
        b = s.Init(K.inputs[2]);
        if (!b || b->data.size() != cout) return 0;
    }
    const Tensor& mean = *s.Init(N->inputs[3]);
    const Tensor& shift = *s.Init(N->inputs[2]);
    Tensor w(*W);
    const std::size_t per = w.data.size() / cout;
    for (std::size_t k = 0; k < cout; ++k)
        for (std::size_t l = 0; l < per; ++l)
            w.data[k * per + l] *= factor[k];
    std::vector<float> bias(cout);
    for (std::size_t k = 0; k < cout; ++k)
        bias[k] = ((b ? b->data[k] : 0.0f) - mean.data[k]) * factor[k] + shift.data[k];
    const std::string wn = s.Insert("__zuzar_folded_weight_", p, std::move(w));
    const std::string bn = s.Insert("__zuzar_folded_bias_", p, Vector(bias));
    Node n = Copy(K, "Conv", "fused_conv_batchnorm", N->outputs);
    n.inputs = {K.inputs[0], wn, bn};
    return s.Emit(std::move(n), 2);
}

// 3: depthwise Conv then 1x1 Conv.
std::size_t DepthwisePointwise(Scan& s, std::size_t p) {
    if (Env("ZUZAR_DISABLE_DEPTHWISE_POINTWISE_FUSION")) return 0;
    const Node& D = s.src[p];
    const Node* P = s.At(p, 1);
    if (!Is(&D, "Conv") || !Is(P, "Conv")) return 0;
    if (D.inputs.size() < 2 || D.inputs.size() > 3 || !OneOut(D) || !s.SingleInternal(D.outputs[0]))
        return 0;
    if (P->inputs.size() < 2 || P->inputs.size() > 3 || !OneOut(*P) || s.Output(P->outputs[0]))
        return 0;
    const Tensor* Wd = s.Init(D.inputs[1]);
    const std::int64_t C = AttrInt(D, "group", 1);
    if (!Wd || Wd->shape.size() != 4 || C < 1 || Wd->shape[0] != C || Wd->shape[1] != 1) return 0;
    if (Ints(D, "strides", kOnes).size() != 2 || Ints(D, "pads", kZeros4).size() != 4
        || Ints(D, "dilations", kOnes) != kOnes || AttrStr(D, "auto_pad", "NOTSET") != "NOTSET")
        return 0;
    const Tensor* Wp = s.Init(P->inputs[1]);
    static const bool no_bias_off = Env("ZUZAR_DISABLE_DEPTHWISE_POINTWISE_NOBIAS");
    if (P->inputs.size() == 3) {
        const Tensor* Bp = s.Init(P->inputs[2]);
        if (!Wp || !Bp || Wp->shape.empty()
            || Bp->data.size() != static_cast<std::size_t>(Wp->shape[0]))
            return 0;
    } else {
        if (no_bias_off) return 0;
    }
    if (P->inputs[0] != D.outputs[0] || !Wp || Wp->shape.size() != 4 || Wp->shape[2] != 1
        || Wp->shape[3] != 1 || AttrInt(*P, "group", 1) != 1 || Ints(*P, "strides", kOnes) != kOnes
        || Ints(*P, "pads", kZeros4) != kZeros4 || Ints(*P, "dilations", kOnes) != kOnes
        || AttrStr(*P, "auto_pad", "NOTSET") != "NOTSET" || Wp->shape[1] != C)
        return 0;
    std::string bd;
    if (D.inputs.size() == 3 && !D.inputs[2].empty()) {
        const Tensor* B = s.Init(D.inputs[2]);
        if (!B || B->data.size() != static_cast<std::size_t>(C)) return 0;
        bd = D.inputs[2];
    } else {
        bd = s.Insert("__zuzar_zero_depthwise_bias_", p, Tensor({C}));
    }
    const std::string bp =
        P->inputs.size() == 3 ? P->inputs[2]
                              : s.Insert("__zuzar_zero_pointwise_bias_", p, Tensor({Wp->shape[0]}));
    Node n = Copy(D, "FusedDepthwisePointwiseConv",
                  Named(D.name, "_pointwise", "fused_depthwise_pointwise"), P->outputs);
    n.inputs = {D.inputs[0], D.inputs[1], bd, P->inputs[1], bp};
    return s.Emit(std::move(n), 2);
}

// The bias b of MatMul(A, W) + b when W is a [K, N] initialiser and b one of N values.
bool MatMulBias(const Scan& s, const Node& mm, const std::string& b) {
    const Tensor* W = s.Init(mm.inputs[1]);
    const Tensor* B = s.Init(b);
    return W && B && W->shape.size() == 2
           && B->data.size() == static_cast<std::size_t>(W->shape[1]);
}

// 4: MatMul, Add, Sigmoid, Mul.
std::size_t MatMulBiasSwish(Scan& s, std::size_t p) {
    if (!s.At(p, 3)) return 0;
    const Node &mm = s.src[p], &add = s.src[p + 1], &sig = s.src[p + 2], &mul = s.src[p + 3];
    if (!Is(&mm, "MatMul") || mm.inputs.size() != 2 || !OneOut(mm)) return 0;
    const std::string& y = mm.outputs[0];
    if (!s.SingleInternal(y) || !Is(&add, "Add") || !OneOut(add)) return 0;
    const std::string b = OtherOperand(add, y);
    const std::string& a = add.outputs[0];
    if (b.empty() || !s.Twice(a)) return 0;
    if (!Is(&sig, "Sigmoid") || sig.inputs.size() != 1 || sig.inputs[0] != a || !OneOut(sig)
        || !s.Single(sig.outputs[0]))
        return 0;
    if (!Is(&mul, "Mul") || !Reads(mul, a, sig.outputs[0]) || !MatMulBias(s, mm, b)) return 0;
    Node n = Copy(mm, "FusedMatMulBiasSwish", "fused_matmul_bias_swish", mul.outputs);
    n.inputs.push_back(b);
    return s.Emit(std::move(n), 4);
}

// 5: MatMul then Add.
std::size_t MatMulAdd(Scan& s, std::size_t p) {
    const Node& mm = s.src[p];
    const Node* add = s.At(p, 1);
    if (!Is(&mm, "MatMul") || !add || mm.inputs.size() != 2 || !OneOut(mm)
        || !s.Single(mm.outputs[0]) || !Is(add, "Add"))
        return 0;
    const std::string b = OtherOperand(*add, mm.outputs[0]);
    if (b.empty() || !MatMulBias(s, mm, b)) return 0;
    Node n = Copy(mm, "FusedMatMulBias", "fused_matmul_bias", add->outputs);
    n.inputs.push_back(b);
    return s.Emit(std::move(n), 2);
}

// 6: layer normalisation over the last axis spelt out in nine nodes.
std::size_t LayerNorm(Scan& s, std::size_t p) {
    if (!s.At(p, 8)) return 0;
    const Node *R1 = &s.src[p], *S = &s.src[p + 1], *P = &s.src[p + 2], *R2 = &s.src[p + 3],
               *A1 = &s.src[p + 4], *Q = &s.src[p + 5], *D = &s.src[p + 6], *M = &s.src[p + 7],
               *A2 = &s.src[p + 8];
    if (!Is(R1, "ReduceMean") || !OneOut(*R1)) return 0;
    const std::string x = R1->inputs.size() == 1 ? R1->inputs[0] : "";
    const std::string& u = R1->outputs[0];
    auto o = [](const Node* n) { return n->outputs.size() == 1 ? n->outputs[0] : std::string(); };
    const std::string o1 = o(S), o2 = o(P), o3 = o(R2), o4 = o(A1), o5 = o(Q), o6 = o(D), o7 = o(M);
    if (!s.SingleInternal(u) || x.empty() || !ReducesLastAxis(*R1)) return 0;
    if (!Is(S, "Sub") || S->inputs != std::vector<std::string>{x, u}) return 0;
    if (!Is(P, "Pow") || P->inputs.size() != 2 || P->inputs[0] != o1) return 0;
    const std::string exponent = OtherOperand(*P, o1);
    if (exponent.empty() || !s.Scalar(exponent) || s.Scalar(exponent)->data[0] != 2.0f) return 0;
    if (!Is(R2, "ReduceMean") || R2->inputs != std::vector<std::string>{o2}
        || !ReducesLastAxis(*R2))
        return 0;
    if (!Is(A1, "Add")) return 0;
    const std::string eps = OtherOperand(*A1, o3);
    if (eps.empty() || !s.Scalar(eps)) return 0;
    if (!Is(Q, "Sqrt") || Q->inputs != std::vector<std::string>{o4}) return 0;
    if (!Is(D, "Div") || D->inputs != std::vector<std::string>{o1, o5}) return 0;
    if (!Is(M, "Mul") || !Is(A2, "Add")) return 0;
    const std::string gamma = OtherOperand(*M, o6);
    const std::string beta = OtherOperand(*A2, o7);
    if (gamma.empty() || beta.empty()) return 0;
    const Tensor* G = s.Init(gamma);
    const Tensor* B = s.Init(beta);
    if (!G || !B || G->data.size() != B->data.size() || G->data.empty()) return 0;
    if (!s.Twice(o1)) return 0;
    for (const std::string* v : {&o2, &o3, &o4, &o5, &o6, &o7})
        if (!s.Single(*v)) return 0;
    Node n = Fresh("FusedLayerNorm", "fused_layernorm", {x, gamma, beta}, A2->outputs);
    n.attributes["epsilon"].f = s.Scalar(eps)->data[0];
    return s.Emit(std::move(n), 9);
}

// Shared test of rewrites 7 to 9: a plain 1x1 Conv whose output an Add sums with a runtime value.
bool PointwiseResidualHead(const Scan& s, std::size_t p, std::string& r) {
    const Node& K = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&K, "Conv") || !Is(A, "Add") || K.inputs.size() < 2 || !OneOut(K)
        || !s.Single(K.outputs[0]))
        return false;
    const Tensor* W = s.Init(K.inputs[1]);
    if (!W || W->shape.size() != 4 || W->shape[2] != 1 || W->shape[3] != 1) return false;
    if (AttrInt(K, "group", 1) != 1 || AttrStr(K, "auto_pad", "NOTSET") != "NOTSET") return false;
    if (Ints(K, "strides", kOnes) != kOnes || Ints(K, "pads", kZeros4) != kZeros4
        || Ints(K, "dilations", kOnes) != kOnes)
        return false;
    if (A->inputs.size() != 2 || !OneOut(*A)) return false;
    r = OtherOperand(*A, K.outputs[0]);
    return !r.empty() && !s.IsInit(r);
}

Node PointwiseResidualProduct(const Node& K, const std::string& r, const char* op,
                              const char* suffix, const char* fixed,
                              const std::vector<std::string>& outputs) {
    Node n = Copy(K, op, Named(K.name, suffix, fixed), outputs);
    n.inputs = {K.inputs[0], K.inputs[1], K.inputs.size() > 2 ? K.inputs[2] : "", r};
    return n;
}

// 7, 8, 9: 1x1 Conv and Add, then Sigmoid and Mul, or Relu, or nothing.
std::size_t PointwiseResidual(Scan& s, std::size_t p) {
    std::string r;
    if (!PointwiseResidualHead(s, p, r)) return 0;
    const Node& K = s.src[p];
    const std::string& a = s.src[p + 1].outputs[0];
    if (s.At(p, 3) && !Env("ZUZAR_DISABLE_POINTWISE_ADD_SWISH_FUSION") && s.Twice(a)) {
        const Node &S = s.src[p + 2], &M = s.src[p + 3];
        if (Is(&S, "Sigmoid") && S.inputs == std::vector<std::string>{a} && OneOut(S)
            && s.Single(S.outputs[0]) && Is(&M, "Mul") && Reads(M, a, S.outputs[0]))
            return s.Emit(PointwiseResidualProduct(K, r, "FusedPointwiseConvAddSwish", "_add_swish",
                                                   "fused_pointwise_conv_add_swish", M.outputs),
                          4);
    }
    if (s.At(p, 2) && s.SingleInternal(a)) {
        const Node& R = s.src[p + 2];
        if (Is(&R, "Relu") && R.inputs == std::vector<std::string>{a})
            return s.Emit(PointwiseResidualProduct(K, r, "FusedPointwiseConvAddRelu", "_add_relu",
                                                   "fused_pointwise_conv_add_relu", R.outputs),
                          3);
    }
    return s.Emit(PointwiseResidualProduct(K, r, "FusedPointwiseConvAdd", "_add",
                                           "fused_pointwise_conv_add", s.src[p + 1].outputs),
                  2);
}

// A [1, K, 1, 1] initialiser added per channel: the folded bias of a convolution with
// `channels` outputs and optional bias input, or false.
bool FoldChannelBias(const Scan& s, const Node& conv, const std::string& constant,
                     std::int64_t channels, std::vector<float>& folded, bool& bias_bad) {
    bias_bad = false;
    const Tensor* c = s.Init(constant);
    if (!c || c->shape.size() != 4 || c->data.size() != static_cast<std::size_t>(channels))
        return false;
    folded.assign(c->data.begin(), c->data.end());
    if (conv.inputs.size() >= 3) {
        const Tensor* b = s.Init(conv.inputs[2]);
        if (!b || b->data.size() != folded.size()) {
            bias_bad = true;
            return false;
        }
        for (std::size_t k = 0; k < folded.size(); ++k)
            folded[k] += b->data[k];
    }
    return true;
}

// 10: Conv and the Add of a per-channel constant, with a following Relu when it is there.
std::size_t ConvChannelBias(Scan& s, std::size_t p) {
    const Node& K = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&K, "Conv") || !Is(A, "Add") || K.inputs.size() < 2 || !OneOut(K)
        || !s.SingleInternal(K.outputs[0]) || A->inputs.size() != 2 || !OneOut(*A))
        return 0;
    const std::string constant = ChannelConstant(s, K, *A);
    std::vector<float> folded;
    bool bias_bad = false;
    if (constant.empty() || !FoldChannelBias(s, K, constant, ChannelsOf(s, K), folded, bias_bad))
        return bias_bad ? s.Emit(Node(K), 1) : 0;
    const std::string name = s.Insert("__zuzar_folded_channel_bias_direct_", p, Vector(folded));
    const std::string base = Named(K.name, "_bias", "fused_conv_channel_bias");
    const std::string& a = A->outputs[0];
    const Node* R = s.At(p, 2);
    if (R && s.SingleInternal(a) && Is(R, "Relu") && R->inputs == std::vector<std::string>{a}) {
        Node n = Copy(K, "FusedConvRelu", base + "_relu", R->outputs);
        n.inputs = {K.inputs[0], K.inputs[1], name};
        return s.Emit(std::move(n), 3);
    }
    Node n = Copy(K, "Conv", base, A->outputs);
    n.inputs = {K.inputs[0], K.inputs[1], name};
    return s.Emit(std::move(n), 2);
}

bool ConcatOnChannels(const Node& concat) {
    const std::int64_t axis = AttrInt(concat, "axis", 1);
    return axis == 1 || axis == -3;
}

// A convolution the concatenated-source operators compute exactly: explicit pads, group 1,
// dilation 1.
bool PlainConcatConv(const Node& v) {
    return AttrStr(v, "auto_pad", "NOTSET") == "NOTSET" && AttrInt(v, "group", 1) == 1
           && Ints(v, "dilations", kOnes) == kOnes;
}

bool SameUpperPool2x2(const Node& pool) {
    auto ks = pool.attributes.find("kernel_shape");
    if (ks == pool.attributes.end() || ks->second.ints != std::vector<std::int64_t>{2, 2})
        return false;
    auto st = pool.attributes.find("strides");
    if (st != pool.attributes.end()
        && (st->second.ints.size() < 2 || st->second.ints[0] != 1 || st->second.ints[1] != 1))
        return false;
    auto ap = pool.attributes.find("auto_pad");
    return ap != pool.attributes.end() && ap->second.s == "SAME_UPPER";
}

// The convolution after a concatenation (rewrites 11a and 12): the product op types and the
// node count it takes, from the convolution at q; 0 when q is no such convolution.
std::size_t ConcatConsumer(const Scan& s, std::size_t q, const std::string& k, bool needs3x3,
                           bool& relu, const Node*& last) {
    const Node* V = s.At(q, 0);
    if (!V || (!Is(V, "Conv") && !Is(V, "FusedConvRelu")) || V->inputs.size() < 2
        || V->inputs[0] != k || !OneOut(*V) || !PlainConcatConv(*V))
        return 0;
    const Tensor* W = s.Init(V->inputs[1]);
    if (!W || W->shape.size() != 4 || (needs3x3 && (W->shape[2] != 3 || W->shape[3] != 3)))
        return 0;
    last = V;
    if (Is(V, "FusedConvRelu")) {
        relu = true;
        return 1;
    }
    const Node* R = s.At(q, 1);
    const std::string& v = V->outputs[0];
    if (R && s.SingleInternal(v) && Is(R, "Relu") && R->inputs == std::vector<std::string>{v}) {
        relu = true;
        last = R;
        return 2;
    }
    relu = false;
    return 1;
}

// 11: MaxPool and Concat, with the convolution behind them or the one emitted before them.
std::size_t MaxPoolConcat(Scan& s, std::size_t p) {
    if (Env("ZUZAR_DISABLE_MAXPOOL_CONCAT_FUSION")) return 0;
    const Node& P = s.src[p];
    const Node* Q = s.At(p, 1);
    if (!Is(&P, "MaxPool") || !OneOut(P) || !s.SingleInternal(P.outputs[0]) || !Is(Q, "Concat")
        || Q->inputs.size() < 2 || Q->inputs[0] != P.outputs[0] || !OneOut(*Q))
        return 0;
    const std::string& k = Q->outputs[0];
    std::vector<std::string> sources = Q->inputs;
    sources[0] = P.inputs.empty() ? "" : P.inputs[0];
    auto copy_axis = [&](Node& n) {
        auto ax = Q->attributes.find("axis");
        if (ax != Q->attributes.end()) n.attributes["axis"] = ax->second;
    };
    if (!Env("ZUZAR_DISABLE_MAXPOOL_CONCAT_CONV") && s.At(p, 2) && s.SingleInternal(k)
        && SameUpperPool2x2(P) && ConcatOnChannels(*Q)) {
        bool relu = false;
        const Node* last = nullptr;
        if (const std::size_t taken = ConcatConsumer(s, p + 2, k, true, relu, last)) {
            const Node& V = s.src[p + 2];
            Node n =
                Copy(V, relu ? "FusedMaxPoolConcatConvRelu" : "FusedMaxPoolConcatConv",
                     Named(P.name, "_concat_conv", "fused_maxpool_concat_conv"), last->outputs);
            n.inputs = sources;
            n.inputs.push_back(V.inputs[1]);
            if (V.inputs.size() > 2) n.inputs.push_back(V.inputs[2]);
            n.attributes["__zuzar_pool_auto_pad"] = P.attributes.at("auto_pad");
            copy_axis(n);
            return s.Emit(std::move(n), 2 + taken);
        }
    }
    if (!Env("ZUZAR_DISABLE_CONV_MAXPOOL_CONCAT") && !s.out.empty()
        && s.out.back().op_type == "FusedConvRelu" && Q->inputs.size() == 2) {
        const Node& L = s.out.back();
        // The operator computes a 2x2 SAME_UPPER pool beside a 2x2 stride-1 convolution that
        // keeps the size; any other geometry stays unfused.
        const Tensor* W = L.inputs.size() >= 2 ? s.Init(L.inputs[1]) : nullptr;
        const bool conv_same =
            W && W->shape.size() == 4 && W->shape[2] == 2 && W->shape[3] == 2
            && Ints(L, "strides", kOnes) == kOnes && Ints(L, "dilations", kOnes) == kOnes
            && AttrInt(L, "group", 1) == 1
            && (AttrStr(L, "auto_pad", "NOTSET") == "SAME_UPPER"
                || (AttrStr(L, "auto_pad", "NOTSET") == "NOTSET"
                    && Ints(L, "pads", kZeros4) == std::vector<std::int64_t>{0, 0, 1, 1}));
        if (!L.outputs.empty() && Q->inputs[1] == L.outputs[0] && s.SingleInternal(L.outputs[0])
            && conv_same && SameUpperPool2x2(P) && ConcatOnChannels(*Q) && L.inputs.size() >= 2) {
            Node n =
                Copy(P, "FusedConvMaxPoolConcat",
                     Named(L.name, "_maxpool_concat", "fused_conv_maxpool_concat"), Q->outputs);
            n.attributes = L.attributes;
            auto ap = P.attributes.find("auto_pad");
            if (ap != P.attributes.end()) n.attributes["auto_pad"] = ap->second;
            copy_axis(n);
            n.inputs = {sources[0], L.inputs[0], L.inputs[1]};
            if (L.inputs.size() > 2) n.inputs.push_back(L.inputs[2]);
            s.out.pop_back();
            return s.Emit(std::move(n), 2);
        }
    }
    Node n =
        Copy(P, "FusedMaxPoolConcat", Named(P.name, "_concat", "fused_maxpool_concat"), Q->outputs);
    n.inputs = sources;
    copy_axis(n);
    return s.Emit(std::move(n), 2);
}

// 12: Concat and the convolution behind it.
std::size_t ConcatConv(Scan& s, std::size_t p) {
    if (Env("ZUZAR_DISABLE_CONCAT_CONV")) return 0;
    const Node& Q = s.src[p];
    if (!Is(&Q, "Concat") || Q.inputs.size() < 2 || !OneOut(Q) || !s.At(p, 1)
        || !s.SingleInternal(Q.outputs[0]) || !ConcatOnChannels(Q))
        return 0;
    bool relu = false;
    const Node* last = nullptr;
    const std::size_t taken = ConcatConsumer(s, p + 1, Q.outputs[0], false, relu, last);
    if (!taken) return 0;
    const Node& V = s.src[p + 1];
    Node n = Copy(V, relu ? "FusedConcatConvRelu" : "FusedConcatConv",
                  Named(Q.name, "_conv", "fused_concat_conv"), last->outputs);
    n.inputs = Q.inputs;
    n.inputs.push_back(V.inputs[1]);
    if (V.inputs.size() > 2) n.inputs.push_back(V.inputs[2]);
    return s.Emit(std::move(n), 1 + taken);
}

// 13 to 18: the activation after a Conv (or ConvTranspose) joins the convolution.
std::size_t ConvActivation(Scan& s, std::size_t p) {
    const Node& K = s.src[p];
    const Node* A = s.At(p, 1);
    if (!A || !OneOut(K)) return 0;
    const std::string& c = K.outputs[0];
    const bool unary = A->inputs == std::vector<std::string>{c};
    auto product = [&](const char* op, const char* suffix, const char* fixed, const Node& from,
                       std::size_t consumed) {
        return s.Emit(Copy(K, op, Named(K.name, suffix, fixed), from.outputs), consumed);
    };
    if (Is(&K, "Conv")) {
        if (s.SingleInternal(c) && unary && Is(A, "FusedGelu")
            && !Env("ZUZAR_DISABLE_CONV_GELU_FUSION"))
            return product("FusedConvGelu", "_gelu", "fused_conv_gelu", *A, 2);
        if (s.SingleInternal(c) && unary && Is(A, "Relu"))
            return product("FusedConvRelu", "_relu", "fused_conv_relu", *A, 2);
    }
    if (Is(&K, "ConvTranspose") && s.SingleInternal(c) && unary
        && (Is(A, "Relu") || Is(A, "Sigmoid")) && !Env("ZUZAR_DISABLE_CONVTRANSPOSE_ACT_FUSION"))
        return product(Is(A, "Relu") ? "FusedConvTransposeRelu" : "FusedConvTransposeSigmoid",
                       "_act", "fused_convtranspose_act", *A, 2);
    if (!Is(&K, "Conv")) return 0;
    if (s.Single(c) && unary && Is(A, "Sigmoid"))
        return product("FusedConvSigmoid", "_gate", "fused_conv_gate", *A, 2);
    if (s.Single(c) && unary && Is(A, "HardSigmoid")) {
        Node n =
            Copy(K, "FusedConvHardSigmoid", Named(K.name, "_gate", "fused_conv_gate"), A->outputs);
        n.attributes["__zuzar_fused_alpha"].f = AttrFloat(*A, "alpha", 0.2f);
        n.attributes["__zuzar_fused_beta"].f = AttrFloat(*A, "beta", 0.5f);
        return s.Emit(std::move(n), 2);
    }
    const Node* M = s.At(p, 2);
    if (!M || !s.Twice(c) || s.Output(c) || !unary || !OneOut(*A) || !s.Single(A->outputs[0])
        || !Is(M, "Mul") || !Reads(*M, c, A->outputs[0]))
        return 0;
    if (Is(A, "HardSigmoid") && HardSwishGate(*A) && !Env("ZUZAR_DISABLE_FOLDED_CHANNEL_BIAS"))
        return product("FusedConvHardSwish", "_hardswish", "fused_conv_hardswish", *M, 3);
    if (Is(A, "Sigmoid")) return product("FusedConvSwish", "_swish", "fused_conv_swish", *M, 3);
    return 0;
}

// 19, 20: BatchNormalization then Sigmoid or HardSigmoid and Mul.
std::size_t BatchNormSwish(Scan& s, std::size_t p) {
    const Node& N = s.src[p];
    if (!Is(&N, "BatchNormalization") || !s.At(p, 2) || N.inputs.size() != 5 || !OneOut(N))
        return 0;
    const std::string& y = N.outputs[0];
    const Node &G = s.src[p + 1], &M = s.src[p + 2];
    if (!s.Twice(y) || s.Output(y) || G.inputs != std::vector<std::string>{y} || !OneOut(G)
        || !s.Single(G.outputs[0]) || !Is(&M, "Mul") || !Reads(M, y, G.outputs[0]))
        return 0;
    const bool swish = Is(&G, "Sigmoid");
    if (!swish && !(Is(&G, "HardSigmoid") && HardSwishGate(G))) return 0;
    if (swish)
        return EmitBatchNormAffine(s, p, N, "swish", "FusedBatchNormSwish",
                                   Named(N.name, "_swish", "fused_batchnorm_swish"), M.outputs, 3);
    return EmitBatchNormAffine(s, p, N, "hswish", "FusedBatchNormHardSwish",
                               Named(N.name, "_hardswish", "fused_batchnorm_hardswish"), M.outputs,
                               3);
}

// 21: ConvTranspose and the Add of a per-channel constant.
std::size_t ConvTransposeChannelBias(Scan& s, std::size_t p) {
    const Node& K = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&K, "ConvTranspose") || !Is(A, "Add") || K.inputs.size() < 2 || !OneOut(K)
        || !s.Single(K.outputs[0]) || A->inputs.size() != 2)
        return 0;
    const std::string constant = OtherOperand(*A, K.outputs[0]);
    const Tensor* c = s.Init(constant);
    const Tensor* W = s.Init(K.inputs[1]);
    const std::int64_t group = AttrInt(K, "group", 1);
    if (!c || !W || W->shape.size() != 4 || group < 1 || c->shape.size() != 4 || c->shape[0] != 1
        || c->shape[2] != 1 || c->shape[3] != 1)
        return 0;
    std::vector<float> folded;
    bool bias_bad = false;
    if (!FoldChannelBias(s, K, constant, group * W->shape[1], folded, bias_bad))
        return bias_bad ? s.Emit(Node(K), 1) : 0;
    const std::string name = s.Insert("__zuzar_folded_transpose_bias_", p, Vector(folded));
    Node n = Copy(K, "ConvTranspose", Named(K.name, "_bias", "fused_convtranspose_channel_bias"),
                  A->outputs);
    n.inputs = {K.inputs[0], K.inputs[1], name};
    return s.Emit(std::move(n), 2);
}

// 22: Resize then Add of a runtime skip tensor.
std::size_t ResizeAdd(Scan& s, std::size_t p) {
    const Node& Z = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&Z, "Resize") || !Is(A, "Add") || !OneOut(Z) || !s.SingleInternal(Z.outputs[0])
        || A->inputs.size() != 2 || !OneOut(*A) || s.Output(A->outputs[0]))
        return 0;
    const std::string r = OtherOperand(*A, Z.outputs[0]);
    if (r.empty() || s.IsInit(r)) return 0;
    Node n = Copy(Z, "FusedNearestResizeAdd", Named(Z.name, "_add", "fused_nearest_resize_add"),
                  A->outputs);
    n.inputs.push_back(r);
    return s.Emit(std::move(n), 2);
}

// 23: BatchNormalization then FusedGelu.
std::size_t BatchNormGelu(Scan& s, std::size_t p) {
    const Node& N = s.src[p];
    const Node* G = s.At(p, 1);
    if (!Is(&N, "BatchNormalization") || !Is(G, "FusedGelu") || !OneOut(N)
        || !s.SingleInternal(N.outputs[0]) || G->inputs != std::vector<std::string>{N.outputs[0]}
        || N.inputs.size() != 5)
        return 0;
    return EmitBatchNormAffine(s, p, N, "gelu", "FusedBatchNormGelu", "fused_batchnorm_gelu",
                               G->outputs, 2);
}

// 24: FusedBatchNormSwish then Add of a runtime value.
std::size_t BatchNormSwishAdd(Scan& s, std::size_t p) {
    if (Env("ZUZAR_DISABLE_BN_SWISH_ADD_FUSION")) return 0;
    const Node& N = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&N, "FusedBatchNormSwish") || !Is(A, "Add") || N.inputs.size() != 3 || !OneOut(N)
        || !s.SingleInternal(N.outputs[0]) || A->inputs.size() != 2 || !OneOut(*A)
        || s.Output(A->outputs[0]))
        return 0;
    const std::string r = OtherOperand(*A, N.outputs[0]);
    if (r.empty() || s.IsInit(r)) return 0;
    Node n = Copy(N, "FusedBatchNormSwishAdd", Named(N.name, "_add", "fused_batchnorm_swish_add"),
                  A->outputs);
    n.inputs.push_back(r);
    return s.Emit(std::move(n), 2);
}

// 25: Conv, Add of a per-channel constant, Identity.
std::size_t ConvChannelBiasIdentity(Scan& s, std::size_t p) {
    if (!s.At(p, 2)) return 0;
    const Node &K = s.src[p], &A = s.src[p + 1], &I = s.src[p + 2];
    if (!Is(&K, "Conv") || K.inputs.size() < 2 || !OneOut(K) || !s.Single(K.outputs[0])
        || !Is(&A, "Add") || A.inputs.size() != 2 || !OneOut(A) || !Is(&I, "Identity")
        || I.inputs != std::vector<std::string>{A.outputs[0]})
        return 0;
    const std::string constant = ChannelConstant(s, K, A);
    std::vector<float> folded;
    bool bias_bad = false;
    if (constant.empty() || !FoldChannelBias(s, K, constant, ChannelsOf(s, K), folded, bias_bad))
        return bias_bad ? s.Emit(Node(K), 1) : 0;
    const std::string name = s.Insert("__zuzar_folded_channel_bias_", p, Vector(folded));
    Node n = Copy(K, "Conv", "fused_conv_channel_bias", I.outputs);
    n.inputs = {K.inputs[0], K.inputs[1], name};
    return s.Emit(std::move(n), 3);
}

// 26: a Transpose that undoes the one before it.
std::size_t TransposeInverse(Scan& s, std::size_t p) {
    const Node& T1 = s.src[p];
    const Node* T2 = s.At(p, 1);
    if (!Is(&T1, "Transpose") || !Is(T2, "Transpose") || !OneOut(T1) || !s.Single(T1.outputs[0])
        || T2->inputs != std::vector<std::string>{T1.outputs[0]})
        return 0;
    const auto p1 = Ints(T1, "perm", {});
    const auto p2 = Ints(*T2, "perm", {});
    if (p1.empty() || p1.size() != p2.size()) return 0;
    const std::int64_t n = static_cast<std::int64_t>(p2.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t v = p2[static_cast<std::size_t>(i)];
        if (v < 0 || v >= n || p1[static_cast<std::size_t>(v)] != i) return 0;
    }
    return s.Emit(Fresh("Identity", "fused_transpose_inverse", T1.inputs, T2->outputs), 2);
}

// 27: x * 0.5 * (1 + erf(x / sqrt 2)).
std::size_t ErfGelu(Scan& s, std::size_t p) {
    if (!s.At(p, 4)) return 0;
    const Node &D = s.src[p], &E = s.src[p + 1], &A = s.src[p + 2], &M1 = s.src[p + 3],
               &M2 = s.src[p + 4];
    if (!Is(&D, "Div") || D.inputs.size() != 2 || !OneOut(D) || !s.Single(D.outputs[0])) return 0;
    const std::string& x = D.inputs[0];
    if (!Is(&E, "Erf") || E.inputs != std::vector<std::string>{D.outputs[0]} || E.outputs.empty()
        || !s.Single(E.outputs[0]))
        return 0;
    if (!Is(&A, "Add") || A.inputs.size() != 2 || !Is(&M1, "Mul") || M1.inputs.size() != 2
        || !Is(&M2, "Mul") || M2.inputs.size() != 2 || A.outputs.empty() || M1.outputs.empty()
        || M2.outputs.empty())
        return 0;
    const std::string &a = A.outputs[0], &h = M1.outputs[0];
    if (!s.Single(a) || !s.Single(h) || s.Output(M2.outputs[0])) return 0;
    if (!s.ScalarNear(D.inputs[1], 1.4142135f)) return 0;
    const std::string one = OtherOperand(A, E.outputs[0]);
    if (one.empty() || !s.ScalarNear(one, 1.0f) || !Reads(M1, x, a)) return 0;
    const std::string half = OtherOperand(M2, h);
    if (half.empty() || !s.ScalarNear(half, 0.5f)) return 0;
    return s.Emit(Fresh("FusedGelu", "fused_gelu", {x}, M2.outputs), 5);
}

// 28: HardSigmoid(1/6, 0.5) times its own input.
std::size_t HardSwish(Scan& s, std::size_t p) {
    const Node& H = s.src[p];
    const Node* M = s.At(p, 1);
    if (!Is(&H, "HardSigmoid") || !Is(M, "Mul") || !OneOut(H) || !s.Single(H.outputs[0])
        || H.inputs.empty() || !Reads(*M, H.inputs[0], H.outputs[0]) || !HardSwishGate(H))
        return 0;
    return s.Emit(Fresh("FusedHardSwish", "fused_hardswish", {H.inputs[0]}, M->outputs), 2);
}

// 29: multiplication and addition by scalar constants.
std::size_t ScaleShift(Scan& s, std::size_t p) {
    const Node& M = s.src[p];
    const Node* A = s.At(p, 1);
    if (!Is(&M, "Mul") || !Is(A, "Add") || M.inputs.size() != 2 || !OneOut(M)
        || !s.Single(M.outputs[0]) || A->inputs.size() != 2)
        return 0;
    const std::string shift = OtherOperand(*A, M.outputs[0]);
    std::string data;
    float scale = 0;
    if (const Tensor* t = s.Scalar(M.inputs[0])) {
        scale = t->data[0];
        data = M.inputs[1];
    } else if (const Tensor* u = s.Scalar(M.inputs[1])) {
        scale = u->data[0];
        data = M.inputs[0];
    } else {
        return 0;
    }
    if (data.empty() || shift.empty() || !s.Scalar(shift)) return 0;
    Node n = Fresh("FusedScaleShift", "fused_scale_shift", {data}, A->outputs);
    n.attributes["scale"].f = scale;
    n.attributes["shift"].f = s.Scalar(shift)->data[0];
    return s.Emit(std::move(n), 2);
}

using Rewrite = std::size_t (*)(Scan&, std::size_t);

// In the order that settles every overlap between them.
constexpr Rewrite kRewrites[] = {
    SeGate,
    ConvBatchNorm,
    DepthwisePointwise,
    MatMulBiasSwish,
    MatMulAdd,
    LayerNorm,
    PointwiseResidual,
    ConvChannelBias,
    MaxPoolConcat,
    ConcatConv,
    ConvActivation,
    BatchNormSwish,
    ConvTransposeChannelBias,
    ResizeAdd,
    BatchNormGelu,
    BatchNormSwishAdd,
    ConvChannelBiasIdentity,
    TransposeInverse,
    ErfGelu,
    HardSwish,
    ScaleShift,
};

}  // namespace

void FuseActivationChains(GraphData& g) {
    const bool se_off = Env("ZUZAR_DISABLE_SE_GATE_FUSION");
    const bool se_any_size = Env("ZUZAR_ENABLE_SE_GATE_FUSION");
    const std::int64_t se_min = EnvInt("ZUZAR_SE_GATE_FUSION_MIN_CHANNELS", 32, 1, 65536);
    RunScan(
        g,
        [](Scan& s, std::size_t p) {
            for (Rewrite r : kRewrites)
                if (const std::size_t consumed = r(s, p)) return consumed;
            return std::size_t{0};
        },
        [&](Scan& s) {
            s.se_off = se_off;
            s.se_any_size = se_any_size;
            s.se_min = se_min;
        });
}

}  // namespace zizir::detail
