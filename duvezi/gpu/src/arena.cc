// The arena's slots and storage, host transfers and graph recording.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "arena_state.h"
#include "runtime.h"
#include "zizir/gpu/arena.h"

namespace zizir::detail {

namespace {

constexpr std::uint64_t kRounding = 65536;
constexpr std::uint64_t kBlockSize = 67108864;
constexpr VkBufferUsageFlags kBufferUsage = 0x23;
constexpr VkBufferUsageFlags kTwinUsage = 0x3;

bool DeviceLocalMode() {
    const char* v = std::getenv("ZUZAR_GPU_ARENA_DEVICE_LOCAL");
    return v != nullptr && std::strcmp(v, "0") != 0;
}

// Creates the Vulkan objects of one new arena buffer; false leaves nothing behind.
bool CreateArenaBuffer(VulkanBinaryRuntime& rt, std::uint64_t bytes, bool immutable,
                       ArenaBuffer& record) {
    std::uint64_t rounded = bytes;
    if (bytes / 4 <= (1ull << 62) - 16384)
        rounded = (bytes + kRounding - 1) / kRounding * kRounding;
    ArenaBuffer r;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = rounded;
    bci.usage = kBufferUsage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (rt.vkCreateBuffer(rt.device, &bci, nullptr, &r.buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    rt.vkGetBufferMemoryRequirements(rt.device, r.buffer, &req);
    const auto& types = rt.memory_properties;
    r.size_bytes = rounded;
    r.immutable = immutable;
    if (DeviceLocalMode()) {
        std::uint32_t device_type = UINT32_MAX;
        for (std::uint32_t i = 0; i < types.memoryTypeCount; ++i)
            if ((req.memoryTypeBits & (1u << i)) != 0
                && (types.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)
                       != 0) {
                device_type = i;
                break;
            }
        if (device_type != UINT32_MAX) {
            auto fail = [&] {
                rt.DestroyArenaBuffer(r);
                return false;
            };
            VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
            mai.allocationSize = req.size;
            mai.memoryTypeIndex = device_type;
            if (rt.vkAllocateMemory(rt.device, &mai, nullptr, &r.memory) != VK_SUCCESS) {
                r.memory = VK_NULL_HANDLE;
                return fail();
            }
            if (rt.vkBindBufferMemory(rt.device, r.buffer, r.memory, 0) != VK_SUCCESS)
                return fail();
            VkBufferCreateInfo tci = bci;
            tci.usage = kTwinUsage;
            if (rt.vkCreateBuffer(rt.device, &tci, nullptr, &r.staging_buffer) != VK_SUCCESS) {
                r.staging_buffer = VK_NULL_HANDLE;
                return fail();
            }
            VkMemoryRequirements treq;
            rt.vkGetBufferMemoryRequirements(rt.device, r.staging_buffer, &treq);
            const std::uint32_t twin_type = rt.FindMemoryType(
                treq.memoryTypeBits,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
            if (twin_type == UINT32_MAX) return fail();
            mai.allocationSize = treq.size;
            mai.memoryTypeIndex = twin_type;
            if (rt.vkAllocateMemory(rt.device, &mai, nullptr, &r.staging_memory) != VK_SUCCESS) {
                r.staging_memory = VK_NULL_HANDLE;
                return fail();
            }
            if (rt.vkBindBufferMemory(rt.device, r.staging_buffer, r.staging_memory, 0)
                != VK_SUCCESS)
                return fail();
            r.has_staging = true;
            if (rt.vkMapMemory(rt.device, r.staging_memory, 0, rounded, 0, &r.mapped)
                != VK_SUCCESS) {
                r.mapped = nullptr;
                return fail();
            }
            r.memory_flags = types.memoryTypes[device_type].propertyFlags;
            r.mapped_memory_flags = types.memoryTypes[twin_type].propertyFlags;
            record = r;
            return true;
        }
    }
    const bool prefer_cached = EnvSet("ZUZAR_GPU_ARENA_PREFER_HOST_CACHED");
    std::uint32_t type = UINT32_MAX;
    int best = -1;
    for (std::uint32_t i = 0; i < types.memoryTypeCount; ++i) {
        if ((req.memoryTypeBits & (1u << i)) == 0) continue;
        const std::uint32_t flags = types.memoryTypes[i].propertyFlags;
        if ((flags & 0x6u) != 0x6u) continue;
        int score;
        if (prefer_cached)
            score = (flags & 0x8u) != 0 ? 8 : ((flags & 0x1u) != 0 ? 2 : 1);
        else
            score = ((flags & 0x1u) != 0 ? 4 : 0) + ((flags & 0x8u) != 0 ? 1 : 0);
        if (score > best) {
            best = score;
            type = i;
        }
    }
    if (type == UINT32_MAX) {
        rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
        return false;
    }
    const std::uint32_t flags = types.memoryTypes[type].propertyFlags;
    if (immutable) {
        ArenaMemoryBlock* block = nullptr;
        std::uint64_t offset = 0;
        for (auto& b : rt.memory_blocks) {
            if (b.memory_type != type) continue;
            const std::uint64_t at = req.alignment == 0 ? b.used_bytes
                                                        : (b.used_bytes + req.alignment - 1)
                                                              / req.alignment * req.alignment;
            if (at + req.size <= b.size_bytes) {
                block = &b;
                offset = at;
                break;
            }
        }
        if (block == nullptr) {
            ArenaMemoryBlock b;
            b.size_bytes = std::max(kBlockSize, req.size);
            b.memory_type = type;
            b.memory_flags = flags;
            VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
            mai.allocationSize = b.size_bytes;
            mai.memoryTypeIndex = type;
            if (rt.vkAllocateMemory(rt.device, &mai, nullptr, &b.memory) != VK_SUCCESS) {
                rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
                return false;
            }
            if (rt.vkMapMemory(rt.device, b.memory, 0, b.size_bytes, 0, &b.mapped) != VK_SUCCESS) {
                rt.vkFreeMemory(rt.device, b.memory, nullptr);
                rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
                return false;
            }
            rt.memory_blocks.push_back(b);
            block = &rt.memory_blocks.back();
            offset = 0;
        }
        if (rt.vkBindBufferMemory(rt.device, r.buffer, block->memory, offset) != VK_SUCCESS) {
            rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
            return false;
        }
        block->used_bytes = offset + req.size;
        r.memory = block->memory;
        r.mapped = static_cast<unsigned char*>(block->mapped) + offset;
        r.memory_offset = offset;
        r.memory_flags = r.mapped_memory_flags = block->memory_flags;
        r.suballocated = true;
        record = r;
        return true;
    }
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    if (rt.vkAllocateMemory(rt.device, &mai, nullptr, &r.memory) != VK_SUCCESS) {
        rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
        return false;
    }
    if (rt.vkBindBufferMemory(rt.device, r.buffer, r.memory, 0) != VK_SUCCESS
        || rt.vkMapMemory(rt.device, r.memory, 0, rounded, 0, &r.mapped) != VK_SUCCESS) {
        rt.vkDestroyBuffer(rt.device, r.buffer, nullptr);
        rt.vkFreeMemory(rt.device, r.memory, nullptr);
        return false;
    }
    r.memory_flags = r.mapped_memory_flags = flags;
    record = r;
    return true;
}

VkMappedMemoryRange MappedRange(const ArenaBuffer& r, std::size_t count) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = r.has_staging ? r.staging_memory : r.memory;
    range.offset = r.has_staging ? r.staging_offset : r.memory_offset;
    range.size = static_cast<VkDeviceSize>(count) * 4;
    return range;
}

}  // namespace

VulkanTensorArena::VulkanTensorArena() : state_(std::make_unique<State>()) {}

VulkanTensorArena::~VulkanTensorArena() {
    if (state_ != nullptr && state_->norm_slot.valid) Release(state_->norm_slot);
}

VulkanTensorArena::VulkanTensorArena(VulkanTensorArena&& other) noexcept
    : state_(std::move(other.state_)) {}

VulkanTensorArena& VulkanTensorArena::operator=(VulkanTensorArena&& other) noexcept {
    if (this != &other) {
        if (state_ != nullptr && state_->norm_slot.valid) Release(state_->norm_slot);
        state_ = std::move(other.state_);
    }
    return *this;
}

VulkanTensorSlot VulkanTensorArena::Acquire(std::size_t count, const char*, bool immutable) {
    VulkanTensorSlot slot;
    if (state_ == nullptr || count == 0 || count >= (1ull << 62)) return slot;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return slot;
    std::lock_guard<std::mutex> lock(rt.mutex);
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * 4;
    const auto& list = immutable ? rt.immutable_buffers : rt.transient_buffers;
    std::int64_t chosen = -1;
    for (std::uint32_t index : list) {
        const ArenaBuffer& r = rt.arena_buffers[index];
        if (r.in_use || r.pinned || r.immutable != immutable) continue;
        if (rt.recording && !r.reusable) continue;
        if (r.size_bytes < bytes) continue;
        if (chosen < 0
            || r.size_bytes < rt.arena_buffers[static_cast<std::size_t>(chosen)].size_bytes)
            chosen = index;
    }
    if (chosen < 0) {
        ArenaBuffer record;
        if (!CreateArenaBuffer(rt, bytes, immutable, record)) return slot;
        if (!immutable && !rt.free_indices.empty()) {
            chosen = rt.free_indices.back();
            rt.free_indices.pop_back();
            rt.arena_buffers[static_cast<std::size_t>(chosen)] = record;
        } else {
            chosen = static_cast<std::int64_t>(rt.arena_buffers.size());
            rt.arena_buffers.push_back(record);
            (immutable ? rt.immutable_buffers : rt.transient_buffers)
                .push_back(static_cast<std::uint32_t>(chosen));
        }
    }
    ArenaBuffer& r = rt.arena_buffers[static_cast<std::size_t>(chosen)];
    r.in_use = true;
    r.reusable = false;
    r.live_count = count;
    // What a persistent graph uses keeps its role between replays.
    if (rt.recording_graph != nullptr) {
        r.pinned = true;
        auto& pinned = rt.recording_graph->buffers;
        if (std::find(pinned.begin(), pinned.end(), static_cast<std::uint32_t>(chosen))
            == pinned.end())
            pinned.push_back(static_cast<std::uint32_t>(chosen));
    }
    slot.index = static_cast<std::uint32_t>(chosen);
    slot.capacity = r.size_bytes / 4;
    slot.count = count;
    slot.valid = true;
    return slot;
}

void VulkanTensorArena::Release(VulkanTensorSlot& slot) {
    if (state_ != nullptr && slot.valid) {
        VulkanBinaryRuntime& rt = Runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (slot.index < rt.arena_buffers.size() && !rt.arena_buffers[slot.index].pinned) {
            rt.arena_buffers[slot.index].in_use = false;
            rt.arena_buffers[slot.index].live_count = 0;
        }
    }
    slot = VulkanTensorSlot{};
}

void VulkanTensorArena::Reset() {
    if (state_ == nullptr) return;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    for (auto& r : rt.arena_buffers) {
        r.in_use = false;
        r.reusable = false;
        r.live_count = 0;
    }
}

namespace {
bool Reclaim(bool has_state, bool include_immutable) {
    if (!has_state) return false;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return false;
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.recording) return false;
    rt.ReclaimFreeArenaBuffersLocked(0, include_immutable);
    return true;
}
}  // namespace

bool VulkanTensorArena::ReclaimFreeStorage() {
    return Reclaim(state_ != nullptr, true);
}

bool VulkanTensorArena::ReclaimFreeTransientStorage() {
    return Reclaim(state_ != nullptr, false);
}

bool VulkanTensorArena::available() const {
    return state_ != nullptr && Runtime().Initialize();
}

std::uint64_t VulkanTensorArena::generation() const {
    return state_ == nullptr ? 0 : Runtime().generation.load();
}

std::size_t VulkanTensorArena::capacity_bytes() const {
    if (state_ == nullptr) return 0;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    std::size_t total = 0;
    for (const auto& r : rt.arena_buffers)
        total += r.size_bytes;
    return total;
}

std::size_t VulkanTensorArena::allocated_bytes() const {
    if (state_ == nullptr) return 0;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    std::size_t total = 0;
    for (const auto& r : rt.arena_buffers)
        total += r.size_bytes * (r.has_staging ? 2 : 1);
    return total;
}

std::size_t VulkanTensorArena::live_bytes() const {
    if (state_ == nullptr) return 0;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    std::size_t total = 0;
    for (const auto& r : rt.arena_buffers)
        if (r.in_use) total += r.live_count * 4;
    return total;
}

// ---- host transfers ----

float* VulkanTensorArena::mapped_data(const VulkanTensorSlot& slot) {
    if (state_ == nullptr || !slot.valid) return nullptr;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.DrainSegmentsLocked();
    if (slot.index >= rt.arena_buffers.size() || !rt.arena_buffers[slot.index].in_use)
        return nullptr;
    ArenaBuffer& r = rt.arena_buffers[slot.index];
    r.staging_dirty = r.has_staging;
    return static_cast<float*>(r.mapped);
}

const float* VulkanTensorArena::mapped_data(const VulkanTensorSlot& slot) const {
    return const_cast<VulkanTensorArena*>(this)->mapped_data(slot);
}

bool VulkanTensorArena::Upload(const VulkanTensorSlot& slot, const float* source,
                               std::size_t count) {
    if (state_ == nullptr || !slot.valid || source == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ProfileTimer t(rt.profiling, rt.profile.upload_ms, &rt.profile.uploads);
    rt.DrainSegmentsLocked();
    if (!rt.UsableLocked(slot.index, count)) return false;
    ArenaBuffer& r = rt.arena_buffers[slot.index];
    std::memcpy(r.mapped, source, count * 4);
    r.staging_dirty = r.has_staging;
    if ((r.mapped_memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        const VkMappedMemoryRange range = MappedRange(r, count);
        if (rt.vkFlushMappedMemoryRanges == nullptr
            || rt.vkFlushMappedMemoryRanges(rt.device, 1, &range) != VK_SUCCESS)
            return false;
    }
    return rt.CopyStagingToArenaLocked(r, count);
}

bool VulkanTensorArena::Download(float* destination, const VulkanTensorSlot& slot,
                                 std::size_t count) const {
    if (state_ == nullptr || !slot.valid || destination == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ProfileTimer t(rt.profiling, rt.profile.download_ms, &rt.profile.downloads);
    if (!rt.DrainSegmentsLocked()) return false;
    if (!rt.UsableLocked(slot.index, count)) return false;
    ArenaBuffer& r = rt.arena_buffers[slot.index];
    if (r.has_staging) {
        if (rt.vkCmdCopyBuffer == nullptr || rt.active_command_buffer == VK_NULL_HANDLE)
            return false;
        VkCommandBuffer cmd = rt.active_command_buffer;
        if (!rt.recording) {
            if (!rt.FlushPendingStandaloneLocked()) return false;
            if (rt.vkResetCommandBuffer(cmd, 0) != VK_SUCCESS) return false;
            if (rt.BeginCommandBuffer(cmd) != VK_SUCCESS) return false;
        }
        rt.CmdBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferCopy region{0, 0, static_cast<VkDeviceSize>(count) * 4};
        if (region.size > 0) rt.vkCmdCopyBuffer(cmd, r.buffer, r.staging_buffer, 1, &region);
        rt.CmdBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        if (!rt.recording) {
            if (rt.EndCommandBuffer(cmd) != VK_SUCCESS) return false;
            if (!rt.SubmitAndWaitLocked(&cmd, 1).ok()) return false;
        }
    }
    if (r.mapped == nullptr) return false;
    if ((r.mapped_memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        const VkMappedMemoryRange range = MappedRange(r, count);
        if (rt.vkInvalidateMappedMemoryRanges == nullptr
            || rt.vkInvalidateMappedMemoryRanges(rt.device, 1, &range) != VK_SUCCESS)
            return false;
    }
    std::memcpy(destination, r.mapped, count * 4);
    return true;
}

bool VulkanTensorArena::FlushHostWrites(const VulkanTensorSlot& slot, std::size_t count) {
    if (state_ == nullptr || !slot.valid) return false;
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.DrainSegmentsLocked();
    if (!rt.UsableLocked(slot.index, count)) return false;
    ArenaBuffer& r = rt.arena_buffers[slot.index];
    if (r.mapped == nullptr) return false;
    if ((r.mapped_memory_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0) return true;
    const VkMappedMemoryRange range = MappedRange(r, count);
    return rt.vkFlushMappedMemoryRanges != nullptr
           && rt.vkFlushMappedMemoryRanges(rt.device, 1, &range) == VK_SUCCESS;
}

// ---- recording ----

bool VulkanTensorArena::BeginGraphRecording() {
    return state_ != nullptr && Runtime().BeginArenaRecording();
}

bool VulkanTensorArena::EndGraphRecording(bool submit) {
    return state_ != nullptr && Runtime().EndArenaRecording(submit, true);
}

bool VulkanTensorArena::EndGraphSegment() {
    return state_ != nullptr && Runtime().EndArenaRecording(true, false);
}

bool VulkanTensorArena::SubmitGraphSegment() {
    if (state_ == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    {
        std::lock_guard<std::mutex> lock(rt.mutex);
        if (rt.recording_graph != nullptr) return true;
    }
    if (!rt.EndArenaRecording(true, false)) return false;
    return rt.BeginArenaRecording();
}

void VulkanTensorArena::DeferNextStandaloneSubmit() {
    if (state_ == nullptr) return;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return;
    static const bool chaining = EnvSet("ZUZAR_ENABLE_GPU_CHAIN_RESIZE_REPLAY")
                                 && !EnvSet("ZUZAR_DISABLE_GPU_CHAIN_RESIZE_REPLAY");
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (chaining && rt.semaphore != VK_NULL_HANDLE) rt.defer_next_standalone = true;
}

bool VulkanTensorArena::FlushDeferredStandalone() {
    if (state_ == nullptr) return false;
    VulkanBinaryRuntime& rt = Runtime();
    if (!rt.Initialize()) return false;
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.defer_next_standalone = false;
    return rt.FlushPendingStandaloneLocked();
}

}  // namespace zizir::detail
