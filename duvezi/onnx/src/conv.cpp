#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_map>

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

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvStart = 0x14650fb0739d0383ULL;

struct ThreadScratch {
    std::vector<float> cols;
    std::vector<float> acc;
};

ThreadScratch& Scratch() {
    thread_local ThreadScratch s;
    return s;
}

// An activation as the GPU kernels take it: one flag each, at most one set.
struct GpuActivation {
    bool offered = true;
    bool relu = false;
    bool swish = false;
    bool sigmoid = false;
    bool hard_swish = false;
};
GpuActivation GpuActivationOf(Activation a) {
    GpuActivation g;
    switch (a) {
        case Activation::none:
            break;
        case Activation::relu:
            g.relu = true;
            break;
        case Activation::swish:
            g.swish = true;
            break;
        case Activation::sigmoid:
            g.sigmoid = true;
            break;
        case Activation::hard_swish:
            g.hard_swish = true;
            break;
        case Activation::hard_sigmoid:
        case Activation::gelu:
            g.offered = false;
            break;
    }
    return g;
}

// The part of a fused activation the GPU attempts apply; the rest is the CPU epilogue's.
Activation GpuPart(Activation a) {
    return a == Activation::hard_sigmoid || a == Activation::gelu ? Activation::none : a;
}

}  // namespace

// ---- small 3x3 im2col GEMM ---------------------------------------------------------

bool SmallConvGemmEnabled() {
    static const bool on = !EnvSet("ZUZAR_DISABLE_SMALL_CONV_GEMM");
    return on;
}

void SmallConvIm2colGemm(float* out, const std::vector<const float*>& sources, const float* weights,
                         const float* bias, int M, int H, int W, int OH, int OW, int kh, int kw,
                         int sh, int sw, int pad_top, int pad_left, bool relu) {
    constexpr int kTile = 256;
    const int C = static_cast<int>(sources.size());
    const int K = C * kh * kw;
    const std::int64_t P = static_cast<std::int64_t>(OH) * OW;
    if (P <= 0 || M <= 0 || K <= 0) return;
    const int tiles = static_cast<int>((P + kTile - 1) / kTile);
    k::ParallelForRange(tiles, [&](int begin, int end) {
        static const bool runs = !EnvSet("ZUZAR_DISABLE_IM2COL_RUNS");
        ThreadScratch& s = Scratch();
        if (s.cols.size() < static_cast<std::size_t>(K) * kTile)
            s.cols.resize(static_cast<std::size_t>(K) * kTile, 0.0f);
        if (s.acc.size() < static_cast<std::size_t>(M) * kTile)
            s.acc.resize(static_cast<std::size_t>(M) * kTile, 0.0f);
        float* cols = s.cols.data();
        float* acc = s.acc.data();
        int row_origin[kTile];
        int col_origin[kTile];
        int offset[kTile];
        bool valid[kTile];
        int run_lane[kTile];
        int run_len[kTile];
        int run_src[kTile];
        for (int t = begin; t < end; ++t) {
            const std::int64_t base = static_cast<std::int64_t>(t) * kTile;
            const int v = static_cast<int>(std::min<std::int64_t>(P - base, kTile));
            for (int j = 0; j < kTile; ++j) {
                const std::int64_t p = base + std::min(j, v - 1);
                const int oy = static_cast<int>(p / OW);
                const int ox = static_cast<int>(p % OW);
                row_origin[j] = j < v ? oy * sh - pad_top : -1000000;
                col_origin[j] = ox * sw - pad_left;
            }
            for (int ky = 0; ky < kh; ++ky) {
                for (int kx = 0; kx < kw; ++kx) {
                    bool any_invalid = false;
                    for (int j = 0; j < kTile; ++j) {
                        const int iy = row_origin[j] + ky;
                        const int ix = col_origin[j] + kx;
                        valid[j] = iy >= 0 && iy < H && ix >= 0 && ix < W;
                        offset[j] = valid[j] ? iy * W + ix : 0;
                        any_invalid |= !valid[j];
                    }
                    if (!runs) {
                        for (int c = 0; c < C; ++c) {
                            float* row =
                                cols + static_cast<std::size_t>((c * kh + ky) * kw + kx) * kTile;
                            const float* plane = sources[static_cast<std::size_t>(c)];
                            for (int j = 0; j < kTile; ++j)
                                row[j] = valid[j] ? plane[offset[j]] : 0.0f;
                        }
                        continue;
                    }
                    // Runs of consecutive valid lanes whose sources are sw apart, found once
                    // for this tap and reused for every channel.
                    int run_count = 0;
                    for (int j = 0; j < kTile;) {
                        if (!valid[j]) {
                            ++j;
                            continue;
                        }
                        int e = j + 1;
                        while (e < kTile && valid[e] && offset[e] == offset[e - 1] + sw)
                            ++e;
                        run_lane[run_count] = j;
                        run_len[run_count] = e - j;
                        run_src[run_count] = offset[j];
                        ++run_count;
                        j = e;
                    }
                    for (int c = 0; c < C; ++c) {
                        float* row =
                            cols + static_cast<std::size_t>((c * kh + ky) * kw + kx) * kTile;
                        const float* plane = sources[static_cast<std::size_t>(c)];
                        if (any_invalid) std::memset(row, 0, sizeof(float) * kTile);
                        for (int r = 0; r < run_count; ++r) {
                            float* dst = row + run_lane[r];
                            const float* src = plane + run_src[r];
                            const int len = run_len[r];
                            if (sw == 1) {
                                std::memcpy(dst, src,
                                            sizeof(float) * static_cast<std::size_t>(len));
                            } else if (sw == 2) {
                                k::Im2colCopyStride2(dst, src, len);
                            } else {
                                for (int q = 0; q < len; ++q)
                                    dst[q] = src[q * sw];
                            }
                        }
                    }
                }
            }
            for (int m = 0; m < M; ++m) {
                const float b = bias ? bias[m] : 0.0f;
                std::fill(acc + static_cast<std::size_t>(m) * kTile,
                          acc + static_cast<std::size_t>(m + 1) * kTile, b);
            }
            k::GemmAccumulate(acc, weights, cols, M, kTile, K);
            for (int m = 0; m < M; ++m) {
                float* dst = out + static_cast<std::size_t>(m) * static_cast<std::size_t>(P)
                             + static_cast<std::size_t>(base);
                const float* src = acc + static_cast<std::size_t>(m) * kTile;
                if (relu) {
                    for (int i = 0; i < v; ++i)
                        dst[i] = std::max(0.0f, src[i]);
                } else {
                    std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(v));
                }
            }
        }
    });
}

