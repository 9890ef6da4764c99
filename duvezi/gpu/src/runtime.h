// The process-wide Vulkan compute runtime of the GPU path: bring-up, fixed resources, device
// memory, the arena's buffer pool, submission, recording and the arena operation frame.
#pragma once

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zizir::detail {

#define ZZ_RUNTIME_DEVICE_FUNCTIONS(X) \
    X(vkDestroyDevice)                 \
    X(vkGetDeviceQueue)                \
    X(vkCreateBuffer)                  \
    X(vkDestroyBuffer)                 \
    X(vkGetBufferMemoryRequirements)   \
    X(vkAllocateMemory)                \
    X(vkFreeMemory)                    \
    X(vkBindBufferMemory)              \
    X(vkMapMemory)                     \
    X(vkUnmapMemory)                   \
    X(vkFlushMappedMemoryRanges)       \
    X(vkInvalidateMappedMemoryRanges)  \
    X(vkCreateDescriptorSetLayout)     \
    X(vkDestroyDescriptorSetLayout)    \
    X(vkCreatePipelineLayout)          \
    X(vkDestroyPipelineLayout)         \
    X(vkCreateShaderModule)            \
    X(vkDestroyShaderModule)           \
    X(vkCreateComputePipelines)        \
    X(vkDestroyPipeline)               \
    X(vkCreateDescriptorPool)          \
    X(vkDestroyDescriptorPool)         \
    X(vkResetDescriptorPool)           \
    X(vkAllocateDescriptorSets)        \
    X(vkUpdateDescriptorSets)          \
    X(vkCreateCommandPool)             \
    X(vkDestroyCommandPool)            \
    X(vkAllocateCommandBuffers)        \
    X(vkCreateFence)                   \
    X(vkDestroyFence)                  \
    X(vkCreateSemaphore)               \
    X(vkDestroySemaphore)              \
    X(vkResetFences)                   \
    X(vkWaitForFences)                 \
    X(vkResetCommandBuffer)            \
    X(vkBeginCommandBuffer)            \
    X(vkEndCommandBuffer)              \
    X(vkCmdBindPipeline)               \
    X(vkCmdBindDescriptorSets)         \
    X(vkCmdPushConstants)              \
    X(vkCmdDispatch)                   \
    X(vkCmdCopyBuffer)                 \
    X(vkCmdPipelineBarrier)            \
    X(vkQueueSubmit)                   \
    X(vkQueueWaitIdle)                 \
    X(vkCreateQueryPool)               \
    X(vkDestroyQueryPool)              \
    X(vkCmdResetQueryPool)             \
    X(vkCmdWriteTimestamp)             \
    X(vkGetQueryPoolResults)

// One pooled device buffer of the arena.
struct ArenaBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkBuffer staging_buffer = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    std::uint64_t size_bytes = 0;
    std::uint64_t memory_offset = 0;
    std::uint64_t staging_offset = 0;
    std::uint64_t live_count = 0;
    std::uint32_t memory_flags = 0;
    std::uint32_t mapped_memory_flags = 0;
    bool in_use = false;
    bool reusable = false;
    bool immutable = false;
    bool pinned = false;
    bool suballocated = false;
    bool has_staging = false;
    bool staging_dirty = false;
};

struct ArenaMemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    std::uint64_t size_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint32_t memory_flags = 0;
    std::uint32_t memory_type = 0;
};

// The 44-byte parameter block of the compute programs.
struct Params {
    std::uint32_t count = 0, batches = 1, operation0 = 0, operation1 = 0, operation2 = 0,
                  operation3 = 0, steps = 0, right_repeat = 0, right_per_batch = 0,
                  right_batch_stride = 0, mode = 0;
};
static_assert(sizeof(Params) == 44);

// One binding of an arena operation: an arena buffer, a start and a length in elements.
struct ArenaBinding {
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t elements = 1;
};

// A buffer an operation reads or writes and the live element count it needs.
struct ArenaNeed {
    std::uint32_t index = 0;
    std::uint64_t count = 0;
};

enum class ArenaProgram { main = 0, depthwise_tail = 1, pointwise_tail = 2 };

struct ArenaOp {
    ArenaBinding bindings[5];
    Params params;
    std::uint32_t groups_x = 1, groups_y = 1, groups_z = 1;
    ArenaProgram program = ArenaProgram::main;
    // Host data of this buffer written during a recording is copied to the device first.
    std::int64_t stage_index = -1;
    std::uint64_t stage_count = 0;
    // This buffer's host twin is stale once the dispatch has written the device buffer.
    std::int64_t clean_index = -1;
};

