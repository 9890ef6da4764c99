// The operators of the fused convolution blocks: depthwise and pointwise pairs, convolutions
// over concatenated sources and max-pool concatenations, the transposed-convolution forms and
// the nearest-resize add, and the pointwise convolutions with a residual or an activation.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "hybrid_admission.h"
#include "zizir/kernels/kernels.h"
#include "zizir/operators.h"
#include "zizir/vulkan_backend.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {

namespace k = kernels;

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvStart = 0x14650fb0739d0383ULL;

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

bool Rank4(const Tensor* t) {
    return t && t->shape.size() == 4;
}

int Dim(const Tensor& t, std::size_t i) {
    return static_cast<int>(t.shape[i]);
}

std::uint64_t FnvKey(std::initializer_list<std::int64_t> fields) {
    std::uint64_t h = kFnvStart;
    for (std::int64_t f : fields)
        h = (h ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(f))) * kFnvPrime;
    return h;
}

// A temporary from the activation pool that goes back to it when the operator returns.
struct Scratch {
    FloatBuffer data;
    explicit Scratch(std::size_t n) : data(PooledActivation(n)) {}
    ~Scratch() { RecycleActivation(data); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    float* get() { return data.data(); }
};

std::size_t Count(std::int64_t a, std::int64_t b, std::int64_t c = 1, std::int64_t d = 1) {
    return static_cast<std::size_t>(Elements({a, b, c, d}));
}

bool IsPlainPointwise(const Node& node, const Tensor& x, const Tensor& w) {
    return x.shape.size() == 4 && w.shape.size() == 4 && w.shape[2] == 1 && w.shape[3] == 1
           && AttrInt(node, "group", 1) == 1 && AttrStr(node, "auto_pad", "NOTSET") == "NOTSET"
           && AttrInts(node, "strides", {1, 1}) == std::vector<std::int64_t>{1, 1}
           && AttrInts(node, "pads", {0, 0, 0, 0}) == std::vector<std::int64_t>{0, 0, 0, 0}
           && AttrInts(node, "dilations", {1, 1}) == std::vector<std::int64_t>{1, 1}
           && w.shape[1] == x.shape[1];
}

// ---- depthwise then pointwise ----------------------------------------------------------

bool TryHybridVulkanDepthwisePointwiseConv(Backend backend, Tensor& out, const Tensor& x,
                                           const Tensor& wd, const Tensor& bd, const Tensor& wp,
                                           const Tensor& bp, int sh, int sw, int top, int left,
                                           bool cw, bool gelu_on_device) {
    if (!IsHybrid(backend) || !Rank4(&x) || !Rank4(&wd) || !Rank4(&wp)) return false;
    if (x.data.empty() || wd.data.empty() || bd.data.empty() || wp.data.empty() || bp.data.empty()
        || out.data.empty())
        return false;
    if (top < 0 || left < 0 || sh <= 0 || sw <= 0 || out.data.size() < 65536) return false;
    const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3);
    const int Cout = Dim(out, 1), OH = Dim(out, 2), OW = Dim(out, 3);
    const int kh = Dim(wd, 2), kw = Dim(wd, 3);
    if (N < 1 || C < 1 || H < 1 || W < 1 || Cout < 1 || OH < 1 || OW < 1 || kh < 1 || kw < 1)
        return false;
    if (out.shape[0] != N || wd.shape[0] != C || wd.shape[1] != 1 || wp.shape[0] != Cout
        || wp.shape[1] != C || wp.shape[2] != 1 || wp.shape[3] != 1
        || bd.data.size() != static_cast<std::size_t>(C)
        || bp.data.size() != static_cast<std::size_t>(Cout))
        return false;
    static HybridAdmissions admitted;
    const std::uint64_t key = WithHybridAdmissionContext(
        FnvKey({N, C, Cout, H, W, OH, OW, kh, kw, sh, sw, top, left, gelu_on_device ? 1 : 0}));
    if (!admitted.Admitted(key, [&] {
            double gpu_ms = 0, cpu_ms = 0;
            return VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(N, C, Cout, H, W, OH, OW, kh,
                                                                    kw, sh, sw, top, left, &gpu_ms,
                                                                    &cpu_ms, cw, gelu_on_device);
        }))
        return false;
    return VulkanDepthwisePointwiseConvBatch(
        out.data.data(), x.data.data(), wd.data.data(), bd.data.data(), wp.data.data(),
        bp.data.data(), N, C, Cout, H, W, OH, OW, kh, kw, sh, sw, top, left, cw, gelu_on_device);
}

// ---- concatenation-fed convolutions ----------------------------------------------------