// ---- hybrid GPU attempts ------------------------------------------------------------

bool TryHybridVulkanConv2d(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                           const Tensor& bias, const ConvGeometry& geometry, bool constant_weights,
                           Activation activation) {
    if (!IsHybrid(backend)) return false;
    const GpuActivation act = GpuActivationOf(activation);
    if (!act.offered) return false;
    const bool relu = act.relu, swish = act.swish, sigmoid = act.sigmoid,
               hard_swish = act.hard_swish;
    const int stride_h = geometry.stride_h, stride_w = geometry.stride_w;
    const int pad_top = geometry.pad_top, pad_left = geometry.pad_left;
    if (x.shape.size() != 4 || w.shape.size() != 4 || out.shape.size() != 4) return false;
    if (x.data.empty() || w.data.empty() || out.data.empty() || bias.data.empty()) return false;
    if (stride_h <= 0 || stride_h != stride_w || pad_top < 0 || pad_left < 0) return false;
    if (out.data.size() < 65536) return false;
    const int N = static_cast<int>(x.shape[0]), C = static_cast<int>(x.shape[1]);
    const int H = static_cast<int>(x.shape[2]), W = static_cast<int>(x.shape[3]);
    const int M = static_cast<int>(out.shape[1]), OH = static_cast<int>(out.shape[2]);
    const int OW = static_cast<int>(out.shape[3]);
    const int kh = static_cast<int>(w.shape[2]), kw = static_cast<int>(w.shape[3]);
    if (N < 1 || C < 1 || H < 1 || W < 1 || M < 1 || OH < 1 || OW < 1 || kh < 1 || kw < 1)
        return false;
    if (w.shape[0] != M || w.shape[1] != C || bias.data.size() != static_cast<std::size_t>(M))
        return false;
    const int fields[16] = {N,  C,        M,       H,        W,    OH,    OW,      kh,
                            kw, stride_h, pad_top, pad_left, relu, swish, sigmoid, hard_swish};
    std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::int64_t>(fields[0]));
    for (int i = 1; i < 16; ++i)
        h = (h * 1315423911ULL) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(fields[i]));
    const std::uint64_t key = WithHybridAdmissionContext(h);
    static std::mutex admission_mutex;
    static std::unordered_map<std::uint64_t, bool> admitted;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(admission_mutex);
        auto it = admitted.find(key);
        if (it == admitted.end()) {
            double gpu_ms = 0, cpu_ms = 0;
            ok = VulkanConv2dBatchNoSlowerThanCpu(static_cast<std::uint64_t>(N), C, M, H, W, OH, OW,
                                                  kh, kw, stride_h, stride_h, pad_top, pad_left,
                                                  &gpu_ms, &cpu_ms, constant_weights, relu, swish,
                                                  sigmoid, hard_swish);
            admitted.emplace(key, ok);
        } else {
            ok = it->second;
        }
    }
    if (!ok) return false;
    return VulkanConv2dBatch(out.data.data(), x.data.data(), w.data.data(), bias.data.data(),
                             static_cast<std::uint64_t>(N), C, M, H, W, OH, OW, kh, kw, stride_h,
                             stride_h, pad_top, pad_left, constant_weights, relu, swish, sigmoid,
                             hard_swish);
}