// A recorded graph kept for replay: its command buffer is submitted again as it stands.
struct PersistentGraph {
    std::uint64_t key = 0;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> descriptor_sets;
    std::vector<std::uint32_t> buffers;  // pinned by this graph, each once
    bool recorded = false;
    std::uint32_t query_count = 0;
    std::vector<std::uint32_t> query_labels;
};

// The host-side GPU work counters of the profile, in milliseconds and event counts.
struct GpuProfileCounters {
    double fence_ms = 0, submit_ms = 0, upload_ms = 0, download_ms = 0, descriptor_ms = 0,
           barrier_ms = 0, record_ms = 0, dispatch_gpu_ms = 0, gpu_gap_ms = 0;
    std::uint64_t fences = 0, submits = 0, uploads = 0, downloads = 0, descriptors = 0,
                  barriers = 0, dispatches = 0;
    GpuProfileCounters Minus(const GpuProfileCounters& o) const;
    void Add(const GpuProfileCounters& o);
};

// A candidate device as bring-up sees it.
struct DeviceCandidate {
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::string name;
    std::vector<VkQueueFlags> families;
    std::uint32_t max_invocations = 0;
    std::uint32_t max_shared_memory = 0;
};

struct DeviceChoice {
    std::uint32_t index = 0;
    std::uint32_t family = 0;
};

// The device selection rules: a wanted index (requested, or from ZUZAR_VULKAN_DEVICE_INDEX)
// examines only that device; otherwise every non-CPU device competes by score. Nothing when
// no device qualifies or the wanted index is invalid.
std::optional<DeviceChoice> ChooseVulkanDevice(const std::vector<DeviceCandidate>& devices,
                                               std::int32_t requested_index);
std::uint64_t VulkanDeviceKey(const std::string& name, VkPhysicalDeviceType type,
                              std::uint32_t family);

class VulkanBinaryRuntime {
  public:
    VulkanBinaryRuntime();
    ~VulkanBinaryRuntime();
    VulkanBinaryRuntime(const VulkanBinaryRuntime&) = delete;
    VulkanBinaryRuntime& operator=(const VulkanBinaryRuntime&) = delete;

    bool Initialize();
    void CleanupUnlocked();
    bool HaveDeviceFunctions() const;

    // ---- fixed resources and memory (runtime mutex held) ----
    bool CreateFixedResources();
    std::uint32_t FindMemoryType(std::uint32_t allowed, std::uint32_t required,
                                 std::uint32_t preferred) const;
    bool CreateMappedBuffer(std::size_t binding, std::uint64_t size);
    bool EnsureCapacity(std::uint64_t size0, std::uint64_t size1, std::uint64_t size2,
                        std::uint64_t size3, std::uint64_t size4);
    void BindParameterDescriptors(std::uint64_t size1, std::uint64_t size2);
    void DestroyBuffers();
    void DestroyArenaBuffer(ArenaBuffer& record);
    bool CopyStagingToArenaLocked(ArenaBuffer& record, std::size_t count);
    bool RecordDirtyStagingCopiesLocked();
    void ReclaimFreeArenaBuffersLocked(std::uint64_t retain, bool include_immutable);
    void TrimFreeArenaBuffersLocked();

    // ---- submission (runtime mutex held) ----
    VkResult BeginCommandBuffer(
        VkCommandBuffer cmd,
        VkCommandBufferUsageFlags flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    VkResult EndCommandBuffer(VkCommandBuffer cmd);
    void CmdBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                    VkAccessFlags src_access, VkAccessFlags dst_access);
    VkResult QueueSubmit(const VkSubmitInfo& submit, VkFence fence);
    void UpdateDescriptors(std::uint32_t count, const VkWriteDescriptorSet* writes);
    void CmdDispatch(VkCommandBuffer cmd, std::uint32_t x, std::uint32_t y, std::uint32_t z);
    VkResult WaitFence(std::uint32_t count, const VkFence* fences, std::uint64_t timeout);
    VkResult WaitFenceNoCollect(VkFence fence);
    bool DrainSegmentsLocked();
    void DestroySegmentRingLocked();
    bool FlushPendingStandaloneLocked();
    VkDescriptorSet DescriptorSetForArenaOpLocked();
    bool BeginArenaOpLocked();
    bool EndArenaOpLocked();

    // ---- recording ----
    bool BeginArenaRecording();
    bool EndArenaRecording(bool submit, bool drain);

