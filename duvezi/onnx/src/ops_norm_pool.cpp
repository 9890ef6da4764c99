#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#if defined(__SSE__)
#include <immintrin.h>
#endif

#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"
#include "zizir/vulkan_backend.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

const Tensor* At(const Inputs& in, std::size_t i) {
    return i < in.size() ? in[i] : nullptr;
}

// Reciprocal square root refined by one Newton-Raphson step from a float estimate.
float RsqrtRefined(float v) {
#if defined(__SSE__)
    float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
#else
    float r = 1.0f / std::sqrt(v);
#endif
    return 0.5f * r * (3.0f - v * r * r);
}

struct Nchw {
    int n, c;
    std::uint64_t hw;
};

Nchw Dims(const Tensor& x) {
    Nchw d{static_cast<int>(x.shape[0]), static_cast<int>(x.shape[1]), 1};
    const std::uint64_t nc =
        static_cast<std::uint64_t>(x.shape[0]) * static_cast<std::uint64_t>(x.shape[1]);
    d.hw = nc ? x.data.size() / nc : 0;
    return d;
}

}  // namespace

// ---- batch normalisation -------------------------------------------------------------

void BatchNormAffineParameters(const Node& node, const Inputs& in, std::vector<float>& scale,
                               std::vector<float>& shift) {
    if (in.size() != 5 || !in[0] || !in[1] || !in[2] || !in[3] || !in[4] || in[0]->shape.size() < 2)
        Fail("BatchNormalization inputs");
    const std::size_t C = static_cast<std::size_t>(in[0]->shape[1]);
    for (int i = 1; i <= 4; ++i) {
        if (in[static_cast<std::size_t>(i)]->data.size() != C)
            Fail("BatchNormalization coefficients");
    }
    const float eps = HasAttr(node, "epsilon") ? Attr(node, "epsilon").f : 1e-5f;
    scale.resize(C);
    shift.resize(C);
    for (std::size_t c = 0; c < C; ++c) {
        scale[c] = in[1]->data[c] * RsqrtRefined(in[4]->data[c] + eps);
        shift[c] = in[2]->data[c] - in[3]->data[c] * scale[c];
    }
}

void BatchNormInplace(const Node& node, const Inputs& in, Tensor& target) {
    const Tensor* X = At(in, 0);
    if (!X || X->shape.size() < 2) Fail("BatchNormalization rank");
    std::vector<float> scale, shift;
    BatchNormAffineParameters(node, in, scale, shift);
    const Nchw d = Dims(*X);
    k::BatchNormAffine(target.data.data(), X->data.data(), scale.data(), shift.data(), d.n, d.c,
                       d.hw);
}

Tensor BatchNorm(const Node& node, const Inputs& in) {
    const Tensor* X = At(in, 0);
    if (!X || X->shape.size() < 2) Fail("BatchNormalization rank");
    Tensor out = PooledTensor(X->shape);
    BatchNormInplace(node, in, out);
    return out;
}

namespace {

// Scale and shift of the GELU and Swish forms: folded (three inputs) or standard.
void ActivationAffine(const Node& node, const Inputs& in, std::vector<float>& scale,
                      std::vector<float>& shift) {
    const Tensor* X = At(in, 0);
    if (!X || X->shape.size() < 2) Fail("BatchNormalization rank");
    const std::size_t C = static_cast<std::size_t>(X->shape[1]);
    if (in.size() == 3 && in[1] && in[2] && in[1]->data.size() == C && in[2]->data.size() == C) {
        scale.assign(in[1]->data.begin(), in[1]->data.end());
        shift.assign(in[2]->data.begin(), in[2]->data.end());
        return;
    }
    BatchNormAffineParameters(node, in, scale, shift);
}

}  // namespace

void BatchNormGeluInplace(const Node& node, const Inputs& in, Tensor& target) {
    std::vector<float> scale, shift;
    ActivationAffine(node, in, scale, shift);
    const Nchw d = Dims(*in[0]);
    k::BatchNormGelu(target.data.data(), in[0]->data.data(), scale.data(), shift.data(), d.n, d.c,
                     d.hw);
}

