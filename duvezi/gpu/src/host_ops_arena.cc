// The host-pointer convolutions that run as a short sequence of arena operators: the operands
// go into arena slots, the sequence is recorded and submitted once, and the result is copied
// back. Constant weights stay resident in the arena under their host address, so a repeated
// call with the same weights uploads only its activations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "zizir/gpu/arena.h"
#include "zizir/gpu/host_ops.h"
#include "zizir/gpu/runtime.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail {

namespace {

constexpr std::uint64_t kU32 = 0xFFFFFFFFull;

bool Fits(std::uint64_t v) {
    return v >= 1 && v <= kU32;
}

// One arena handle and the resident constants for all host-pointer sequences; guarded by its
// own mutex, which is taken before the runtime's.
struct HostArena {
    std::mutex mutex;
    VulkanTensorArena arena;
    std::uint64_t generation = 0;
    // (host address, element count) -> immutable slot holding those values.
    std::map<std::pair<const float*, std::size_t>, VulkanTensorSlot> constants;
};

HostArena& Shared() {
    static HostArena* h = new HostArena();  // lives for the process: the runtime outlives it
    return *h;
}

// Owns the transient slots of one call and releases them on every path.
class Sequence {
  public:
    explicit Sequence(HostArena& h) : h_(h) {
        if (h_.arena.generation() != h_.generation) {
            // A rebuilt runtime dropped every buffer: the resident constants are gone.
            h_.constants.clear();
            h_.generation = h_.arena.generation();
        }
    }
    ~Sequence() {
        if (recording_) h_.arena.EndGraphRecording(false);
        for (auto& s : transient_)
            h_.arena.Release(s);
    }
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    VulkanTensorArena& arena() { return h_.arena; }

    VulkanTensorSlot Put(const float* values, std::size_t count, bool constant) {
        if (values == nullptr || count == 0) return {};
        if (constant) {
            auto it = h_.constants.find({values, count});
            if (it != h_.constants.end()) return it->second;
            VulkanTensorSlot s = h_.arena.Acquire(count, "host-constant", true);
            if (!s.valid) return {};
            if (!h_.arena.Upload(s, values, count)) {
                h_.arena.Release(s);
                return {};
            }
            // A bounded set: the executor's weights are few, other callers' pointers may not be.
            if (h_.constants.size() >= 512) {
                for (auto& [key, slot] : h_.constants)
                    h_.arena.Release(slot);
                h_.constants.clear();
            }
            h_.constants.emplace(std::make_pair(values, count), s);
            return s;
        }
        VulkanTensorSlot s = Make(count);
        if (s.valid && !h_.arena.Upload(s, values, count)) return {};
        return s;
    }
    VulkanTensorSlot Make(std::size_t count) {
        VulkanTensorSlot s = h_.arena.Acquire(count, "host-op");
        if (s.valid) transient_.push_back(s);
        return s;
    }
    bool Begin() {
        recording_ = h_.arena.BeginGraphRecording();
        return recording_;
    }
    bool Finish(float* out, const VulkanTensorSlot& result, std::size_t count) {
        recording_ = false;
        if (!h_.arena.EndGraphRecording(true)) return false;
        return h_.arena.Download(out, result, count);
    }

