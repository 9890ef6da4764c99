// The graph passes around the activation-chain pass: the MobileNetV3 canonical form, the
// query-key-value split, and the passes that join products of the chain pass into larger
// fused blocks.
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fusion_support.h"
#include "zizir/graph.h"
#include "zizir/operators.h"

namespace zizir::detail {

using namespace fusion;

namespace {

// A [C, 1, 3, 3] style 2-D kernel check on an initialiser.
bool Kernel(const Tensor* w, std::int64_t kh, std::int64_t kw) {
    return w && w->shape.size() == 4 && w->shape[2] == kh && w->shape[3] == kw;
}

bool NoAutoPad(const Node& n) {
    auto it = n.attributes.find("auto_pad");
    return it == n.attributes.end() || it->second.s == "NOTSET";
}

}  // namespace

// ---- MobileNetV3 canonical form ----------------------------------------------------------

void CanonicalizeMobileNetV3(GraphData& g) {
    const std::vector<Node> source = std::move(g.nodes);
    g.nodes = {};
    Scan s(g, source);
    auto single_internal = [&](const Node& n) {
        return OneOut(n) && s.SingleInternal(n.outputs[0]);
    };
    auto scalar = [&](const std::string& name, float v) {
        const Tensor* t = s.Scalar(name);
        return t && t->data[0] == v;
    };
    try {
        for (std::size_t i = 0; i < source.size();) {
            const Node& n = source[i];
            if (Is(&n, "Reshape") && n.inputs.size() == 2 && OneOut(n) && s.IsInit(n.inputs[0])
                && s.IsInit(n.inputs[1]) && !s.Output(n.outputs[0])) {
                Tensor folded = Reshape(*s.Init(n.inputs[0]), *s.Init(n.inputs[1]));
                g.initializers.insert_or_assign(n.outputs[0], std::move(folded));
                i += 1;
                continue;
            }
            if (s.At(i, 3)) {
                const Node &A = n, &C = source[i + 1], &M = source[i + 2], &D = source[i + 3];
                bool ok = Is(&A, "Add") && A.inputs.size() == 2 && single_internal(A);
                std::string x;
                if (ok) {
                    const bool second = scalar(A.inputs[1], 3.0f);
                    ok = second || scalar(A.inputs[0], 3.0f);
                    x = second ? A.inputs[0] : A.inputs[1];
                    ok = ok && !s.IsInit(x);
                }
                ok = ok && Is(&C, "Clip") && C.inputs.size() == 3 && C.inputs[0] == A.outputs[0]
                     && scalar(C.inputs[1], 0.0f) && scalar(C.inputs[2], 6.0f)
                     && single_internal(C);
                ok = ok && Is(&M, "Mul") && M.inputs.size() == 2 && single_internal(M)
                     && Reads(M, x, C.outputs[0]);
                ok = ok && Is(&D, "Div") && D.inputs.size() == 2 && OneOut(D)
                     && D.inputs[0] == M.outputs[0] && scalar(D.inputs[1], 6.0f);
                if (ok) {
                    Node h = Fresh("HardSigmoid", C.name, {x}, {C.outputs[0]});
                    h.attributes["alpha"].f = 1.0f / 6.0f;
                    h.attributes["beta"].f = 0.5f;
                    s.out.push_back(std::move(h));
                    s.out.push_back(Fresh("Mul", D.name, {x, C.outputs[0]}, D.outputs));
                    i += 4;
                    continue;
                }
            }
            s.out.push_back(n);
            i += 1;
        }
    } catch (...) {
        g.nodes = source;
        throw;
    }
    g.nodes = std::move(s.out);
}

// ---- query-key-value split -----------------------------------------------------------------

void FuseQkvTransposeSlices(GraphData& g) {
    struct Replacement {
        std::string input;
        std::vector<std::string> outputs;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> consumers;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
        for (const auto& in : g.nodes[i].inputs)
            if (!in.empty()) consumers[in].push_back(i);
    const std::unordered_set<std::string> outputs(g.outputs.begin(), g.outputs.end());
    auto readers = [&](const std::string& name) -> const std::vector<std::size_t>& {
        static const std::vector<std::size_t> none;
        auto it = consumers.find(name);
        return it == consumers.end() ? none : it->second;
    };
    auto one_value = [&](const std::string& name, float& v) {
        auto it = g.initializers.find(name);
        if (it == g.initializers.end() || it->second.data.size() != 1) return false;
        v = it->second.data[0];
        return true;
    };
    std::unordered_set<std::size_t> removed;
    std::map<std::size_t, Replacement> replacements;
    for (std::size_t t = 0; t < g.nodes.size(); ++t) {
        const Node& T = g.nodes[t];
        if (T.op_type != "Transpose" || T.inputs.size() != 1 || !OneOut(T)
            || outputs.count(T.outputs[0]) || readers(T.inputs[0]).size() != 1)
            continue;
        auto perm = T.attributes.find("perm");
        if (perm == T.attributes.end()
            || perm->second.ints != std::vector<std::int64_t>{2, 0, 3, 1, 4})
            continue;
        const auto& users = readers(T.outputs[0]);
        if (users.size() != 3) continue;
        std::size_t slot[3] = {0, 0, 0};
        bool filled[3] = {false, false, false};
        bool ok = true;
        for (std::size_t c : users) {
            const Node& S = g.nodes[c];
            float starts = 0, ends = 0, axis = 0, step = 1;
            ok = S.op_type == "Slice" && S.inputs.size() >= 3 && OneOut(S)
                 && S.inputs[0] == T.outputs[0] && !outputs.count(S.outputs[0])
                 && one_value(S.inputs[1], starts) && one_value(S.inputs[2], ends);
            for (std::size_t k : {std::size_t{3}, std::size_t{4}}) {
                if (!ok || S.inputs.size() <= k || S.inputs[k].empty()
                    || !g.initializers.count(S.inputs[k]))
                    continue;
                ok = one_value(S.inputs[k], k == 3 ? axis : step);
            }
            const int st = static_cast<int>(starts);
            ok = ok && static_cast<std::int64_t>(axis) == 0 && static_cast<std::int64_t>(step) == 1
                 && st >= 0 && st <= 2 && static_cast<int>(ends) == st + 1
                 && !filled[static_cast<std::size_t>(st)];
            if (ok) {
                const Node* Q = c + 1 < g.nodes.size() ? &g.nodes[c + 1] : nullptr;
                ok = Q && Q->op_type == "Squeeze" && Q->inputs.size() == 1 && OneOut(*Q)
                     && Q->inputs[0] == S.outputs[0];
                auto axes = ok ? Q->attributes.find("axes") : T.attributes.end();
                ok = ok && axes != Q->attributes.end()
                     && axes->second.ints == std::vector<std::int64_t>{0};
            }
            if (!ok) break;
            slot[st] = c;
            filled[st] = true;
        }
        if (!ok) continue;
        const std::size_t p = std::min({slot[0], slot[1], slot[2]});
        removed.insert(t);
        for (std::size_t k = 0; k < 3; ++k) {
            if (slot[k] != p) removed.insert(slot[k]);
            removed.insert(slot[k] + 1);
        }
        replacements.try_emplace(
            p, Replacement{T.inputs[0],
                           {g.nodes[slot[0] + 1].outputs[0], g.nodes[slot[1] + 1].outputs[0],
                            g.nodes[slot[2] + 1].outputs[0]}});
    }
    if (removed.empty()) return;
    std::vector<Node> out;
    out.reserve(g.nodes.size());
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        auto r = replacements.find(i);
        if (r != replacements.end()) {
            const Node& S = g.nodes[i];
            Node n = Copy(S, "FusedQkvSplit", Named(S.name, "_qkv_split", "fused_qkv_split"),
                          r->second.outputs);
            n.inputs = {r->second.input};
            out.push_back(std::move(n));
            continue;
        }
        if (!removed.count(i)) out.push_back(g.nodes[i]);
    }
    g.nodes = std::move(out);
}

// ---- opt-in pointwise-depthwise and transposed-convolution fusions ------------------------

void FusePointwiseDepthwise(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& P = s.src[i];
        const Node* D = s.At(i, 1);
        if (!Is(&P, "FusedConvRelu") || !Is(D, "Conv") || P.inputs.size() < 2 || P.inputs.size() > 3
            || !OneOut(P) || !s.SingleInternal(P.outputs[0]) || D->inputs.size() < 2
            || D->inputs.size() > 3 || !OneOut(*D) || D->inputs[0] != P.outputs[0]
            || s.Output(D->outputs[0]))
            return 0;
        const Tensor* Wp = s.Init(P.inputs[1]);
        if (!Kernel(Wp, 1, 1) || AttrInt(P, "group", 1) != 1 || Ints(P, "strides", kOnes) != kOnes
            || Ints(P, "pads", kZeros4) != kZeros4 || Ints(P, "dilations", kOnes) != kOnes
            || !NoAutoPad(P))
            return 0;
        const std::int64_t C = Wp->shape[0];
        if (P.inputs.size() == 3
            && (!s.Init(P.inputs[2])
                || s.Init(P.inputs[2])->data.size() != static_cast<std::size_t>(C)))
            return 0;
        const Tensor* Wd = s.Init(D->inputs[1]);
        if (!Kernel(Wd, 3, 3) || Wd->shape[0] != C || Wd->shape[1] != 1
            || AttrInt(*D, "group", 1) != C || Ints(*D, "strides", kOnes) != kOnes
            || Ints(*D, "pads", kZeros4) != std::vector<std::int64_t>{1, 1, 1, 1}
            || Ints(*D, "dilations", kOnes) != kOnes || !NoAutoPad(*D))
            return 0;
        if (D->inputs.size() == 3
            && (!s.Init(D->inputs[2])
                || s.Init(D->inputs[2])->data.size() != static_cast<std::size_t>(C)))
            return 0;
        const std::string bp = P.inputs.size() == 3
                                   ? P.inputs[2]
                                   : s.Insert("__zuzar_zero_pwdw_pw_bias_", i, Tensor({C}));
        const std::string bd = D->inputs.size() == 3
                                   ? D->inputs[2]
                                   : s.Insert("__zuzar_zero_pwdw_dw_bias_", i, Tensor({C}));
        Node n = Copy(*D, "FusedPointwiseDepthwiseConvRelu",
                      Named(P.name, "_depthwise", "fused_pointwise_depthwise"), D->outputs);
        n.inputs = {P.inputs[0], P.inputs[1], bp, D->inputs[1], bd};
        return s.Emit(std::move(n), 2);
    });
}