Tensor ConcatConvImpl(const Node& node, const Inputs& in, bool relu, Backend backend, bool cw,
                      bool pool_first) {
    const std::string label = pool_first ? "FusedMaxPoolConcatConv" : "FusedConcatConv";
    if (in.size() < 3) Fail(label + " inputs");
    if (!in.back()) Fail(label + " weights");
    const Tensor* K = in.back();
    const Tensor* B = nullptr;
    std::size_t sources = in.size() - 1;
    if (in[in.size() - 2] && in.back()->shape.size() == 1) {
        B = in.back();
        K = in[in.size() - 2];
        sources = in.size() - 2;
    }
    if (K->shape.size() != 4 || sources < 2) Fail(label + " weights");
    if (!Rank4(in[0])) Fail(label + " source");
    const int N = Dim(*in[0], 0), H = Dim(*in[0], 2), W = Dim(*in[0], 3);
    const int Cout = Dim(*K, 0), kh = Dim(*K, 2), kw = Dim(*K, 3);
    const auto strides = AttrInts(node, "strides", {1, 1});
    const auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    std::vector<int> channels;
    std::int64_t total = 0;
    for (std::size_t s = 0; s < sources; ++s) {
        const Tensor* t = in[s];
        if (s > 0 && (!Rank4(t) || Dim(*t, 0) != N || Dim(*t, 2) != H || Dim(*t, 3) != W))
            Fail(label + " peer shape");
        channels.push_back(Dim(*t, 1));
        total += channels.back();
    }
    if (total != K->shape[1]) Fail(label + " channels");
    // Short attribute lists are read the way the exporters meant them: one value for both axes.
    const int top = pads.empty() ? 0 : static_cast<int>(pads[0]);
    const int left = pads.size() >= 2 ? static_cast<int>(pads[1]) : top;
    const int sh = strides.empty() ? 1 : static_cast<int>(strides[0]);
    const int sw = strides.size() >= 2 ? static_cast<int>(strides[1]) : sh;
    const int OH = pads.size() > 2 ? (H + static_cast<int>(pads[0] + pads[2]) - kh) / sh + 1
                                   : (H + 2 * top - kh) / sh + 1;
    const int hpad = pads.size() >= 4 ? static_cast<int>(pads[1] + pads[3]) : 2 * left;
    const int OW = (W + hpad - kw) / sw + 1;
    Tensor out({N, Cout, OH, OW}, PooledActivation(Count(N, Cout, OH, OW)));
    if (EnvSet("ZUZAR_DUMP_SHAPES")) {
        std::ostringstream line;
        line << (pool_first ? "maxpoolconcatconv" : "concatconv");
        for (int c : channels)
            line << " c" << c;
        line << " " << H << "x" << W << " -> " << Cout << "x" << OH << "x" << OW << " k=" << kh
             << " s=" << sh << "\n";
        std::cerr << line.str();
    }
    std::vector<const float*> source_data;
    for (std::size_t s = 0; s < sources; ++s)
        source_data.push_back(in[s]->data.data());
    if (B
        && TryHybridVulkanConcatConv(backend, out, source_data.data(), channels.data(),
                                     static_cast<int>(sources), *K, *B, H, W, OH, OW, kh, kw, sh,
                                     sw, top, left, relu, pool_first, cw))
        return out;
    std::unique_ptr<Scratch> pooled;
    if (pool_first) {
        const std::size_t planes = static_cast<std::size_t>(N) * channels[0];
        pooled = std::make_unique<Scratch>(planes * static_cast<std::size_t>(H) * W);
        k::MaxPool2x2Same(pooled->get(), source_data[0], planes, H, W);
        source_data[0] = pooled->get();
    }
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    const std::size_t out_image = static_cast<std::size_t>(Cout) * OH * OW;
    const float* bias = B ? B->data.data() : nullptr;
    for (int n = 0; n < N; ++n) {
        float* o = out.data.data() + n * out_image;
        if (SmallConvGemmEnabled()) {
            std::vector<const float*> planes;
            planes.reserve(static_cast<std::size_t>(total));
            for (std::size_t s = 0; s < sources; ++s) {
                for (int m = 0; m < channels[s]; ++m)
                    planes.push_back(source_data[s]
                                     + (static_cast<std::size_t>(n) * channels[s] + m) * plane);
            }
            SmallConvIm2colGemm(o, planes, K->data.data(), bias, Cout, H, W, OH, OW, kh, kw, sh, sw,
                                top, left, relu);
        } else {
            std::vector<const float*> image(sources);
            for (std::size_t s = 0; s < sources; ++s)
                image[s] = source_data[s] + static_cast<std::size_t>(n) * channels[s] * plane;
            k::ConcatChannelConv2d(o, image.data(), channels.data(), static_cast<int>(sources),
                                   K->data.data(), bias, Cout, H, W, OH, OW, kh, kw, sh, sw, top,
                                   left, relu);
        }
    }
    return out;
}

// ---- pointwise with a residual -----------------------------------------------------------

enum class ResidualAct { none, relu, swish };

