// Host-pointer operators: one operator on plain float arrays, staged through the runtime's
// host-visible buffers, submitted and waited for; and their GPU-versus-CPU admission tests.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime.h"
#include "zizir/gpu/host_ops.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail {

namespace {

constexpr std::uint64_t kU32 = 0xFFFFFFFFull;

// The parameter block of a rows x k by k x n product (count rows x n, one batch).
Params GemmParams(int rows, int k, int n, bool bias, std::uint32_t mode) {
    Params p;
    p.count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rows) * n);
    p.batches = 1;
    p.operation0 = static_cast<std::uint32_t>(rows);
    p.operation1 = static_cast<std::uint32_t>(k);
    p.operation2 = static_cast<std::uint32_t>(n);
    p.operation3 = bias ? 1u : 0u;
    p.steps = 1;
    p.mode = mode;
    return p;
}

}  // namespace

void VulkanBinaryRuntime::StageWeightsLocked(const float* weights, std::uint64_t weight_bytes,
                                             const float* bias, std::uint64_t bias_bytes,
                                             bool constant) {
    const bool present = constant && weight_record.stored
                         && weight_record.weight_bytes == weight_bytes
                         && weight_record.bias_bytes == bias_bytes
                         && weight_record.weights == weights && weight_record.bias == bias;
    if (present) return;
    right_record = RightRecord{};
    affine_record = AffineRecord{};
    std::memcpy(staging[1].mapped, weights, weight_bytes);
    if (bias != nullptr) {
        std::memcpy(staging[2].mapped, bias, bias_bytes);
    } else {
        const float zero = 0.0f;
        std::memcpy(staging[2].mapped, &zero, 4);
    }
    weight_record =
        constant ? WeightRecord{true, weight_bytes, bias_bytes, weights, bias} : WeightRecord{};
}

bool VulkanBinaryRuntime::DispatchOnceLocked(VkCommandBuffer cmd, const Params& params,
                                             std::uint32_t groups_x, std::uint32_t groups_y,
                                             VkCommandBufferUsageFlags flags) {
    if (cmd == VK_NULL_HANDLE || vkResetCommandBuffer(cmd, 0) != VK_SUCCESS) return false;
    if (BeginCommandBuffer(cmd, flags) != VK_SUCCESS) return false;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set_a, 0,
                            nullptr);
    vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Params),
                       &params);
    CmdDispatch(cmd, groups_x, groups_y, 1);
    if (EndCommandBuffer(cmd) != VK_SUCCESS) return false;
    return SubmitAndWaitLocked(&cmd, 1).ok();
}

bool VulkanBinaryRuntime::RunBinary(float* out, const float* a, const float* b, std::uint64_t count,
                                    std::uint64_t batches, std::uint64_t repeat,
                                    std::uint64_t right_len, std::uint64_t right_per_batch,
                                    std::uint64_t right_batch_stride, const std::int32_t* ops,
                                    int op_count, bool constant) {
    if (batches == 0 || count == 0 || batches > kU32 || count > kU32 || out == nullptr
        || a == nullptr || b == nullptr || ops == nullptr || op_count < 1 || op_count > 4
        || right_len == 0 || right_len > kU32 || repeat > kU32 || right_per_batch > kU32
        || right_batch_stride > kU32 || count * batches > kU32)
        return false;
    if (!Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t bytes = count * batches * 4;
    if (!EnsureCapacity(bytes, right_len * 4, 4, 4, 4)) return false;
    std::memcpy(staging[0].mapped, a, bytes);
    BindParameterDescriptors(right_len * 4, 4);
    const bool present = constant && right_record.stored && right_record.bytes == right_len * 4
                         && right_record.right == b;
    if (!present) {
        std::memcpy(staging[1].mapped, b, right_len * 4);
        right_record = constant ? RightRecord{true, right_len * 4, b} : RightRecord{};
        weight_record = WeightRecord{};
        affine_record = AffineRecord{};
    }
    Params p;
    p.count = static_cast<std::uint32_t>(count);
    p.batches = static_cast<std::uint32_t>(batches);
    std::uint32_t* words[4] = {&p.operation0, &p.operation1, &p.operation2, &p.operation3};
    for (int i = 0; i < op_count; ++i)
        *words[i] = static_cast<std::uint32_t>(ops[i]);
    p.steps = static_cast<std::uint32_t>(op_count);
    p.right_repeat = static_cast<std::uint32_t>(repeat);
    p.right_per_batch = static_cast<std::uint32_t>(right_per_batch);
    p.right_batch_stride = static_cast<std::uint32_t>(right_batch_stride);
    p.mode = 0;
    const VkCommandBufferUsageFlags flags =
        std::getenv("ZUZAR_GPU_ONLY_DISABLE_ONE_TIME_SUBMIT") != nullptr
            ? 0
            : VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!DispatchOnceLocked(command_buffers[2], p,
                            static_cast<std::uint32_t>((count + 1023) / 1024),
                            static_cast<std::uint32_t>(batches), flags))
        return false;
    std::memcpy(out, staging[0].mapped, bytes);
    return true;
}