bool TryHybridVulkanDepthwiseConv(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                  const Tensor& bias, const ConvGeometry& geometry,
                                  bool constant_weights, Activation activation) {
    if (!IsHybrid(backend)) return false;
    const GpuActivation act = GpuActivationOf(activation);
    if (!act.offered || act.sigmoid) return false;
    const bool relu = act.relu, swish = act.swish, hard_swish = act.hard_swish;
    const int stride_h = geometry.stride_h, stride_w = geometry.stride_w;
    const int pad_top = geometry.pad_top, pad_left = geometry.pad_left;
    if (x.shape.size() != 4 || w.shape.size() != 4 || out.shape.size() != 4) return false;
    if (x.data.empty() || w.data.empty() || out.data.empty() || bias.data.empty()) return false;
    if (stride_h <= 0 || stride_w <= 0 || pad_top < 0 || pad_left < 0) return false;
    if (out.data.size() < 65536) return false;
    const int N = static_cast<int>(x.shape[0]), C = static_cast<int>(x.shape[1]);
    const int H = static_cast<int>(x.shape[2]), W = static_cast<int>(x.shape[3]);
    const int OH = static_cast<int>(out.shape[2]), OW = static_cast<int>(out.shape[3]);
    const int kh = static_cast<int>(w.shape[2]), kw = static_cast<int>(w.shape[3]);
    if (N < 1 || C < 1 || H < 1 || W < 1 || OH < 1 || OW < 1 || kh < 1 || kw < 1) return false;
    if (out.shape[0] != x.shape[0] || out.shape[1] != x.shape[1] || w.shape[0] != C
        || w.shape[1] != 1 || bias.data.size() != static_cast<std::size_t>(C))
        return false;
    const std::uint64_t nc = static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(C);
    if (w.data.size() != static_cast<std::uint64_t>(C) * kh * kw
        || x.data.size() != nc * static_cast<std::uint64_t>(H) * W
        || out.data.size() != nc * static_cast<std::uint64_t>(OH) * OW)
        return false;
    const int fields[15] = {N,        C,        H,       W,        OH,   OW,    kh,        kw,
                            stride_h, stride_w, pad_top, pad_left, relu, swish, hard_swish};
    std::uint64_t h = kFnvStart;
    for (int f : fields)
        h = (h ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(f))) * kFnvPrime;
    const std::uint64_t key = WithHybridAdmissionContext(h);
    static std::mutex admission_mutex;
    static std::unordered_map<std::uint64_t, bool> admitted;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(admission_mutex);
        auto it = admitted.find(key);
        if (it == admitted.end()) {
            double gpu_ms = 0, cpu_ms = 0;
            ok = VulkanDepthwiseConvBatchNoSlowerThanCpu(
                static_cast<std::uint64_t>(N), C, H, W, OH, OW, kh, kw, stride_h, stride_w, pad_top,
                pad_left, &gpu_ms, &cpu_ms, constant_weights, relu, swish, hard_swish);
            admitted.emplace(key, ok);
        } else {
            ok = it->second;
        }
    }
    if (!ok) return false;
    return VulkanDepthwiseConvBatch(out.data.data(), x.data.data(), w.data.data(), bias.data.data(),
                                    static_cast<std::uint64_t>(N), C, H, W, OH, OW, kh, kw,
                                    stride_h, stride_w, pad_top, pad_left, constant_weights, relu,
                                    swish, hard_swish);
}

// ---- Conv --------------------------------------------------------------------------

