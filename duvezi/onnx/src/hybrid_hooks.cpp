// The hybrid back end's per-node offloads: each hook checks its tensors, looks up (or measures
// once) whether the GPU computes this shape correctly and no slower on this device, and only
// then runs the GPU operator. False always leaves the output untouched for the CPU kernel.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hybrid_admission.h"
#include "zizir/kernels/kernels.h"
#include "zizir/vulkan_backend.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {

namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::uint64_t kFnvSeed = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kMinOffloadFloats = 65536;  // 256 KiB of output

std::uint64_t Fnv(std::initializer_list<std::uint64_t> words) {
    std::uint64_t h = kFnvSeed;
    for (std::uint64_t w : words)
        h = (h ^ w) * kFnvPrime;
    return h;
}

bool Has(const Tensor& t) {
    return !t.data.empty();
}

// Batch (first dimension, 1 when absent or below 2) and the values per batch item.
struct Split {
    std::uint64_t batch = 1;
    std::uint64_t per = 0;
};
Split SplitOf(const Tensor& x) {
    Split s;
    if (!x.shape.empty() && x.shape[0] >= 2) s.batch = static_cast<std::uint64_t>(x.shape[0]);
    s.per = x.data.size() / s.batch;
    return s;
}

kernels::BinaryOp Op(int code) {
    return static_cast<kernels::BinaryOp>(code);
}

}  // namespace

bool TryHybridVulkanBinaryInplace(Backend backend, Tensor& x, const Tensor& y, int op,
                                  bool y_constant) {
    if (!IsHybrid(backend) || !Has(x) || !Has(y) || x.shape != y.shape
        || x.data.size() != y.data.size() || x.data.size() < kMinOffloadFloats)
        return false;
    const Split s = SplitOf(x);
    if (x.data.size() % s.batch != 0) return false;
    static HybridAdmissions table;
    const std::uint64_t key =
        WithHybridAdmissionContext(static_cast<std::uint64_t>(op) | (s.batch << 2) | (s.per << 8));
    const std::vector<kernels::BinaryOp> ops{Op(op)};
    if (!table.Admitted(key, [&] {
            return s.batch == 1
                       ? VulkanBinaryNoSlowerThanCpu(s.per, Op(op), nullptr, nullptr, y_constant)
                       : VulkanBinaryChainBatchNoSlowerThanCpu(s.per, s.batch, ops, nullptr,
                                                               nullptr, y_constant);
        }))
        return false;
    if (s.batch == 1)
        return VulkanBinary(x.data.data(), x.data.data(), y.data.data(), s.per, Op(op), y_constant);
    return VulkanBinaryChainBatch(x.data.data(), x.data.data(), y.data.data(), s.per, s.batch, ops,
                                  y_constant);
}

bool TryHybridVulkanBinaryBroadcastRightInplace(Backend backend, Tensor& x, const Tensor& y,
                                                std::uint64_t inner, int op, bool y_constant) {
    if (!IsHybrid(backend) || !Has(x) || !Has(y) || inner < 4 || x.data.size() < kMinOffloadFloats
        || x.data.size() % inner != 0)
        return false;
    const Split s = SplitOf(x);
    if (x.data.size() % s.batch != 0 || s.per % inner != 0) return false;
    const std::uint64_t channels = s.per / inner;
    std::uint64_t mode;
    if (y.data.size() == channels) {
        mode = 2;
    } else if (y.data.size() == s.batch * channels) {
        mode = 0;
    } else {
        return false;
    }
    static HybridAdmissions table;
    const std::uint64_t key = WithHybridAdmissionContext(
        (((inner << 2) ^ (s.batch << 20) ^ (s.per << 32)) | mode) ^ static_cast<std::uint64_t>(op));
    const std::vector<kernels::BinaryOp> ops{Op(op)};
    const std::uint64_t right = y.data.size();
    if (!table.Admitted(key, [&] {
            return VulkanBinaryBroadcastRightChainBatchNoSlowerThanCpu(
                s.per, s.batch, inner, right, ops, nullptr, nullptr, y_constant);
        }))
        return false;
    return VulkanBinaryBroadcastRightChainBatch(x.data.data(), x.data.data(), y.data.data(), s.per,
                                                s.batch, inner, right, ops, y_constant);
}