Tensor BatchNormGelu(const Node& node, const Inputs& in) {
    const Tensor* X = At(in, 0);
    if (!X || X->shape.size() < 2) Fail("BatchNormalization rank");
    Tensor out = PooledTensor(X->shape);
    BatchNormGeluInplace(node, in, out);
    return out;
}

void BatchNormSwishInplace(const Node& node, const Inputs& in, Tensor& target) {
    std::vector<float> scale, shift;
    ActivationAffine(node, in, scale, shift);
    const Nchw d = Dims(*in[0]);
    k::BatchNormSwish(target.data.data(), in[0]->data.data(), scale.data(), shift.data(), d.n, d.c,
                      d.hw);
}

Tensor BatchNormSwish(const Node& node, const Inputs& in) {
    const Tensor* X = At(in, 0);
    if (!X || X->shape.size() < 2) Fail("BatchNormalization rank");
    Tensor out = PooledTensor(X->shape);
    BatchNormSwishInplace(node, in, out);
    return out;
}

namespace {

void CheckSwishAdd(const Inputs& in) {
    if (in.size() != 4 || !in[3] || !in[0] || !in[1] || !in[2])
        Fail("FusedBatchNormSwishAdd inputs");
    if (in[0]->shape.size() != 4 || in[3]->shape != in[0]->shape)
        Fail("FusedBatchNormSwishAdd shape");
    const std::size_t C = static_cast<std::size_t>(in[0]->shape[1]);
    if (in[1]->data.size() != C || in[2]->data.size() != C)
        Fail("FusedBatchNormSwishAdd coefficients");
}

}  // namespace

void BatchNormSwishAddInplace(const Inputs& in, Tensor& target) {
    CheckSwishAdd(in);
    const Nchw d = Dims(*in[0]);
    k::BatchNormSwishBinary(target.data.data(), in[0]->data.data(), in[1]->data.data(),
                            in[2]->data.data(), in[3]->data.data(), d.n, d.c, d.hw,
                            k::BinaryOp::Add);
}

Tensor BatchNormSwishAdd(const Node&, const Inputs& in) {
    CheckSwishAdd(in);
    Tensor out = PooledTensor(in[0]->shape);
    BatchNormSwishAddInplace(in, out);
    return out;
}

// ---- squeeze-excitation gate ----------------------------------------------------------

namespace {

void CheckSeGate(const Inputs& in) {
    if (in.size() != 5) Fail("FusedSEGateMul inputs");
    for (const Tensor* t : in) {
        if (!t) Fail("FusedSEGateMul inputs");
    }
    const Tensor& x = *in[0];
    const Tensor& w1 = *in[1];
    const Tensor& w2 = *in[3];
    if (x.shape.size() != 4 || w1.shape.size() != 4 || w2.shape.size() != 4 || w1.shape[2] != 1
        || w1.shape[3] != 1 || w2.shape[2] != 1 || w2.shape[3] != 1)
        Fail("FusedSEGateMul shape");
    const int N = static_cast<int>(x.shape[0]), C = static_cast<int>(x.shape[1]);
    const int H = static_cast<int>(x.shape[2]), W = static_cast<int>(x.shape[3]);
    const int Cr = static_cast<int>(w1.shape[0]);
    if (N <= 0 || C <= 0 || H <= 0 || W <= 0 || w1.shape[1] != C || w2.shape[0] != w1.shape[1]
        || w2.shape[1] != Cr || in[2]->data.size() != static_cast<std::uint64_t>(w2.shape[1])
        || in[4]->data.size() != static_cast<std::uint64_t>(w1.shape[1]))
        Fail("FusedSEGateMul channels");
}

}  // namespace

