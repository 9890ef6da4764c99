// Element-wise, row, layout and reduction operators of the arena.
#include <algorithm>
#include <set>

#include "arena_state.h"

namespace zizir::detail {

namespace {

ArenaBinding Bind(std::uint32_t index, std::uint64_t elements, std::uint64_t offset = 0) {
    return ArenaBinding{index, offset, elements};
}

bool RunBinary(std::uint32_t x, std::uint32_t y, std::uint64_t count, std::int32_t op) {
    if (count == 0 || !Fits32(count)) return false;
    ArenaOp o;
    for (int i = 0; i < 5; ++i)
        o.bindings[i] = Bind(i == 1 ? y : x, count);
    o.params = {U32(count), 1, static_cast<std::uint32_t>(op), 0, 0, 0, 1, 1, U32(count),
                U32(count), 0};
    o.groups_x = Groups1024(count);
    return Runtime().RunArenaOp(o);
}

bool RunChannelAffine(const VulkanTensorSlot& x, const VulkanTensorSlot& scale,
                      const VulkanTensorSlot& bias, std::size_t batches, int channels,
                      std::size_t spatial, std::uint32_t mode) {
    if (!x.valid || !scale.valid || !bias.valid || spatial == 0 || batches == 0 || channels <= 0)
        return false;
    const std::uint64_t per = static_cast<std::uint64_t>(channels) * spatial;
    const std::uint64_t total = per * batches;
    if (total / batches != per || !Fits32(total)) return false;
    ArenaOp o;
    o.bindings[0] = Bind(x.index, total);
    o.bindings[1] = Bind(scale.index, U32(channels));
    o.bindings[2] = Bind(bias.index, U32(channels));
    o.bindings[3] = Bind(x.index, total);
    o.bindings[4] = Bind(x.index, total);
    o.params = {U32(per), U32(batches), 0, 0, 0, 0, 0, U32(spatial), U32(channels), 0, mode};
    o.groups_x = Groups1024(per);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::Copy(const VulkanTensorSlot& src, VulkanTensorSlot& dst,
                             std::size_t count) {
    if (state_ == nullptr || !src.valid || !dst.valid || src.index == dst.index || src.count < count
        || dst.count < count || count == 0 || !Fits32(count))
        return false;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return false;
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.UsableLocked(src.index, count) || !rt.UsableLocked(dst.index, count)) return false;
    if (!rt.BeginArenaOpLocked()) return false;
    VkCommandBuffer cmd = rt.active_command_buffer;
    rt.CmdBarrier(
        cmd,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT
            | VK_PIPELINE_STAGE_HOST_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT,
        VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy region{0, 0, static_cast<VkDeviceSize>(count) * 4};
    rt.vkCmdCopyBuffer(cmd, rt.arena_buffers[src.index].buffer, rt.arena_buffers[dst.index].buffer,
                       1, &region);
    rt.CmdBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    return rt.EndArenaOpLocked();
}

bool VulkanTensorArena::BinaryInplace(VulkanTensorSlot& x, const VulkanTensorSlot& y,
                                      kernels::BinaryOp op) {
    if (state_ == nullptr || !x.valid || !y.valid || x.count != y.count) return false;
    return RunBinary(x.index, y.index, x.count, static_cast<std::int32_t>(op));
}

bool VulkanTensorArena::BinaryChainInplace(VulkanTensorSlot& x,
                                           const std::vector<VulkanTensorSlot>& rights,
                                           const std::vector<kernels::BinaryOp>& ops) {
    if (state_ == nullptr || !x.valid || rights.empty() || rights.size() > 4
        || rights.size() != ops.size() || x.count == 0 || !Fits32(x.count))
        return false;
    for (const auto& r : rights)
        if (!r.valid || r.count != x.count) return false;
    for (std::size_t k = 0; k < rights.size(); ++k)
        if (!RunBinary(x.index, rights[k].index, x.count, static_cast<std::int32_t>(ops[k])))
            return false;
    return true;
}

bool VulkanTensorArena::BinaryBroadcast(const VulkanTensorSlot& lhs, const VulkanTensorSlot& rhs,
                                        VulkanTensorSlot& out, std::size_t batches,
                                        std::size_t spatial, std::size_t channels, bool shared,
                                        kernels::BinaryOp op) {
    if (state_ == nullptr || !lhs.valid || !rhs.valid || !out.valid || batches == 0 || spatial == 0
        || channels == 0 || lhs.count != out.count || lhs.count % batches != 0
        || lhs.count / batches != spatial * channels)
        return false;
    const std::uint64_t right = static_cast<std::uint64_t>(channels) * (shared ? 1 : batches);
    const std::uint64_t total = static_cast<std::uint64_t>(batches) * spatial * channels;
    if (rhs.count < right || !Fits32(total) || !Fits32(right)) return false;
    const std::uint64_t per = spatial * channels;
    ArenaOp o;
    o.bindings[0] = Bind(lhs.index, total);
    o.bindings[1] = Bind(rhs.index, right);
    o.bindings[2] = Bind(lhs.index, 1);
    o.bindings[3] = Bind(out.index, total);
    o.bindings[4] = Bind(lhs.index, 1);
    o.params = {U32(per),     U32(batches),  static_cast<std::uint32_t>(op), 0, 0, 0, 0,
                U32(spatial), U32(channels), shared ? 0u : U32(channels),    41};
    o.groups_x = Groups1024(per);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::UnaryInplace(VulkanTensorSlot& x, VulkanUnaryOp op, float alpha,
                                     float beta) {
    if (state_ == nullptr || !x.valid || x.count == 0 || !Fits32(x.count)) return false;
    ArenaOp o;
    for (auto& b : o.bindings)
        b = Bind(x.index, x.count);
    o.params = {U32(x.count),
                1,
                static_cast<std::uint32_t>(op),
                Bits(alpha),
                Bits(beta),
                0,
                0,
                0,
                0,
                0,
                32};
    o.groups_x = Groups1024(x.count);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::ChannelAffineInplace(VulkanTensorSlot& x, const VulkanTensorSlot& scale,
                                             const VulkanTensorSlot& bias, std::size_t batches,
                                             int channels, std::size_t spatial) {
    return state_ != nullptr && RunChannelAffine(x, scale, bias, batches, channels, spatial, 33);
}

bool VulkanTensorArena::ChannelAffineSwishInplace(VulkanTensorSlot& x,
                                                  const VulkanTensorSlot& scale,
                                                  const VulkanTensorSlot& bias, std::size_t batches,
                                                  int channels, std::size_t spatial) {
    return state_ != nullptr && RunChannelAffine(x, scale, bias, batches, channels, spatial, 45);
}

bool VulkanTensorArena::ChannelAffineHardSwishInplace(VulkanTensorSlot& x,
                                                      const VulkanTensorSlot& scale,
                                                      const VulkanTensorSlot& bias,
                                                      std::size_t batches, int channels,
                                                      std::size_t spatial) {
    return state_ != nullptr && RunChannelAffine(x, scale, bias, batches, channels, spatial, 66);
}

bool VulkanTensorArena::Concat(const std::vector<VulkanTensorSlot>& inputs, VulkanTensorSlot& out,
                               std::size_t outer, std::size_t inner,
                               const std::vector<std::size_t>& lengths) {
    const std::size_t n = inputs.size();
    if (state_ == nullptr || !out.valid || n < 2 || n > 4 || lengths.size() != n || outer == 0
        || inner == 0 || !Fits32(outer) || !Fits32(inner))
        return false;
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!inputs[k].valid || lengths[k] == 0) return false;
        sum += lengths[k];
        if (!Fits32(sum)) return false;
    }
    if (!Fits32(outer * sum) || !Fits32(inner * outer * sum)) return false;
    const std::uint64_t total = inner * outer * sum;
    auto extent = [&](std::size_t k) {
        return static_cast<std::uint64_t>(lengths[k]) * outer * inner;
    };
    ArenaOp o;
    o.bindings[0] = Bind(inputs[0].index, extent(0));
    o.bindings[1] = Bind(inputs[1].index, extent(1));
    const std::size_t third = std::min<std::size_t>(n - 1, 2);
    o.bindings[2] = Bind(inputs[third].index, extent(third));
    o.bindings[3] = Bind(out.index, total);
    o.bindings[4] = Bind(inputs[n - 1].index, extent(n - 1));
    o.params = {U32(total),
                1,
                U32(lengths[0]),
                U32(lengths[1]),
                n > 2 ? U32(lengths[2]) : 0u,
                n > 3 ? U32(lengths[3]) : 0u,
                U32(outer),
                U32(inner),
                0,
                0,
                42};
    o.groups_x = Groups1024(total);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::NearestResize(const VulkanTensorSlot& in, VulkanTensorSlot& out,
                                      std::size_t batches, int channels, int height, int width,
                                      int scale_h, int scale_w) {
    if (state_ == nullptr || !in.valid || !out.valid || batches == 0 || channels <= 0 || height <= 0
        || width <= 0 || scale_h <= 0 || scale_w <= 0)
        return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(batches) * channels * height * width;
    const std::uint64_t per_out =
        static_cast<std::uint64_t>(channels) * height * width * scale_h * scale_w;
    const std::uint64_t out_total = per_out * batches;
    if (!Fits32(in_total) || !Fits32(out_total) || out_total / batches != per_out) return false;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(in.index, 1);
    o.bindings[2] = Bind(in.index, 1);
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(in.index, 1);
    o.params = {U32(per_out),
                U32(batches),
                U32(channels),
                U32(height),
                U32(width),
                U32(scale_h),
                U32(scale_w),
                0,
                0,
                0,
                43};
    o.groups_x = Groups1024(per_out);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

// ---- rows and layout ----

namespace {

bool RunRowTransform(std::uint32_t x, std::uint32_t gamma, std::uint32_t beta, std::size_t rows,
                     std::size_t cols, float epsilon, bool layer_norm) {
    if (rows == 0 || cols == 0 || !Fits32(rows) || !Fits32(cols) || !Fits32(rows * cols))
        return false;
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * cols;
    const bool compact = !EnvSet("ZUZAR_DISABLE_VULKAN_ROW_COMPACT") && (layer_norm || cols <= 256);
    ArenaOp o;
    o.bindings[0] = Bind(x, total);
    o.bindings[1] = layer_norm ? Bind(gamma, cols) : Bind(x, 1);
    o.bindings[2] = layer_norm ? Bind(beta, cols) : Bind(x, 1);
    o.bindings[3] = Bind(x, total);
    o.bindings[4] = Bind(x, total);
    o.params = {U32(total), 1, U32(rows), U32(cols), Bits(epsilon),         compact ? 1u : 0u,
                0,          0, 0,         0,         layer_norm ? 34u : 35u};
    o.groups_x = compact ? U32((rows + 255) / 256) : U32(rows);
    return Runtime().RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::LayerNormInplace(VulkanTensorSlot& x, const VulkanTensorSlot& gamma,
                                         const VulkanTensorSlot& beta, std::size_t rows,
                                         std::size_t cols, float epsilon) {
    if (state_ == nullptr || !x.valid || !gamma.valid || !beta.valid) return false;
    return RunRowTransform(x.index, gamma.index, beta.index, rows, cols, epsilon, true);
}

bool VulkanTensorArena::SoftmaxRowsInplace(VulkanTensorSlot& x, std::size_t rows,
                                           std::size_t cols) {
    if (state_ == nullptr || !x.valid) return false;
    return RunRowTransform(x.index, 0, 0, rows, cols, 0.0f, false);
}

bool VulkanTensorArena::Transpose4D(const VulkanTensorSlot& in, VulkanTensorSlot& out,
                                    const std::array<int, 4>& shape,
                                    const std::array<int, 4>& perm) {
    if (state_ == nullptr || !in.valid || !out.valid || in.index == out.index) return false;
    std::set<int> seen;
    for (int k = 0; k < 4; ++k) {
        if (shape[k] <= 0 || perm[k] < 0 || perm[k] > 3) return false;
        seen.insert(perm[k]);
    }
    if (seen.size() != 4) return false;
    const std::uint64_t d01 = static_cast<std::uint64_t>(shape[0]) * shape[1];
    const std::uint64_t d012 = d01 * shape[2];
    const std::uint64_t total = d012 * shape[3];
    if (!Fits32(d01) || !Fits32(d012) || !Fits32(total)) return false;
    ArenaOp o;
    for (auto& b : o.bindings)
        b = Bind(in.index, total);
    o.bindings[3] = Bind(out.index, total);
    const std::uint32_t packed = U32(perm[0] + 4 * perm[1] + 16 * perm[2] + 64 * perm[3]);
    o.params = {
        U32(total), 1, U32(shape[0]), U32(shape[1]), U32(shape[2]), U32(shape[3]), packed, 0, 0,
        0,          36};
    o.groups_x = Groups1024(total);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::QkvSplit(const VulkanTensorSlot& x, VulkanTensorSlot& q,
                                 VulkanTensorSlot& k, VulkanTensorSlot& v, std::size_t batches,
                                 int steps, int heads, int head_dim) {
    if (state_ == nullptr || !x.valid || !q.valid || !k.valid || !v.valid || batches == 0
        || !Fits32(batches) || steps <= 0 || heads <= 0 || head_dim <= 0)
        return false;
    const std::uint64_t e = static_cast<std::uint64_t>(batches) * steps * heads * head_dim;
    if (e < 1 || e > 1431655765ull) return false;
    if (x.index == q.index || x.index == k.index || x.index == v.index) return false;
    ArenaOp o;
    o.bindings[0] = Bind(x.index, 3 * e);
    o.bindings[1] = Bind(x.index, 1);
    o.bindings[2] = Bind(v.index, e);
    o.bindings[3] = Bind(q.index, e);
    o.bindings[4] = Bind(k.index, e);
    o.params = {U32(e), 1, U32(batches), U32(steps), U32(heads), U32(head_dim), 0, 0, 0, 0, 38};
    o.groups_x = Groups1024(e);
    return Runtime().RunArenaOp(o);
}

// ---- spatial means, width mask, squeeze-and-excitation ----

namespace {

bool RunSpatialMean(std::uint32_t x, std::uint32_t out, std::size_t batches, int channels,
                    std::size_t spatial, std::uint32_t widths, std::size_t height) {
    if (batches == 0 || !Fits32(batches) || channels <= 0 || spatial == 0) return false;
    const std::uint64_t planes = static_cast<std::uint64_t>(batches) * channels;
    if (!Fits32(planes) || !Fits32(planes * spatial) || planes * spatial / spatial != planes)
        return false;
    const bool masked = widths != 0xFFFFFFFFu;
    if (masked && (height == 0 || !Fits32(height))) return false;
    static const bool serial = EnvSet("ZUZAR_SERIAL_SPATIAL_MEAN");
    const bool cooperative = planes < 65536 && spatial >= 64 && !serial;
    const std::uint64_t total = planes * spatial;
    ArenaOp o;
    o.bindings[0] = Bind(x, total);
    o.bindings[1] = masked ? Bind(widths, batches) : Bind(x, 1);
    o.bindings[2] = Bind(x, 1);
    o.bindings[3] = Bind(out, planes);
    o.bindings[4] = Bind(x, 1);
    o.params = {U32(planes),
                1,
                U32(planes),
                U32(spatial),
                cooperative ? 1u : 0u,
                masked ? 1u : 0u,
                masked ? U32(channels) : 0u,
                masked ? U32(height) : 0u,
                0,
                0,
                37};
    o.groups_x = cooperative ? U32(planes) : U32((planes + 255) / 256);
    return Runtime().RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::SpatialMean(const VulkanTensorSlot& x, VulkanTensorSlot& out,
                                    std::size_t batches, int channels, std::size_t spatial) {
    if (state_ == nullptr || !x.valid || !out.valid) return false;
    return RunSpatialMean(x.index, out.index, batches, channels, spatial, 0xFFFFFFFFu, 0);
}

bool VulkanTensorArena::SpatialMeanMasked(const VulkanTensorSlot& x, VulkanTensorSlot& out,
                                          std::size_t batches, int channels, std::size_t spatial,
                                          const VulkanTensorSlot& widths, std::size_t height) {
    if (state_ == nullptr || !x.valid || !out.valid || !widths.valid) return false;
    return RunSpatialMean(x.index, out.index, batches, channels, spatial, widths.index, height);
}

bool VulkanTensorArena::MaskWidth(VulkanTensorSlot& x, const VulkanTensorSlot& widths,
                                  std::size_t batches, std::size_t per_batch, std::size_t width,
                                  std::size_t min_width) {
    if (state_ == nullptr || !x.valid || !widths.valid || batches == 0 || per_batch == 0
        || width == 0 || width < min_width || per_batch % width != 0
        || !Fits32(static_cast<std::uint64_t>(batches) * per_batch))
        return false;
    if (!Runtime().Initialize()) return false;
    if (width == min_width) return true;
    const std::uint64_t total = static_cast<std::uint64_t>(batches) * per_batch;
    const std::uint64_t rows = total / width;
    const std::uint64_t count = rows * (width - min_width);
    ArenaOp o;
    for (auto& b : o.bindings)
        b = Bind(x.index, total);
    o.bindings[1] = Bind(widths.index, batches);
    o.params = {U32(count), 1, U32(width), U32(per_batch), U32(min_width), 0, 0, 0, 0, 0, 69};
    o.groups_x = Groups1024(count);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::SqueezeExcitationGate(const VulkanTensorSlot& x, const VulkanTensorSlot& w1,
                                              const VulkanTensorSlot& b1,
                                              const VulkanTensorSlot& w2,
                                              const VulkanTensorSlot& b2, VulkanTensorSlot& out,
                                              std::size_t batches, int channels, int reduced,
                                              std::size_t spatial, float alpha, float beta,
                                              const VulkanTensorSlot* widths, std::size_t height) {
    if (state_ == nullptr || !x.valid || !w1.valid || !b1.valid || !w2.valid || !b2.valid
        || spatial == 0 || reduced <= 0 || channels <= 0 || batches == 0 || !out.valid
        || x.count != static_cast<std::uint64_t>(batches) * channels * spatial
        || out.count != x.count)
        return false;
    VulkanTensorSlot pooled = Acquire(batches * static_cast<std::size_t>(channels), "se.pooled");
    VulkanTensorSlot hidden = Acquire(batches * static_cast<std::size_t>(reduced), "se.hidden");
    VulkanTensorSlot gate = Acquire(batches * static_cast<std::size_t>(channels), "se.gate");
    bool ok = pooled.valid && hidden.valid && gate.valid;
    if (ok)
        ok = widths != nullptr
                 ? SpatialMeanMasked(x, pooled, batches, channels, spatial, *widths, height)
                 : SpatialMean(x, pooled, batches, channels, spatial);
    ok = ok
         && PointwiseConv(pooled, w1, b1, hidden, batches, channels, reduced, 1, true, false, false,
                          false);
    ok = ok
         && PointwiseConv(hidden, w2, b2, gate, batches, reduced, channels, 1, false, false, false,
                          false);
    ok = ok && UnaryInplace(gate, VulkanUnaryOp::HardSigmoid, alpha, beta);
    ok = ok
         && BinaryBroadcast(x, gate, out, batches, spatial, static_cast<std::size_t>(channels),
                            false, static_cast<kernels::BinaryOp>(2));
    Release(pooled);
    Release(hidden);
    Release(gate);
    return ok;
}

}  // namespace zizir::detail