namespace {

// A convolution's geometry and operands after the attribute rules: what every path reads.
struct ConvPlan {
    const Node* node = nullptr;
    const ConvOptions* options = nullptr;
    const Tensor* X = nullptr;
    const Tensor* Wt = nullptr;
    const Tensor* B = nullptr;
    int N = 0, C = 0, H = 0, W = 0;        // input
    int M = 0, Cg = 0, Mg = 0, group = 1;  // output channels, per-group input and output channels
    int kh = 0, kw = 0, sh = 1, sw = 1, dh = 1, dw = 1;
    std::vector<std::int64_t> pads;  // top, left, bottom, right after auto_pad
    int pt = 0, pl = 0;
    int OH = 0, OW = 0;
    std::size_t hw = 0, plane_out = 0, total = 0;

    bool Is(Activation a) const { return options->activation == a; }
    bool NoPadding() const { return pads[0] == 0 && pads[1] == 0 && pads[2] == 0 && pads[3] == 0; }
    const std::string& Label() const { return node->name.empty() ? node->op_type : node->name; }
};

ConvPlan PlanConv(const Node& node, const Inputs& in, const ConvOptions& options) {
    ConvPlan p;
    p.node = &node;
    p.options = &options;
    p.X = in.size() > 0 ? in[0] : nullptr;
    p.Wt = in.size() > 1 ? in[1] : nullptr;
    if (!p.X || !p.Wt || p.X->shape.size() != 4 || p.Wt->shape.size() != 4) Fail("Conv needs NCHW");
    p.B = in.size() >= 3 ? in[2] : nullptr;
    p.N = static_cast<int>(p.X->shape[0]);
    p.C = static_cast<int>(p.X->shape[1]);
    p.H = static_cast<int>(p.X->shape[2]);
    p.W = static_cast<int>(p.X->shape[3]);
    p.M = static_cast<int>(p.Wt->shape[0]);
    p.Cg = static_cast<int>(p.Wt->shape[1]);
    p.kh = static_cast<int>(p.Wt->shape[2]);
    p.kw = static_cast<int>(p.Wt->shape[3]);
    auto strides = AttrInts(node, "strides", {1, 1});
    p.pads = AttrInts(node, "pads", {0, 0, 0, 0});
    auto dil = AttrInts(node, "dilations", {1, 1});
    p.group = static_cast<int>(AttrInt(node, "group", 1));
    const std::string auto_pad = AttrStr(node, "auto_pad", "NOTSET");
    if (strides.size() < 2) strides.resize(2, 1);
    if (dil.size() < 2) dil.resize(2, 1);
    if (p.pads.size() < 4) p.pads.resize(4, 0);
    p.sh = static_cast<int>(strides[0]);
    p.sw = static_cast<int>(strides[1]);
    p.dh = static_cast<int>(dil[0]);
    p.dw = static_cast<int>(dil[1]);
    if (p.sh <= 0 || p.sw <= 0 || p.group < 1) Fail("invalid Conv parameters");
    if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
        p.OH = (p.H + p.sh - 1) / p.sh;
        p.OW = (p.W + p.sw - 1) / p.sw;
        const int th = std::max(0, (p.OH - 1) * p.sh + (p.kh - 1) * p.dh + 1 - p.H);
        const int tw = std::max(0, (p.OW - 1) * p.sw + (p.kw - 1) * p.dw + 1 - p.W);
        const bool upper = auto_pad == "SAME_UPPER";
        p.pads[0] = upper ? th / 2 : (th + 1) / 2;
        p.pads[2] = th - p.pads[0];
        p.pads[1] = upper ? tw / 2 : (tw + 1) / 2;
        p.pads[3] = tw - p.pads[1];
    } else {
        p.OH = (p.H + static_cast<int>(p.pads[0] + p.pads[2]) - p.dh * (p.kh - 1) - 1) / p.sh + 1;
        p.OW = (p.W + static_cast<int>(p.pads[1] + p.pads[3]) - p.dw * (p.kw - 1) - 1) / p.sw + 1;
    }
    if (p.OH <= 0 || p.OW <= 0 || p.group * p.Cg != p.C || p.M % p.group != 0)
        Fail("invalid Conv parameters");
    // The kernels read M bias values; a shorter bias from a malformed model is refused.
    if (p.B && p.B->data.size() < static_cast<std::size_t>(p.M)) Fail("invalid Conv parameters");
    p.Mg = p.M / p.group;
    p.pt = static_cast<int>(p.pads[0]);
    p.pl = static_cast<int>(p.pads[1]);
    p.hw = static_cast<std::size_t>(p.H) * static_cast<std::size_t>(p.W);
    p.plane_out = static_cast<std::size_t>(p.OH) * static_cast<std::size_t>(p.OW);
    p.total = static_cast<std::size_t>(p.N) * static_cast<std::size_t>(p.M) * p.plane_out;
    return p;
}