void SqueezeExcitationGateMulInplace(const Node& node, const Inputs& in, Tensor& dst) {
    CheckSeGate(in);
    const Tensor& x = *in[0];
    if (dst.shape != x.shape || dst.data.size() != x.data.size())
        Fail("FusedSEGateMul destination");
    const float alpha = Attr(node, "alpha").f;
    const float beta = Attr(node, "beta").f;
    const bool residual = AttrInt(node, "residual", 0) != 0;
    const int N = static_cast<int>(x.shape[0]), C = static_cast<int>(x.shape[1]);
    const int Cr = static_cast<int>(in[1]->shape[0]);
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(x.shape[2]) * static_cast<std::uint64_t>(x.shape[3]);
    k::SqueezeExcitationGateInplace(dst.data.data(), in[1]->data.data(), in[2]->data.data(),
                                    in[3]->data.data(), in[4]->data.data(), N, C, Cr, pixels, alpha,
                                    beta, residual);
}

Tensor SqueezeExcitationGateMul(const Node& node, const Inputs& in) {
    CheckSeGate(in);
    Tensor out = PooledCopy(*in[0]);
    SqueezeExcitationGateMulInplace(node, in, out);
    return out;
}

// ---- pooling -------------------------------------------------------------------------

Tensor Pool(const Node& node, const Tensor& x, bool average) {
    if (x.shape.size() != 4) Fail("Pool needs NCHW");
    const int N = static_cast<int>(x.shape[0]), C = static_cast<int>(x.shape[1]);
    const int H = static_cast<int>(x.shape[2]), W = static_cast<int>(x.shape[3]);
    const auto kernel = AttrInts(node, "kernel_shape", {});
    auto strides = AttrInts(node, "strides", {1, 1});
    auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    const std::string auto_pad = AttrStr(node, "auto_pad", "NOTSET");
    if (kernel.size() != 2) Fail("pool kernel missing");
    const int kh = static_cast<int>(kernel[0]), kw = static_cast<int>(kernel[1]);
    if (strides.size() != 2 || pads.size() != 4 || kh <= 0 || kw <= 0 || strides[0] <= 0
        || strides[1] <= 0)
        Fail("invalid pool parameters");
    const int sh = static_cast<int>(strides[0]), sw = static_cast<int>(strides[1]);
    int top = static_cast<int>(pads[0]), left = static_cast<int>(pads[1]);
    int bottom = static_cast<int>(pads[2]), right = static_cast<int>(pads[3]);
    int OH, OW;
    if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
        OH = (H + sh - 1) / sh;
        OW = (W + sw - 1) / sw;
        const int ph = std::max(0, (OH - 1) * sh + kh - H);
        const int pw = std::max(0, (OW - 1) * sw + kw - W);
        const bool upper = auto_pad == "SAME_UPPER";
        top = upper ? ph / 2 : (ph + 1) / 2;
        bottom = ph - top;
        left = upper ? pw / 2 : (pw + 1) / 2;
        right = pw - left;
    } else {
        OH = (H + top + bottom - kh) / sh + 1;
        OW = (W + left + right - kw) / sw + 1;
    }
    if (OH < 1 || OW < 1 || top < 0 || left < 0) Fail("invalid pool parameters");
    const std::uint64_t planes = static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(C);
    Tensor out({N, C, OH, OW}, PooledActivation(planes * static_cast<std::uint64_t>(OH) * OW));
    if (!average && kh == 2 && kw == 2 && sh == 1 && sw == 1 && OH == H && OW == W && top == 0
        && left == 0 && bottom == 1 && right == 1) {
        k::MaxPool2x2Same(out.data.data(), x.data.data(), planes, H, W);
        return out;
    }
    static const bool average_pool3x2_fast_path_enabled =
        !EnvSet("ZUZAR_DISABLE_AVERAGE_POOL3X2_FASTPATH");
    if (average && average_pool3x2_fast_path_enabled && kh == 3 && kw == 2 && sh == 3 && sw == 2
        && pads[0] == 0 && pads[1] == 0 && pads[2] == 0 && pads[3] == 0 && auto_pad != "SAME_UPPER"
        && auto_pad != "SAME_LOWER" && OH == (H - 3) / 3 + 1 && OW == (W - 2) / 2 + 1 && H >= 3
        && W >= 2) {
        k::AveragePool3x2Valid(out.data.data(), x.data.data(), planes, H, W);
        return out;
    }
    if (!average && planes <= 0x7fffffffULL) {
        k::MaxPool(out.data.data(), x.data.data(), planes, H, W, OH, OW, kh, kw, sh, sw, top, left);
        return out;
    }
    const float* src = x.data.data();
    float* dst = out.data.data();
    for (std::uint64_t p = 0; p < planes; ++p) {
        const float* plane = src + p * static_cast<std::uint64_t>(H) * W;
        float* oplane = dst + p * static_cast<std::uint64_t>(OH) * OW;
        for (int oh = 0; oh < OH; ++oh) {
            for (int ow = 0; ow < OW; ++ow) {
                float acc = average ? 0.0f : std::numeric_limits<float>::lowest();
                int taps = 0;
                for (int i = 0; i < kh; ++i) {
                    const int ih = oh * sh + i - top;
                    if (ih < 0 || ih >= H) continue;
                    for (int j = 0; j < kw; ++j) {
                        const int iw = ow * sw + j - left;
                        if (iw < 0 || iw >= W) continue;
                        const float v = plane[static_cast<std::size_t>(ih) * W + iw];
                        if (average) {
                            acc += v;
                            ++taps;
                        } else {
                            acc = std::max(acc, v);
                        }
                    }
                }
                oplane[static_cast<std::size_t>(oh) * OW + ow] =
                    average ? (taps ? acc / static_cast<float>(taps) : 0.0f) : acc;
            }
        }
    }
    return out;
}