bool VulkanBinaryRuntime::RunChannelAffine(float* out, const float* in, const float* scale,
                                           const float* shift, const float* other,
                                           std::uint64_t count, std::uint64_t batches,
                                           std::uint64_t repeat, std::uint64_t plen,
                                           std::int32_t op, bool constant, std::uint32_t mode) {
    if (out == nullptr || in == nullptr || scale == nullptr || shift == nullptr
        || (mode == 8u && other == nullptr) || count == 0 || count > kU32 || batches == 0
        || batches > kU32 || repeat == 0 || repeat > kU32 || plen == 0 || plen > kU32
        || count * batches > kU32)
        return false;
    if (!Initialize()) return false;
    if (repeat > count || count % repeat != 0) return false;
    const std::uint64_t channels = count / repeat;
    if (plen != channels && (kU32 / channels < batches || plen != batches * channels)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t bytes = count * batches * 4;
    if (!EnsureCapacity(bytes, plen * 4, plen * 4, mode == 8u ? bytes : 4, 4)) return false;
    std::memcpy(staging[0].mapped, in, bytes);
    BindParameterDescriptors(plen * 4, plen * 4);
    const bool present = constant && affine_record.stored && affine_record.bytes == plen * 4
                         && affine_record.scale == scale && affine_record.shift == shift;
    if (!present) {
        std::memcpy(staging[1].mapped, scale, plen * 4);
        std::memcpy(staging[2].mapped, shift, plen * 4);
        affine_record = constant ? AffineRecord{true, plen * 4, scale, shift} : AffineRecord{};
        right_record = RightRecord{};
        weight_record = WeightRecord{};
    }
    if (mode == 8u) std::memcpy(staging[3].mapped, other, bytes);
    Params p;
    p.count = static_cast<std::uint32_t>(count);
    p.batches = static_cast<std::uint32_t>(batches);
    p.operation0 = mode == 8u ? static_cast<std::uint32_t>(op) : 0u;
    p.steps = 1;
    p.right_repeat = static_cast<std::uint32_t>(repeat);
    p.right_per_batch = static_cast<std::uint32_t>(channels);
    p.right_batch_stride = plen == channels ? 0u : static_cast<std::uint32_t>(channels);
    p.mode = mode;
    if (!DispatchOnceLocked(command_buffers[2], p,
                            static_cast<std::uint32_t>((count + 1023) / 1024),
                            static_cast<std::uint32_t>(batches)))
        return false;
    std::memcpy(out, staging[0].mapped, bytes);
    return true;
}

bool VulkanChannelAffineBatch(float* out, const float* in, const float* scale, const float* shift,
                              unsigned long count, unsigned long batches, unsigned long repeat,
                              unsigned long plen, bool constant) {
    return Runtime().RunChannelAffine(out, in, scale, shift, nullptr, count, batches, repeat, plen,
                                      0, constant, 1u);
}

bool VulkanChannelAffineSwishBatch(float* out, const float* in, const float* scale,
                                   const float* shift, unsigned long count, unsigned long batches,
                                   unsigned long repeat, unsigned long plen, bool constant) {
    return Runtime().RunChannelAffine(out, in, scale, shift, nullptr, count, batches, repeat, plen,
                                      0, constant, 2u);
}

bool VulkanChannelAffineSwishBinaryBatch(float* out, const float* in, const float* scale,
                                         const float* shift, const float* other,
                                         unsigned long count, unsigned long batches,
                                         unsigned long repeat, unsigned long plen,
                                         kernels::BinaryOp op, bool constant, bool) {
    return Runtime().RunChannelAffine(out, in, scale, shift, other, count, batches, repeat, plen,
                                      static_cast<std::int32_t>(op), constant, 8u);
}

namespace {

std::vector<std::int32_t> Codes(const std::vector<kernels::BinaryOp>& ops) {
    std::vector<std::int32_t> codes;
    for (auto op : ops)
        codes.push_back(static_cast<std::int32_t>(op));
    return codes;
}

}  // namespace

bool VulkanBinary(float* out, const float* a, const float* b, unsigned long n, kernels::BinaryOp op,
                  bool constant) {
    return VulkanBinaryChain(out, a, b, n, {op}, constant);
}

bool VulkanBinaryChain(float* out, const float* a, const float* b, unsigned long n,
                       const std::vector<kernels::BinaryOp>& ops, bool constant) {
    const auto codes = Codes(ops);
    return Runtime().RunBinary(out, a, b, n, 1, 1, n, n, n, codes.data(),
                               static_cast<int>(codes.size()), constant);
}

bool VulkanBinaryChainBatch(float* out, const float* a, const float* b, unsigned long n,
                            unsigned long batches, const std::vector<kernels::BinaryOp>& ops,
                            bool constant) {
    const auto codes = Codes(ops);
    const std::uint64_t right_len = static_cast<std::uint64_t>(n) * batches;
    if (n != 0 && right_len / n != batches) return false;
    return Runtime().RunBinary(out, a, b, n, batches, 1, right_len, n, n, codes.data(),
                               static_cast<int>(codes.size()), constant);
}

bool VulkanBinaryBroadcastRightChainBatch(float* out, const float* a, const float* b,
                                          unsigned long count, unsigned long batches,
                                          unsigned long repeat, unsigned long right_len,
                                          const std::vector<kernels::BinaryOp>& ops,
                                          bool constant) {
    if (ops.empty() || ops.size() > 4 || right_len == 0 || repeat == 0 || count % repeat != 0)
        return false;
    const std::uint64_t g = count / repeat;
    if (g > kU32) return false;
    if (right_len != g && (g == 0 || kU32 / g < batches || right_len != batches * g)) return false;
    const auto codes = Codes(ops);
    return Runtime().RunBinary(out, a, b, count, batches, repeat, right_len, g,
                               right_len == g ? 0 : g, codes.data(), static_cast<int>(codes.size()),
                               constant);
}

bool VulkanDepthwiseConvBatch(float* out, const float* in, const float* weight, const float* bias,
                              unsigned long batch, int channels, int in_h, int in_w, int out_h,
                              int out_w, int k_h, int k_w, int stride_h, int stride_w, int pad_top,
                              int pad_left, bool constant, bool relu, bool swish, bool hard_swish) {
    VulkanBinaryRuntime& rt = Runtime();
    if (channels < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1 || k_h < 1 || k_w < 1
        || stride_h < 1 || stride_w < 1 || pad_top < 0 || pad_top > 255 || pad_left < 0
        || pad_left > 255 || out == nullptr || in == nullptr || weight == nullptr || bias == nullptr
        || batch == 0 || batch > kU32 || static_cast<int>(relu) + swish + hard_swish > 1)
        return false;
    if (!rt.Initialize()) return false;
    const std::uint64_t c = static_cast<std::uint64_t>(channels);
    const std::uint64_t in_plane = static_cast<std::uint64_t>(in_h) * in_w;
    const std::uint64_t out_plane = static_cast<std::uint64_t>(out_h) * out_w;
    const std::uint64_t kernel = c * k_h * k_w;
    if (in_plane > kU32 || out_plane > kU32 || c * in_plane > kU32 || c * out_plane > kU32
        || kernel > kU32 || c * out_plane * batch > kU32)
        return false;
    const std::uint64_t groups_x = (out_plane + 1023) / 1024 * c;
    if (groups_x < 1 || groups_x > kU32) return false;
    std::lock_guard<std::mutex> lock(rt.mutex);
    const std::uint64_t out_bytes = batch * c * out_plane * 4;
    if (!rt.EnsureCapacity(batch * c * in_plane * 4, kernel * 4, c * 4, out_bytes, 4)) return false;
    std::memcpy(rt.staging[0].mapped, in, batch * c * in_plane * 4);
    rt.BindParameterDescriptors(kernel * 4, c * 4);
    rt.StageWeightsLocked(weight, kernel * 4, bias, c * 4, constant);
    Params p;
    p.count = static_cast<std::uint32_t>(c * out_plane);
    p.batches = static_cast<std::uint32_t>(batch);
    p.operation0 = static_cast<std::uint32_t>(k_h);
    p.operation1 = static_cast<std::uint32_t>(k_w);
    p.operation2 = static_cast<std::uint32_t>(stride_h);
    p.operation3 = static_cast<std::uint32_t>(stride_w);
    p.steps = static_cast<std::uint32_t>(out_w);
    p.right_repeat = static_cast<std::uint32_t>(in_h);
    p.right_per_batch = static_cast<std::uint32_t>(in_w);
    p.right_batch_stride = static_cast<std::uint32_t>(out_h);
    p.mode = (hard_swish ? 22u
              : swish    ? 21u
              : relu     ? 20u
                         : 13u)
             | (static_cast<std::uint32_t>(pad_top) << 16)
             | (static_cast<std::uint32_t>(pad_left) << 24);
    if (!rt.DispatchOnceLocked(rt.command_buffers[2], p, static_cast<std::uint32_t>(groups_x),
                               static_cast<std::uint32_t>(batch)))
        return false;
    std::memcpy(out, rt.staging[3].mapped, out_bytes);
    return true;
}

bool VulkanNearestResize2xAddBatch(float* out, const float* low, const float* skip,
                                   unsigned long batch, int channels, int h, int w) {
    VulkanBinaryRuntime& rt = Runtime();
    if (out == nullptr || low == nullptr || skip == nullptr || batch == 0 || batch > kU32
        || channels < 1 || h < 1 || w < 1)
        return false;
    const std::uint64_t low_n = static_cast<std::uint64_t>(channels) * h * w;
    const std::uint64_t count = 4 * low_n;
    if (count * batch > kU32) return false;
    if (!rt.Initialize()) return false;
    std::lock_guard<std::mutex> lock(rt.mutex);
    const std::uint64_t out_bytes = batch * count * 4;
    if (!rt.EnsureCapacity(batch * low_n * 4, 4, 4, out_bytes, out_bytes)) return false;
    std::memcpy(rt.staging[0].mapped, low, batch * low_n * 4);
    std::memcpy(rt.staging[4].mapped, skip, out_bytes);
    rt.BindParameterDescriptors(4, 4);
    Params p;
    p.count = static_cast<std::uint32_t>(count);
    p.batches = static_cast<std::uint32_t>(batch);
    p.steps = 1;
    p.right_repeat = static_cast<std::uint32_t>(h);
    p.right_per_batch = static_cast<std::uint32_t>(w);
    p.right_batch_stride = static_cast<std::uint32_t>(channels);
    p.mode = 18;
    if (!rt.DispatchOnceLocked(rt.command_buffers[2], p,
                               static_cast<std::uint32_t>((count + 1023) / 1024),
                               static_cast<std::uint32_t>(batch)))
        return false;
    std::memcpy(out, rt.staging[3].mapped, out_bytes);
    return true;
}

bool VulkanBinaryRuntime::RunPointwiseConv(float* out, const float* in, const float* weight,
                                           const float* bias, const float* residual,
                                           std::uint64_t batch, int cin, int cout, std::uint64_t hw,
                                           bool constant, const PointwiseActivation& act) {
    const int activations =
        static_cast<int>(act.relu) + act.swish + act.sigmoid + act.hard_sigmoid + act.hard_swish;
    if (out == nullptr || in == nullptr || weight == nullptr || bias == nullptr || batch == 0
        || hw == 0 || cin <= 0 || cout <= 0 || batch > kU32 || hw > kU32 || activations > 1)
        return false;
    const std::uint64_t in_plane = static_cast<std::uint64_t>(cin) * hw;
    const std::uint64_t count = static_cast<std::uint64_t>(cout) * hw;
    if (in_plane > kU32 || count > kU32 || count * batch > kU32) return false;
    const std::uint64_t groups_x =
        cin <= 1024 ? ((static_cast<std::uint64_t>(cout) + 3) / 4) * ((hw + 255) / 256)
                    : (count + 1023) / 1024;
    if (groups_x < 1 || groups_x > kU32) return false;
    if (!Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t out_bytes = batch * count * 4;
    const std::uint64_t w_bytes = static_cast<std::uint64_t>(cin) * cout * 4;
    const std::uint64_t b_bytes = static_cast<std::uint64_t>(cout) * 4;
    if (!EnsureCapacity(batch * in_plane * 4, w_bytes, b_bytes, out_bytes,
                        residual != nullptr ? out_bytes : 4))
        return false;
    std::memcpy(staging[0].mapped, in, batch * in_plane * 4);
    if (residual != nullptr) std::memcpy(staging[4].mapped, residual, out_bytes);
    BindParameterDescriptors(w_bytes, b_bytes);
    StageWeightsLocked(weight, w_bytes, bias, b_bytes, constant);
    Params p;
    p.count = static_cast<std::uint32_t>(count);
    p.batches = static_cast<std::uint32_t>(batch);
    if (act.hard_sigmoid || act.hard_swish) {
        p.operation0 = std::bit_cast<std::uint32_t>(act.alpha);
        p.operation1 = std::bit_cast<std::uint32_t>(act.beta);
    }
    p.steps = 1;
    p.right_repeat = static_cast<std::uint32_t>(hw);
    p.right_per_batch = static_cast<std::uint32_t>(cin);
    p.right_batch_stride = static_cast<std::uint32_t>(cout);
    if (residual != nullptr)
        p.mode = act.swish ? 9u : act.relu ? 6u : 5u;
    else
        p.mode = act.hard_swish     ? 12u
                 : act.hard_sigmoid ? 11u
                 : act.sigmoid      ? 10u
                 : act.swish        ? 7u
                 : act.relu         ? 4u
                                    : 3u;
    if (!DispatchOnceLocked(command_buffers[2], p, static_cast<std::uint32_t>(groups_x),
                            static_cast<std::uint32_t>(batch)))
        return false;
    std::memcpy(out, staging[3].mapped, out_bytes);
    return true;
}

bool VulkanPointwiseConvBatch(float* out, const float* in, const float* weight, const float* bias,
                              unsigned long batch, int cin, int cout, unsigned long hw,
                              bool constant, bool relu, bool swish, bool sigmoid, bool hard_sigmoid,
                              float alpha, float beta, bool hard_swish) {
    const VulkanBinaryRuntime::PointwiseActivation act{relu,       swish, sigmoid, hard_sigmoid,
                                                       hard_swish, alpha, beta};
    return Runtime().RunPointwiseConv(out, in, weight, bias, nullptr, batch, cin, cout, hw,
                                      constant, act);
}

bool VulkanPointwiseConvAddBatch(float* out, const float* in, const float* weight,
                                 const float* bias, const float* residual, unsigned long batch,
                                 int cin, int cout, unsigned long hw, bool constant, bool relu,
                                 bool swish) {
    if (residual == nullptr) return false;
    const VulkanBinaryRuntime::PointwiseActivation act{relu,  swish, false, false,
                                                       false, 0.2f,  0.5f};
    return Runtime().RunPointwiseConv(out, in, weight, bias, residual, batch, cin, cout, hw,
                                      constant, act);
}

bool VulkanBinaryRuntime::RunGemm(float* out, const float* a, const float* b, const float* bias,
                                  int rows, int k, int n, bool constant, bool swish) {
    if (rows <= 0 || k <= 0 || n <= 0 || out == nullptr || a == nullptr || b == nullptr)
        return false;
    if (!Initialize()) return false;
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(n);
    if (count > kU32) return false;
    const std::uint64_t a_bytes = static_cast<std::uint64_t>(rows) * k * 4;
    const std::uint64_t b_bytes = static_cast<std::uint64_t>(k) * n * 4;
    const std::uint64_t c_bytes = bias != nullptr ? static_cast<std::uint64_t>(n) * 4 : 4;
    const bool tile_swish = std::getenv("ZUZAR_ENABLE_VULKAN_GEMM_SWISH_TILE") != nullptr;
    const bool tiled = n >= 128 && k > 15 && rows >= 8 && (!swish || tile_swish);
    const std::uint64_t groups_x =
        tiled ? (static_cast<std::uint64_t>(n) + 127) / 128 : (count + 1023) / 1024;
    if (groups_x > kU32) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!EnsureCapacity(a_bytes, b_bytes, c_bytes, count * 4, 4)) return false;
    std::memcpy(staging[0].mapped, a, a_bytes);
    BindParameterDescriptors(b_bytes, c_bytes);
    StageWeightsLocked(b, b_bytes, bias, c_bytes, constant);
    const Params p =
        GemmParams(rows, k, n, bias != nullptr, tiled ? (swish ? 25u : 24u) : (swish ? 23u : 19u));
    if (!DispatchOnceLocked(command_buffers[2], p, static_cast<std::uint32_t>(groups_x),
                            tiled ? static_cast<std::uint32_t>((rows + 7) / 8) : 1u))
        return false;
    std::memcpy(out, staging[3].mapped, count * 4);
    return true;
}

bool VulkanBinaryRuntime::RunGemmCtcTop1(std::int32_t* labels, float* probs, const float* a,
                                         const float* b, const float* bias, int rows, int k,
                                         int classes, int steps, bool constant) {
    if (steps <= 0 || classes <= 0 || k <= 0 || rows <= 0 || a == nullptr || b == nullptr
        || labels == nullptr || probs == nullptr || rows % steps != 0)
        return false;
    if (!Initialize()) return false;
    if (std::getenv("ZUZAR_DISABLE_VULKAN_GEMM_CTC") != nullptr) return false;
    const std::uint64_t count =
        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(classes);
    if (count > kU32) return false;
    const std::uint64_t a_bytes = std::max<std::uint64_t>(static_cast<std::uint64_t>(rows) * 4,
                                                          static_cast<std::uint64_t>(rows) * k * 4);
    const std::uint64_t b_bytes = static_cast<std::uint64_t>(k) * classes * 4;
    const std::uint64_t c_bytes = bias != nullptr ? static_cast<std::uint64_t>(classes) * 4 : 4;
    const bool tiled = k > 15 && rows > 7 && classes > 127;
    const std::uint64_t groups_x =
        tiled ? (static_cast<std::uint64_t>(classes) + 127) / 128 : (count + 1023) / 1024;
    if (groups_x > kU32) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!EnsureCapacity(a_bytes, b_bytes, c_bytes, count * 4, static_cast<std::uint64_t>(rows) * 4))
        return false;
    std::memcpy(staging[0].mapped, a, static_cast<std::size_t>(rows) * k * 4);
    BindParameterDescriptors(b_bytes, c_bytes);
    StageWeightsLocked(b, b_bytes, bias, c_bytes, constant);
    const Params product = GemmParams(rows, k, classes, bias != nullptr, tiled ? 24u : 19u);
    // The best class of each row: cooperative, one workgroup per row, reading the product
    // from D and leaving the label in A and its probability in E.
    Params top1;
    top1.count = static_cast<std::uint32_t>(rows);
    top1.batches = 1;
    top1.operation0 = static_cast<std::uint32_t>(rows);
    top1.operation1 = static_cast<std::uint32_t>(classes);
    top1.mode = 0xE0000030u;
    VkCommandBuffer cmd = command_buffers[2];
    if (cmd == VK_NULL_HANDLE || vkResetCommandBuffer(cmd, 0) != VK_SUCCESS) return false;
    if (BeginCommandBuffer(cmd) != VK_SUCCESS) return false;
    constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    CmdBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, kCompute, VK_ACCESS_HOST_WRITE_BIT,
               VK_ACCESS_SHADER_READ_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set_a, 0,
                            nullptr);
    vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Params),
                       &product);
    CmdDispatch(cmd, static_cast<std::uint32_t>(groups_x),
                tiled ? static_cast<std::uint32_t>((rows + 7) / 8) : 1u, 1);
    CmdBarrier(cmd, kCompute, kCompute, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Params), &top1);
    CmdDispatch(cmd, static_cast<std::uint32_t>(rows), 1, 1);
    CmdBarrier(cmd, kCompute, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
               VK_ACCESS_HOST_READ_BIT);
    if (EndCommandBuffer(cmd) != VK_SUCCESS) return false;
    if (!SubmitAndWaitLocked(&cmd, 1).ok()) return false;
    const float* label_values = static_cast<const float*>(staging[0].mapped);
    const float* best = static_cast<const float*>(staging[4].mapped);
    // A step emits when its label is not the blank and differs from the step before it.
    for (int row = 0; row < rows; ++row) {
        const auto label = static_cast<std::int32_t>(label_values[row]);
        const bool first = row % steps == 0;
        const bool emits = label != 0 && (first || label != labels[row - 1]);
        labels[row] = label;
        probs[row] = emits ? best[row] : 0.0f;
    }
    return true;
}