Tensor PointwiseConvResidual(const Node& node, const Inputs& in, Backend backend, bool cw,
                             ResidualAct act, const char* label) {
    if (in.size() != 4 || !in[0] || !in[1] || !in[3]) Fail(std::string(label) + " inputs");
    const Tensor& x = *in[0];
    const Tensor& K = *in[1];
    const Tensor* B = in[2];
    const Tensor& r = *in[3];
    const bool fast =
        IsPlainPointwise(node, x, K)
        && r.shape == std::vector<std::int64_t>{x.shape[0], K.shape[0], x.shape[2], x.shape[3]};
    if (fast) {
        const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3), Cout = Dim(K, 0);
        if (B && B->data.empty()) B = nullptr;
        if (B && B->data.size() != static_cast<std::size_t>(Cout)) Fail("Conv bias shape");
        Tensor out({N, Cout, H, W}, PooledActivation(Count(N, Cout, H, W)));
        if (TryHybridVulkanPointwiseConvAdd(backend, out, x, K, B, r, act == ResidualAct::relu, cw,
                                            act == ResidualAct::swish))
            return out;
        const float* b = B ? B->data.data() : nullptr;
        const std::uint64_t hw = static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(W);
        if (N >= 2 && !EnvSet("ZUZAR_DISABLE_RESIDUAL_POINTWISE_BATCH")) {
            switch (act) {
                case ResidualAct::none:
                    k::PointwiseConvAddBatch(out.data.data(), x.data.data(), K.data.data(), b,
                                             r.data.data(), N, Cout, C, hw);
                    break;
                case ResidualAct::relu:
                    k::PointwiseConvAddReluBatch(out.data.data(), x.data.data(), K.data.data(), b,
                                                 r.data.data(), N, Cout, C, hw);
                    break;
                case ResidualAct::swish:
                    k::PointwiseConvAddSwishBatch(out.data.data(), x.data.data(), K.data.data(), b,
                                                  r.data.data(), N, Cout, C, hw);
                    break;
            }
            return out;
        }
        for (int n = 0; n < N; ++n) {
            float* o = out.data.data() + static_cast<std::size_t>(n) * Cout * hw;
            const float* xi = x.data.data() + static_cast<std::size_t>(n) * C * hw;
            const float* ri = r.data.data() + static_cast<std::size_t>(n) * Cout * hw;
            switch (act) {
                case ResidualAct::none:
                    k::PointwiseConvAdd(o, xi, K.data.data(), b, ri, Cout, C, hw);
                    break;
                case ResidualAct::relu:
                    k::PointwiseConvAddRelu(o, xi, K.data.data(), b, ri, Cout, C, hw);
                    break;
                case ResidualAct::swish:
                    k::PointwiseConvAddSwish(o, xi, K.data.data(), b, ri, Cout, C, hw);
                    break;
            }
        }
        return out;
    }
    Inputs conv_in{in[0], in[1]};
    if (in[2]) conv_in.push_back(in[2]);
    Tensor conv = Conv(node, conv_in, ConvOptions{});
    // The residual broadcasts as the Add it replaces did, in every form.
    Tensor out = Binary(conv, r, k::BinaryOp::Add);
    RecycleActivation(conv.data);
    if (act == ResidualAct::relu) k::Relu(out.data.data(), out.data.data(), out.data.size());
    if (act == ResidualAct::swish) k::Swish(out.data.data(), out.data.data(), out.data.size());
    return out;
}

}  // namespace

// ---- depthwise and pointwise blocks ------------------------------------------------------

