// Convolution operators of the arena: pointwise, depthwise, full, transposed, pooling.
#include <cstdio>
#include <cstdlib>

#include "arena_state.h"

namespace zizir::detail {

namespace {

ArenaBinding Bind(std::uint32_t index, std::uint64_t elements) {
    return ArenaBinding{index, 0, elements};
}

bool NativePointwiseWanted(std::size_t spatial, std::size_t in_channels, std::size_t out_channels) {
    static const bool disabled = EnvSet("ZUZAR_METAL_DISABLE_NATIVE");
    if (disabled) return false;
    return spatial >= 32 && in_channels >= 8 && out_channels >= 8 && SubsetRequested();
}

bool NativeConvWanted(std::size_t plane, int stride_h, int stride_w) {
    static const bool disabled =
        EnvSet("ZUZAR_METAL_DISABLE_NATIVE") || EnvSet("ZUZAR_METAL_DISABLE_NATIVE_CONV");
    return !disabled && stride_h == stride_w && plane >= 64 && (stride_h == 1 || stride_h == 2)
           && SubsetRequested();
}

std::uint32_t PointwiseGroupsX(int in_channels, int out_channels, std::uint64_t spatial,
                               std::uint64_t count) {
    if (in_channels > 1024) return Groups1024(count);
    return U32(((static_cast<std::uint64_t>(out_channels) + 3) / 4) * ((spatial + 255) / 256));
}

bool RunArenaPointwise(std::uint32_t input, std::uint32_t weight, std::uint32_t bias,
                       std::uint32_t output, std::size_t batches, int in_channels, int out_channels,
                       std::size_t spatial, bool relu, bool swish, bool gelu, bool hardswish) {
    if (batches == 0 || in_channels <= 0 || out_channels <= 0 || spatial == 0 || !Fits32(batches)
        || !Fits32(spatial) || static_cast<int>(relu) + swish + gelu + hardswish > 1)
        return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(in_channels) * batches * spatial;
    const std::uint64_t out_total = static_cast<std::uint64_t>(out_channels) * batches * spatial;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t weights = static_cast<std::uint64_t>(out_channels) * in_channels;
    const std::uint64_t count = static_cast<std::uint64_t>(out_channels) * spatial;
    ArenaOp o;
    o.bindings[0] = Bind(input, in_total);
    o.bindings[1] = Bind(weight, weights);
    o.bindings[2] = Bind(bias, U32(out_channels));
    o.bindings[3] = Bind(output, out_total);
    o.bindings[4] = Bind(input, in_total);
    const std::uint32_t mode = relu ? 4 : swish ? 7 : gelu ? 55 : hardswish ? 12 : 3;
    o.params = {U32(count),
                U32(batches),
                hardswish ? 0x3E2AAAABu : 0u,
                hardswish ? 0x3F000000u : 0u,
                0,
                NativePointwiseWanted(spatial, U32(in_channels), U32(out_channels)) ? 1u : 0u,
                1,
                U32(spatial),
                U32(in_channels),
                U32(out_channels),
                mode};
    o.groups_x = PointwiseGroupsX(in_channels, out_channels, spatial, count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::PointwiseConv(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                                      const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                                      std::size_t batches, int in_channels, int out_channels,
                                      std::size_t spatial, bool relu, bool swish, bool gelu,
                                      bool hardswish) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid
        || static_cast<int>(relu) + swish + gelu + hardswish > 1)
        return false;
    return RunArenaPointwise(in.index, weight.index, bias.index, out.index, batches, in_channels,
                             out_channels, spatial, relu, swish, gelu, hardswish);
}

bool VulkanTensorArena::PointwiseConvAdd(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                                         const VulkanTensorSlot& bias,
                                         const VulkanTensorSlot& residual, VulkanTensorSlot& out,
                                         std::size_t batches, int in_channels, int out_channels,
                                         std::size_t spatial, bool relu, bool swish) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !residual.valid
        || !out.valid || (relu && swish) || batches == 0 || in_channels <= 0 || out_channels <= 0
        || spatial == 0 || !Fits32(batches) || !Fits32(spatial))
        return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(in_channels) * batches * spatial;
    const std::uint64_t out_total = static_cast<std::uint64_t>(out_channels) * batches * spatial;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t weights = static_cast<std::uint64_t>(out_channels) * in_channels;
    const std::uint64_t count = static_cast<std::uint64_t>(out_channels) * spatial;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(weight.index, weights);
    o.bindings[2] = Bind(bias.index, U32(out_channels));
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(residual.index, out_total);
    o.params = {U32(count),
                U32(batches),
                0,
                0,
                0,
                NativePointwiseWanted(spatial, U32(in_channels), U32(out_channels)) ? 1u : 0u,
                1,
                U32(spatial),
                U32(in_channels),
                U32(out_channels),
                relu    ? 6u
                : swish ? 9u
                        : 5u};
    o.groups_x = PointwiseGroupsX(in_channels, out_channels, spatial, count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::PointwiseConvTail(const VulkanTensorSlot& in,
                                          const VulkanTensorSlot& weight,
                                          const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                                          std::size_t batches, int in_channels, int out_channels,
                                          std::size_t spatial) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid || spatial == 0
        || batches == 0 || in_channels <= 0 || out_channels <= 0 || !Fits32(batches)
        || !Fits32(spatial))
        return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(in_channels) * batches * spatial;
    const std::uint64_t out_total = static_cast<std::uint64_t>(out_channels) * batches * spatial;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t weights = static_cast<std::uint64_t>(out_channels) * in_channels;
    const std::uint64_t count = static_cast<std::uint64_t>(out_channels) * spatial;
    ArenaOp o;
    o.program = ArenaProgram::pointwise_tail;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(weight.index, weights);
    o.bindings[2] = Bind(bias.index, U32(out_channels));
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(in.index, in_total);
    o.params = {U32(count),       U32(batches),      0, 0, 0, 0, 1, U32(spatial),
                U32(in_channels), U32(out_channels), 56};
    o.groups_x = Groups1024(count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::ExpandGeluProjectAdd(const VulkanTensorSlot& in,
                                             const VulkanTensorSlot& expand_weight,
                                             const VulkanTensorSlot& biases,
                                             const VulkanTensorSlot& project_weight,
                                             VulkanTensorSlot& out, std::size_t batches,
                                             int channels, int hidden, std::size_t spatial) {
    if (state_ == nullptr || !in.valid || !expand_weight.valid || !biases.valid
        || !project_weight.valid || !out.valid)
        return false;
    if (!Fits32(batches) || !Fits32(spatial) || hidden > 256 || batches == 0 || spatial == 0
        || channels <= 0 || hidden <= 0)
        return false;
    if (!Runtime().Initialize() || EnvSet("ZUZAR_DISABLE_VULKAN_EXPAND_PROJECT")) return false;
    const std::uint64_t total = static_cast<std::uint64_t>(spatial) * batches * channels;
    if (!Fits32(total)) return false;
    const std::uint64_t weights = static_cast<std::uint64_t>(hidden) * channels;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, total);
    o.bindings[1] = Bind(expand_weight.index, weights);
    o.bindings[2] = Bind(biases.index, static_cast<std::uint64_t>(channels) + hidden);
    o.bindings[3] = Bind(out.index, total);
    o.bindings[4] = Bind(project_weight.index, weights);
    o.params = {U32(static_cast<std::uint64_t>(channels) * spatial),
                U32(batches),
                U32(channels),
                U32(hidden),
                U32(spatial),
                0,
                0,
                0,
                0,
                0,
                58};
    o.groups_x = U32((spatial + 15) / 16);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

// ---- depthwise ----

namespace {

int TailSlices(int channels) {
    const char* text = std::getenv("ZUZAR_GPU_TAIL_SLICES");
    if (text == nullptr) return 4;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > channels) return 4;
    return static_cast<int>(v);
}

bool RunArenaDepthwise(std::uint32_t input, std::uint32_t weight, std::uint32_t bias,
                       std::uint32_t output, std::size_t batches, int channels, int in_h, int in_w,
                       int out_h, int out_w, int kernel_h, int kernel_w, int stride_h, int stride_w,
                       int pad_top, int pad_left, int code, bool scalar) {
    if (channels < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1 || kernel_h < 1
        || kernel_w < 1 || stride_h < 1 || stride_w < 1 || pad_top < 0 || pad_top > 255
        || pad_left < 0 || pad_left > 255 || batches == 0 || !Fits32(batches))
        return false;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(channels) * batches * in_h * in_w;
    const std::uint64_t out_total = static_cast<std::uint64_t>(channels) * batches * out_h * out_w;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t plane = static_cast<std::uint64_t>(out_h) * out_w;
    const std::uint64_t taps = static_cast<std::uint64_t>(channels) * kernel_h * kernel_w;
    const bool scalar_tail = code == 0 && scalar;
    ArenaOp o;
    o.bindings[0] = Bind(input, in_total);
    o.bindings[1] = Bind(weight, taps);
    o.bindings[2] = Bind(bias, U32(channels));
    o.bindings[3] = Bind(output, out_total);
    o.bindings[4] = Bind(weight, taps);
    const std::uint32_t pads = (U32(pad_top) << 16) | (U32(pad_left) << 24);
    o.params = {U32(plane * channels),
                U32(batches),
                U32(kernel_h),
                U32(kernel_w),
                U32(stride_h),
                U32(stride_w),
                U32(out_w),
                U32(in_h),
                U32(in_w),
                U32(out_h),
                pads | (scalar_tail ? 52u : U32(code + 13))};
    o.groups_y = U32(batches);
    if (scalar_tail) {
        bool has_tail_program;
        {
            std::lock_guard<std::mutex> lock(rt.mutex);
            for (const ArenaBinding& b : o.bindings)
                if (!rt.UsableLocked(b.index, b.offset + b.elements)) return false;
            if (rt.recording && rt.recording_graph == nullptr
                && EnvSet("ZUZAR_ENABLE_VULKAN_ISOLATED_DEPTHWISE_TAIL"))
                return rt.RunIsolatedDepthwiseTailLocked(o);
            has_tail_program = rt.pipelines[1] != VK_NULL_HANDLE;
        }
        if (has_tail_program && !EnvSet("ZUZAR_DISABLE_VULKAN_DEDICATED_DEPTHWISE_TAIL")) {
            o.program = ArenaProgram::depthwise_tail;
            o.groups_x = U32(channels);
            return rt.RunArenaOp(o);
        }
        const int slices = TailSlices(channels);
        // A slice carries its first channel where the pads would go, so slices assume pads
        // of 1; other layers run as one dispatch.
        if (batches == 1 && slices >= 2 && slices <= channels && pad_top == 1 && pad_left == 1) {
            const int per = (channels + slices - 1) / slices;
            const bool submit_each = EnvSet("ZUZAR_GPU_TAIL_SUBMIT_SLICES");
            for (int first = 0; first < channels; first += per) {
                const int n = std::min(channels - first, per);
                if (EnvSet("ZUZAR_GPU_ONLY_TRACE"))
                    std::fprintf(stderr,
                                 "Vulkan scalar depthwise tail slice channels=%d+%d of %d\n", first,
                                 n, channels);
                ArenaOp slice = o;
                slice.params.mode = (U32(first) << 16) | 53u;
                slice.groups_x = U32((static_cast<std::uint64_t>(n) * plane + 255) / 256);
                if (!rt.RunArenaOp(slice)) return false;
                if (submit_each && first + n < channels) {
                    std::lock_guard<std::mutex> lock(rt.mutex);
                    if (!rt.SubmitSliceLocked()) return false;
                }
            }
            return true;
        }
        o.groups_x = U32((plane * channels + 255) / 256);
        return rt.RunArenaOp(o);
    }
    o.groups_x = plane < 1024 ? Groups1024(plane * channels)
                              : U32(((plane + 1023) / 1024) * static_cast<std::uint64_t>(channels));
    return rt.RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::DepthwiseConv(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                                      const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                                      std::size_t batches, int channels, int in_h, int in_w,
                                      int out_h, int out_w, int kernel_h, int kernel_w,
                                      int stride_h, int stride_w, int pad_top, int pad_left,
                                      bool relu, bool swish, bool hardswish) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid
        || (swish && hardswish) || (relu && (swish || hardswish)))
        return false;
    const int code = relu ? 7 : swish ? 8 : hardswish ? 9 : 0;
    return RunArenaDepthwise(in.index, weight.index, bias.index, out.index, batches, channels, in_h,
                             in_w, out_h, out_w, kernel_h, kernel_w, stride_h, stride_w, pad_top,
                             pad_left, code, false);
}

bool VulkanTensorArena::DepthwiseConvScalar(const VulkanTensorSlot& in,
                                            const VulkanTensorSlot& weight,
                                            const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                                            std::size_t batches, int channels, int in_h, int in_w,
                                            int out_h, int out_w, int kernel_h, int kernel_w,
                                            int stride_h, int stride_w, int pad_top, int pad_left) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid) return false;
    return RunArenaDepthwise(in.index, weight.index, bias.index, out.index, batches, channels, in_h,
                             in_w, out_h, out_w, kernel_h, kernel_w, stride_h, stride_w, pad_top,
                             pad_left, 0, true);
}