bool VulkanGemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* w,
                       const float* bias, int rows, int depth, int vocab, int steps,
                       bool constant_weights) {
    return Runtime().RunGemmCtcTop1(labels, probs, a, w, bias, rows, depth, vocab, steps,
                                    constant_weights);
}

bool VulkanGemm(float* c, const float* a, const float* b, const float* bias, int m, int k, int n,
                bool constant_weights) {
    return Runtime().RunGemm(c, a, b, bias, m, k, n, constant_weights, false);
}

bool VulkanGemmSwish(float* c, const float* a, const float* b, const float* bias, int m, int k,
                     int n, bool constant_weights) {
    return Runtime().RunGemm(c, a, b, bias, m, k, n, constant_weights, true);
}

// ---- admission tests ----

namespace {

double Ms(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
           * 1e-6;
}

// Element i of a fill rule: (i mod period) * step + offset, in single precision.
void Fill(std::vector<float>& v, std::uint64_t period, float step, float offset) {
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i % period) * step + offset;
}

bool Close(const std::vector<float>& gpu, const std::vector<float>& cpu, float tolerance) {
    for (std::size_t i = 0; i < cpu.size(); ++i)
        if (std::fabs(gpu[i] - cpu[i]) > std::max(std::fabs(cpu[i]), 1.0f) * tolerance)
            return false;
    return true;
}