    // ---- host-pointer operators (runtime mutex taken inside) ----
    struct PointwiseActivation {
        bool relu = false, swish = false, sigmoid = false, hard_sigmoid = false, hard_swish = false;
        float alpha = 0.2f, beta = 0.5f;
    };
    // The element-wise chain: a (batches rows of count) op b, up to four operations in turn,
    // with the right operand broadcast over runs of `repeat` elements.
    bool RunBinary(float* out, const float* a, const float* b, std::uint64_t count,
                   std::uint64_t batches, std::uint64_t repeat, std::uint64_t right_len,
                   std::uint64_t right_per_batch, std::uint64_t right_batch_stride,
                   const std::int32_t* ops, int op_count, bool constant);
    // out = in * scale[k] + shift[k] per run of `repeat` elements (mode 1), then Swish (mode 2),
    // then `op` with other (mode 8, other non-null).
    bool RunChannelAffine(float* out, const float* in, const float* scale, const float* shift,
                          const float* other, std::uint64_t count, std::uint64_t batches,
                          std::uint64_t repeat, std::uint64_t plen, std::int32_t op, bool constant,
                          std::uint32_t mode);
    bool RunPointwiseConv(float* out, const float* in, const float* weight, const float* bias,
                          const float* residual, std::uint64_t batch, int cin, int cout,
                          std::uint64_t hw, bool constant, const PointwiseActivation& act);
    // Records one dispatch of the main program on parameter set A, submits it and waits.
    bool DispatchOnceLocked(
        VkCommandBuffer cmd, const Params& params, std::uint32_t groups_x, std::uint32_t groups_y,
        VkCommandBufferUsageFlags flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    bool RunGemm(float* out, const float* a, const float* b, const float* bias, int rows, int k,
                 int n, bool constant, bool swish);
    bool RunGemmCtcTop1(std::int32_t* labels, float* probs, const float* a, const float* b,
                        const float* bias, int rows, int k, int classes, int steps, bool constant);
    // Copies weights into B and the bias (or one 0.0) into C unless, with the constant flag,
    // they already hold these very arrays.
    void StageWeightsLocked(const float* weights, std::uint64_t weight_bytes, const float* bias,
                            std::uint64_t bias_bytes, bool constant);

    // ---- persistent graphs ----
    bool BeginPersistentRecording(std::uint64_t key);
    bool EndPersistentRecording(bool submit);
    bool ReplayPersistentGraphs(const std::uint64_t* keys, int count);
    PersistentGraph* FindGraphLocked(std::uint64_t key);
    // Returns every buffer the graph pinned to the pool and forgets them.
    void FreeGraphBuffersLocked(PersistentGraph& graph);

    // ---- the operator frame ----
    // Validates that every bound buffer is in use and covers its binding (and any further
    // needs), then encodes one dispatch.
    bool RunArenaOp(const ArenaOp& op, const std::vector<ArenaNeed>& needs = {});
    // The scalar depthwise tail's two special forms.
    bool RunIsolatedDepthwiseTailLocked(const ArenaOp& op);
    bool SubmitSliceLocked();
    bool UsableLocked(std::uint32_t index, std::uint64_t count) const;

    // One submission made and waited for with the fixed fence: the results of the fence reset,
    // the submission (segments in flight are drained first) and the wait; later steps are
    // skipped after a failure and keep VK_SUCCESS.
    struct FencedRun {
        VkResult reset = VK_SUCCESS, submit = VK_SUCCESS, wait = VK_SUCCESS;
        bool ok() const {
            return reset == VK_SUCCESS && submit == VK_SUCCESS && wait == VK_SUCCESS;
        }
        VkResult failing() const {
            return reset != VK_SUCCESS ? reset : submit != VK_SUCCESS ? submit : wait;
        }
    };
    FencedRun SubmitAndWaitLocked(const VkCommandBuffer* cmds, std::uint32_t count);
    // The trace line of a failed run: reset, the submission (0 when only the wait failed) and
    // the failing result.
    void TraceFailedRun(const char* what, const FencedRun& run) const;
    void WriteBindingsLocked(VkDescriptorSet set, const VkDescriptorBufferInfo (&infos)[5]);
    // Ends the open recording's command buffer and begins it afresh (after its work was
    // submitted), ready to record on.
    bool RestartRecordingLocked();

    // ---- state (guarded by mutex unless atomic) ----
    std::mutex mutex;
    bool attempted = false;
    bool ready = false;
    std::atomic<bool> reset_requested{false};
    std::int32_t last_result = 0;
    std::atomic<std::uint64_t> generation{1};
    std::uint64_t device_key = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = UINT32_MAX;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    std::string device_name;
    std::uint32_t vendor_id = 0;
    float timestamp_period = 1.0f;
    std::uint32_t timestamp_valid_bits = 0;
    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    bool profiling = false;
    bool entry_points_found = false;

    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
#define ZZ_RUNTIME_FIELD(name) PFN_##name name = nullptr;
    ZZ_RUNTIME_DEVICE_FUNCTIONS(ZZ_RUNTIME_FIELD)
#undef ZZ_RUNTIME_FIELD

    // fixed resources
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule modules[3] = {};
    VkPipeline pipelines[3] = {};
    VkDescriptorPool pool_a = VK_NULL_HANDLE, pool_b = VK_NULL_HANDLE, arena_pool = VK_NULL_HANDLE;
    VkDescriptorSet set_a = VK_NULL_HANDLE, set_b = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffers[4] = {};
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    bool reusable_recording[2] = {false, false};

    // host staging buffers A to E and the descriptor cache of parameter set A
    struct StagingBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        std::uint64_t capacity = 0;
    };
    StagingBuffer staging[5];
    struct CachedDescriptor {
        VkBuffer buffer = VK_NULL_HANDLE;
        std::uint64_t offset = 0, range = 0;
    };
    CachedDescriptor set_a_cache[5];
    bool set_a_cache_valid = false;
    // Which host arrays staging buffers B and C hold for the weight-taking operators, so
    // constant weights cross over once; only valid while stored is set.
    struct WeightRecord {
        bool stored = false;
        std::uint64_t weight_bytes = 0, bias_bytes = 0;
        const void* weights = nullptr;
        const void* bias = nullptr;
    };
    WeightRecord weight_record;
    // Which host array B holds for the element-wise operators.
    struct RightRecord {
        bool stored = false;
        std::uint64_t bytes = 0;
        const void* right = nullptr;
    };
    RightRecord right_record;
    // Which scale and shift arrays B and C hold for the channel-affine operators.
    struct AffineRecord {
        bool stored = false;
        std::uint64_t bytes = 0;
        const void* scale = nullptr;
        const void* shift = nullptr;
    };
    AffineRecord affine_record;