// The fused activations other than ReLU, applied over the whole output.
void ConvEpilogue(const ConvPlan& p, float* o) {
    const std::size_t total = p.total;
    switch (p.options->activation) {
        case Activation::sigmoid:
            k::Sigmoid(o, o, total);
            break;
        case Activation::hard_sigmoid:
            k::HardSigmoid(o, o, total, p.options->alpha, p.options->beta);
            break;
        case Activation::swish:
            k::Swish(o, o, total);
            break;
        case Activation::hard_swish:
            k::HardSwish(o, o, total);
            break;
        case Activation::gelu:
            k::Gelu(o, o, total, p.N ? total / static_cast<std::size_t>(p.N) : total);
            break;
        case Activation::none:
        case Activation::relu:
            break;
    }
}

void SetReluDone(const ConvPlan& p, bool done) {
    if (p.options->relu_done) *p.options->relu_done = done;
}

// 1: a small 3x3 convolution as an im2col GEMM (CPU back end without vector kernels).
bool ConvSmallGemm(const ConvPlan& p, float* o) {
    if (static_cast<std::int32_t>(p.options->backend) != 0 || !SmallConvGemmEnabled()
        || p.group != 1 || p.kh != 3 || p.kw != 3 || p.dh != 1 || p.dw != 1 || 9 * p.C < 16)
        return false;
    const bool relu = p.Is(Activation::relu);
    const float* x = p.X->data.data();
    const float* b = p.B ? p.B->data.data() : nullptr;
    if (k::HasAvx2()) {
        // Hosts with AVX2 or AVX-512 run these on the kernels' vector direct convolution.
        k::Conv2dBatch(o, x, p.Wt->data.data(), b, p.N, p.C, p.M, p.H, p.W, p.OH, p.OW, 3, 3, p.sh,
                       p.sw, p.pt, p.pl, relu);
        if (relu) SetReluDone(p, true);
        return true;
    }
    std::vector<const float*> planes(static_cast<std::size_t>(p.C));
    for (int n = 0; n < p.N; ++n) {
        for (int c = 0; c < p.C; ++c)
            planes[static_cast<std::size_t>(c)] =
                x + (static_cast<std::size_t>(n) * p.C + c) * p.hw;
        SmallConvIm2colGemm(o + static_cast<std::size_t>(n) * p.M * p.plane_out, planes,
                            p.Wt->data.data(), b, p.M, p.H, p.W, p.OH, p.OW, 3, 3, p.sh, p.sw, p.pt,
                            p.pl, relu);
    }
    if (relu) SetReluDone(p, true);
    return true;
}

// 2: 1x1 with stride 1 and no padding, grouped or not (a GPU attempt first when hybrid).
bool ConvPointwise(const ConvPlan& p, Tensor& out) {
    if (!(p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.dh == 1 && p.dw == 1
          && p.NoPadding()))
        return false;
    const ConvOptions& opt = *p.options;
    const bool relu = p.Is(Activation::relu);
    float* o = out.data.data();
    const float* x = p.X->data.data();
    const float* w = p.Wt->data.data();
    const float* b = p.B ? p.B->data.data() : nullptr;
    if (p.group == 1 && p.B
        && TryHybridVulkanPointwiseConv(opt.backend, out, *p.X, *p.Wt, p.B, relu,
                                        opt.constant_weights, p.Is(Activation::swish),
                                        p.Is(Activation::sigmoid), p.Is(Activation::hard_sigmoid),
                                        opt.alpha, opt.beta, p.Is(Activation::hard_swish))) {
        SetReluDone(p, relu);
        if (p.Is(Activation::swish) || p.Is(Activation::sigmoid) || p.Is(Activation::hard_sigmoid)
            || p.Is(Activation::hard_swish))
            return true;
        ConvEpilogue(p, o);
        return true;
    }
    if (p.group == 1) {
        if (EnvSet("ZUZAR_DUMP_SHAPES")) {
            std::cerr << "pw " << p.Label() << " " << p.N << "x" << p.C << "x" << p.H << "x" << p.W
                      << " -> " << p.M << "x" << p.H << "x" << p.W << "\n";
        }
        if (relu) {
            k::PointwiseConvReluBatch(o, x, w, b, p.N, p.M, p.C, p.hw);
        } else {
            k::PointwiseConvBatch(o, x, w, b, p.N, p.M, p.C, p.hw);
        }
    } else {
        const int Mg = p.Mg, Cg = p.Cg;
        for (int n = 0; n < p.N; ++n) {
            for (int g = 0; g < p.group; ++g) {
                float* og =
                    o
                    + (static_cast<std::size_t>(n) * p.M + static_cast<std::size_t>(g) * Mg) * p.hw;
                const float* xg =
                    x
                    + (static_cast<std::size_t>(n) * p.C + static_cast<std::size_t>(g) * Cg) * p.hw;
                const float* wg = w + static_cast<std::size_t>(g) * Mg * Cg;
                const float* bg = b ? b + static_cast<std::size_t>(g) * Mg : nullptr;
                if (relu) {
                    k::PointwiseConvRelu(og, xg, wg, bg, Mg, Cg, p.hw);
                } else {
                    k::PointwiseConv(og, xg, wg, bg, Mg, Cg, p.hw);
                }
            }
        }
    }
    ConvEpilogue(p, o);
    return true;
}