  private:
    HostArena& h_;
    bool recording_ = false;
    std::vector<VulkanTensorSlot> transient_;
};

int ActivationCount(bool a, bool b, bool c, bool d) {
    return static_cast<int>(a) + static_cast<int>(b) + static_cast<int>(c) + static_cast<int>(d);
}

// The shared 2-D convolution: from one input or from 2 to 4 channel-concatenated sources.
bool RunConv2d(float* out, const float* in, const float* weight, const float* bias,
               unsigned long batch, int cin, int cout, int in_h, int in_w, int out_h, int out_w,
               int k_h, int k_w, int stride_h, int stride_w, int pad_top, int pad_left,
               bool constant, bool relu, bool swish, bool sigmoid, bool hard_swish,
               const float* const* sources, const int* source_channels, int source_count,
               bool max_pool_first) {
    if (cin < 1 || cout < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1 || k_h < 1 || k_w < 1
        || stride_h < 1 || stride_w != stride_h || pad_top < 0 || pad_left < 0 || pad_top > 255
        || pad_left > 255 || out == nullptr || weight == nullptr || bias == nullptr || batch == 0
        || ActivationCount(relu, swish, sigmoid, hard_swish) > 1)
        return false;
    if (sources == nullptr && in == nullptr) return false;
    if (sources != nullptr) {
        if (source_count < 2 || source_count > 4 || source_channels == nullptr) return false;
        int sum = 0;
        for (int s = 0; s < source_count; ++s) {
            if (sources[s] == nullptr || source_channels[s] < 1) return false;
            sum += source_channels[s];
        }
        if (sum != cin) return false;
    }
    const std::uint64_t in_plane = static_cast<std::uint64_t>(in_h) * in_w;
    const std::uint64_t out_plane = static_cast<std::uint64_t>(out_h) * out_w;
    const std::uint64_t in_n = batch * cin * in_plane, out_n = batch * cout * out_plane;
    const std::uint64_t w_n = static_cast<std::uint64_t>(cout) * cin * k_h * k_w;
    if (!Fits(in_n) || !Fits(out_n) || !Fits(w_n)) return false;
    HostArena& h = Shared();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.arena.available()) return false;
    Sequence seq(h);
    const VulkanTensorSlot w = seq.Put(weight, w_n, constant);
    const VulkanTensorSlot b = seq.Put(bias, static_cast<std::size_t>(cout), constant);
    VulkanTensorSlot y = seq.Make(out_n);
    if (!w.valid || !b.valid || !y.valid) return false;
    VulkanTensorSlot x;
    if (sources == nullptr) {
        x = seq.Put(in, in_n, false);
        if (!x.valid || !seq.Begin()) return false;
    } else {
        std::vector<VulkanTensorSlot> parts;
        std::vector<std::size_t> lengths;
        for (int s = 0; s < source_count; ++s) {
            const std::uint64_t n = batch * source_channels[s] * in_plane;
            parts.push_back(seq.Put(sources[s], n, false));
            lengths.push_back(static_cast<std::size_t>(source_channels[s]));
            if (!parts.back().valid) return false;
        }
        x = seq.Make(in_n);
        if (!x.valid) return false;
        VulkanTensorSlot pooled;
        if (max_pool_first) {
            pooled = seq.Make(batch * source_channels[0] * in_plane);
            if (!pooled.valid) return false;
        }
        if (!seq.Begin()) return false;
        if (max_pool_first) {
            // 2x2 window at stride 1 with the same output size: the window is clipped at the
            // bottom and right edges, as the CPU's same-size pooling does.
            if (!h.arena.Pool2d(parts[0], pooled, batch, source_channels[0], in_h, in_w, in_h, in_w,
                                2, 2, 1, 1, 0, 0, false))
                return false;
            parts[0] = pooled;
        }
        if (!h.arena.Concat(parts, x, batch, in_plane, lengths)) return false;
    }
    if (!h.arena.Conv2d(x, w, b, y, batch, cin, cout, in_h, in_w, out_h, out_w, k_h, k_w, stride_h,
                        stride_w, pad_top, pad_left, relu, swish, sigmoid, hard_swish))
        return false;
    return seq.Finish(out, y, out_n);
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Fill(std::vector<float>& v, std::uint64_t period, float step, float offset) {
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i % period) * step + offset;
}

// Every GPU value within tolerance * max(|cpu|, 1) of the CPU's.
bool Close(const std::vector<float>& gpu, const std::vector<float>& cpu, float tolerance) {
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        const float limit = tolerance * std::max(std::fabs(cpu[i]), 1.0f);
        if (!(std::fabs(gpu[i] - cpu[i]) <= limit)) return false;
    }
    return true;
}

