// Matrix products and CTC top-1 of the arena.
#include <cmath>
#include <vector>

#include "arena_state.h"

namespace zizir::detail {

namespace {

ArenaBinding Bind(std::uint32_t index, std::uint64_t elements) {
    return ArenaBinding{index, 0, elements};
}

}  // namespace

bool VulkanTensorArena::Gemm(const VulkanTensorSlot& a, const VulkanTensorSlot& b,
                             const VulkanTensorSlot* bias, VulkanTensorSlot& out, int rows,
                             int depth, int columns, bool swish, int lda) {
    if (state_ == nullptr || !a.valid || !b.valid || !out.valid || (bias != nullptr && !bias->valid)
        || rows <= 0 || depth <= 0 || columns <= 0 || lda < 0)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t a_extent =
        lda != 0 ? static_cast<std::uint64_t>(rows) + static_cast<std::uint64_t>(lda) * (depth - 1)
                 : static_cast<std::uint64_t>(rows) * depth;
    const std::uint64_t b_extent = static_cast<std::uint64_t>(depth) * columns;
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * columns;
    if (!Fits32(a_extent) || !Fits32(b_extent) || !Fits32(count)) return false;
    const bool tiled = rows >= 8 && depth >= 16 && columns >= 128 && !swish
                       && !EnvSet("ZUZAR_DISABLE_VULKAN_GEMM_TILE");
    ArenaOp o;
    o.bindings[0] = Bind(a.index, a_extent);
    o.bindings[1] = Bind(b.index, b_extent);
    o.bindings[2] = bias != nullptr ? Bind(bias->index, U32(columns)) : Bind(a.index, 1);
    o.bindings[3] = Bind(out.index, count);
    o.bindings[4] = Bind(a.index, a_extent);
    o.params = {U32(count),
                1,
                U32(rows),
                U32(depth),
                U32(columns),
                bias != nullptr ? 1u : 0u,
                1,
                U32(lda),
                0,
                0,
                tiled ? 24u : (swish ? 23u : 19u)};
    if (tiled) {
        o.groups_x = U32((columns + 127) / 128);
        o.groups_y = U32((rows + 7) / 8);
    } else {
        o.groups_x = Groups1024(count);
    }
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::BatchedGemm(const VulkanTensorSlot& a, const VulkanTensorSlot& b,
                                    VulkanTensorSlot& out, std::size_t batches, int rows, int depth,
                                    int columns) {
    if (state_ == nullptr || !a.valid || !b.valid || !out.valid || batches == 0 || !Fits32(batches)
        || rows <= 0 || depth <= 0 || columns <= 0)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t rd = static_cast<std::uint64_t>(rows) * depth;
    const std::uint64_t dc = static_cast<std::uint64_t>(depth) * columns;
    const std::uint64_t rc = static_cast<std::uint64_t>(rows) * columns;
    if (!Fits32(rd) || !Fits32(dc) || !Fits32(rc)) return false;
    const bool row_off = EnvSet("ZUZAR_DISABLE_VULKAN_BATCHED_GEMM_ROW");
    std::uint32_t variant;
    if (columns >= 32 && depth >= 16 && rows >= 8 && !row_off
        && EnvSet("ZUZAR_ENABLE_VULKAN_BATCHED_GEMM_TILE")
        && !EnvSet("ZUZAR_DISABLE_VULKAN_BATCHED_GEMM_TILE"))
        variant = 2;
    else
        variant = row_off ? 0 : 1;
    ArenaOp o;
    o.bindings[0] = Bind(a.index, batches * rd);
    o.bindings[1] = Bind(b.index, batches * dc);
    o.bindings[2] = Bind(a.index, 1);
    o.bindings[3] = Bind(out.index, batches * rc);
    o.bindings[4] = Bind(a.index, 1);
    o.params = {U32(rc), U32(batches), U32(rows), U32(depth), U32(columns), variant, 0, 0, 0, 0,
                39};
    if (variant == 2) {
        o.groups_x = U32((columns + 127) / 128);
        o.groups_y = U32((rows + 7) / 8);
        o.groups_z = U32(batches);
    } else if (variant == 1) {
        o.groups_x = U32((((static_cast<std::uint64_t>(columns) + 3) / 4) * rows + 255) / 256);
        o.groups_y = U32(batches);
    } else {
        o.groups_x = Groups1024(rc);
        o.groups_y = U32(batches);
    }
    return Runtime().RunArenaOp(o);
}

bool VulkanTensorArena::GemmCtcTop1(const VulkanTensorSlot& a, const VulkanTensorSlot& b,
                                    const VulkanTensorSlot* bias, VulkanTensorSlot& labels,
                                    VulkanTensorSlot& scores, int rows, int depth, int classes) {
    if (state_ == nullptr || !a.valid || !b.valid || !labels.valid || !scores.valid
        || (bias != nullptr && !bias->valid) || rows <= 0 || depth <= 0 || classes <= 0)
        return false;
    if (!Runtime().Initialize()) return false;
    const std::uint64_t cd = static_cast<std::uint64_t>(classes) * depth;
    const std::uint64_t rd = static_cast<std::uint64_t>(rows) * depth;
    if (!Fits32(cd) || !Fits32(rd)) return false;
    ArenaOp o;
    o.bindings[0] = Bind(a.index, rd);
    o.bindings[1] = Bind(b.index, cd);
    o.bindings[2] = bias != nullptr ? Bind(bias->index, U32(classes)) : Bind(a.index, 1);
    o.bindings[3] = Bind(labels.index, U32(rows));
    o.bindings[4] = Bind(scores.index, U32(rows));
    o.params = {U32(rows), 1, U32(rows), U32(depth), U32(classes), bias != nullptr ? 1u : 0u, 0,
                0,         0, 0,         65};
    o.groups_x = U32(rows);
    return Runtime().RunArenaOp(o);
}

// ---- CTC top-1 ----

namespace {

bool RunArenaCtcTop1(std::uint32_t logits, std::uint32_t labels, std::uint32_t scores, int batches,
                     int steps, int classes, bool softmax) {
    if (!Runtime().Initialize()) return false;
    const std::uint64_t rows = static_cast<std::uint64_t>(batches) * steps;
    const std::uint64_t total = rows * classes;
    if (!Fits32(rows) || !Fits32(total)) return false;
    const bool cooperative = !EnvSet("ZUZAR_DISABLE_GPU_CTC_COOPERATIVE");
    ArenaOp o;
    o.bindings[0] = Bind(logits, total);
    o.bindings[1] = Bind(logits, 1);
    o.bindings[2] = Bind(logits, 1);
    o.bindings[3] = Bind(labels, rows);
    o.bindings[4] = Bind(scores, rows);
    o.params = {U32(rows),
                1,
                U32(rows),
                U32(classes),
                0,
                0,
                0,
                0,
                0,
                0,
                48u | (cooperative ? 0x40000000u : 0u) | (softmax ? 0x80000000u : 0u)};
    o.groups_x = cooperative ? U32(rows) : U32((rows + 255) / 256);
    return Runtime().RunArenaOp(o);
}

}  // namespace

bool VulkanTensorArena::CtcTop1Into(const VulkanTensorSlot& logits, VulkanTensorSlot& labels,
                                    VulkanTensorSlot& scores, int batches, int steps, int classes,
                                    bool softmax) {
    if (state_ == nullptr || !logits.valid || !labels.valid || classes <= 0 || steps <= 0
        || batches <= 0 || !scores.valid)
        return false;
    const std::uint64_t rows = static_cast<std::uint64_t>(batches) * steps;
    if (labels.count < rows || scores.count < rows) return false;
    return RunArenaCtcTop1(logits.index, labels.index, scores.index, batches, steps, classes,
                           softmax);
}

bool VulkanTensorArena::CtcTop1(const VulkanTensorSlot& logits, int* labels, float* scores,
                                int batches, int steps, int classes, bool softmax) {
    if (state_ == nullptr || classes <= 0 || steps <= 0 || batches <= 0 || labels == nullptr
        || scores == nullptr || !logits.valid)
        return false;
    const std::size_t rows = static_cast<std::size_t>(batches) * steps;
    VulkanTensorSlot label_slot = Acquire(rows, "ctc.labels");
    VulkanTensorSlot score_slot = Acquire(rows, "ctc.scores");
    if (!label_slot.valid || !score_slot.valid
        || !RunArenaCtcTop1(logits.index, label_slot.index, score_slot.index, batches, steps,
                            classes, softmax)) {
        Release(label_slot);
        Release(score_slot);
        return false;
    }
    std::vector<float> label_values(rows);
    bool ok = Download(label_values.data(), label_slot, rows);
    ok = ok && Download(scores, score_slot, rows);
    Release(score_slot);
    Release(label_slot);
    if (ok)
        for (std::size_t r = 0; r < rows; ++r)
            labels[r] = static_cast<int>(label_values[r]);
    return ok;
}

}  // namespace zizir::detail