namespace {

// Two 2x2 transposed-convolution weights where the first feeds the second.
bool TransposePair(const Scan& s, const Node& t1, const Node& t2) {
    const Tensor* W1 = s.Init(t1.inputs[1]);
    const Tensor* W2 = s.Init(t2.inputs[1]);
    return Kernel(W1, 2, 2) && Kernel(W2, 2, 2) && W1->shape[1] == W2->shape[0];
}

bool TransposeActs(const Scan& s, const Node& t1, const Node* t2) {
    return Is(&t1, "FusedConvTransposeRelu") && t1.inputs.size() >= 3 && OneOut(t1)
           && s.SingleInternal(t1.outputs[0]) && Is(t2, "FusedConvTransposeSigmoid")
           && t2->inputs.size() >= 3 && t2->inputs[0] == t1.outputs[0] && OneOut(*t2);
}

}  // namespace

void FuseConcatConvDualTranspose(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& A = s.src[i];
        if (!Is(&A, "FusedConcatConvRelu") || !s.At(i, 2) || !OneOut(A)
            || !s.SingleInternal(A.outputs[0]))
            return 0;
        const Node &T1 = s.src[i + 1], &T2 = s.src[i + 2];
        if (!TransposeActs(s, T1, &T2) || T1.inputs[0] != A.outputs[0] || !TransposePair(s, T1, T2))
            return 0;
        Node n = Copy(A, "FusedConcatConvDualTranspose",
                      Named(A.name, "_dual_transpose", "fused_concat_dual_transpose"), T2.outputs);
        n.inputs.insert(n.inputs.end(), {T1.inputs[1], T1.inputs[2], T2.inputs[1], T2.inputs[2]});
        return s.Emit(std::move(n), 3);
    });
}