// 3: depthwise (one input channel per output channel), a GPU attempt first when hybrid.
bool ConvDepthwise(const ConvPlan& p, Tensor& out) {
    if (!(p.group == p.C && p.Cg == 1 && p.M == p.C && p.dh == 1 && p.dw == 1)) return false;
    const ConvOptions& opt = *p.options;
    float* o = out.data.data();
    // The GPU kernels apply ReLU, swish and hard swish; the epilogue the rest.
    const Activation gpu = p.Is(Activation::sigmoid) ? Activation::none : GpuPart(opt.activation);
    if (p.B && IsHybrid(opt.backend)
        && TryHybridVulkanDepthwiseConv(opt.backend, out, *p.X, *p.Wt, *p.B,
                                        {p.sh, p.sw, p.pt, p.pl}, opt.constant_weights, gpu)) {
        SetReluDone(p, p.Is(Activation::relu));
        if (p.Is(Activation::swish) || p.Is(Activation::hard_swish)) return true;
        ConvEpilogue(p, o);
        return true;
    }
    if (EnvSet("ZUZAR_DUMP_SHAPES")) {
        std::cerr << "dw " << p.Label() << " " << p.N << "x" << p.C << "x" << p.H << "x" << p.W
                  << " -> " << p.C << "x" << p.OH << "x" << p.OW << " k=" << p.kh << " s=" << p.sh
                  << "\n";
    }
    k::DepthwiseConvBatch(o, p.X->data.data(), p.Wt->data.data(), p.B ? p.B->data.data() : nullptr,
                          p.N, p.C, p.H, p.W, p.OH, p.OW, p.kh, p.kw, p.sh, p.sw, p.pt, p.pl);
    ConvEpilogue(p, o);
    return true;
}

// 4: dense without dilation, a GPU attempt first when hybrid; ReLU fused where the kernels can.
bool ConvDense(const ConvPlan& p, Tensor& out) {
    if (!(p.group == 1 && p.dh == 1 && p.dw == 1)) return false;
    const ConvOptions& opt = *p.options;
    const bool relu = p.Is(Activation::relu);
    const bool fused_relu = relu && !EnvSet("ZUZAR_DISABLE_FUSED_CONV_RELU");
    float* o = out.data.data();
    const float* x = p.X->data.data();
    const float* w = p.Wt->data.data();
    const float* b = p.B ? p.B->data.data() : nullptr;
    if (EnvSet("ZUZAR_DUMP_SHAPES")) {
        std::cerr << "conv " << p.Label() << " " << (relu ? "relu " : "") << p.N << "x" << p.C
                  << "x" << p.H << "x" << p.W << " -> " << p.M << "x" << p.OH << "x" << p.OW
                  << " k=" << p.kh << " s=" << p.sh << " pad=" << p.pads[0] << "\n";
    }
    const Activation gpu = relu && !fused_relu ? Activation::none : GpuPart(opt.activation);
    if (p.B && IsHybrid(opt.backend)
        && TryHybridVulkanConv2d(opt.backend, out, *p.X, *p.Wt, *p.B, {p.sh, p.sw, p.pt, p.pl},
                                 opt.constant_weights, gpu)) {
        SetReluDone(p, fused_relu);
        if (p.Is(Activation::swish) || p.Is(Activation::sigmoid) || p.Is(Activation::hard_swish))
            return true;
        ConvEpilogue(p, o);
        return true;
    }
    if (p.N >= 2 && !EnvSet("ZUZAR_DISABLE_CONV_BATCH")) {
        k::Conv2dBatch(o, x, w, b, p.N, p.C, p.M, p.H, p.W, p.OH, p.OW, p.kh, p.kw, p.sh, p.sw,
                       p.pt, p.pl, fused_relu);
    } else {
        for (int n = 0; n < p.N; ++n) {
            k::Conv2d(o + static_cast<std::size_t>(n) * p.M * p.plane_out,
                      x + static_cast<std::size_t>(n) * p.C * p.hw, w, b, p.C, p.M, p.H, p.W, p.OH,
                      p.OW, p.kh, p.kw, p.sh, p.sw, p.pt, p.pl, fused_relu);
        }
    }
    if (fused_relu) {
        // The shapes whose kernels apply the ReLU themselves.
        const bool geometry = (p.kh == 2 && p.kw == 2 && p.sh == 1 && p.sw == 1 && p.NoPadding())
                              || (p.kh == 3 && p.kw == 3 && p.sh == 1 && p.sw == 1 && p.M >= 4)
                              || (p.kh == 3 && p.kw == 3 && p.sh == 2 && p.sw == 2);
        SetReluDone(p, geometry);
    }
    ConvEpilogue(p, o);
    return true;
}