// Runs the CPU reference and the GPU operation `repetitions` times, comparing every result,
// and reports the mean times; false when the GPU fails or any result differs.
template <class Cpu, class Gpu, class Same>
bool Race(int repetitions, Cpu cpu, Gpu gpu, Same same, double* gpu_ms, double* cpu_ms) {
    double gpu_sum = 0, cpu_sum = 0;
    for (int r = 0; r < repetitions; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        cpu();
        auto t1 = std::chrono::steady_clock::now();
        Runtime();
        if (!gpu()) return false;
        auto t2 = std::chrono::steady_clock::now();
        if (!same()) return false;
        cpu_sum += Ms(t1 - t0);
        gpu_sum += Ms(t2 - t1);
    }
    const double g = gpu_sum / repetitions, c = cpu_sum / repetitions;
    if (gpu_ms != nullptr) *gpu_ms = g;
    if (cpu_ms != nullptr) *cpu_ms = c;
    return g <= c || GpuAdmissionIgnoresSpeed();
}

bool GemmAdmission(int rows, int depth, int columns, double* gpu_ms, double* cpu_ms, bool constant,
                   bool swish) {
    if (rows < 1 || depth < 1 || columns < 1) return false;
    const std::size_t m = static_cast<std::size_t>(rows), k = static_cast<std::size_t>(depth),
                      n = static_cast<std::size_t>(columns);
    std::vector<float> a(m * k), b(k * n), bias(n), cpu(m * n), gpu(m * n);
    Fill(a, 251, 0.0078125f, -1.0f);
    Fill(b, 113, 0.015625f, -0.75f);
    Fill(bias, 31, 0.03125f, -0.5f);
    auto cpu_run = [&] {
        kernels::Gemm(cpu.data(), a.data(), b.data(), bias.data(), rows, columns, depth);
        if (swish) kernels::Swish(cpu.data(), cpu.data(), m * n);
    };
    auto gpu_run = [&] {
        return swish ? VulkanGemmSwish(gpu.data(), a.data(), b.data(), bias.data(), rows, depth,
                                       columns, constant)
                     : VulkanGemm(gpu.data(), a.data(), b.data(), bias.data(), rows, depth, columns,
                                  false);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 3e-5f); }, gpu_ms, cpu_ms);
}