// Five timed rounds of each; false at the first GPU failure or mismatch, else GPU total <= CPU.
template <class Cpu, class Gpu>
bool Race(Cpu cpu, Gpu gpu, const std::vector<float>& g, const std::vector<float>& c,
          float tolerance, double* gpu_ms, double* cpu_ms) {
    double gt = 0, ct = 0;
    constexpr int kRounds = 5;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        cpu();
        auto t1 = std::chrono::steady_clock::now();
        if (!gpu()) return false;
        auto t2 = std::chrono::steady_clock::now();
        ct += Ms(t1 - t0);
        gt += Ms(t2 - t1);
        if (!Close(g, c, tolerance)) return false;
    }
    if (gpu_ms != nullptr) *gpu_ms = gt / kRounds;
    if (cpu_ms != nullptr) *cpu_ms = ct / kRounds;
    return gt <= ct || GpuAdmissionIgnoresSpeed();
}

void CpuActivation(std::vector<float>& v, bool relu, bool swish, bool sigmoid, bool hard_swish) {
    const std::uint64_t n = v.size();
    if (relu) kernels::Relu(v.data(), v.data(), n);
    if (swish) kernels::Swish(v.data(), v.data(), n);
    if (sigmoid) kernels::Sigmoid(v.data(), v.data(), n);
    if (hard_swish) kernels::HardSwish(v.data(), v.data(), n);
}

}  // namespace

bool VulkanConv2dBatch(float* out, const float* in, const float* weight, const float* bias,
                       unsigned long batch, int cin, int cout, int in_h, int in_w, int out_h,
                       int out_w, int k_h, int k_w, int stride_h, int stride_w, int pad_top,
                       int pad_left, bool constant, bool relu, bool swish, bool sigmoid,
                       bool hard_swish) {
    return RunConv2d(out, in, weight, bias, batch, cin, cout, in_h, in_w, out_h, out_w, k_h, k_w,
                     stride_h, stride_w, pad_top, pad_left, constant, relu, swish, sigmoid,
                     hard_swish, nullptr, nullptr, 0, false);
}

bool VulkanConcatConvBatch(float* out, const float* const* sources, const int* source_channels,
                           int source_count, const float* weight, const float* bias,
                           unsigned long batch, int cout, int in_h, int in_w, int out_h, int out_w,
                           int k_h, int k_w, int stride_h, int stride_w, int pad_top, int pad_left,
                           bool relu, bool max_pool_first, bool constant) {
    if (sources == nullptr || source_channels == nullptr || source_count < 2 || source_count > 4)
        return false;
    int cin = 0;
    for (int s = 0; s < source_count; ++s)
        cin += std::max(source_channels[s], 0);
    return RunConv2d(out, nullptr, weight, bias, batch, cin, cout, in_h, in_w, out_h, out_w, k_h,
                     k_w, stride_h, stride_w, pad_top, pad_left, constant, relu, false, false,
                     false, sources, source_channels, source_count, max_pool_first);
}

bool VulkanDepthwisePointwiseConvBatch(float* out, const float* in, const float* dw_weight,
                                       const float* dw_bias, const float* pw_weight,
                                       const float* pw_bias, int batch, int cin, int cout, int in_h,
                                       int in_w, int out_h, int out_w, int k_h, int k_w,
                                       int stride_h, int stride_w, int pad_top, int pad_left,
                                       bool constant, bool gelu) {
    if (out == nullptr || in == nullptr || dw_weight == nullptr || dw_bias == nullptr
        || pw_weight == nullptr || pw_bias == nullptr || batch < 1 || cin < 1 || cout < 1
        || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1 || k_h < 1 || k_w < 1 || stride_h < 1
        || stride_w < 1 || pad_top < 0 || pad_top > 255 || pad_left < 0 || pad_left > 255)
        return false;
    const std::uint64_t n = static_cast<std::uint64_t>(batch);
    const std::uint64_t in_n = n * cin * in_h * in_w;
    const std::uint64_t mid_n = n * cin * out_h * out_w, out_n = n * cout * out_h * out_w;
    if (!Fits(in_n) || !Fits(mid_n) || !Fits(out_n)) return false;
    HostArena& h = Shared();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.arena.available()) return false;
    Sequence seq(h);
    const VulkanTensorSlot wd =
        seq.Put(dw_weight, static_cast<std::size_t>(cin) * k_h * k_w, constant);
    const VulkanTensorSlot bd = seq.Put(dw_bias, static_cast<std::size_t>(cin), constant);
    const VulkanTensorSlot wp = seq.Put(pw_weight, static_cast<std::size_t>(cin) * cout, constant);
    const VulkanTensorSlot bp = seq.Put(pw_bias, static_cast<std::size_t>(cout), constant);
    const VulkanTensorSlot x = seq.Put(in, in_n, false);
    VulkanTensorSlot mid = seq.Make(mid_n), y = seq.Make(out_n);
    if (!wd.valid || !bd.valid || !wp.valid || !bp.valid || !x.valid || !mid.valid || !y.valid)
        return false;
    if (!seq.Begin()) return false;
    if (!h.arena.DepthwiseConv(x, wd, bd, mid, n, cin, in_h, in_w, out_h, out_w, k_h, k_w, stride_h,
                               stride_w, pad_top, pad_left, false, false, false))
        return false;
    if (!h.arena.PointwiseConv(mid, wp, bp, y, n, cin, cout,
                               static_cast<std::size_t>(out_h) * out_w, false, false, gelu, false))
        return false;
    return seq.Finish(out, y, out_n);
}