bool VulkanTensorArena::DepthwisePointwiseFused(
    const VulkanTensorSlot& in, const VulkanTensorSlot& dw_weight, const VulkanTensorSlot& biases,
    const VulkanTensorSlot& pw_weight, VulkanTensorSlot& out, std::size_t batches, int channels,
    int out_channels, int height, int width, bool gelu) {
    if (state_ == nullptr || !in.valid || !dw_weight.valid || !biases.valid || !pw_weight.valid
        || !out.valid)
        return false;
    if (batches == 0 || !Fits32(batches) || channels < 1 || channels > 256 || out_channels <= 0
        || height <= 0 || width <= 0)
        return false;
    const std::uint64_t plane = static_cast<std::uint64_t>(height) * width;
    const std::uint64_t in_total = static_cast<std::uint64_t>(channels) * batches * plane;
    const std::uint64_t out_total = static_cast<std::uint64_t>(out_channels) * batches * plane;
    if (!Fits32(plane) || !Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t bias_count = static_cast<std::uint64_t>(channels) + out_channels;
    const std::uint64_t pw = static_cast<std::uint64_t>(out_channels) * channels;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(dw_weight.index, 9ull * channels);
    o.bindings[2] = Bind(biases.index, bias_count);
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(pw_weight.index, pw);
    o.params = {U32(plane * out_channels),
                U32(batches),
                U32(channels),
                U32(height),
                U32(width),
                U32(out_channels),
                0,
                0,
                0,
                0,
                gelu ? 63u : 62u};
    const std::uint64_t tile = std::min<std::uint64_t>(16, 4096 / channels);
    o.groups_x = U32((plane + tile - 1) / tile);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

// ---- full convolutions ----

bool VulkanTensorArena::Conv2d(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                               const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                               std::size_t batches, int in_channels, int out_channels, int in_h,
                               int in_w, int out_h, int out_w, int kernel_h, int kernel_w,
                               int stride_h, int stride_w, int pad_top, int pad_left, bool relu,
                               bool swish, bool sigmoid, bool hardswish) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid
        || static_cast<int>(relu) + swish + sigmoid + hardswish > 1)
        return false;
    const int code = relu ? 1 : swish ? 12 : sigmoid ? 13 : hardswish ? 14 : 0;
    if (in_channels < 1 || out_channels < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1
        || kernel_h < 1 || kernel_w < 1 || stride_h < 1 || batches == 0 || !Fits32(batches)
        || pad_top < 0 || pad_top > 255 || pad_left < 0 || pad_left > 255 || stride_w != stride_h)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(in_channels) * batches * in_h * in_w;
    const std::uint64_t plane = static_cast<std::uint64_t>(out_h) * out_w;
    const std::uint64_t out_total = plane * out_channels * batches;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    const std::uint64_t filter = static_cast<std::uint64_t>(in_channels) * kernel_h * kernel_w;
    const std::uint64_t weights = filter * out_channels;
    const bool three = kernel_h == 3 && kernel_w == 3;
    const bool spatial =
        three && plane >= 2048 && (code == 0 || code == 1)
        && !EnvSet("ZUZAR_DISABLE_VULKAN_CONV2D_SPATIAL")
        && ((stride_h == 1 && in_channels <= 64) || (stride_h == 2 && in_channels <= 32));
    const bool native = !spatial && (code == 0 || code == 1) && three
                        && NativeConvWanted(plane, stride_h, stride_w);
    const std::uint64_t count = plane * out_channels;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(weight.index, weights);
    o.bindings[2] = Bind(bias.index, U32(out_channels));
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(in.index, in_total);
    const std::uint32_t pads = (U32(pad_top) << 16) | (U32(pad_left) << 24);
    const std::uint32_t mode =
        pads | ((spatial || native) ? (50u + (code == 1 ? 1u : 0u)) : U32(code + 14));
    o.params = {U32(count), U32(batches),  U32(in_channels), U32(in_h),     U32(in_w), U32(out_h),
                U32(out_w), U32(kernel_h), U32(kernel_w),    U32(stride_h), mode};
    if (spatial || native) {
        o.groups_x = U32(((static_cast<std::uint64_t>(out_w) + 15) / 16)
                         * ((static_cast<std::uint64_t>(out_h) + 15) / 16)
                         * ((static_cast<std::uint64_t>(out_channels) + 3) / 4));
    } else if (stride_h == 1 && plane >= 2048 && filter <= 4096) {
        if (EnvSet("ZUZAR_DISABLE_VULKAN_CONV2D_TILE")) {
            o.groups_x = Groups1024(count);
        } else {
            const std::uint64_t blocks = (three && filter * 4 <= 4096)
                                             ? (static_cast<std::uint64_t>(out_channels) + 3) / 4
                                             : static_cast<std::uint64_t>(out_channels);
            o.groups_x = U32(((plane + 1023) / 1024) * blocks);
        }
    } else {
        o.groups_x = Groups1024(count);
    }
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::ConvTranspose2x2(const VulkanTensorSlot& in, const VulkanTensorSlot& weight,
                                         const VulkanTensorSlot& bias, VulkanTensorSlot& out,
                                         std::size_t batches, int in_channels, int out_channels,
                                         int in_h, int in_w, int activation) {
    if (state_ == nullptr || !in.valid || !weight.valid || !bias.valid || !out.valid || in_w <= 0
        || in_h <= 0 || out_channels <= 0 || in_channels <= 0 || batches == 0 || !Fits32(batches))
        return false;
    if (!Runtime().Initialize()) return false;
    static const bool fuse_act = !EnvSet("ZUZAR_DISABLE_GPU_FUSE_CONVTRANSPOSE_ACT");
    const std::uint64_t in_plane = static_cast<std::uint64_t>(in_h) * in_w;
    const std::uint64_t out_plane = 4 * in_plane;
    const std::uint64_t count = out_plane * out_channels;
    const std::uint64_t in_total = in_plane * batches * in_channels;
    if (!Fits32(in_total) || !Fits32(count * batches)) return false;
    const std::uint64_t weights = 4ull * in_channels * out_channels;
    const bool tiled = in_plane >= 4096 && in_channels <= 1024
                       && !EnvSet("ZUZAR_DISABLE_VULKAN_CONVTRANSPOSE_TILE");
    std::uint32_t mode = 16u | (tiled ? 1u : 0u);
    if (fuse_act && activation == 1) mode |= 0x10000u;
    if (fuse_act && activation == 2) mode |= 0x20000u;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(weight.index, weights);
    o.bindings[2] = Bind(bias.index, U32(out_channels));
    o.bindings[3] = Bind(out.index, count * batches);
    o.bindings[4] = Bind(in.index, in_total);
    o.params = {U32(count),
                U32(batches),
                U32(in_channels),
                U32(out_channels),
                U32(in_h),
                U32(in_w),
                0,
                0,
                0,
                0,
                mode};
    o.groups_x = tiled ? U32(((out_plane + 1023) / 1024) * out_channels) : Groups1024(count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::ConvTranspose2x2Chain(
    const VulkanTensorSlot& in, const VulkanTensorSlot& weight1, const VulkanTensorSlot& bias1,
    const VulkanTensorSlot& packed2, VulkanTensorSlot& out, std::size_t batches, int in_channels,
    int mid_channels, int out_channels, int in_h, int in_w) {
    if (state_ == nullptr || !in.valid || !weight1.valid || !bias1.valid || !packed2.valid
        || !out.valid || out_channels > 16 || mid_channels > 64 || in_channels > 64 || batches == 0
        || !Fits32(batches) || in_channels <= 0 || mid_channels <= 0 || out_channels <= 0
        || in_h <= 0 || in_w <= 0)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t count = 16ull * in_h * in_w * out_channels;
    const std::uint64_t in_total = static_cast<std::uint64_t>(batches) * in_channels * in_h * in_w;
    if (!Fits32(in_total) || !Fits32(count * batches)) return false;
    const std::uint64_t w1 = 4ull * mid_channels * in_channels;
    const std::uint64_t p2 = static_cast<std::uint64_t>(out_channels) * (4ull * mid_channels + 1);
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(weight1.index, w1);
    o.bindings[2] = Bind(bias1.index, U32(mid_channels));
    o.bindings[3] = Bind(out.index, count * batches);
    o.bindings[4] = Bind(packed2.index, p2);
    o.params = {U32(count),
                U32(batches),
                U32(in_channels),
                U32(mid_channels),
                U32(in_h),
                U32(in_w),
                U32(out_channels),
                0,
                0,
                0,
                67};
    o.groups_x = Groups1024(count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::NearestResize2xAdd(const VulkanTensorSlot& low,
                                           const VulkanTensorSlot& skip, VulkanTensorSlot& out,
                                           std::size_t batches, int channels, int in_h, int in_w) {
    if (state_ == nullptr || !low.valid || !skip.valid || !out.valid || channels <= 0 || in_h <= 0
        || in_w <= 0 || batches == 0 || !Fits32(batches))
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t l = static_cast<std::uint64_t>(channels) * in_h * in_w * batches;
    if (!Fits32(l) || !Fits32(4 * l)) return false;
    ArenaOp o;
    o.bindings[0] = Bind(low.index, l);
    o.bindings[1] = Bind(low.index, 1);
    o.bindings[2] = Bind(low.index, 1);
    o.bindings[3] = Bind(out.index, 4 * l);
    o.bindings[4] = Bind(skip.index, 4 * l);
    const std::uint64_t count = 4ull * channels * in_h * in_w;
    o.params = {U32(count), U32(batches), 0, 0, 0, 0, 1, U32(in_h), U32(in_w), U32(channels), 18};
    o.groups_x = Groups1024(count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::Pool2d(const VulkanTensorSlot& in, VulkanTensorSlot& out,
                               std::size_t batches, int channels, int in_h, int in_w, int out_h,
                               int out_w, int kernel_h, int kernel_w, int stride_h, int stride_w,
                               int pad_top, int pad_left, bool average) {
    if (state_ == nullptr || !in.valid || !out.valid || channels < 1 || in_h < 1 || in_w < 1
        || out_h < 1 || out_w < 1 || kernel_h < 1 || kernel_w < 1 || stride_h < 1 || stride_w < 1
        || pad_top < 0 || pad_left < 0 || stride_h > 255 || stride_w > 255 || pad_top > 255
        || pad_left > 255 || batches == 0 || !Fits32(batches))
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t in_total = static_cast<std::uint64_t>(channels) * batches * in_h * in_w;
    const std::uint64_t count = static_cast<std::uint64_t>(out_h) * out_w * channels;
    const std::uint64_t out_total = count * batches;
    if (!Fits32(in_total) || !Fits32(out_total)) return false;
    ArenaOp o;
    o.bindings[0] = Bind(in.index, in_total);
    o.bindings[1] = Bind(in.index, 1);
    o.bindings[2] = Bind(in.index, 1);
    o.bindings[3] = Bind(out.index, out_total);
    o.bindings[4] = Bind(in.index, 1);
    o.params = {U32(count),
                U32(batches),
                (U32(pad_left) << 16) | (U32(pad_top) << 8) | (average ? 1u : 0u),
                U32(channels),
                U32(in_h),
                U32(in_w),
                U32(out_h),
                U32(out_w),
                U32(kernel_h),
                U32(kernel_w),
                40u | (U32(stride_h) << 16) | (U32(stride_w) << 24)};
    o.groups_x = Groups1024(count);
    o.groups_y = U32(batches);
    return Runtime().RunArenaOp(o);
}

}  // namespace zizir::detail