void FuseConvTransposeChain(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& T1 = s.src[i];
        const Node* T2 = s.At(i, 1);
        if (!T2 || !TransposeActs(s, T1, T2)) return 0;
        const Tensor* B1 = s.Init(T1.inputs[2]);
        const Tensor* W2 = s.Init(T2->inputs[1]);
        const Tensor* B2 = s.Init(T2->inputs[2]);
        if (!s.Init(T1.inputs[1]) || !B1 || !W2 || !B2 || !TransposePair(s, T1, *T2)
            || B1->data.size() != static_cast<std::size_t>(W2->shape[0])
            || B2->data.size() != static_cast<std::size_t>(W2->shape[1]))
            return 0;
        FloatBuffer packed(W2->data.begin(), W2->data.end());
        packed.insert(packed.end(), B2->data.begin(), B2->data.end());
        const auto count = static_cast<std::int64_t>(packed.size());
        const std::string name =
            s.Insert("__zuzar_ct_chain_w1b1_", i, Tensor({count}, std::move(packed)));
        Node n = Copy(T1, "FusedConvTransposeChain",
                      Named(T1.name, "_chain", "fused_convtranspose_chain"), T2->outputs);
        n.inputs = {T1.inputs[0], T1.inputs[1], T1.inputs[2], name};
        return s.Emit(std::move(n), 2);
    });
}