bool VulkanConvTranspose2x2Batch(float* out, const float* in, const float* weight,
                                 const float* bias, int batch, int cin, int cout, int in_h,
                                 int in_w, bool constant) {
    return VulkanConvTranspose2x2AddBatch(out, in, weight, bias, nullptr, batch, cin, cout, in_h,
                                          in_w, constant);
}

bool VulkanConvTranspose2x2AddBatch(float* out, const float* in, const float* weight,
                                    const float* bias, const float* residual, int batch, int cin,
                                    int cout, int in_h, int in_w, bool constant) {
    if (out == nullptr || in == nullptr || weight == nullptr || bias == nullptr || batch < 1
        || cin < 1 || cout < 1 || in_h < 1 || in_w < 1)
        return false;
    const std::uint64_t n = static_cast<std::uint64_t>(batch);
    const std::uint64_t in_n = n * cin * in_h * in_w, out_n = n * cout * 4 * in_h * in_w;
    if (!Fits(in_n) || !Fits(out_n)) return false;
    HostArena& h = Shared();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.arena.available()) return false;
    Sequence seq(h);
    const VulkanTensorSlot w = seq.Put(weight, static_cast<std::size_t>(cin) * cout * 4, constant);
    const VulkanTensorSlot b = seq.Put(bias, static_cast<std::size_t>(cout), constant);
    const VulkanTensorSlot x = seq.Put(in, in_n, false);
    VulkanTensorSlot y = seq.Make(out_n);
    VulkanTensorSlot r;
    if (residual != nullptr) r = seq.Put(residual, out_n, false);
    if (!w.valid || !b.valid || !x.valid || !y.valid || (residual != nullptr && !r.valid))
        return false;
    if (!seq.Begin()) return false;
    if (!h.arena.ConvTranspose2x2(x, w, b, y, n, cin, cout, in_h, in_w, 0)) return false;
    if (residual != nullptr && !h.arena.BinaryInplace(y, r, static_cast<kernels::BinaryOp>(0)))
        return false;
    return seq.Finish(out, y, out_n);
}