bool PointwiseShapeOk(unsigned long batch, int cin, int cout, unsigned long hw) {
    return batch >= 1 && batch <= kU32 && hw >= 1 && hw <= kU32 && cin >= 1 && cout >= 1
           && static_cast<std::uint64_t>(cin) * hw <= kU32
           && static_cast<std::uint64_t>(cout) * hw <= kU32;
}

}  // namespace

bool VulkanBinaryChainNoSlowerThanCpu(unsigned long count,
                                      const std::vector<kernels::BinaryOp>& ops, double* gpu_ms,
                                      double* cpu_ms, bool constant) {
    if (count < 1 || count > kU32 || ops.empty() || ops.size() > 4) return false;
    std::vector<float> a(count), b(count), cpu(count), gpu(count);
    Fill(a, count, 0.03125f, -7.0f);
    Fill(b, 29, 0.125f, 0.5f);
    auto cpu_run = [&] {
        std::memcpy(cpu.data(), a.data(), count * 4);
        for (auto op : ops)
            kernels::Binary(cpu.data(), cpu.data(), b.data(), count, op);
    };
    auto gpu_run = [&] {
        return VulkanBinaryChain(gpu.data(), a.data(), b.data(), count, ops, constant);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 2e-5f); }, gpu_ms, cpu_ms);
}