Tensor DepthwisePointwiseConv(const Node& node, const Inputs& in, Backend backend, bool cw,
                              DwPwActivation activation) {
    if (in.size() != 5 || !in[0] || !in[1] || !in[2] || !in[3] || !in[4])
        Fail("FusedDepthwisePointwiseConv inputs");
    const Tensor &x = *in[0], &wd = *in[1], &bd = *in[2], &wp = *in[3], &bp = *in[4];
    if (!Rank4(&x) || !Rank4(&wd) || !Rank4(&wp) || wd.shape[1] != 1 || wp.shape[1] != x.shape[1]
        || wp.shape[2] != 1 || wp.shape[3] != 1)
        Fail("invalid FusedDepthwisePointwiseConv shape");
    const auto strides = AttrInts(node, "strides", {1, 1});
    const auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3);
    const int kh = Dim(wd, 2), kw = Dim(wd, 3), Cout = Dim(wp, 0);
    if (C <= 0 || N <= 0 || Cout <= 0 || kh <= 0 || kw <= 0 || strides.size() != 2
        || pads.size() != 4 || strides[0] <= 0 || strides[1] <= 0 || wd.shape[0] != C
        || bd.data.size() != static_cast<std::size_t>(C)
        || bp.data.size() != static_cast<std::size_t>(Cout))
        Fail("invalid FusedDepthwisePointwiseConv parameters");
    const int sh = static_cast<int>(strides[0]), sw = static_cast<int>(strides[1]);
    const int top = static_cast<int>(pads[0]), left = static_cast<int>(pads[1]);
    const int bottom = static_cast<int>(pads[2]), right = static_cast<int>(pads[3]);
    const int qh = (H - kh + top + bottom) / sh;
    const int qw = (W - kw + left + right) / sw;
    if (qh < 0 || qw < 0) Fail("invalid FusedDepthwisePointwiseConv output");
    const int OH = qh + 1, OW = qw + 1;
    Tensor out({N, Cout, OH, OW}, PooledActivation(Count(N, Cout, OH, OW)));
    const std::uint64_t n = out.data.size();
    const std::uint64_t per_image = n / static_cast<std::uint64_t>(N);
    const bool gelu = activation == DwPwActivation::gelu;
    const bool approx = gelu && k::ApproximateGeluSelected(per_image);
    float* o = out.data.data();
    if (TryHybridVulkanDepthwisePointwiseConv(backend, out, x, wd, bd, wp, bp, sh, sw, top, left,
                                              cw, approx)) {
        if (gelu && !approx) k::Gelu(o, o, n, per_image);
        if (activation == DwPwActivation::relu) k::Relu(o, o, n);
        if (activation == DwPwActivation::hard_swish) k::HardSwish(o, o, n);
        return out;
    }
    static const bool enable_dwpw_fused = EnvSet("ZUZAR_ENABLE_AVX512_DWPW_FUSED");
    static const bool rec_dwpw3 =
        EnvSet("ZUZAR_ENABLE_AVX512_REC_DWPW3") && !EnvSet("ZUZAR_DISABLE_AVX512_REC_DWPW3");
    if (OH == H && OW == W
        && (enable_dwpw_fused || (kh == 5 && kw == 5)
            || (rec_dwpw3 && kh == 3 && kw == 3 && OH <= 31 && OW >= 32))) {
        int code = k::kDwPwNone;
        if (activation == DwPwActivation::relu) code = k::kDwPwRelu;
        if (activation == DwPwActivation::hard_swish) code = k::kDwPwHardSwish;
        if (gelu) code = k::kDwPwGelu;
        if (k::DepthwisePointwiseConvFused(o, x.data.data(), wd.data.data(), bd.data.data(),
                                           wp.data.data(), bp.data.data(), N, C, Cout, OH, OW, kh,
                                           kw, sh, sw, top, left, code))
            return out;
    }
    Scratch tmp(Count(N, C, OH, OW));
    k::DepthwiseConvBatch(tmp.get(), x.data.data(), wd.data.data(), bd.data.data(), N, C, H, W, OH,
                          OW, kh, kw, sh, sw, top, left);
    const std::uint64_t pixels = static_cast<std::uint64_t>(OH) * static_cast<std::uint64_t>(OW);
    if (activation == DwPwActivation::hard_swish) {
        k::PointwiseConvHardSwishBatch(o, tmp.get(), wp.data.data(), bp.data.data(), N, Cout, C,
                                       pixels);
    } else if (activation == DwPwActivation::relu) {
        k::PointwiseConvReluBatch(o, tmp.get(), wp.data.data(), bp.data.data(), N, Cout, C, pixels);
    } else {
        k::PointwiseConvBatch(o, tmp.get(), wp.data.data(), bp.data.data(), N, Cout, C, pixels);
        if (gelu) k::Gelu(o, o, n, per_image);
    }
    return out;
}

Tensor PointwiseDepthwiseConvOp(const Node&, const Inputs& in, bool relu, Backend, bool) {
    if (in.size() != 5 || !in[0] || !in[1] || !in[2] || !in[3] || !in[4])
        Fail("FusedPointwiseDepthwiseConv inputs");
    const Tensor &x = *in[0], &wp = *in[1], &bp = *in[2], &wd = *in[3], &bd = *in[4];
    if (!Rank4(&x) || !Rank4(&wp) || !Rank4(&wd) || wp.shape[2] != 1 || wp.shape[3] != 1
        || wd.shape[1] != 1 || wd.shape[2] != 3 || wd.shape[3] != 3 || wp.shape[1] != x.shape[1]
        || wd.shape[0] != wp.shape[0])
        Fail("invalid FusedPointwiseDepthwiseConv shape");
    const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3), M = Dim(wp, 0);
    if (M <= 0 || C <= 0 || N <= 0 || H <= 0 || W <= 0
        || bp.data.size() != static_cast<std::size_t>(M) || bd.data.size() != bp.data.size())
        Fail("invalid FusedPointwiseDepthwiseConv parameters");
    Tensor out({N, M, H, W}, PooledActivation(Count(N, M, H, W)));
    if (EnvSet("ZUZAR_DUMP_SHAPES")) {
        std::ostringstream line;
        line << "pwdw" << (relu ? "_relu" : "") << " " << N << "x" << C << "x" << H << "x" << W
             << " -> " << M << "x" << H << "x" << W << "\n";
        std::cerr << line.str();
    }
    float* o = out.data.data();
    if (k::PointwiseDepthwiseConvFused(o, x.data.data(), wp.data.data(), bp.data.data(),
                                       wd.data.data(), bd.data.data(), N, C, M, H, W, relu))
        return out;
    Scratch tmp(Count(N, M, H, W));
    const std::uint64_t pixels = static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(W);
    if (relu) {
        k::PointwiseConvReluBatch(tmp.get(), x.data.data(), wp.data.data(), bp.data.data(), N, M, C,
                                  pixels);
    } else {
        k::PointwiseConvBatch(tmp.get(), x.data.data(), wp.data.data(), bp.data.data(), N, M, C,
                              pixels);
    }
    k::DepthwiseConvBatch(o, tmp.get(), wd.data.data(), bd.data.data(), N, M, H, W, H, W, 3, 3, 1,
                          1, 1, 1);
    return out;
}