Tensor GlobalAveragePool(const Tensor& x) {
    if (x.shape.size() < 3) Fail("GlobalAveragePool rank");
    const std::vector<std::int64_t> spatial(x.shape.begin() + 2, x.shape.end());
    const std::uint64_t S = Elements(spatial);
    Tensor out({x.shape[0], x.shape[1], 1, 1});
    const std::uint64_t planes =
        static_cast<std::uint64_t>(x.shape[0]) * static_cast<std::uint64_t>(x.shape[1]);
    k::SpatialMean(out.data.data(), x.data.data(), planes, S);
    return out;
}

bool AveragePool3x2ValidInplace(const Node& node, Tensor& t) {
    if (EnvSet("ZUZAR_DISABLE_AVERAGE_POOL3X2_INPLACE")) return false;
    if (t.shape.size() != 4) return false;
    if (AttrInts(node, "kernel_shape", {}) != std::vector<std::int64_t>{3, 2}) return false;
    if (AttrInts(node, "strides", {1, 1}) != std::vector<std::int64_t>{3, 2}) return false;
    if (AttrInts(node, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}) return false;
    if (AttrStr(node, "auto_pad", "NOTSET") != "NOTSET") return false;
    const std::int64_t N = t.shape[0], C = t.shape[1], H = t.shape[2], W = t.shape[3];
    if (N < 1 || C < 1 || H < 3 || W < 2) return false;
    if (t.data.size() != static_cast<std::uint64_t>(N * C * H * W)) return false;
    const std::int64_t OH = (H - 3) / 3 + 1, OW = (W - 2) / 2 + 1;
    k::AveragePool3x2Valid(t.data.data(), t.data.data(), static_cast<std::uint64_t>(N * C),
                           static_cast<int>(H), static_cast<int>(W));
    t.data.resize(static_cast<std::size_t>(N * C * OH * OW));
    t.shape = {N, C, OH, OW};
    return true;
}

// ---- matrix multiplication -------------------------------------------------------------

namespace {

bool AdmitGemm(std::mutex& mu, std::unordered_map<std::uint64_t, bool>& admitted, bool swish,
               int rows, int K, int N, bool has_bias, bool constant_weights) {
    std::uint64_t key_bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(N));
    if (has_bias) key_bits ^= 1;
    const std::uint64_t kk = swish ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(K))
                                   : static_cast<std::uint64_t>(K & 0x7fffffff);
    key_bits ^= kk << 21;
    key_bits ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(rows)) << 42;
    const std::uint64_t key = WithHybridAdmissionContext(key_bits);
    std::lock_guard<std::mutex> lock(mu);
    auto it = admitted.find(key);
    if (it != admitted.end()) return it->second;
    const bool ok =
        swish ? VulkanGemmSwishNoSlowerThanCpu(rows, K, N, nullptr, nullptr, constant_weights)
              : VulkanGemmNoSlowerThanCpu(rows, K, N, nullptr, nullptr, constant_weights);
    admitted.emplace(key, ok);
    return ok;
}

}  // namespace

