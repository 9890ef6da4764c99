// The image front end and detection post-processing of the arena.
#include <cmath>
#include <cstring>

#include "arena_state.h"

namespace zizir::detail {

namespace {

ArenaBinding Bind(std::uint32_t index, std::uint64_t elements, std::uint64_t offset = 0) {
    return ArenaBinding{index, offset, elements};
}

constexpr float kMeanStd[6] = {0.0171247534f, -2.11790395f,  0.0175070036f,
                               -2.03571439f,  0.0174291935f, -1.80444443f};
constexpr float kSymmetric[6] = {0.00784313772f, -1.0f,          0.00784313772f,
                                 -1.0f,          0.00784313772f, -1.0f};
constexpr std::uint64_t kPixelLimit = 1431655766ull;

bool RunArenaRgbResize(std::uint32_t src, std::uint32_t dst, int source_w, int source_h, int left,
                       int top, int region_w, int region_h, int out_w, int out_h, bool symmetric,
                       std::size_t dst_offset, int content_w, std::uint32_t norm_index) {
    if (source_w < 1 || source_h < 1 || region_w < 1 || region_h < 1 || out_w < 1 || out_h < 1
        || left < 0 || top < 0 || left + static_cast<std::int64_t>(region_w) > source_w
        || top + static_cast<std::int64_t>(region_h) > source_h)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t source_pixels = static_cast<std::uint64_t>(source_w) * source_h;
    const std::uint64_t out_pixels = static_cast<std::uint64_t>(out_w) * out_h;
    if (source_pixels >= kPixelLimit || out_pixels >= kPixelLimit) return false;
    const std::uint64_t out_count = 3 * out_pixels;
    if (dst_offset > UINT64_MAX - out_count) return false;
    const std::uint64_t source_bytes = 3 * source_pixels;
    const bool custom = norm_index != 0xFFFFFFFFu;
    ArenaOp o;
    o.bindings[0] = Bind(src, (source_bytes + 3) / 4);
    o.bindings[1] = Bind(src, 1);
    o.bindings[2] = Bind(src, 1);
    o.bindings[3] = Bind(dst, out_count, dst_offset);
    o.bindings[4] = custom ? Bind(norm_index, 6) : Bind(src, 1);
    std::uint32_t mode = symmetric ? 47u : 46u;
    if (custom) mode |= 0x8000u;
    if (content_w > 0 && content_w < out_w) mode += U32(content_w) * 65536u;
    o.params = {U32(out_count), 1,          U32(source_w), U32(source_h),
                U32(left),      U32(top),   U32(region_w), U32(region_h),
                U32(out_w),     U32(out_h), mode};
    o.groups_x = Groups1024(out_count);
    o.stage_index = src;
    o.stage_count = source_bytes;
    o.clean_index = dst;
    // The packed source holds one byte per element of its live count.
    return Runtime().RunArenaOp(o, {{src, source_bytes}});
}

}  // namespace

bool VulkanTensorArena::UploadRgb8(const VulkanTensorSlot& slot, const unsigned char* bytes,
                                   std::size_t len) {
    if (state_ == nullptr || len == 0 || bytes == nullptr || !slot.valid || 4 * slot.count < len)
        return false;
    float* mapped = mapped_data(slot);
    if (mapped == nullptr) return false;
    auto* out = reinterpret_cast<unsigned char*>(mapped);
    std::memcpy(out, bytes, len);
    if (len % 4 != 0) std::memset(out + len, 0, 4 - len % 4);
    return FlushHostWrites(slot, (len + 3) / 4);
}

int VulkanTensorArena::NormSlotFor(bool symmetric, const float* six) {
    if (state_ == nullptr) return -2;
    bool zero = true;
    for (int i = 0; i < 6; ++i)
        zero = zero && six[i] == 0.0f;
    if (zero) return -1;
    const float* builtin = symmetric ? kSymmetric : kMeanStd;
    bool same = true;
    for (int c = 0; c < 3; ++c) {
        const float scale = builtin[2 * c], offset = builtin[2 * c + 1];
        same = same && std::fabs(six[2 * c] - scale) <= 1e-6f
               && std::fabs(six[2 * c + 1] - offset) <= std::max(std::fabs(offset), 1.0f) * 1e-6f;
    }
    if (same) return -1;
    State& s = *state_;
    if (!s.norm_slot.valid) s.norm_slot = Acquire(8, "norm", true);
    if (!s.norm_slot.valid) return -2;
    if (s.norm_slot.count > 5 && std::memcmp(six, s.norm_values, sizeof(s.norm_values)) == 0) {
        bool exact = true;
        for (int i = 0; i < 6; ++i)
            exact = exact && six[i] == s.norm_values[i];
        if (exact) return static_cast<int>(s.norm_slot.index);
    }
    if (!Upload(s.norm_slot, six, 6)) return -2;
    std::memcpy(s.norm_values, six, sizeof(s.norm_values));
    return static_cast<int>(s.norm_slot.index);
}

bool VulkanTensorArena::ResizeRgbToNchw(const VulkanTensorSlot& src, VulkanTensorSlot& dst,
                                        int source_w, int source_h, int left, int top, int region_w,
                                        int region_h, int out_w, int out_h, float scale0,
                                        float offset0, float scale1, float offset1, float scale2,
                                        float offset2) {
    return ResizeRgbToNchwAt(src, dst, 0, source_w, source_h, left, top, region_w, region_h, out_w,
                             out_h, scale0, offset0, scale1, offset1, scale2, offset2, 0);
}

bool VulkanTensorArena::ResizeRgbToNchwAt(const VulkanTensorSlot& src, VulkanTensorSlot& dst,
                                          std::size_t dst_offset, int source_w, int source_h,
                                          int left, int top, int region_w, int region_h, int out_w,
                                          int out_h, float scale0, float offset0, float scale1,
                                          float offset1, float scale2, float offset2,
                                          int content_w) {
    if (state_ == nullptr || !src.valid || !dst.valid) return false;
    const bool symmetric = out_h == 48;
    const float six[6] = {scale0, offset0, scale1, offset1, scale2, offset2};
    const int norm = NormSlotFor(symmetric, six);
    if (norm == -2) return false;
    return RunArenaRgbResize(src.index, dst.index, source_w, source_h, left, top, region_w,
                             region_h, out_w, out_h, symmetric, dst_offset, content_w,
                             norm < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(norm));
}

bool VulkanTensorArena::ResizeRgbBatchToNchw(const VulkanTensorSlot& src, VulkanTensorSlot& dst,
                                             int batches, int source_w, int source_h, int out_w,
                                             int out_h) {
    if (state_ == nullptr || !src.valid || !dst.valid || batches <= 0 || source_w <= 0
        || source_h <= 0 || out_w <= 0 || out_h <= 0)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t source_pixels = static_cast<std::uint64_t>(source_w) * source_h;
    const std::uint64_t out_pixels = static_cast<std::uint64_t>(out_w) * out_h;
    if (source_pixels >= kPixelLimit || out_pixels >= kPixelLimit) return false;
    const std::uint64_t source_bytes = static_cast<std::uint64_t>(batches) * 3 * source_pixels;
    const std::uint64_t out_total = static_cast<std::uint64_t>(batches) * 3 * out_pixels;
    ArenaOp o;
    o.bindings[0] = Bind(src.index, (source_bytes + 3) / 4);
    o.bindings[1] = Bind(src.index, 1);
    o.bindings[2] = Bind(src.index, 1);
    o.bindings[3] = Bind(dst.index, out_total);
    o.bindings[4] = Bind(src.index, 1);
    o.params = {U32(3 * out_pixels), U32(batches),  U32(source_w), U32(source_h), 0, 0,
                U32(source_w),       U32(source_h), U32(out_w),    U32(out_h),    46};
    o.groups_x = Groups1024(3 * out_pixels);
    o.groups_y = U32(batches);
    o.stage_index = src.index;
    o.stage_count = source_bytes;
    // The packed source holds one byte per element of its live count.
    return Runtime().RunArenaOp(o, {{src.index, source_bytes}});
}

// ---- detection post-processing ----

bool VulkanTensorArena::DbPostprocess(const VulkanTensorSlot& prob, std::size_t offset, int map_h,
                                      int map_w, int page_w, int page_h, float threshold,
                                      float box_threshold, float unclip_ratio,
                                      std::vector<VulkanDbBox>& boxes, bool dilate) {
    boxes.clear();
    if (state_ == nullptr || page_h <= 0 || page_w <= 0 || map_w <= 0 || map_h <= 0 || !prob.valid
        || prob.count < offset)
        return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(map_h) * map_w;
    if (prob.count - offset < pixels) return false;
    constexpr std::size_t kOut = 5121;
    VulkanTensorSlot work = Acquire(2 * pixels, "db.work");
    VulkanTensorSlot out = Acquire(kOut, "db.out");
    auto release = [&] {
        Release(out);
        Release(work);
    };
    if (!work.valid || !out.valid) {
        release();
        return false;
    }
    bool ok =
        Runtime().Initialize() && Fits32(pixels) && offset <= UINT64_MAX - pixels && page_h > 0;
    if (ok) {
        ArenaOp o;
        o.bindings[0] = Bind(prob.index, pixels, offset);
        o.bindings[1] = Bind(work.index, 2 * pixels);
        o.bindings[2] = Bind(out.index, kOut);
        o.bindings[3] = Bind(out.index, kOut);
        o.bindings[4] = Bind(prob.index, 1);
        o.params = {U32(pixels),
                    dilate ? 2u : 1u,
                    Bits(threshold),
                    Bits(box_threshold),
                    Bits(unclip_ratio),
                    U32(page_w),
                    U32(page_h),
                    U32(map_h),
                    U32(map_w),
                    U32((kOut - 1) / 5),
                    54};
        ok = Runtime().RunArenaOp(o);
    }
    std::vector<float> result(kOut);
    ok = ok && Download(result.data(), out, kOut);
    release();
    if (!ok) return false;
    const long n = std::lround(result[0]);
    if (n < 0 || n > 1024) return false;
    for (long k = 0; k < n; ++k) {
        const float* r = &result[1 + 5 * static_cast<std::size_t>(k)];
        boxes.push_back({r[0], r[1], r[2], r[3], r[4]});
    }
    return true;
}

bool VulkanTensorArena::ThresholdToMask(const VulkanTensorSlot& prob, unsigned char* mask,
                                        std::size_t len, float threshold) {
    if (state_ == nullptr || len == 0 || mask == nullptr || !prob.valid || prob.count < len)
        return false;
    VulkanTensorSlot temp = Acquire(len, "mask");
    if (!temp.valid) return false;
    bool ok = Fits32(len) && Runtime().Initialize();
    if (ok) {
        ArenaOp o;
        for (auto& b : o.bindings)
            b = Bind(prob.index, len);
        o.bindings[3] = Bind(temp.index, len);
        o.params = {U32(len), 1, Bits(threshold), 0, 0, 0, 0, 0, 0, 0, 49};
        o.groups_x = Groups1024(len);
        ok = Runtime().RunArenaOp(o);
    }
    std::vector<float> values(ok ? len : 0);
    ok = ok && Download(values.data(), temp, len);
    Release(temp);
    if (!ok) return false;
    for (std::size_t i = 0; i < len; ++i)
        mask[i] = values[i] != 0.0f ? 1 : 0;
    return true;
}

}  // namespace zizir::detail