// ---- concatenation-fed convolutions and max-pool concatenation -------------------------------

Tensor ConcatConv(const Node& node, const Inputs& in, bool relu, Backend backend, bool cw) {
    return ConcatConvImpl(node, in, relu, backend, cw, false);
}

Tensor MaxPoolConcatConv(const Node& node, const Inputs& in, bool relu, Backend backend, bool cw) {
    return ConcatConvImpl(node, in, relu, backend, cw, true);
}

Tensor MaxPoolConcat(const Node& node, const Inputs& in) {
    if (in.size() < 2 || !in[0] || !in[1]) Fail("FusedMaxPoolConcat inputs");
    const Tensor& x = *in[0];
    if (x.shape.size() != 4) Fail("FusedMaxPoolConcat shape");
    const auto kernel = AttrInts(node, "kernel_shape", {});
    const auto strides = AttrInts(node, "strides", {1, 1});
    const auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    std::int64_t axis = AttrInt(node, "axis", 1);
    if (axis < 0) axis += 4;
    if (axis < 0 || axis > 3) Fail("axis out of range");
    const std::string auto_pad = AttrStr(node, "auto_pad", "NOTSET");
    const int N = Dim(x, 0), C0 = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3);
    const bool k22s11 = kernel == std::vector<std::int64_t>{2, 2}
                        && strides == std::vector<std::int64_t>{1, 1} && axis == 1;
    const bool same = k22s11 && auto_pad == "SAME_UPPER" && H > 0 && W > 0;
    const bool valid = k22s11 && !same && pads == std::vector<std::int64_t>{0, 0, 0, 0}
                       && auto_pad == "NOTSET" && H >= 2 && W >= 2;
    if (same || valid) {
        const int OH = same ? H : H - 1, OW = same ? W : W - 1;
        std::int64_t channels = C0;
        for (std::size_t i = 1; i < in.size(); ++i) {
            const Tensor* p = in[i];
            if (!Rank4(p) || Dim(*p, 0) != N || Dim(*p, 2) != OH || Dim(*p, 3) != OW)
                Fail(same ? "FusedMaxPoolConcat same peer shape" : "FusedMaxPoolConcat peer shape");
            channels += p->shape[1];
        }
        const std::vector<std::int64_t> shape{N, channels, OH, OW};
        Tensor out(shape, PooledActivation(static_cast<std::size_t>(Elements(shape))));
        const std::size_t plane = static_cast<std::size_t>(OH) * OW;
        const std::size_t in_plane = static_cast<std::size_t>(H) * W;
        for (int n = 0; n < N; ++n) {
            float* o = out.data.data() + static_cast<std::size_t>(n) * channels * plane;
            const float* src = x.data.data() + static_cast<std::size_t>(n) * C0 * in_plane;
            if (same) {
                k::MaxPool2x2Same(o, src, static_cast<std::uint64_t>(C0), H, W);
            } else {
                k::MaxPool2x2Valid(o, src, static_cast<std::uint64_t>(C0), H, W);
            }
            o += static_cast<std::size_t>(C0) * plane;
            for (std::size_t i = 1; i < in.size(); ++i) {
                const std::size_t block = static_cast<std::size_t>(in[i]->shape[1]) * plane;
                std::memcpy(o, in[i]->data.data() + n * block, block * sizeof(float));
                o += block;
            }
        }
        return out;
    }
    Tensor pooled = Pool(node, x, false);
    Node concat(node);
    concat.op_type = "Concat";
    Inputs parts{&pooled};
    parts.insert(parts.end(), in.begin() + 1, in.end());
    Tensor out = Concat(concat, parts);
    RecycleActivation(pooled.data);
    return out;
}

Tensor ConvMaxPoolConcat(const Node&, const Inputs& in) {
    if (in.size() < 3 || !in[0] || !in[1] || !in[2]) Fail("FusedConvMaxPoolConcat inputs");
    const Tensor &x = *in[0], &y = *in[1], &K = *in[2];
    const Tensor* B = in.size() >= 4 ? in[3] : nullptr;
    if (!Rank4(&x) || !Rank4(&y) || !Rank4(&K)) Fail("FusedConvMaxPoolConcat shape");
    if (y.shape[0] != x.shape[0] || y.shape[2] != x.shape[2] || y.shape[3] != x.shape[3]
        || K.shape[1] != y.shape[1] || K.shape[2] != 2 || K.shape[3] != 2)
        Fail("FusedConvMaxPoolConcat conv");
    const int N = Dim(x, 0), Cx = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3);
    const int Cy = Dim(y, 1), Cout = Dim(K, 0);
    if (B && B->data.size() != static_cast<std::size_t>(Cout)) Fail("FusedConvMaxPoolConcat conv");
    const std::vector<std::int64_t> shape{N, static_cast<std::int64_t>(Cx) + Cout, H, W};
    Tensor out(shape, PooledActivation(static_cast<std::size_t>(Elements(shape))));
    const std::size_t plane = static_cast<std::size_t>(H) * W;
    for (int n = 0; n < N; ++n) {
        float* o = out.data.data() + static_cast<std::size_t>(n) * (Cx + Cout) * plane;
        k::MaxPool2x2Same(o, x.data.data() + static_cast<std::size_t>(n) * Cx * plane,
                          static_cast<std::uint64_t>(Cx), H, W);
        k::Conv2d(o + static_cast<std::size_t>(Cx) * plane,
                  y.data.data() + static_cast<std::size_t>(n) * Cy * plane, K.data.data(),
                  B ? B->data.data() : nullptr, Cy, Cout, H, W, H, W, 2, 2, 1, 1, 0, 0, true);
    }
    return out;
}