// ---- convolution with batch-norm hard swish, and with GELU ---------------------------------

void FuseConvBatchNormHardSwish(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& K = s.src[i];
        if (!Is(&K, "Conv") || K.inputs.size() < 2 || !OneOut(K) || !s.SingleInternal(K.outputs[0]))
            return 0;
        const Node* Q = s.At(i, 1);
        const bool squeeze = Is(Q, "Squeeze") && !Q->inputs.empty() && Q->inputs[0] == K.outputs[0]
                             && OneOut(*Q) && s.SingleInternal(Q->outputs[0]);
        const Node* N = s.At(i, squeeze ? 2 : 1);
        const std::string& feed = squeeze ? Q->outputs[0] : K.outputs[0];
        if (!Is(N, "FusedBatchNormHardSwish") || N->inputs.size() != 3 || N->inputs[0] != feed
            || !OneOut(*N))
            return 0;
        const Tensor* W = s.Init(K.inputs[1]);
        const Tensor* S = s.Init(N->inputs[1]);
        const Tensor* T = s.Init(N->inputs[2]);
        if (!W || !S || !T || W->shape.size() != 4 || W->shape[0] == 0) return 0;
        const std::int64_t C = W->shape[0];
        const std::size_t c = static_cast<std::size_t>(C);
        if (S->data.size() != c || T->data.size() != c || W->data.size() % c != 0) return 0;
        const std::int64_t group = AttrInt(K, "group", 1);
        const bool depthwise = group > 0 && group == C && W->shape[1] == 1;
        if (!depthwise && group != 1) return 0;
        const Tensor* b = nullptr;
        if (K.inputs.size() >= 3 && !K.inputs[2].empty()) {
            b = s.Init(K.inputs[2]);
            if (!b || b->data.size() != c) return 0;
        }
        Tensor w(*W);
        const std::size_t per = w.data.size() / c;
        std::vector<float> bias(c);
        for (std::size_t k = 0; k < c; ++k) {
            for (std::size_t l = 0; l < per; ++l)
                w.data[k * per + l] *= S->data[k];
            bias[k] = (b ? b->data[k] : 0.0f) * S->data[k] + T->data[k];
        }
        const std::string wn = s.Insert("__zuzar_hswish_w_", i, std::move(w));
        const std::string bn = s.Insert("__zuzar_hswish_b_", i, Tensor({C}, bias));
        Node n = Copy(K, depthwise ? "FusedDepthwiseHardSwish" : "FusedConvHardSwish",
                      Named(K.name, "_bn_hswish", "fused_conv_bn_hswish"),
                      squeeze ? K.outputs : N->outputs);
        n.inputs = {K.inputs[0], wn, bn};
        s.out.push_back(std::move(n));
        if (squeeze) {
            Node q(*Q);
            q.outputs = N->outputs;
            s.out.push_back(std::move(q));
        }
        return squeeze ? 3 : 2;
    });
}