// 5: the direct loop for grouped or dilated convolutions.
void ConvDirect(const ConvPlan& p, float* o) {
    const float* x = p.X->data.data();
    const float* w = p.Wt->data.data();
    const float* b = p.B ? p.B->data.data() : nullptr;
    const int Cg = p.Cg, kh = p.kh, kw = p.kw;
    for (int n = 0; n < p.N; ++n) {
        for (int m = 0; m < p.M; ++m) {
            const int g = m / p.Mg;
            float* om = o + (static_cast<std::size_t>(n) * p.M + m) * p.plane_out;
            for (int oy = 0; oy < p.OH; ++oy) {
                for (int ox = 0; ox < p.OW; ++ox) {
                    float acc = b ? b[m] : 0.0f;
                    for (int c = 0; c < Cg; ++c) {
                        const float* xc =
                            x + (static_cast<std::size_t>(n) * p.C + g * Cg + c) * p.hw;
                        const float* wc = w + (static_cast<std::size_t>(m) * Cg + c) * kh * kw;
                        for (int ky = 0; ky < kh; ++ky) {
                            const int iy = oy * p.sh - p.pt + ky * p.dh;
                            if (iy < 0 || iy >= p.H) continue;
                            for (int kx = 0; kx < kw; ++kx) {
                                const int ix = ox * p.sw - p.pl + kx * p.dw;
                                if (ix < 0 || ix >= p.W) continue;
                                acc +=
                                    wc[ky * kw + kx] * xc[static_cast<std::size_t>(iy) * p.W + ix];
                            }
                        }
                    }
                    om[static_cast<std::size_t>(oy) * p.OW + ox] = acc;
                }
            }
        }
    }
    ConvEpilogue(p, o);
}

}  // namespace

Tensor Conv(const Node& node, const Inputs& in, const ConvOptions& options) {
    const ConvPlan p = PlanConv(node, in, options);
    SetReluDone(p, false);
    Tensor out({static_cast<std::int64_t>(p.N), static_cast<std::int64_t>(p.M), p.OH, p.OW},
               PooledActivation(p.total));
    if (ConvSmallGemm(p, out.data.data())) {
        ConvEpilogue(p, out.data.data());
        return out;
    }
    if (ConvPointwise(p, out) || ConvDepthwise(p, out) || ConvDense(p, out)) return out;
    ConvDirect(p, out.data.data());
    return out;
}

// ---- ConvTranspose -------------------------------------------------------------------