Tensor MatMul(const Tensor& a, const Tensor& b, const Tensor* bias, Backend backend,
              bool constant_weights) {
    if (a.shape.size() < 2 || b.shape.size() < 2) Fail("MatMul rank < 2");
    RequireValues(a);
    RequireValues(b);
    const std::int64_t K = a.shape.back();
    if (b.shape[b.shape.size() - 2] != K) Fail("MatMul mismatch");
    const std::int64_t M = a.shape[a.shape.size() - 2];
    const std::int64_t N = b.shape.back();
    const std::vector<std::int64_t> abatch(a.shape.begin(), a.shape.end() - 2);
    const std::vector<std::int64_t> bbatch(b.shape.begin(), b.shape.end() - 2);
    std::vector<std::int64_t> shape = BroadcastShape(abatch, bbatch);
    const std::uint64_t bcount = Elements(shape);
    shape.push_back(M);
    shape.push_back(N);
    Tensor out = PooledTensor(shape);
    // The product adds N bias values to every row; a shorter bias would be read past its end.
    if (bias && bias->data.size() < static_cast<std::uint64_t>(std::max<std::int64_t>(N, 0)))
        Fail("MatMul mismatch");
    const float* bias_data = bias ? bias->data.data() : nullptr;
    static const bool fold_constant_weight_batches = !EnvSet("ZUZAR_DISABLE_MATMUL_BATCH_FOLD");
    if (fold_constant_weight_batches && b.shape.size() == 2) {
        if (M > 2147483647) {
            if (bcount != 0) Fail("MatMul batch rows overflow");
        } else if (M > 0 && bcount > static_cast<std::uint64_t>(2147483647 / M)) {
            Fail("MatMul batch rows overflow");
        }
        const int rows = static_cast<int>(static_cast<std::int64_t>(bcount) * M);
        if (rows <= 0 || N <= 0) return out;
        if (K >= 64 && IsHybrid(backend) && rows >= 32 && N >= 256) {
            static std::mutex admission_mutex;
            static std::unordered_map<std::uint64_t, bool> admitted;
            if (AdmitGemm(admission_mutex, admitted, false, rows, static_cast<int>(K),
                          static_cast<int>(N), bias != nullptr, constant_weights)
                && VulkanGemm(out.data.data(), a.data.data(), b.data.data(), bias_data, rows,
                              static_cast<int>(K), static_cast<int>(N), constant_weights))
                return out;
        }
        k::Gemm(out.data.data(), a.data.data(), b.data.data(), bias_data, rows, static_cast<int>(N),
                static_cast<int>(K));
        return out;
    }
    const std::vector<std::int64_t> oshape(shape.begin(), shape.end() - 2);
    auto strides = [](const std::vector<std::int64_t>& s) {
        std::vector<std::uint64_t> st(s.size());
        std::uint64_t acc = 1;
        for (std::size_t i = s.size(); i-- > 0;) {
            st[i] = acc;
            acc *= static_cast<std::uint64_t>(s[i]);
        }
        return st;
    };
    const auto ost = strides(oshape), ast = strides(abatch), bst = strides(bbatch);
    auto offset = [&](std::uint64_t j, const std::vector<std::int64_t>& own,
                      const std::vector<std::uint64_t>& own_st) {
        std::uint64_t off = 0;
        const std::size_t shift = oshape.size() - own.size();
        for (std::size_t ax = shift; ax < oshape.size(); ++ax) {
            const std::size_t o = ax - shift;
            if (own[o] == 1) continue;
            off += ((j / ost[ax]) % static_cast<std::uint64_t>(oshape[ax])) * own_st[o];
        }
        return off;
    };
    const std::uint64_t mk = static_cast<std::uint64_t>(M * K),
                        kn = static_cast<std::uint64_t>(K * N);
    const std::uint64_t mn = static_cast<std::uint64_t>(M * N);
    for (std::uint64_t j = 0; j < bcount; ++j) {
        k::Gemm(out.data.data() + j * mn, a.data.data() + offset(j, abatch, ast) * mk,
                b.data.data() + offset(j, bbatch, bst) * kn, bias_data, static_cast<int>(M),
                static_cast<int>(N), static_cast<int>(K));
    }
    return out;
}