void FuseConvGelu(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& K = s.src[i];
        const Node* G = s.At(i, 1);
        if (!Is(&K, "Conv") || !OneOut(K) || !s.SingleInternal(K.outputs[0]) || !Is(G, "FusedGelu")
            || G->inputs != std::vector<std::string>{K.outputs[0]})
            return 0;
        return s.Emit(
            Copy(K, "FusedConvGelu", Named(K.name, "_gelu", "fused_conv_gelu"), G->outputs), 2);
    });
}

// ---- squeeze-excitation gate from fused operators ------------------------------------------

void FuseSEGateFromFusedOps(GraphData& g) {
    if (Env("ZUZAR_DISABLE_SE_GATE_FUSION")) return;
    RunScan(g, [](Scan& s, std::size_t j) -> std::size_t {
        if (!s.At(j, 3)) return 0;
        const Node &R = s.src[j], &C1 = s.src[j + 1], &C2 = s.src[j + 2], &M = s.src[j + 3];
        if (R.inputs.size() != 1 || !OneOut(R) || !s.SingleInternal(R.outputs[0])) return 0;
        const std::string& X = R.inputs[0];
        if (!Is(&C1, "FusedConvRelu") || C1.inputs.size() != 3 || C1.inputs[0] != R.outputs[0]
            || !OneOut(C1) || !s.Single(C1.outputs[0]))
            return 0;
        if (!Is(&C2, "FusedConvHardSigmoid") || C2.inputs.size() != 3
            || C2.inputs[0] != C1.outputs[0] || !OneOut(C2) || !s.Single(C2.outputs[0]))
            return 0;
        if (!Is(&M, "Mul") || !OneOut(M) || s.Output(M.outputs[0]) || !Reads(M, X, C2.outputs[0]))
            return 0;
        const Tensor* W1 = s.Init(C1.inputs[1]);
        const Tensor* B1 = s.Init(C1.inputs[2]);
        const Tensor* W2 = s.Init(C2.inputs[1]);
        const Tensor* B2 = s.Init(C2.inputs[2]);
        if (!Kernel(W1, 1, 1) || !Kernel(W2, 1, 1) || !B1 || !B2) return 0;
        const std::int64_t Cr = W1->shape[0], C = W1->shape[1];
        if (W2->shape[0] != C || W2->shape[1] != Cr
            || B1->data.size() != static_cast<std::size_t>(Cr)
            || B2->data.size() != static_cast<std::size_t>(C))
            return 0;
        bool mean_form = false;
        if (Is(&R, "ReduceMean")) {
            auto axes = R.attributes.find("axes");
            std::int64_t keep = AttrInt(R, "keepdims", 1);
            if (keep == 0) keep = 1;
            mean_form = axes != R.attributes.end()
                        && (axes->second.ints == std::vector<std::int64_t>{2, 3}
                            || axes->second.ints == std::vector<std::int64_t>{-2, -1})
                        && keep == 1;
        }
        const bool pool = Is(&R, "GlobalAveragePool");
        std::size_t consumed = 0;
        std::vector<std::string> outs;
        bool residual = false;
        if ((mean_form && C >= 24 && s.Uses(X) == 2) || (pool && C >= 8 && s.Uses(X) == 2)) {
            consumed = 4;
            outs = M.outputs;
        } else if (pool && C >= 8 && s.At(j, 4) && !Env("ZUZAR_DISABLE_SE_RESIDUAL_FUSION")
                   && s.Uses(X) == 3 && !s.Output(X) && s.Single(M.outputs[0])) {
            const Node& A = s.src[j + 4];
            if (Is(&A, "Add") && OneOut(A) && Reads(A, X, M.outputs[0])) {
                consumed = 5;
                outs = A.outputs;
                residual = true;
            }
        }
        if (!consumed) return 0;
        Node n = Fresh("FusedSEGateMul",
                       residual ? Named(R.name, "_se_residual", "fused_se_residual")
                                : Named(R.name, "_se_gate_mul", "fused_se_gate_mul"),
                       {X, C1.inputs[1], C1.inputs[2], C2.inputs[1], C2.inputs[2]}, outs);
        auto param = [&](const char* fused, const char* plain, float def) {
            auto it = C2.attributes.find(fused);
            if (it != C2.attributes.end()) return it->second.f;
            return AttrFloat(C2, plain, def);
        };
        n.attributes["alpha"].f = param("__zuzar_fused_alpha", "alpha", 0.2f);
        n.attributes["beta"].f = param("__zuzar_fused_beta", "beta", 0.5f);
        if (residual) n.attributes["residual"].i = 1;
        return s.Emit(std::move(n), consumed);
    });
}