namespace {

// The affine forms' operands: x [N, C, H, W] with parameters of C or N x C values.
struct Affine {
    std::uint64_t n = 0, c = 0, hw = 0, per = 0, plen = 0;
    std::uint64_t key = 0;
};
bool AffineOf(const Tensor& x, const Tensor& scale, const Tensor& shift, Affine& a) {
    if (!Has(x) || !Has(scale) || !Has(shift) || x.shape.size() != 4
        || x.data.size() < kMinOffloadFloats || scale.data.size() != shift.data.size())
        return false;
    for (std::int64_t d : x.shape)
        if (d <= 0) return false;
    a.n = static_cast<std::uint64_t>(x.shape[0]);
    a.c = static_cast<std::uint64_t>(x.shape[1]);
    a.hw = static_cast<std::uint64_t>(x.shape[2]) * static_cast<std::uint64_t>(x.shape[3]);
    if (x.data.size() % a.n != 0) return false;
    a.per = x.data.size() / a.n;
    if (a.per != a.c * a.hw) return false;
    a.plen = scale.data.size();
    if (a.plen != a.c && a.plen != a.n * a.c) return false;
    a.key = ((a.hw << 2) ^ (a.n << 20) ^ (a.per << 32)) | (a.plen == a.c ? 1u : 0u);
    return true;
}

}  // namespace

bool TryHybridVulkanChannelAffineInplace(Backend backend, Tensor& x, const Tensor& scale,
                                         const Tensor& shift, bool constant) {
    Affine a;
    if (!IsHybrid(backend) || !AffineOf(x, scale, shift, a)) return false;
    static HybridAdmissions table;
    if (!table.Admitted(WithHybridAdmissionContext(a.key), [&] {
            return VulkanChannelAffineBatchNoSlowerThanCpu(a.per, a.n, a.hw, a.plen, nullptr,
                                                           nullptr, constant);
        }))
        return false;
    return VulkanChannelAffineBatch(x.data.data(), x.data.data(), scale.data.data(),
                                    shift.data.data(), a.per, a.n, a.hw, a.plen, constant);
}

bool TryHybridVulkanChannelAffineSwishInplace(Backend backend, Tensor& x, const Tensor& scale,
                                              const Tensor& shift, bool constant) {
    Affine a;
    if (!IsHybrid(backend) || !AffineOf(x, scale, shift, a)) return false;
    static HybridAdmissions table;
    if (!table.Admitted(WithHybridAdmissionContext(a.key), [&] {
            return VulkanChannelAffineSwishBatchNoSlowerThanCpu(a.per, a.n, a.hw, a.plen, nullptr,
                                                                nullptr, constant);
        }))
        return false;
    return VulkanChannelAffineSwishBatch(x.data.data(), x.data.data(), scale.data.data(),
                                         shift.data.data(), a.per, a.n, a.hw, a.plen, constant);
}

bool TryHybridVulkanChannelAffineSwishAddInplace(Backend backend, Tensor& x, const Tensor& scale,
                                                 const Tensor& shift, const Tensor& residual,
                                                 bool constant) {
    Affine a;
    if (!IsHybrid(backend) || !AffineOf(x, scale, shift, a) || a.plen != a.c
        || residual.shape != x.shape || residual.data.size() != x.data.size())
        return false;
    static HybridAdmissions table;
    const kernels::BinaryOp add = Op(0);
    if (!table.Admitted(WithHybridAdmissionContext(a.key), [&] {
            const std::size_t total = x.data.size();
            std::vector<float> in(total), res(total), cpu(total), gpu(total);
            for (std::size_t j = 0; j < total; ++j) {
                in[j] = static_cast<float>(j % 251) * 0.0078125f - 1.0f;
                res[j] = static_cast<float>(j % 101) * 0.015625f - 0.75f;
            }
            double gt = 0, ct = 0;
            for (int round = 0; round < 5; ++round) {
                const auto t0 = std::chrono::steady_clock::now();
                kernels::BatchNormSwish(cpu.data(), in.data(), scale.data.data(), shift.data.data(),
                                        static_cast<int>(a.n), static_cast<int>(a.c), a.hw);
                kernels::BinaryInplace(cpu.data(), res.data(), total, add);
                const auto t1 = std::chrono::steady_clock::now();
                if (!VulkanChannelAffineSwishBinaryBatch(gpu.data(), in.data(), scale.data.data(),
                                                         shift.data.data(), res.data(), a.per, a.n,
                                                         a.hw, a.c, add, constant, false))
                    return false;
                const auto t2 = std::chrono::steady_clock::now();
                ct += std::chrono::duration<double, std::milli>(t1 - t0).count();
                gt += std::chrono::duration<double, std::milli>(t2 - t1).count();
                for (std::size_t j = 0; j < total; ++j)
                    if (!(std::fabs(gpu[j] - cpu[j]) <= 2e-5f * std::max(std::fabs(cpu[j]), 1.0f)))
                        return false;
            }
            return gt <= ct || GpuAdmissionIgnoresSpeed();
        }))
        return false;
    return VulkanChannelAffineSwishBinaryBatch(x.data.data(), x.data.data(), scale.data.data(),
                                               shift.data.data(), residual.data.data(), a.per, a.n,
                                               a.hw, a.c, add, constant, false);
}