bool VulkanConv2dBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout, int in_h, int in_w,
                                      int out_h, int out_w, int k_h, int k_w, int stride_h,
                                      int stride_w, int pad_top, int pad_left, double* gpu_ms,
                                      double* cpu_ms, bool, bool relu, bool swish, bool sigmoid,
                                      bool hard_swish) {
    if (batch < 1 || batch > 65535 || cin < 1 || cout < 1 || in_h < 1 || in_w < 1 || out_h < 1
        || out_w < 1 || k_h < 1 || k_w < 1 || stride_h < 1 || stride_w != stride_h || pad_top < 0
        || pad_left < 0 || ActivationCount(relu, swish, sigmoid, hard_swish) > 1)
        return false;
    const int n = static_cast<int>(batch);
    std::vector<float> x(batch * cin * in_h * in_w),
        w(static_cast<std::size_t>(cout) * cin * k_h * k_w), b(static_cast<std::size_t>(cout)),
        cpu(batch * cout * out_h * out_w), gpu(cpu.size());
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    auto cpu_run = [&] {
        kernels::Conv2dBatch(cpu.data(), x.data(), w.data(), b.data(), n, cin, cout, in_h, in_w,
                             out_h, out_w, k_h, k_w, stride_h, stride_w, pad_top, pad_left, relu);
        CpuActivation(cpu, false, swish, sigmoid, hard_swish);
    };
    auto gpu_run = [&] {
        return VulkanConv2dBatch(gpu.data(), x.data(), w.data(), b.data(), batch, cin, cout, in_h,
                                 in_w, out_h, out_w, k_h, k_w, stride_h, stride_w, pad_top,
                                 pad_left, false, relu, swish, sigmoid, hard_swish);
    };
    return Race(cpu_run, gpu_run, gpu, cpu, 1e-4f, gpu_ms, cpu_ms);
}

bool VulkanConcatConvBatchNoSlowerThanCpu(const int* source_channels, int source_count, int cout,
                                          int in_h, int in_w, int out_h, int out_w, int k_h,
                                          int k_w, int stride_h, int stride_w, int pad_top,
                                          int pad_left, double* gpu_ms, double* cpu_ms, bool relu,
                                          bool max_pool_first) {
    if (source_channels == nullptr || source_count < 2 || source_count > 4 || cout < 1 || in_h < 1
        || in_w < 1 || out_h < 1 || out_w < 1 || k_h < 1 || k_w < 1 || stride_h < 1
        || stride_w != stride_h || pad_top < 0 || pad_left < 0)
        return false;
    const std::size_t plane = static_cast<std::size_t>(in_h) * in_w;
    std::vector<std::vector<float>> data(static_cast<std::size_t>(source_count));
    std::vector<const float*> pointers;
    int cin = 0;
    for (int s = 0; s < source_count; ++s) {
        if (source_channels[s] < 1) return false;
        cin += source_channels[s];
        data[s].resize(static_cast<std::size_t>(source_channels[s]) * plane);
        Fill(data[s], 251 - 2 * s, 0.0078125f, -1.0f + 0.125f * s);
        pointers.push_back(data[s].data());
    }
    std::vector<float> w(static_cast<std::size_t>(cout) * cin * k_h * k_w),
        b(static_cast<std::size_t>(cout)), cpu(static_cast<std::size_t>(cout) * out_h * out_w),
        gpu(cpu.size()), pooled(data[0].size());
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    auto cpu_run = [&] {
        std::vector<const float*> p = pointers;
        if (max_pool_first) {
            kernels::MaxPool2x2Same(pooled.data(), data[0].data(),
                                    static_cast<std::uint64_t>(source_channels[0]), in_h, in_w);
            p[0] = pooled.data();
        }
        kernels::ConcatChannelConv2d(cpu.data(), p.data(), source_channels, source_count, w.data(),
                                     b.data(), cout, in_h, in_w, out_h, out_w, k_h, k_w, stride_h,
                                     stride_w, pad_top, pad_left, relu);
    };
    auto gpu_run = [&] {
        return VulkanConcatConvBatch(gpu.data(), pointers.data(), source_channels, source_count,
                                     w.data(), b.data(), 1, cout, in_h, in_w, out_h, out_w, k_h,
                                     k_w, stride_h, stride_w, pad_top, pad_left, relu,
                                     max_pool_first, false);
    };
    return Race(cpu_run, gpu_run, gpu, cpu, 1e-4f, gpu_ms, cpu_ms);
}