Tensor ConcatConvDualTranspose(const Node& node, const Inputs& in, Backend backend, bool cw) {
    if (in.size() < 8) Fail("FusedConcatConvDualTranspose inputs");
    const std::size_t e = in.size();
    for (std::size_t i = e - 6; i < e; ++i)
        if (!in[i]) Fail("FusedConcatConvDualTranspose weights");
    const Tensor &W1 = *in[e - 4], &B1 = *in[e - 3], &W2 = *in[e - 2], &B2 = *in[e - 1];
    if (in[e - 6]->shape.size() != 4 || W1.shape.size() != 4 || W2.shape.size() != 4
        || in[e - 5]->shape.size() != 1 || B1.shape.size() != 1 || B2.shape.size() != 1)
        Fail("FusedConcatConvDualTranspose weights");
    const Inputs head(in.begin(), in.end() - 4);
    Tensor mid = ConcatConv(node, head, true, backend, cw);
    const int N = Dim(mid, 0), Cm = Dim(mid, 1), H = Dim(mid, 2), W = Dim(mid, 3);
    const int C1 = Dim(W1, 1), Cout = Dim(W2, 1);
    if (W1.shape[0] != Cm || W2.shape[0] != C1 || W1.shape[2] != 2 || W1.shape[3] != 2
        || W2.shape[2] != 2 || W2.shape[3] != 2 || B1.data.size() != static_cast<std::size_t>(C1)
        || B2.data.size() != static_cast<std::size_t>(Cout))
        Fail("FusedConcatConvDualTranspose geometry");
    Scratch up(Count(N, C1, 2 * H, 2 * W));
    const std::size_t mid_image = static_cast<std::size_t>(Cm) * H * W;
    const std::size_t up_image = static_cast<std::size_t>(C1) * 4 * H * W;
    const std::size_t out_image = static_cast<std::size_t>(Cout) * 16 * H * W;
    Tensor out({N, Cout, 4 * H, 4 * W}, PooledActivation(Count(N, Cout, 4 * H, 4 * W)));
    for (int n = 0; n < N; ++n) {
        k::ConvTranspose2x2(up.get() + n * up_image, mid.data.data() + n * mid_image,
                            W1.data.data(), B1.data.data(), Cm, C1, H, W, k::kConvTransposeRelu);
        k::ConvTranspose2x2(out.data.data() + n * out_image, up.get() + n * up_image,
                            W2.data.data(), B2.data.data(), C1, Cout, 2 * H, 2 * W,
                            k::kConvTransposeSigmoid);
    }
    RecycleActivation(mid.data);
    return out;
}

// ---- transposed convolutions and nearest-resize add -----------------------------------------

Tensor ConvTranspose2x2Add(const Node& node, const Inputs& in, Backend backend, bool cw) {
    if (in.size() != 4 || !in[0] || !in[1] || !in[3]) Fail("FusedConvTranspose2x2Add inputs");
    const Tensor &x = *in[0], &K = *in[1], &r = *in[3];
    const Tensor* B = in[2];
    if (!Rank4(&x) || !Rank4(&K) || K.shape[2] != 2 || K.shape[3] != 2
        || AttrInt(node, "group", 1) != 1
        || AttrInts(node, "strides", {1, 1}) != std::vector<std::int64_t>{2, 2}
        || AttrInts(node, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}
        || AttrInts(node, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}
        || AttrInts(node, "output_padding", {0, 0}) != std::vector<std::int64_t>{0, 0})
        Fail("invalid FusedConvTranspose2x2Add geometry");
    const int N = Dim(x, 0), Cin = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3), Cout = Dim(K, 1);
    if (N < 1 || Cin < 1 || H < 1 || W < 1 || Cout < 1 || K.shape[0] != Cin
        || (B && B->data.size() != static_cast<std::size_t>(Cout)))
        Fail("invalid FusedConvTranspose2x2Add shape");
    const std::vector<std::int64_t> shape{N, Cout, 2 * static_cast<std::int64_t>(H),
                                          2 * static_cast<std::int64_t>(W)};
    Tensor out(shape, PooledActivation(static_cast<std::size_t>(Elements(shape))));
    if (r.data.size() != out.data.size() || (r.shape.size() == 4 && r.shape != shape))
        Fail("FusedConvTranspose2x2Add residual shape");
    if (IsHybrid(backend) && B && !B->data.empty() && r.shape == shape && out.data.size() >= 65536
        && x.data.size() == Count(N, Cin, H, W) && K.data.size() == Count(Cin, Cout, 2, 2)) {
        static HybridAdmissions admitted;
        const std::uint64_t key = WithHybridAdmissionContext(FnvKey({N, Cin, Cout, H, W}));
        if (admitted.Admitted(key,
                              [&] {
                                  double gpu_ms = 0, cpu_ms = 0;
                                  return VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(
                                      N, Cin, Cout, H, W, &gpu_ms, &cpu_ms, cw);
                              })
            && VulkanConvTranspose2x2AddBatch(out.data.data(), x.data.data(), K.data.data(),
                                              B->data.data(), r.data.data(), N, Cin, Cout, H, W,
                                              cw))
            return out;
    }
    k::ConvTranspose2x2Batch(out.data.data(), x.data.data(), K.data.data(),
                             B ? B->data.data() : nullptr, N, Cin, Cout, H, W,
                             k::kConvTransposeNone);
    k::BinaryInplace(out.data.data(), r.data.data(), out.data.size(), k::BinaryOp::Add);
    return out;
}