namespace {

// A 1x1 convolution's sizes from its 4-D tensors; false when any count disagrees.
struct Pointwise {
    std::uint64_t n = 0, hw = 0;
    int cin = 0, cout = 0;
};
bool PointwiseOf(const Tensor& out, const Tensor& x, const Tensor& w, const Tensor* bias,
                 Pointwise& p) {
    if (bias == nullptr || !Has(*bias) || !Has(out) || !Has(x) || !Has(w) || out.shape.size() != 4
        || x.shape.size() != 4 || w.shape.size() != 4 || w.shape[2] != 1 || w.shape[3] != 1)
        return false;
    for (std::int64_t d : x.shape)
        if (d <= 0) return false;
    p.n = static_cast<std::uint64_t>(x.shape[0]);
    p.cin = static_cast<int>(x.shape[1]);
    p.cout = static_cast<int>(w.shape[0]);
    p.hw = static_cast<std::uint64_t>(x.shape[2]) * static_cast<std::uint64_t>(x.shape[3]);
    if (w.shape[1] != p.cin || out.shape[0] != x.shape[0] || out.shape[1] != p.cout
        || out.shape[2] != x.shape[2] || out.shape[3] != x.shape[3] || p.cout <= 0)
        return false;
    const std::uint64_t cin = static_cast<std::uint64_t>(p.cin);
    const std::uint64_t cout = static_cast<std::uint64_t>(p.cout);
    return w.data.size() == cout * cin && bias->data.size() == cout
           && x.data.size() == p.n * cin * p.hw && out.data.size() == p.n * cout * p.hw
           && out.data.size() >= kMinOffloadFloats;
}

}  // namespace

bool TryHybridVulkanPointwiseConv(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                  const Tensor* bias, bool relu, bool constant_weights, bool swish,
                                  bool sigmoid, bool hard_sigmoid, float alpha, float beta,
                                  bool hard_swish) {
    Pointwise p;
    if (!IsHybrid(backend) || !PointwiseOf(out, x, w, bias, p)) return false;
    if (static_cast<int>(relu) + swish + sigmoid + hard_sigmoid + hard_swish > 1) return false;
    const std::uint64_t flags = (relu ? 1u : 0u) | (swish ? 2u : 0u) | (sigmoid ? 4u : 0u)
                                | (hard_sigmoid ? 8u : 0u) | (hard_swish ? 16u : 0u);
    const std::uint64_t key = WithHybridAdmissionContext(
        Fnv({p.n, static_cast<std::uint64_t>(p.cin), static_cast<std::uint64_t>(p.cout), p.hw,
             flags, std::bit_cast<std::uint32_t>(alpha), std::bit_cast<std::uint32_t>(beta)}));
    static HybridAdmissions table;
    if (!table.Admitted(key, [&] {
            return VulkanPointwiseConvBatchNoSlowerThanCpu(
                p.n, p.cin, p.cout, p.hw, nullptr, nullptr, constant_weights, relu, swish, sigmoid,
                hard_sigmoid, alpha, beta, hard_swish);
        }))
        return false;
    return VulkanPointwiseConvBatch(out.data.data(), x.data.data(), w.data.data(),
                                    bias->data.data(), p.n, p.cin, p.cout, p.hw, constant_weights,
                                    relu, swish, sigmoid, hard_sigmoid, alpha, beta, hard_swish);
}

bool TryHybridVulkanPointwiseConvAdd(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                     const Tensor* bias, const Tensor& residual, bool relu,
                                     bool constant_weights, bool swish) {
    Pointwise p;
    if (!IsHybrid(backend) || !PointwiseOf(out, x, w, bias, p) || (relu && swish)
        || residual.shape != out.shape || residual.data.size() != out.data.size())
        return false;
    const std::uint64_t key = WithHybridAdmissionContext(
        Fnv({p.n, static_cast<std::uint64_t>(p.cin), static_cast<std::uint64_t>(p.cout), p.hw,
             relu ? 1u : 0u, swish ? 1u : 0u}));
    static HybridAdmissions table;
    if (!table.Admitted(key, [&] {
            return VulkanPointwiseConvAddBatchNoSlowerThanCpu(
                p.n, p.cin, p.cout, p.hw, nullptr, nullptr, constant_weights, relu, swish);
        }))
        return false;
    return VulkanPointwiseConvAddBatch(out.data.data(), x.data.data(), w.data.data(),
                                       bias->data.data(), residual.data.data(), p.n, p.cin, p.cout,
                                       p.hw, constant_weights, relu, swish);
}