Tensor MatMulBiasSwish(const Tensor& a, const Tensor& b, const Tensor& bias, Backend backend,
                       bool constant_weights) {
    if (a.shape.size() < 2) Fail("FusedMatMulBiasSwish rank");
    RequireValues(a);
    RequireValues(b);
    const std::int64_t K = a.shape.back();
    if (b.shape.size() != 2 || b.shape[0] != K
        || bias.data.size() != static_cast<std::uint64_t>(b.shape[1]))
        Fail("FusedMatMulBiasSwish shape");
    const std::int64_t N = b.shape[1];
    if (K == 0 || a.data.size() % static_cast<std::uint64_t>(K) != 0)
        Fail("FusedMatMulBiasSwish input");
    const int rows = static_cast<int>(a.data.size() / static_cast<std::uint64_t>(K));
    std::vector<std::int64_t> shape = a.shape;
    shape.back() = N;
    Tensor out = PooledTensor(shape);
    if (K >= 64 && IsHybrid(backend) && rows >= 32 && N >= 256) {
        static std::mutex admission_mutex;
        static std::unordered_map<std::uint64_t, bool> admitted;
        if (AdmitGemm(admission_mutex, admitted, true, rows, static_cast<int>(K),
                      static_cast<int>(N), true, constant_weights)
            && VulkanGemmSwish(out.data.data(), a.data.data(), b.data.data(), bias.data.data(),
                               rows, static_cast<int>(K), static_cast<int>(N), constant_weights))
            return out;
    }
    k::Gemm(out.data.data(), a.data.data(), b.data.data(), bias.data.data(), rows,
            static_cast<int>(N), static_cast<int>(K));
    k::Swish(out.data.data(), out.data.data(), out.data.size());
    return out;
}

// ---- normalisation and reduction ---------------------------------------------------------

Tensor LayerNorm(const Node& node, const Inputs& in) {
    if (in.size() != 3 || !in[0] || !in[1] || !in[2]) Fail("FusedLayerNorm inputs");
    const Tensor& x = *in[0];
    if (x.shape.empty() || x.shape.back() == 0) Fail("FusedLayerNorm shape");
    const std::uint64_t C = static_cast<std::uint64_t>(x.shape.back());
    if (in[1]->data.size() != C || in[2]->data.size() != C || x.data.size() % C != 0)
        Fail("FusedLayerNorm shape");
    Tensor out = PooledTensor(x.shape);
    k::LayerNorm(out.data.data(), x.data.data(), in[1]->data.data(), in[2]->data.data(),
                 x.data.size() / C, C, Attr(node, "epsilon").f);
    return out;
}

Tensor Softmax(const Node& node, const Tensor& x, std::int32_t opset) {
    const std::int64_t def = opset < 13 ? 1 : -1;
    const std::int32_t rank = static_cast<std::int32_t>(x.shape.size());
    const std::int32_t axis = Axis(AttrInt(node, "axis", def), rank);
    const std::vector<std::int64_t> after(x.shape.begin() + axis + 1, x.shape.end());
    const std::uint64_t inner = Elements(after);
    const std::uint64_t n = static_cast<std::uint64_t>(x.shape[static_cast<std::size_t>(axis)]);
    Tensor out = PooledCopy(x);
    const std::uint64_t total = out.data.size();
    if (n == 0 || inner == 0 || total == 0) return out;
    const std::uint64_t outer = total / (n * inner);
    if (inner == 1) {
        k::SoftmaxRowsInplace(out.data.data(), outer, n);
        return out;
    }
    if (total < n * inner) return out;
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (std::uint64_t i = 0; i < inner; ++i) {
            float* base = out.data.data() + o * n * inner + i;
            float mx = std::numeric_limits<float>::lowest();
            for (std::uint64_t j = 0; j < n; ++j)
                mx = std::max(mx, base[j * inner]);
            float sum = 0.0f;
            for (std::uint64_t j = 0; j < n; ++j) {
                base[j * inner] = std::exp(base[j * inner] - mx);
                sum += base[j * inner];
            }
            for (std::uint64_t j = 0; j < n; ++j)
                base[j * inner] /= sum;
        }
    }
    return out;
}