Tensor ConvTransposeChainOp(const Node&, const Inputs& in, Backend, bool) {
    if (in.size() < 4 || !in[0] || !in[1] || !in[2] || !in[3])
        Fail("FusedConvTransposeChain inputs");
    const Tensor &x = *in[0], &W1 = *in[1], &B1 = *in[2], &packed = *in[3];
    if (!Rank4(&x) || !Rank4(&W1) || W1.shape[2] != 2 || W1.shape[3] != 2)
        Fail("FusedConvTransposeChain geometry");
    const int C1 = Dim(W1, 1), Cin = Dim(x, 1);
    if (C1 <= 0 || B1.data.size() != static_cast<std::size_t>(C1) || W1.shape[0] != Cin
        || packed.data.size() <= 4 * static_cast<std::size_t>(C1))
        Fail("FusedConvTransposeChain weights");
    const std::size_t per_out = 4 * static_cast<std::size_t>(C1) + 1;
    const std::size_t cout = packed.data.size() / per_out;
    if (cout < 1 || cout * per_out != packed.data.size())
        Fail("FusedConvTransposeChain packed weights");
    const int Cout = static_cast<int>(cout);
    const int N = Dim(x, 0), H = Dim(x, 2), W = Dim(x, 3);
    Tensor out({N, Cout, 4 * H, 4 * W}, PooledActivation(Count(N, Cout, 4 * H, 4 * W)));
    const float* w2 = packed.data.data();
    const float* b2 = w2 + 4 * static_cast<std::size_t>(C1) * Cout;
    const std::size_t in_image = static_cast<std::size_t>(Cin) * H * W;
    const std::size_t out_image = static_cast<std::size_t>(Cout) * 16 * H * W;
    for (int n = 0; n < N; ++n)
        k::ConvTranspose2x2Chain(out.data.data() + n * out_image, x.data.data() + n * in_image,
                                 W1.data.data(), B1.data.data(), w2, b2, Cin, C1, Cout, H, W);
    return out;
}

Tensor NearestResizeAdd(const Node& node, const Inputs& in, Backend backend) {
    if (node.inputs.size() < 2 || in.size() != node.inputs.size() || !in[0] || !in.back())
        Fail("FusedNearestResizeAdd inputs");
    const Tensor& x = *in[0];
    const Tensor& skip = *in.back();
    const Inputs resize_in(in.begin(), in.end() - 1);
    bool fast = x.shape.size() == 4 && skip.shape.size() == 4
                && AttrStr(node, "mode", "nearest") == "nearest"
                && AttrStr(node, "coordinate_transformation_mode", "half_pixel") == "asymmetric"
                && AttrStr(node, "nearest_mode", "round_prefer_floor") == "floor";
    if (fast) {
        const std::int64_t H = x.shape[2], W = x.shape[3];
        std::int64_t TH = -1, TW = -1;
        if (resize_in.size() >= 4 && resize_in[3] && resize_in[3]->data.size() >= 4) {
            TH = static_cast<std::int64_t>(resize_in[3]->data[2]);
            TW = static_cast<std::int64_t>(resize_in[3]->data[3]);
        } else if (resize_in.size() >= 3 && resize_in[2] && resize_in[2]->data.size() >= 4
                   && resize_in[2]->data[2] == 2.0f && resize_in[2]->data[3] == 2.0f) {
            TH = 2 * H;
            TW = 2 * W;
        }
        fast = TH == 2 * H && TW == 2 * W
               && skip.shape == std::vector<std::int64_t>{x.shape[0], x.shape[1], TH, TW};
    }
    if (fast) {
        const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3);
        Tensor out(skip.shape, PooledActivation(skip.data.size()));
        bool done = false;
        if (IsHybrid(backend)) {
            static HybridAdmissions admitted;
            const std::uint64_t key = WithHybridAdmissionContext(
                (static_cast<std::uint64_t>(N) << 48) ^ (static_cast<std::uint64_t>(C) << 32)
                ^ (static_cast<std::uint64_t>(H) << 16) ^ static_cast<std::uint64_t>(W));
            if (admitted.Admitted(key, [&] {
                    return VulkanNearestResize2xAddBatchNoSlowerThanCpu(N, C, H, W, nullptr,
                                                                        nullptr);
                }))
                done = VulkanNearestResize2xAddBatch(out.data.data(), x.data.data(),
                                                     skip.data.data(), N, C, H, W);
        }
        if (!done)
            k::NearestResize2xAdd(out.data.data(), x.data.data(), skip.data.data(), N, C, H, W);
        return out;
    }
    Tensor up = Resize(node, resize_in);
    if (up.shape != skip.shape) Fail("FusedNearestResizeAdd shape");
    k::BinaryInplace(up.data.data(), skip.data.data(), up.data.size(), k::BinaryOp::Add);
    return up;
}