Tensor ConvTranspose(const Node& node, const Inputs& in, Backend backend, bool constant_weights,
                     Activation activation) {
    const Tensor* X = in.size() > 0 ? in[0] : nullptr;
    const Tensor* Wt = in.size() > 1 ? in[1] : nullptr;
    if (!X || !Wt || X->shape.size() != 4 || Wt->shape.size() != 4)
        Fail("ConvTranspose needs NCHW");
    const Tensor* B = in.size() >= 3 ? in[2] : nullptr;
    const int N = static_cast<int>(X->shape[0]), Cin = static_cast<int>(X->shape[1]);
    const int H = static_cast<int>(X->shape[2]), W = static_cast<int>(X->shape[3]);
    const int group = static_cast<int>(AttrInt(node, "group", 1));
    const int Cog = static_cast<int>(Wt->shape[1]);
    const int kh = static_cast<int>(Wt->shape[2]), kw = static_cast<int>(Wt->shape[3]);
    auto strides = AttrInts(node, "strides", {1, 1});
    auto pads = AttrInts(node, "pads", {0, 0, 0, 0});
    auto dil = AttrInts(node, "dilations", {1, 1});
    auto outpad = AttrInts(node, "output_padding", {0, 0});
    if (group < 1 || Cin % group != 0 || Wt->shape[0] != Cin)
        Fail("invalid ConvTranspose channels");
    if (strides.size() < 2 || pads.size() < 4 || dil.size() < 2 || outpad.size() < 2
        || strides[0] <= 0 || strides[1] <= 0)
        Fail("invalid ConvTranspose parameters");
    const int sh = static_cast<int>(strides[0]), sw = static_cast<int>(strides[1]);
    const int dh = static_cast<int>(dil[0]), dw = static_cast<int>(dil[1]);
    const int Cout = Cog * group;
    const int OH = (H - 1) * sh - static_cast<int>(pads[0] + pads[2]) + dh * (kh - 1) + 1
                   + static_cast<int>(outpad[0]);
    const int OW = (W - 1) * sw - static_cast<int>(pads[1] + pads[3]) + dw * (kw - 1) + 1
                   + static_cast<int>(outpad[1]);
    if (OH <= 0 || OW <= 0 || (B && B->data.size() < static_cast<std::size_t>(Cout)))
        Fail("invalid ConvTranspose parameters");
    const float* b = B ? B->data.data() : nullptr;
    Tensor out({N, Cout, OH, OW});
    float* o = out.data.data();
    const float* x = X->data.data();
    const float* w = Wt->data.data();
    const bool plain2x2 = group == 1 && kh == 2 && kw == 2 && sh == 2 && sw == 2 && dh == 1
                          && dw == 1 && pads[0] == 0 && pads[1] == 0 && pads[2] == 0 && pads[3] == 0
                          && outpad[0] == 0 && outpad[1] == 0;
    if (plain2x2) {
        // The kernel's codes: 0 none, 1 ReLU, 2 sigmoid.
        const int code =
            activation == Activation::relu ? 1 : (activation == Activation::sigmoid ? 2 : 0);
        if (TryHybridVulkanConvTranspose2x2(backend, out, *X, *Wt, B, constant_weights)) {
            k::ApplyConvTransposeAct(o, out.data.size(), code);
            return out;
        }
        k::ConvTranspose2x2Batch(o, x, w, b, N, Cin, Cout, H, W, code);
        return out;
    }
    const int Cig = Cin / group;
    const std::size_t hw = static_cast<std::size_t>(H) * W;
    const std::size_t ohw = static_cast<std::size_t>(OH) * OW;
    for (int n = 0; n < N; ++n) {
        for (int co = 0; co < Cout; ++co) {
            float* oc = o + (static_cast<std::size_t>(n) * Cout + co) * ohw;
            std::fill(oc, oc + ohw, b ? b[co] : 0.0f);
        }
        for (int ci = 0; ci < Cin; ++ci) {
            const int g = ci / Cig;
            const float* xc = x + (static_cast<std::size_t>(n) * Cin + ci) * hw;
            for (int cog = 0; cog < Cog; ++cog) {
                const int co = g * Cog + cog;
                float* oc = o + (static_cast<std::size_t>(n) * Cout + co) * ohw;
                const float* wk = w + (static_cast<std::size_t>(ci) * Cog + cog) * kh * kw;
                for (int iy = 0; iy < H; ++iy) {
                    for (int ix = 0; ix < W; ++ix) {
                        const float v = xc[static_cast<std::size_t>(iy) * W + ix];
                        for (int ky = 0; ky < kh; ++ky) {
                            const int oy = iy * sh - static_cast<int>(pads[0]) + ky * dh;
                            if (oy < 0 || oy >= OH) continue;
                            for (int kx = 0; kx < kw; ++kx) {
                                const int ox = ix * sw - static_cast<int>(pads[1]) + kx * dw;
                                if (ox < 0 || ox >= OW) continue;
                                oc[static_cast<std::size_t>(oy) * OW + ox] += v * wk[ky * kw + kx];
                            }
                        }
                    }
                }
            }
        }
    }
    if (activation == Activation::relu) k::Relu(o, o, out.data.size());
    if (activation == Activation::sigmoid) k::Sigmoid(o, o, out.data.size());
    return out;
}

}  // namespace zizir::detail