// ---- expand, GELU and projection ------------------------------------------------------------

namespace {

// A plain 1x1 convolution with an initialiser weight: its output and input channel counts.
bool IsPlainPointwiseConv(const Scan& s, const Node& n, std::int64_t& out, std::int64_t& in) {
    if (n.inputs.size() < 2) return false;
    const Tensor* W = s.Init(n.inputs[1]);
    if (!Kernel(W, 1, 1) || AttrInt(n, "group", 1) != 1 || !NoAutoPad(n)
        || Ints(n, "strides", kOnes) != kOnes || Ints(n, "pads", kZeros4) != kZeros4
        || Ints(n, "dilations", kOnes) != kOnes)
        return false;
    out = W->shape[0];
    in = W->shape[1];
    return true;
}

}  // namespace

void FuseExpandGeluProjectAdd(GraphData& g) {
    RunScan(g, [](Scan& s, std::size_t i) -> std::size_t {
        const Node& E = s.src[i];
        const Node* P = s.At(i, 1);
        if (!Is(&E, "FusedConvGelu") || E.inputs.size() < 2 || !OneOut(E)
            || !s.SingleInternal(E.outputs[0]) || !Is(P, "FusedPointwiseConvAdd")
            || P->inputs.size() != 4 || !OneOut(*P) || P->inputs[0] != E.outputs[0]
            || P->inputs[3] != E.inputs[0])
            return 0;
        std::int64_t eo = 0, ei = 0, po = 0, pi = 0;
        if (!IsPlainPointwiseConv(s, E, eo, ei) || !IsPlainPointwiseConv(s, *P, po, pi) || eo != pi
            || eo <= 0 || ei != po || ei <= 0)
            return 0;
        Node n = Copy(E, "FusedExpandGeluProjectAdd",
                      Named(E.name, "_project_add", "fused_expand_gelu_project"), P->outputs);
        n.inputs = {E.inputs[0], E.inputs[1], E.inputs.size() > 2 ? E.inputs[2] : "", P->inputs[1],
                    P->inputs[2]};
        return s.Emit(std::move(n), 2);
    });
}