// ---- pointwise convolutions with a residual or an activation ---------------------------------

Tensor PointwiseConvAdd(const Node& node, const Inputs& in, Backend backend, bool cw) {
    return PointwiseConvResidual(node, in, backend, cw, ResidualAct::none, "FusedPointwiseConvAdd");
}

Tensor PointwiseConvAddRelu(const Node& node, const Inputs& in, Backend backend, bool cw) {
    return PointwiseConvResidual(node, in, backend, cw, ResidualAct::relu,
                                 "FusedPointwiseConvAddRelu");
}

Tensor PointwiseConvAddSwish(const Node& node, const Inputs& in, Backend backend, bool cw) {
    return PointwiseConvResidual(node, in, backend, cw, ResidualAct::swish,
                                 "FusedPointwiseConvAddSwish");
}

Tensor PointwiseConvHardSwish(const Node& node, const Inputs& in, Backend backend, bool cw) {
    if (in.size() < 2 || !in[0] || !in[1]) Fail("FusedConvHardSwish inputs");
    const Tensor &x = *in[0], &K = *in[1];
    if (!IsPlainPointwise(node, x, K)) {
        ConvOptions o;
        o.activation = Activation::hard_swish;
        o.backend = backend;
        o.constant_weights = cw;
        return Conv(node, in, o);
    }
    const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3), Cout = Dim(K, 0);
    const Tensor* B = in.size() >= 3 ? in[2] : nullptr;
    if (B && B->data.empty()) B = nullptr;
    if (B && B->data.size() != static_cast<std::size_t>(Cout)) Fail("Conv bias shape");
    Tensor out({N, Cout, H, W}, PooledActivation(Count(N, Cout, H, W)));
    if (B
        && TryHybridVulkanPointwiseConv(backend, out, x, K, B, false, cw, false, false, false,
                                        1.0f / 6.0f, 0.5f, true))
        return out;
    k::PointwiseConvHardSwishBatch(out.data.data(), x.data.data(), K.data.data(),
                                   B ? B->data.data() : nullptr, N, Cout, C,
                                   static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(W));
    return out;
}

Tensor ExpandGeluProjectAddOp(const Node& node, const Inputs& in) {
    if (in.size() < 5 || !in[0] || !in[1] || !in[3]) Fail("FusedExpandGeluProjectAdd inputs");
    const Tensor &x = *in[0], &W1 = *in[1], &W2 = *in[3];
    if (!Rank4(&x) || !Rank4(&W1) || !Rank4(&W2) || W1.shape[2] != 1 || W1.shape[3] != 1
        || W2.shape[2] != 1 || W2.shape[3] != 1 || AttrInt(node, "group", 1) != 1
        || AttrStr(node, "auto_pad", "NOTSET") != "NOTSET")
        Fail("FusedExpandGeluProjectAdd expects 1x1 invert residual");
    const int N = Dim(x, 0), C = Dim(x, 1), H = Dim(x, 2), W = Dim(x, 3), E = Dim(W1, 0);
    if (AttrInts(node, "strides", {1, 1}) != std::vector<std::int64_t>{1, 1}
        || AttrInts(node, "pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}
        || AttrInts(node, "dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}
        || W1.shape[1] != C || W2.shape[0] != C || W2.shape[1] != E)
        Fail("FusedExpandGeluProjectAdd weight shape");
    const Tensor* B1 = in[2] && !in[2]->data.empty() ? in[2] : nullptr;
    const Tensor* B2 = in[4] && !in[4]->data.empty() ? in[4] : nullptr;
    if (B1 && B1->data.size() != static_cast<std::size_t>(E)) Fail("expand bias shape");
    if (B2 && B2->data.size() != static_cast<std::size_t>(C)) Fail("project bias shape");
    Tensor out({N, C, H, W}, PooledActivation(Count(N, C, H, W)));
    const std::uint64_t hw = static_cast<std::uint64_t>(H) * static_cast<std::uint64_t>(W);
    for (int n = 0; n < N; ++n) {
        const std::size_t off = static_cast<std::size_t>(n) * C * hw;
        k::ExpandGeluProjectAdd(out.data.data() + off, x.data.data() + off, W1.data.data(),
                                B1 ? B1->data.data() : nullptr, W2.data.data(),
                                B2 ? B2->data.data() : nullptr, C, E, hw);
    }
    return out;
}

}  // namespace zizir::detail