Tensor ReduceMean(const Node& node, const Inputs& in) {
    const Tensor& x = *in[0];
    std::vector<std::int64_t> axes = AttrInts(node, "axes", {});
    if (axes.empty() && in.size() > 1 && in[1]) {
        for (float v : in[1]->data)
            axes.push_back(static_cast<std::int64_t>(v));
    }
    const std::int32_t rank = static_cast<std::int32_t>(x.shape.size());
    if (axes.empty()) {
        for (std::int32_t i = 0; i < rank; ++i)
            axes.push_back(i);
    }
    const bool keep = AttrInt(node, "keepdims", 1) != 0;
    if (rank == 4 && axes.size() == 2) {
        std::int64_t a0 = axes[0] < 0 ? axes[0] + 4 : axes[0];
        std::int64_t a1 = axes[1] < 0 ? axes[1] + 4 : axes[1];
        if (a0 < 0 || a0 > 3 || a1 < 0 || a1 > 3) Fail("axis out of range");
        if ((a0 == 2 && a1 == 3) || (a0 == 3 && a1 == 2)) {
            Tensor out(keep ? std::vector<std::int64_t>{x.shape[0], x.shape[1], 1, 1}
                            : std::vector<std::int64_t>{x.shape[0], x.shape[1]});
            k::SpatialMean(out.data.data(), x.data.data(),
                           static_cast<std::uint64_t>(x.shape[0] * x.shape[1]),
                           static_cast<std::uint64_t>(x.shape[2] * x.shape[3]));
            return out;
        }
    }
    std::vector<bool> reduced(static_cast<std::size_t>(rank), false);
    for (std::int64_t a : axes)
        reduced[static_cast<std::size_t>(Axis(a, rank))] = true;
    std::vector<std::int64_t> oshape;
    for (std::int32_t i = 0; i < rank; ++i) {
        if (!reduced[static_cast<std::size_t>(i)]) {
            oshape.push_back(x.shape[static_cast<std::size_t>(i)]);
        } else if (keep) {
            oshape.push_back(1);
        }
    }
    Tensor out(oshape);
    std::vector<std::uint64_t> counts(out.data.size(), 0);
    // Output strides over the input axes (0 for reduced axes).
    std::vector<std::uint64_t> ostride(static_cast<std::size_t>(rank), 0);
    {
        std::uint64_t acc = 1;
        for (std::int32_t i = rank; i-- > 0;) {
            if (!reduced[static_cast<std::size_t>(i)]) {
                ostride[static_cast<std::size_t>(i)] = acc;
                acc *= static_cast<std::uint64_t>(x.shape[static_cast<std::size_t>(i)]);
            }
        }
    }
    std::vector<std::int64_t> coord(static_cast<std::size_t>(rank), 0);
    for (std::uint64_t e = 0; e < x.data.size(); ++e) {
        std::uint64_t oi = 0;
        for (std::int32_t i = 0; i < rank; ++i)
            oi += static_cast<std::uint64_t>(coord[static_cast<std::size_t>(i)])
                  * ostride[static_cast<std::size_t>(i)];
        out.data[oi] += x.data[e];
        ++counts[oi];
        for (std::int32_t i = rank; i-- > 0;) {
            if (++coord[static_cast<std::size_t>(i)] < x.shape[static_cast<std::size_t>(i)]) break;
            coord[static_cast<std::size_t>(i)] = 0;
        }
    }
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        if (counts[i]) out.data[i] /= static_cast<float>(counts[i]);
    }
    return out;
}

}  // namespace zizir::detail
