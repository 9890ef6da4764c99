// Persistent graphs: recordings kept under a key and replayed by submitting the same command
// buffer again, with the buffers they use pinned so their roles survive between replays.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "arena_state.h"
#include "runtime.h"
#include "zizir/gpu/arena.h"

namespace zizir::detail {

namespace {
constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
constexpr std::size_t kDefaultMaxGraphs = 24;
}  // namespace

std::size_t ParseMaxPersistentGraphs(const char* text) {
    if (text == nullptr || *text == '\0') return kDefaultMaxGraphs;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || errno == ERANGE) return kDefaultMaxGraphs;
    return static_cast<std::size_t>(v);
}

std::size_t MaxPersistentGraphs() {
    static const std::size_t limit =
        ParseMaxPersistentGraphs(std::getenv("ZUZAR_GPU_MAX_PERSISTENT_GRAPHS"));
    return limit;
}

PersistentGraph* VulkanBinaryRuntime::FindGraphLocked(std::uint64_t key) {
    for (auto& g : persistent_graphs)
        if (g->key == key) return g.get();
    return nullptr;
}

void VulkanBinaryRuntime::FreeGraphBuffersLocked(PersistentGraph& graph) {
    for (std::uint32_t index : graph.buffers) {
        if (index >= arena_buffers.size()) continue;
        ArenaBuffer& r = arena_buffers[index];
        r.pinned = false;
        r.in_use = false;
        r.reusable = false;
        r.live_count = 0;
    }
    graph.buffers.clear();
}

bool VulkanBinaryRuntime::BeginPersistentRecording(std::uint64_t key) {
    if (!Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!DrainSegmentsLocked()) return false;
    if (pending_standalone && !FlushPendingStandaloneLocked()) return false;
    if (recording || recording_graph != nullptr) return false;
    PersistentGraph* graph = FindGraphLocked(key);
    if (graph == nullptr) {
        if (persistent_graphs.size() >= MaxPersistentGraphs()) return false;
        persistent_graphs.push_back(std::make_unique<PersistentGraph>());
        graph = persistent_graphs.back().get();
        graph->key = key;
    }
    if (graph->command_buffer == VK_NULL_HANDLE || graph->descriptor_pool == VK_NULL_HANDLE) {
        if (command_pool == VK_NULL_HANDLE || vkCreateDescriptorPool == nullptr
            || vkAllocateCommandBuffers == nullptr)
            return false;
        if (graph->command_buffer == VK_NULL_HANDLE) {
            VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            cai.commandPool = command_pool;
            cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            cai.commandBufferCount = 1;
            if (vkAllocateCommandBuffers(device, &cai, &graph->command_buffer) != VK_SUCCESS) {
                graph->command_buffer = VK_NULL_HANDLE;
                return false;
            }
        }
        if (graph->descriptor_pool == VK_NULL_HANDLE) {
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 40960};
            VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            dpi.maxSets = 8192;
            dpi.poolSizeCount = 1;
            dpi.pPoolSizes = &size;
            if (vkCreateDescriptorPool(device, &dpi, nullptr, &graph->descriptor_pool)
                != VK_SUCCESS) {
                graph->descriptor_pool = VK_NULL_HANDLE;
                return false;
            }
        }
    }
    graph->recorded = false;
    graph->descriptor_sets.clear();
    graph->buffers.clear();
    if (vkResetDescriptorPool(device, graph->descriptor_pool, 0) != VK_SUCCESS) return false;
    if (vkResetCommandBuffer(graph->command_buffer, 0) != VK_SUCCESS) return false;
    // Recorded without one-time use so that every replay submits the same buffer again.
    if (BeginCommandBuffer(graph->command_buffer, 0) != VK_SUCCESS) return false;
    saved_command_buffer = active_command_buffer;
    saved_descriptor_pool = active_descriptor_pool;
    active_command_buffer = graph->command_buffer;
    active_descriptor_pool = graph->descriptor_pool;
    recording_graph = graph;
    vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    recording = true;
    CmdBarrier(active_command_buffer, VK_PIPELINE_STAGE_HOST_BIT | kCompute, kCompute,
               VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    recorded_sets.clear();
    for (auto& r : arena_buffers)
        r.reusable = !r.in_use && !r.pinned;
    if (!RecordDirtyStagingCopiesLocked()) {
        recording = false;
        active_command_buffer = saved_command_buffer;
        active_descriptor_pool = saved_descriptor_pool;
        recording_graph = nullptr;
        FreeGraphBuffersLocked(*graph);
        return false;
    }
    return true;
}

bool VulkanBinaryRuntime::EndPersistentRecording(bool submit) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!recording || recording_graph == nullptr) return false;
    PersistentGraph& graph = *recording_graph;
    recording = false;
    recording_graph = nullptr;
    graph.descriptor_sets = recorded_sets;
    recorded_sets.clear();
    const bool ended = EndCommandBuffer(graph.command_buffer) == VK_SUCCESS;
    active_command_buffer = saved_command_buffer;
    active_descriptor_pool = saved_descriptor_pool;
    if (ended && submit) {
        graph.query_count = query_count;
        graph.query_labels = query_labels;
        bool ok = vkResetFences(device, 1, &fence) == VK_SUCCESS;
        if (ok) {
            VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            si.commandBufferCount = 1;
            si.pCommandBuffers = &graph.command_buffer;
            ok = QueueSubmit(si, fence) == VK_SUCCESS
                 && WaitFence(1, &fence, UINT64_MAX) == VK_SUCCESS;
        }
        if (ok) {
            graph.recorded = true;
            return true;
        }
        reset_requested.store(true, std::memory_order_release);
        graph.recorded = false;
        return false;
    }
    FreeGraphBuffersLocked(graph);
    return false;
}