bool VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h,
                                                      int in_w, int out_h, int out_w, int k_h,
                                                      int k_w, int stride_h, int stride_w,
                                                      int pad_top, int pad_left, double* gpu_ms,
                                                      double* cpu_ms, bool, bool gelu) {
    if (batch < 1 || cin < 1 || cout < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1
        || k_h < 1 || k_w < 1 || stride_h < 1 || stride_w < 1 || pad_top < 0 || pad_left < 0)
        return false;
    const std::size_t n = static_cast<std::size_t>(batch);
    const std::size_t out_plane = static_cast<std::size_t>(out_h) * out_w;
    std::vector<float> x(n * cin * in_h * in_w), wd(static_cast<std::size_t>(cin) * k_h * k_w),
        bd(static_cast<std::size_t>(cin)), wp(static_cast<std::size_t>(cin) * cout),
        bp(static_cast<std::size_t>(cout)), mid(n * cin * out_plane), cpu(n * cout * out_plane),
        gpu(cpu.size());
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(wd, 29, 0.015625f, -0.1875f);
    Fill(bd, 17, 0.03125f, -0.25f);
    Fill(wp, 37, 0.0078125f, -0.125f);
    Fill(bp, 13, 0.03125f, -0.1875f);
    auto cpu_run = [&] {
        kernels::DepthwiseConvBatch(mid.data(), x.data(), wd.data(), bd.data(), batch, cin, in_h,
                                    in_w, out_h, out_w, k_h, k_w, stride_h, stride_w, pad_top,
                                    pad_left);
        kernels::PointwiseConvBatch(cpu.data(), mid.data(), wp.data(), bp.data(), batch, cout, cin,
                                    out_plane);
        if (gelu) kernels::Gelu(cpu.data(), cpu.data(), cpu.size(), 0);
    };
    auto gpu_run = [&] {
        return VulkanDepthwisePointwiseConvBatch(
            gpu.data(), x.data(), wd.data(), bd.data(), wp.data(), bp.data(), batch, cin, cout,
            in_h, in_w, out_h, out_w, k_h, k_w, stride_h, stride_w, pad_top, pad_left, false, gelu);
    };
    return Race(cpu_run, gpu_run, gpu, cpu, 1e-4f, gpu_ms, cpu_ms);
}

namespace {

bool ConvTransposeAdmission(int batch, int cin, int cout, int in_h, int in_w, double* gpu_ms,
                            double* cpu_ms, bool with_residual) {
    if (batch < 1 || cin < 1 || cout < 1 || in_h < 1 || in_w < 1) return false;
    const std::size_t n = static_cast<std::size_t>(batch);
    const std::size_t out_n = n * cout * 4 * in_h * in_w;
    std::vector<float> x(n * cin * in_h * in_w), w(static_cast<std::size_t>(cin) * cout * 4),
        b(static_cast<std::size_t>(cout)), r(with_residual ? out_n : 0), cpu(out_n), gpu(out_n);
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    Fill(r, 101, 0.015625f, -0.75f);
    auto cpu_run = [&] {
        kernels::ConvTranspose2x2Batch(cpu.data(), x.data(), w.data(), b.data(), batch, cin, cout,
                                       in_h, in_w, 0);
        if (with_residual)
            kernels::BinaryInplace(cpu.data(), r.data(), out_n, static_cast<kernels::BinaryOp>(0));
    };
    auto gpu_run = [&] {
        return VulkanConvTranspose2x2AddBatch(gpu.data(), x.data(), w.data(), b.data(),
                                              with_residual ? r.data() : nullptr, batch, cin, cout,
                                              in_h, in_w, false);
    };
    return Race(cpu_run, gpu_run, gpu, cpu, 1e-4f, gpu_ms, cpu_ms);
}

}  // namespace

bool VulkanConvTranspose2x2BatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h, int in_w,
                                                double* gpu_ms, double* cpu_ms, bool) {
    return ConvTransposeAdmission(batch, cin, cout, in_h, in_w, gpu_ms, cpu_ms, false);
}

bool VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(int batch, int cin, int cout, int in_h, int in_w,
                                                   double* gpu_ms, double* cpu_ms, bool) {
    return ConvTransposeAdmission(batch, cin, cout, in_h, in_w, gpu_ms, cpu_ms, true);
}

bool GpuAdmissionIgnoresSpeed() {
    static const bool set = std::getenv("ZUZAR_GPU_ADMIT_MATCHING") != nullptr;
    return set;
}

std::int32_t VulkanLastSubmissionResult() {
    return VulkanRuntimeLastResult();
}

}  // namespace zizir::detail