bool VulkanDepthwiseConvBatchNoSlowerThanCpu(unsigned long batch, int channels, int in_h, int in_w,
                                             int out_h, int out_w, int k_h, int k_w, int stride_h,
                                             int stride_w, int pad_top, int pad_left,
                                             double* gpu_ms, double* cpu_ms, bool, bool relu,
                                             bool swish, bool hard_swish) {
    if (batch < 1 || batch > kU32 || channels < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1
        || k_h < 1 || k_w < 1 || stride_h < 1 || stride_w < 1 || pad_top < 0 || pad_left < 0
        || static_cast<int>(relu) + swish + hard_swish > 1)
        return false;
    const std::size_t c = static_cast<std::size_t>(channels);
    const std::size_t out_n = batch * c * out_h * out_w;
    std::vector<float> x(batch * c * in_h * in_w), w(c * k_h * k_w), b(c), cpu(out_n), gpu(out_n);
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    auto cpu_run = [&] {
        kernels::DepthwiseConvBatch(cpu.data(), x.data(), w.data(), b.data(),
                                    static_cast<int>(batch), channels, in_h, in_w, out_h, out_w,
                                    k_h, k_w, stride_h, stride_w, pad_top, pad_left);
        if (relu) kernels::Relu(cpu.data(), cpu.data(), out_n);
        if (swish) kernels::Swish(cpu.data(), cpu.data(), out_n);
        if (hard_swish) kernels::HardSwish(cpu.data(), cpu.data(), out_n);
    };
    auto gpu_run = [&] {
        return VulkanDepthwiseConvBatch(gpu.data(), x.data(), w.data(), b.data(), batch, channels,
                                        in_h, in_w, out_h, out_w, k_h, k_w, stride_h, stride_w,
                                        pad_top, pad_left, false, relu, swish, hard_swish);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 3e-5f); }, gpu_ms, cpu_ms);
}

namespace {

// Rows of n values: (i mod n) * 0.03125 - 7 + (i div n) * 0.125.
void FillRows(std::vector<float>& v, std::uint64_t n) {
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i % n) * 0.03125f - 7.0f + static_cast<float>(i / n) * 0.125f;
}

// The shapes a broadcast right operand (or scale and shift) of right_len values may take.
bool BroadcastShapeOk(unsigned long count, unsigned long batches, unsigned long repeat,
                      unsigned long right_len) {
    if (count < 1 || count > kU32 || batches < 1 || batches > kU32 || repeat == 0 || right_len == 0
        || static_cast<std::uint64_t>(count) * batches > kU32 || count % repeat != 0)
        return false;
    const std::uint64_t g = count / repeat;
    return right_len == g || (g * batches <= kU32 && right_len == g * batches);
}

}  // namespace

bool VulkanBinaryChainBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                           const std::vector<kernels::BinaryOp>& ops,
                                           double* gpu_ms, double* cpu_ms, bool constant) {
    if (count < 1 || count > kU32 || batches < 1 || batches > kU32
        || static_cast<std::uint64_t>(count) * batches > kU32 || ops.empty() || ops.size() > 4)
        return false;
    const std::size_t n = static_cast<std::size_t>(count) * batches;
    std::vector<float> a(n), b(n), cpu(n), gpu(n);
    FillRows(a, count);
    Fill(b, 29, 0.125f, 0.5f);
    auto cpu_run = [&] {
        std::memcpy(cpu.data(), a.data(), n * 4);
        for (auto op : ops)
            kernels::Binary(cpu.data(), cpu.data(), b.data(), n, op);
    };
    auto gpu_run = [&] {
        return VulkanBinaryChainBatch(gpu.data(), a.data(), b.data(), count, batches, ops,
                                      constant);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 2e-5f); }, gpu_ms, cpu_ms);
}