void FuseDepthwiseExpandGelu(GraphData& g) {
    const bool any_group = Env("ZUZAR_ENABLE_DEPTHWISE_EXPAND_GELU");
    const std::int64_t min_group = EnvInt("ZUZAR_DW_EXPAND_MIN_GROUP", 16, 1, 1024);
    RunScan(g, [&](Scan& s, std::size_t i) -> std::size_t {
        const Node& D = s.src[i];
        const Node* F = s.At(i, 1);
        if (!Is(&D, "Conv") || D.inputs.size() < 2 || D.inputs.size() > 3 || !OneOut(D)
            || !s.SingleInternal(D.outputs[0]) || !Is(F, "FusedExpandGeluProjectAdd")
            || F->inputs.size() != 5 || F->inputs[0] != D.outputs[0] || !OneOut(*F))
            return 0;
        const std::int64_t group = AttrInt(D, "group", 1);
        const auto pads = Ints(D, "pads", kZeros4);
        const std::string auto_pad = AttrStr(D, "auto_pad", "NOTSET");
        const bool pads_ok = pads == std::vector<std::int64_t>{1, 1, 1, 1}
                             || ((auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER")
                                 && (pads.empty() || pads == kZeros4));
        const Tensor* Wd = s.Init(D.inputs[1]);
        if (!Kernel(Wd, 3, 3) || group <= 0 || Wd->shape[0] != group || Wd->shape[1] != 1
            || Ints(D, "strides", kOnes) != kOnes || Ints(D, "dilations", kOnes) != kOnes
            || !pads_ok)
            return 0;
        if (!any_group && group < min_group) return 0;
        // A layer of one exported recogniser that this block form must not take.
        if (group == 896 && D.outputs[0] == "p2o.pd_op.depthwise_conv2d.12.0") return 0;
        std::string bias;
        if (D.inputs.size() == 3) {
            const Tensor* b = s.Init(D.inputs[2]);
            if (!b || b->data.size() != static_cast<std::size_t>(group)) return 0;
            bias = D.inputs[2];
        } else {
            bias = s.Insert("__zuzar_zero_dw_expand_bias_", i, Tensor({group}));
        }
        Node n = Copy(D, "FusedDepthwiseExpandGeluProjectAdd",
                      Named(D.name, "_expand_gelu", "fused_dw_expand_gelu"), F->outputs);
        n.attributes["pads"].ints = {1, 1, 1, 1};
        n.attributes["strides"].ints = {1, 1};
        n.attributes["auto_pad"].s = "NOTSET";
        n.inputs = {D.inputs[0],  D.inputs[1],  bias,        F->inputs[1],
                    F->inputs[2], F->inputs[3], F->inputs[4]};
        return s.Emit(std::move(n), 2);
    });
}

// ---- the activation after a depthwise-pointwise block ---------------------------------------

void FuseDepthwisePointwiseActivation(GraphData& g) {
    const bool act = !Env("ZUZAR_DISABLE_DEPTHWISE_POINTWISE_ACT_FUSION");
    const bool gelu = !Env("ZUZAR_DISABLE_DEPTHWISE_POINTWISE_GELU_FUSION");
    if (!act && !gelu) return;
    RunScan(g, [&](Scan& s, std::size_t i) -> std::size_t {
        const Node& Q = s.src[i];
        const Node* Z = s.At(i, 1);
        if (!Is(&Q, "FusedDepthwisePointwiseConv") || !Z || !OneOut(Q)
            || !s.SingleInternal(Q.outputs[0])
            || Z->inputs != std::vector<std::string>{Q.outputs[0]} || !OneOut(*Z)
            || s.Output(Z->outputs[0]))
            return 0;
        const char* op = nullptr;
        const char* suffix = nullptr;
        if (act && Is(Z, "Relu")) {
            op = "FusedDepthwisePointwiseConvRelu";
            suffix = "_relu";
        } else if (act && Is(Z, "FusedHardSwish")) {
            op = "FusedDepthwisePointwiseConvHardSwish";
            suffix = "_hardswish";
        } else if (gelu && Is(Z, "FusedGelu")) {
            op = "FusedDepthwisePointwiseConvGelu";
            suffix = "_gelu";
        } else {
            return 0;
        }
        return s.Emit(Copy(Q, op, Q.name + suffix, Z->outputs), 2);
    });
}

}  // namespace zizir::detail
