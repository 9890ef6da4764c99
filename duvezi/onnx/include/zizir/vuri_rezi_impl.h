// Shared state behind every copy of one VuriRezi, and the helpers of the GPU-only run.
#pragma once

#include <mutex>
#include <unordered_set>

#include "zizir/graph.h"
#include "zizir/op_kind.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {

struct VuriRezi::Impl {
    struct GpuReplayCache {
        std::uint64_t key = 0;
        std::uint64_t last_use = 0;
        VulkanTensorSlot input_slot;
        VulkanTensorSlot output_slot;
        std::vector<std::int64_t> output_shape;
        std::string output_name;
        VulkanTensorSlot label_slot;
        VulkanTensorSlot prob_slot;
        std::int32_t ctc_rows = 0;
        std::int32_t ctc_steps = 0;
        std::int32_t ctc_classes = 0;
        VulkanTensorSlot rgb_slot;
        std::int32_t rgb_width = 0;
        std::int32_t rgb_height = 0;
    };

    Impl(const std::string& model_path, Backend backend, const PassOptions& passes = {});
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void DropGpuReplayCache(std::uint64_t index) const;
    void DumpGpuReplayStats() const;
    // Replay key of this executor for an input shape (RGB size 0 when not from pixels).
    std::uint64_t GpuReplayKey(const std::vector<std::int64_t>& shape, bool ctc,
                               std::int32_t rgb_width, std::int32_t rgb_height) const;

    GraphData graph;
    // The operator of every node, resolved once (graph.nodes order).
    std::vector<OpKind> kinds;
    mutable std::mutex gpu_mutex;
    mutable VulkanTensorArena arena;
    mutable std::unordered_map<std::string, VulkanTensorSlot> gpu_constants;
    mutable std::uint64_t gpu_constants_generation = 0;
    std::unordered_map<std::string, std::uint64_t> use_counts;
    std::unordered_map<std::string, std::uint64_t> value_index;
    std::vector<std::uint16_t> initial_remaining;
    std::unordered_map<std::string, std::uint64_t> ctc_value_index;
    std::vector<std::uint16_t> ctc_initial_remaining;
    std::unordered_set<std::string> graph_output_names;
    bool terminal_softmax = false;
    bool softmax_last_axis = false;
    bool softmax_after_matmul = false;
    bool softmax_after_matmul_bias = false;
    std::uint64_t constant_bytes = 0;
    Backend backend;
    mutable std::vector<GpuReplayCache> replay_cache;
    // Replay keys whose run needed no break for data: their next run is recorded for replay.
    mutable std::unordered_set<std::uint64_t> replay_clean_keys;
    mutable std::uint64_t replay_clock = 0;
    mutable std::uint64_t batch_requests = 0;
    mutable std::uint64_t full_hits = 0;
    mutable std::uint64_t key_misses = 0;
    mutable std::uint64_t graphs_recorded = 0;
    // The fusion check ("ZUZAR_VERIFY_FUSION"): the same model without fusion, run beside every
    // Run, and the largest difference allowed, relative to max(1, |unfused value|).
    std::shared_ptr<const Impl> unfused;
    float verify_tolerance = 1e-5f;
};

// ---- helpers of the GPU-only graph run ----

struct DeviceValue {
    std::vector<std::int64_t> shape;
    VulkanTensorSlot slot;
    std::int32_t view_tag = 0;

    DeviceValue() = default;
    DeviceValue(const DeviceValue&) = default;
    DeviceValue& operator=(const DeviceValue& other) {
        if (this != &other) {
            shape = other.shape;
            slot = other.slot;
            view_tag = other.view_tag;
        }
        return *this;
    }
};

struct MaskWindow {
    std::int32_t kernel = 1;
    std::int32_t stride = 1;
    std::int32_t pad_begin = 0;
    std::int32_t pad_end = 0;
    bool valid = false;
};

std::vector<std::int64_t> DeviceReshapeShape(const DeviceValue& value, const Tensor& spec);
bool MaskConvLikeOp(const std::string& op_type);
MaskWindow MaskWindowOf(const Node& node, const GraphData& graph);
extern thread_local std::vector<std::int32_t> t_mask_output_widths;

}  // namespace zizir::detail