bool VulkanBinaryRuntime::ReplayPersistentGraphs(const std::uint64_t* keys, int count) {
    if (keys == nullptr || count <= 0 || !Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<VkCommandBuffer> cmds;
    cmds.reserve(static_cast<std::size_t>(count));
    PersistentGraph* last = nullptr;
    for (int i = 0; i < count; ++i) {
        PersistentGraph* g = FindGraphLocked(keys[i]);
        if (g == nullptr || !g->recorded || g->command_buffer == VK_NULL_HANDLE) return false;
        cmds.push_back(g->command_buffer);
        last = g;
    }
    auto fail = [&] {
        reset_requested.store(true, std::memory_order_release);
        for (int i = 0; i < count; ++i)
            if (PersistentGraph* g = FindGraphLocked(keys[i])) g->recorded = false;
        return false;
    };
    const bool chained = pending_standalone && semaphore != VK_NULL_HANDLE;
    const VkPipelineStageFlags wait_stage = kCompute;
    if (chained) {
        // The deferred standalone operation runs first and hands over through the semaphore,
        // so both go out without a wait in between.
        pending_standalone = false;
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &active_command_buffer;
        si.signalSemaphoreCount = 1;
        si.pSignalSemaphores = &semaphore;
        if (QueueSubmit(si, VK_NULL_HANDLE) != VK_SUCCESS) return fail();
    } else if (pending_standalone && !FlushPendingStandaloneLocked()) {
        return fail();
    }
    if (vkResetFences(device, 1, &fence) != VK_SUCCESS) return fail();
    if (profiling && query_pool != VK_NULL_HANDLE && last->query_count >= 2) {
        query_count = last->query_count;
        query_labels = last->query_labels;
        query_reset_pending = false;
    }
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = static_cast<std::uint32_t>(cmds.size());
    si.pCommandBuffers = cmds.data();
    if (chained) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &semaphore;
        si.pWaitDstStageMask = &wait_stage;
    }
    if (QueueSubmit(si, fence) != VK_SUCCESS) return fail();
    if (WaitFence(1, &fence, UINT64_MAX) != VK_SUCCESS) return fail();
    return true;
}

// ---- the arena's members ----

bool VulkanTensorArena::BeginPersistentGraphRecording(std::uint64_t key) {
    return state_ != nullptr && Runtime().BeginPersistentRecording(key);
}

bool VulkanTensorArena::EndPersistentGraphRecording(bool submit) {
    return state_ != nullptr && Runtime().EndPersistentRecording(submit);
}

bool VulkanTensorArena::ReplayPersistentGraph(std::uint64_t key) {
    return ReplayPersistentGraphs(&key, 1);
}

bool VulkanTensorArena::ReplayPersistentGraphs(const std::uint64_t* keys, int count) {
    return state_ != nullptr && Runtime().ReplayPersistentGraphs(keys, count);
}

bool VulkanTensorArena::HasPersistentGraph(std::uint64_t key) const {
    if (state_ == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    const PersistentGraph* g = rt.FindGraphLocked(key);
    return g != nullptr && g->recorded;
}

bool VulkanTensorArena::PersistentGraphRecording() const {
    if (state_ == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.recording && rt.recording_graph != nullptr;
}

void VulkanTensorArena::PinForReplay(const VulkanTensorSlot& slot) {
    if (state_ == nullptr || !slot.valid) return;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (slot.index < rt.arena_buffers.size()) rt.arena_buffers[slot.index].pinned = true;
    if (rt.recording_graph != nullptr) {
        auto& list = rt.recording_graph->buffers;
        if (std::find(list.begin(), list.end(), slot.index) == list.end())
            list.push_back(slot.index);
    }
}

void VulkanTensorArena::UnpinForReplay(const VulkanTensorSlot& slot) {
    if (state_ == nullptr || !slot.valid) return;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (slot.index < rt.arena_buffers.size()) rt.arena_buffers[slot.index].pinned = false;
}

void VulkanTensorArena::DropPersistentGraph(std::uint64_t key) {
    if (state_ == nullptr) return;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.recording_graph != nullptr && rt.recording_graph->key == key) return;
    auto it = std::find_if(rt.persistent_graphs.begin(), rt.persistent_graphs.end(),
                           [&](const auto& g) { return g->key == key; });
    if (it == rt.persistent_graphs.end()) return;
    PersistentGraph& g = **it;
    if (g.descriptor_pool != VK_NULL_HANDLE && rt.vkDestroyDescriptorPool != nullptr
        && rt.device != VK_NULL_HANDLE)
        rt.vkDestroyDescriptorPool(rt.device, g.descriptor_pool, nullptr);
    g.descriptor_pool = VK_NULL_HANDLE;
    g.command_buffer = VK_NULL_HANDLE;  // goes back with the command pool at cleanup
    g.descriptor_sets.clear();
    rt.FreeGraphBuffersLocked(g);
    rt.persistent_graphs.erase(it);
}

}  // namespace zizir::detail