bool VulkanBinaryBroadcastRightChainBatchNoSlowerThanCpu(
    unsigned long count, unsigned long batches, unsigned long repeat, unsigned long right_len,
    const std::vector<kernels::BinaryOp>& ops, double* gpu_ms, double* cpu_ms, bool constant) {
    if (!BroadcastShapeOk(count, batches, repeat, right_len) || ops.empty() || ops.size() > 4)
        return false;
    const std::size_t n = static_cast<std::size_t>(count) * batches;
    std::vector<float> a(n), b(right_len), cpu(n), gpu(n);
    FillRows(a, count);
    Fill(b, 29, 0.125f, 0.5f);
    auto cpu_run = [&] {
        std::memcpy(cpu.data(), a.data(), n * 4);
        for (auto op : ops)
            kernels::BinaryBroadcastRightInplace(cpu.data(), b.data(), n, repeat, right_len, op);
    };
    auto gpu_run = [&] {
        return VulkanBinaryBroadcastRightChainBatch(gpu.data(), a.data(), b.data(), count, batches,
                                                    repeat, right_len, ops, constant);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 2e-5f); }, gpu_ms, cpu_ms);
}

namespace {

bool AffineAdmission(unsigned long count, unsigned long batches, unsigned long repeat,
                     unsigned long plen, double* gpu_ms, double* cpu_ms, bool swish) {
    if (!BroadcastShapeOk(count, batches, repeat, plen)) return false;
    const std::size_t n = static_cast<std::size_t>(count) * batches;
    std::vector<float> a(n), scale(plen), shift(plen), cpu(n), gpu(n);
    FillRows(a, count);
    Fill(scale, 29, 0.03125f, 0.5f);
    Fill(shift, 23, 0.015625f, -0.25f);
    auto cpu_run = [&] {
        std::memcpy(cpu.data(), a.data(), n * 4);
        if (swish) {
            kernels::BatchNormSwish(cpu.data(), cpu.data(), scale.data(), shift.data(),
                                    static_cast<int>(batches), static_cast<int>(count / repeat),
                                    repeat);
        } else {
            kernels::BinaryBroadcastRightInplace(cpu.data(), scale.data(), n, repeat, plen,
                                                 kernels::BinaryOp::Mul);
            kernels::BinaryBroadcastRightInplace(cpu.data(), shift.data(), n, repeat, plen,
                                                 kernels::BinaryOp::Add);
        }
    };
    auto gpu_run = [&] {
        return swish
                   ? VulkanChannelAffineSwishBatch(gpu.data(), a.data(), scale.data(), shift.data(),
                                                   count, batches, repeat, plen, false)
                   : VulkanChannelAffineBatch(gpu.data(), a.data(), scale.data(), shift.data(),
                                              count, batches, repeat, plen, false);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 2e-5f); }, gpu_ms, cpu_ms);
}

}  // namespace

bool VulkanChannelAffineBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                             unsigned long repeat, unsigned long plen,
                                             double* gpu_ms, double* cpu_ms, bool) {
    return AffineAdmission(count, batches, repeat, plen, gpu_ms, cpu_ms, false);
}

bool VulkanChannelAffineSwishBatchNoSlowerThanCpu(unsigned long count, unsigned long batches,
                                                  unsigned long repeat, unsigned long plen,
                                                  double* gpu_ms, double* cpu_ms, bool) {
    return AffineAdmission(count, batches, repeat, plen, gpu_ms, cpu_ms, true);
}

bool VulkanNearestResize2xAddBatchNoSlowerThanCpu(unsigned long batch, int channels, int h, int w,
                                                  double* gpu_ms, double* cpu_ms) {
    if (batch < 1 || batch > kU32 || channels < 1 || h < 1 || w < 1) return false;
    const std::size_t low_n = batch * static_cast<std::size_t>(channels) * h * w;
    std::vector<float> low(low_n), skip(4 * low_n), cpu(4 * low_n), gpu(4 * low_n);
    Fill(low, 251, 0.0078125f, -1.0f);
    Fill(skip, 127, 0.015625f, -0.75f);
    auto cpu_run = [&] {
        kernels::NearestResize2xAdd(cpu.data(), low.data(), skip.data(), static_cast<int>(batch),
                                    channels, h, w);
    };
    auto gpu_run = [&] {
        return VulkanNearestResize2xAddBatch(gpu.data(), low.data(), skip.data(), batch, channels,
                                             h, w);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 2e-5f); }, gpu_ms, cpu_ms);
}

bool VulkanBinaryNoSlowerThanCpu(unsigned long count, kernels::BinaryOp op, double* gpu_ms,
                                 double* cpu_ms, bool constant) {
    return VulkanBinaryChainNoSlowerThanCpu(count, {op}, gpu_ms, cpu_ms, constant);
}