    // arena storage
    std::vector<ArenaBuffer> arena_buffers;
    std::vector<std::uint32_t> immutable_buffers, transient_buffers, free_indices;
    std::vector<ArenaMemoryBlock> memory_blocks;

    // recording and submission
    bool recording = false;
    PersistentGraph* recording_graph = nullptr;  // the persistent graph being recorded
    std::vector<std::unique_ptr<PersistentGraph>> persistent_graphs;
    VkCommandBuffer active_command_buffer = VK_NULL_HANDLE;
    VkDescriptorPool active_descriptor_pool = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> recorded_sets;
    struct RingSlot {
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        bool busy = false;
    };
    RingSlot ring[2];
    bool ring_created = false, ring_tried = false;
    std::int32_t next_ring_slot = 0, current_ring_slot = -1;
    std::int32_t in_flight_segments = 0;
    VkCommandBuffer saved_command_buffer = VK_NULL_HANDLE;
    VkDescriptorPool saved_descriptor_pool = VK_NULL_HANDLE;
    bool pending_standalone = false;
    bool defer_next_standalone = false;

    // profile (guarded by mutex; survives a device rebuild except the query hand-over)
    GpuProfileCounters profile, profile_reported;
    std::string profile_scope = "gpu", profile_label = "dispatch";
    std::unordered_map<std::string, double> label_ms;
    std::unordered_map<std::string, std::uint64_t> label_counts;
    std::unordered_map<std::string, GpuProfileCounters> scope_totals;
    std::uint32_t query_count = 0;
    std::vector<std::uint32_t> query_labels;
    bool query_reset_pending = true;

  private:
    bool InitializeLocked();
    void RestoreSavedLocked();
};

VulkanBinaryRuntime& Runtime();

// Adds the host time since construction to one profile counter when profiling is on.
class ProfileTimer {
  public:
    ProfileTimer(bool on, double& ms, std::uint64_t* count)
        : ms_(on ? &ms : nullptr), count_(count), start_(on ? Now() : 0) {}
    ~ProfileTimer() {
        if (ms_ == nullptr) return;
        *ms_ += Now() - start_;
        if (count_ != nullptr) ++*count_;
    }
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;
    static double Now();

  private:
    double* ms_;
    std::uint64_t* count_;
    double start_;
};

// The largest number of persistent graphs kept at once (ZUZAR_GPU_MAX_PERSISTENT_GRAPHS, read
// once; 24 when unset or not a whole positive decimal number).
std::size_t MaxPersistentGraphs();
std::size_t ParseMaxPersistentGraphs(const char* text);

// Switch reading: a switch counts as set when the variable exists, whatever its value.
bool EnvSet(const char* name);

}  // namespace zizir::detail