bool TryHybridVulkanConcatConv(Backend backend, Tensor& out, const float* const* sources,
                               const int* channel_counts, int source_count, const Tensor& w,
                               const Tensor& bias, int h, int w_, int oh, int ow, int kh, int kw,
                               int sh, int sw, int top, int left, bool relu, bool pool_first,
                               bool constant_weights) {
    if (!IsHybrid(backend) || sources == nullptr || channel_counts == nullptr || source_count < 2
        || source_count > 4 || sh < 1 || sh != sw || top < 0 || left < 0 || !Has(out) || !Has(w)
        || !Has(bias) || w.shape.size() != 4 || out.shape.size() != 4 || out.shape[0] != 1)
        return false;
    if (source_count == 4 && !pool_first && std::getenv("ZUZAR_ENABLE_VULKAN_CONCAT2") == nullptr)
        return false;
    std::uint64_t cin = 0;
    std::uint64_t counts[4] = {0, 0, 0, 0};
    for (int s = 0; s < source_count; ++s) {
        if (sources[s] == nullptr || channel_counts[s] < 1) return false;
        counts[s] = static_cast<std::uint64_t>(channel_counts[s]);
        cin += counts[s];
    }
    const int cout = static_cast<int>(w.shape[0]);
    if (cout < 1 || static_cast<std::uint64_t>(w.shape[1]) != cin || w.shape[2] != kh
        || w.shape[3] != kw || bias.data.size() != static_cast<std::size_t>(cout)
        || out.data.size() != static_cast<std::size_t>(cout) * oh * ow
        || out.data.size() * 4 <= 65535)
        return false;
    const std::uint64_t key = WithHybridAdmissionContext(
        Fnv({static_cast<std::uint64_t>(source_count), counts[0], counts[1], counts[2], counts[3],
             static_cast<std::uint64_t>(cout), static_cast<std::uint64_t>(h),
             static_cast<std::uint64_t>(w_), static_cast<std::uint64_t>(oh),
             static_cast<std::uint64_t>(ow), static_cast<std::uint64_t>(kh),
             static_cast<std::uint64_t>(kw), static_cast<std::uint64_t>(sh),
             static_cast<std::uint64_t>(top), static_cast<std::uint64_t>(left),
             (relu ? 1u : 0u) | (pool_first ? 2u : 0u)}));
    static HybridAdmissions table;
    if (!table.Admitted(key, [&] {
            return VulkanConcatConvBatchNoSlowerThanCpu(channel_counts, source_count, cout, h, w_,
                                                        oh, ow, kh, kw, sh, sw, top, left, nullptr,
                                                        nullptr, relu, pool_first);
        }))
        return false;
    return VulkanConcatConvBatch(out.data.data(), sources, channel_counts, source_count,
                                 w.data.data(), bias.data.data(), 1, cout, h, w_, oh, ow, kh, kw,
                                 sh, sw, top, left, relu, pool_first, constant_weights);
}

bool TryHybridVulkanConvTranspose2x2(Backend backend, Tensor& out, const Tensor& x, const Tensor& w,
                                     const Tensor* bias, bool constant_weights) {
    if (!IsHybrid(backend) || bias == nullptr || !Has(*bias) || !Has(out) || !Has(x) || !Has(w)
        || x.shape.size() != 4 || out.shape.size() != 4 || w.shape.size() != 4)
        return false;
    for (std::int64_t d : x.shape)
        if (d <= 0) return false;
    const int n = static_cast<int>(x.shape[0]), cin = static_cast<int>(x.shape[1]);
    const int h = static_cast<int>(x.shape[2]), wd = static_cast<int>(x.shape[3]);
    const int cout = static_cast<int>(w.shape[1]);
    if (cout < 1 || w.shape[0] != cin || w.shape[2] != 2 || w.shape[3] != 2
        || out.shape != std::vector<std::int64_t>{n, cout, 2 * h, 2 * wd}
        || bias->data.size() != static_cast<std::size_t>(cout)
        || w.data.size() != static_cast<std::size_t>(cin) * cout * 4
        || out.data.size() < kMinOffloadFloats)
        return false;
    const std::uint64_t key = WithHybridAdmissionContext(
        Fnv({static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(cin),
             static_cast<std::uint64_t>(cout), static_cast<std::uint64_t>(h),
             static_cast<std::uint64_t>(wd)}));
    static HybridAdmissions table;
    if (!table.Admitted(key, [&] {
            return VulkanConvTranspose2x2BatchNoSlowerThanCpu(n, cin, cout, h, wd, nullptr, nullptr,
                                                              constant_weights);
        }))
        return false;
    return VulkanConvTranspose2x2Batch(out.data.data(), x.data.data(), w.data.data(),
                                       bias->data.data(), n, cin, cout, h, wd, constant_weights);
}

}  // namespace zizir::detail