bool VulkanPointwiseConvBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout,
                                             unsigned long hw, double* gpu_ms, double* cpu_ms, bool,
                                             bool relu, bool swish, bool sigmoid, bool hard_sigmoid,
                                             float alpha, float beta, bool hard_swish) {
    if (!PointwiseShapeOk(batch, cin, cout, hw)
        || static_cast<int>(relu) + swish + sigmoid + hard_sigmoid + hard_swish > 1)
        return false;
    const std::size_t out_n = static_cast<std::size_t>(batch) * cout * hw;
    std::vector<float> x(static_cast<std::size_t>(batch) * cin * hw),
        w(static_cast<std::size_t>(cout) * cin), b(static_cast<std::size_t>(cout)), cpu(out_n),
        gpu(out_n);
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    const int n = static_cast<int>(batch);
    auto cpu_run = [&] {
        if (relu)
            kernels::PointwiseConvReluBatch(cpu.data(), x.data(), w.data(), b.data(), n, cout, cin,
                                            hw);
        else
            kernels::PointwiseConvBatch(cpu.data(), x.data(), w.data(), b.data(), n, cout, cin, hw);
        if (swish) kernels::Swish(cpu.data(), cpu.data(), out_n);
        if (sigmoid) kernels::Sigmoid(cpu.data(), cpu.data(), out_n);
        if (hard_sigmoid) kernels::HardSigmoid(cpu.data(), cpu.data(), out_n, alpha, beta);
        if (hard_swish) kernels::HardSwish(cpu.data(), cpu.data(), out_n);
    };
    auto gpu_run = [&] {
        return VulkanPointwiseConvBatch(gpu.data(), x.data(), w.data(), b.data(), batch, cin, cout,
                                        hw, false, relu, swish, sigmoid, hard_sigmoid, alpha, beta,
                                        hard_swish);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 3e-5f); }, gpu_ms, cpu_ms);
}

bool VulkanPointwiseConvAddBatchNoSlowerThanCpu(unsigned long batch, int cin, int cout,
                                                unsigned long hw, double* gpu_ms, double* cpu_ms,
                                                bool, bool relu, bool swish) {
    if (!PointwiseShapeOk(batch, cin, cout, hw) || (relu && swish)) return false;
    const std::size_t out_n = static_cast<std::size_t>(batch) * cout * hw;
    std::vector<float> x(static_cast<std::size_t>(batch) * cin * hw),
        w(static_cast<std::size_t>(cout) * cin), b(static_cast<std::size_t>(cout)), r(out_n),
        cpu(out_n), gpu(out_n);
    Fill(x, 251, 0.0078125f, -1.0f);
    Fill(w, 29, 0.015625f, -0.1875f);
    Fill(b, 17, 0.03125f, -0.25f);
    Fill(r, 101, 0.015625f, -0.75f);
    const int n = static_cast<int>(batch);
    auto cpu_run = [&] {
        if (relu)
            kernels::PointwiseConvAddReluBatch(cpu.data(), x.data(), w.data(), b.data(), r.data(),
                                               n, cout, cin, hw);
        else if (swish)
            kernels::PointwiseConvAddSwishBatch(cpu.data(), x.data(), w.data(), b.data(), r.data(),
                                                n, cout, cin, hw);
        else
            kernels::PointwiseConvAddBatch(cpu.data(), x.data(), w.data(), b.data(), r.data(), n,
                                           cout, cin, hw);
    };
    auto gpu_run = [&] {
        return VulkanPointwiseConvAddBatch(gpu.data(), x.data(), w.data(), b.data(), r.data(),
                                           batch, cin, cout, hw, false, relu, swish);
    };
    return Race(
        5, cpu_run, gpu_run, [&] { return Close(gpu, cpu, 3e-5f); }, gpu_ms, cpu_ms);
}

bool VulkanGemmCtcTop1NoSlowerThanCpu(int rows, int depth, int classes, double* gpu_ms,
                                      double* cpu_ms, bool constant_weights) {
    if (rows < 1 || depth < 1 || classes < 1) return false;
    const std::size_t m = static_cast<std::size_t>(rows), k = static_cast<std::size_t>(depth),
                      n = static_cast<std::size_t>(classes);
    std::vector<float> a(m * k), w(n * k), bias(n), cpu_probs(m), gpu_probs(m);
    std::vector<std::int32_t> cpu_labels(m), gpu_labels(m);
    Fill(a, 29, 0.015625f, -0.1875f);
    Fill(w, 17, 0.03125f, -0.25f);
    Fill(bias, 13, 0.0625f, -0.375f);
    // The rows form one sequence.
    auto gpu_run = [&] {
        return VulkanGemmCtcTop1(gpu_labels.data(), gpu_probs.data(), a.data(), w.data(),
                                 bias.data(), rows, depth, classes, rows, constant_weights);
    };
    if (!gpu_run()) return false;  // warm-up
    auto cpu_run = [&] {
        kernels::GemmCtcTop1(cpu_labels.data(), cpu_probs.data(), a.data(), w.data(), bias.data(),
                             rows, depth, classes, rows);
    };
    auto same = [&] { return gpu_labels == cpu_labels && Close(gpu_probs, cpu_probs, 2e-4f); };
    return Race(3, cpu_run, gpu_run, same, gpu_ms, cpu_ms);
}

bool VulkanGemmNoSlowerThanCpu(int rows, int depth, int columns, double* gpu_ms, double* cpu_ms,
                               bool) {
    return GemmAdmission(rows, depth, columns, gpu_ms, cpu_ms, false, false);
}

bool VulkanGemmSwishNoSlowerThanCpu(int rows, int depth, int columns, double* gpu_ms,
                                    double* cpu_ms, bool constant_weights) {
    return GemmAdmission(rows, depth, columns, gpu_ms, cpu_ms, constant_weights, true);
}

std::uint64_t VulkanHybridAdmissionContext() {
    const VulkanBinaryRuntime& rt = Runtime();
    const std::uint64_t k = rt.device_key;
    const std::uint64_t g = rt.generation.load();
    return k ^ (g + 0x9E3779B97F4A7C15ull + (k << 6) + (k >> 2));
}

}  // namespace zizir::detail
