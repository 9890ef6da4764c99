// The in-process Vulkan subset: handle records, the entry-point table, command recording into
// plain lists, program recognition, per-mode pipelines, the native-kernel decision, and the
// encoding of recorded lists into device command buffers at submission.
#include "zizir/gpu/metal_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_layer.h"
#include "metal_driver_internal.h"
#include "shaders.h"

namespace mtl = zizir::detail::mtl;

// ---- handle records (the Vulkan handles point at these) ----

struct VkInstance_T {
    std::uint32_t zero = 0;
};

struct VkPhysicalDevice_T {
    mtl::Device* device = nullptr;
};

struct VkDevice_T {
    mtl::Device* device = nullptr;
    VkQueue queue = nullptr;
};

struct VkQueue_T {
    VkDevice_T* device = nullptr;
    std::shared_ptr<mtl::CommandBuffer> last;
};

struct VkDeviceMemory_T {
    std::shared_ptr<mtl::Buffer> buffer;
    std::uint64_t size = 0;
};

struct VkBuffer_T {
    std::uint64_t size = 0;
    VkDeviceMemory_T* memory = nullptr;
    std::uint64_t offset = 0;
};

struct VkShaderModule_T {
    std::uint32_t program = 0;
    std::uint32_t x = 1, y = 1, z = 1;
};

struct MtlProgram;

struct VkPipeline_T {
    MtlProgram* program = nullptr;
    std::uint32_t x = 1, y = 1, z = 1;
};

struct VkDescriptorSetLayout_T {};
struct VkPipelineLayout_T {};

struct VkDescriptorSet_T {
    VkBuffer buffers[5] = {};
    std::uint64_t offsets[5] = {};
};

struct VkDescriptorPool_T {
    std::vector<std::unique_ptr<VkDescriptorSet_T>> sets;
    std::uint64_t handed = 0;
};

namespace zizir::detail::driver {

struct Cmd {
    std::uint8_t kind = 0;  // 0 dispatch, 1 barrier, 2 copy
    VkPipeline_T* pipeline = nullptr;
    VkBuffer buffers[5] = {};
    std::uint64_t offsets[5] = {};
    unsigned char push[128] = {};
    std::uint32_t push_size = 0;
    std::uint32_t x = 0, y = 0, z = 0;
    VkBuffer copy_src = nullptr;
    VkBuffer copy_dst = nullptr;
    std::vector<VkBufferCopy> regions;
};

}  // namespace zizir::detail::driver

using zizir::detail::driver::Cmd;

struct VkCommandBuffer_T {
    std::vector<Cmd> commands;
    VkPipeline_T* pipeline = nullptr;
    VkBuffer buffers[5] = {};
    std::uint64_t offsets[5] = {};
    unsigned char push[128] = {};
    std::uint32_t push_size = 0;
};

struct VkCommandPool_T {
    std::vector<std::unique_ptr<VkCommandBuffer_T>> buffers;
};

struct VkFence_T {
    std::shared_ptr<mtl::CommandBuffer> work;
    bool signalled = false;
};

struct VkSemaphore_T {};

// ---- driver-wide state ----

struct MtlProgram {
    std::shared_ptr<mtl::Library> library;
    std::shared_ptr<mtl::PipelineState> generic;
    std::unordered_map<std::uint32_t, std::shared_ptr<mtl::PipelineState>> modes;
    bool specialised = false;
    int number = -1;
};

namespace {

std::atomic<std::uint32_t> g_metal_errors{0};
std::atomic<std::uint64_t> g_gpu_dispatches{0};
std::atomic<std::uint64_t> g_gpu_ns{0};
std::atomic<std::uint64_t> g_gpu_submits{0};

struct KernelStat {
    double gpu_ms = 0;
    std::uint64_t calls = 0, groups = 0, tg_bytes = 0, max_threads = 0;
};
std::mutex g_kernel_mutex;
std::map<std::string, KernelStat> g_kernel_stats;

bool KernelProfileEnabled() {
    static const bool on = std::getenv("ZUZAR_METAL_KERNEL_PROFILE") != nullptr;
    return on;
}

bool SubmissionProfileEnabled() {
    static const bool on = std::getenv("ZUZAR_GPU_PROFILE") != nullptr;
    return on;
}

// Adds a completed submission's device time to the process totals.
void TimeSubmission(mtl::CommandBuffer& work) {
    work.EnableTiming();
    work.SetCompletedHandler([](mtl::CommandBuffer& done) {
        const double d = done.GpuEndTime() - done.GpuStartTime();
        if (d > 0) g_gpu_ns.fetch_add(static_cast<std::uint64_t>(d * 1e9));
        g_gpu_submits.fetch_add(1);
    });
}
MtlProgram g_programs[3];
bool g_program_attempted[3] = {false, false, false};
std::mutex g_program_mutex;

struct NativeKernels {
    std::shared_ptr<mtl::PipelineState> pointwise_gemm, conv3x3_gemm, rows_gemm, pointwise_gemm_db;
    std::vector<std::shared_ptr<mtl::Library>> libraries;
};
NativeKernels g_native;
bool g_native_attempted = false;
std::mutex g_native_mutex;

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

bool Verbose() {
    static const bool on = EnvSet("ZUZAR_METAL_VERBOSE");
    return on;
}

void ShutdownDriver();

VkPhysicalDevice_T* SystemPhysicalDevice() {
    static VkPhysicalDevice_T* const physical = [] {
        auto* p = new VkPhysicalDevice_T{mtl::SystemDefaultDevice()};
        if (p->device != nullptr) std::atexit(&ShutdownDriver);
        return p;
    }();
    return physical;
}

struct ProgramCode {
    const unsigned char* runtime_form;
    std::size_t runtime_size;
};

ProgramCode RuntimeForm(std::uint32_t program) {
    using namespace zizir::detail;
    switch (program) {
        case 0:
            return {kVulkanBinarySpv, kVulkanBinarySpvSize};
        case 1:
            return {kVulkanDepthwiseTailSpv, kVulkanDepthwiseTailSpvSize};
        default:
            return {kVulkanPointwiseTailSpv, kVulkanPointwiseTailSpvSize};
    }
}

}  // namespace

// ---- instance and physical device ----

namespace {

PFN_vkVoidFunction Lookup(const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DrvGetInstanceProcAddr(VkInstance, const char* name) {
    return Lookup(name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DrvGetDeviceProcAddr(VkDevice, const char* name) {
    return Lookup(name);
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateInstance(const VkInstanceCreateInfo*,
                                                 const VkAllocationCallbacks*, VkInstance* out) {
    *out = new VkInstance_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyInstance(VkInstance instance, const VkAllocationCallbacks*) {
    delete instance;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvEnumerateInstanceLayerProperties(std::uint32_t* count,
                                                                   VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvEnumerateInstanceExtensionProperties(const char*,
                                                                       std::uint32_t* count,
                                                                       VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvEnumerateDeviceExtensionProperties(VkPhysicalDevice, const char*,
                                                                     std::uint32_t* count,
                                                                     VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvEnumeratePhysicalDevices(VkInstance, std::uint32_t* count,
                                                           VkPhysicalDevice* devices) {
    VkPhysicalDevice_T* physical = SystemPhysicalDevice();
    if (physical->device == nullptr) {
        *count = 0;
        return VK_SUCCESS;
    }
    if (devices != nullptr && *count == 0) return VK_INCOMPLETE;
    if (devices != nullptr) devices[0] = physical;
    *count = 1;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvGetPhysicalDeviceProperties(VkPhysicalDevice physical,
                                                          VkPhysicalDeviceProperties* out) {
    std::memset(out, 0, sizeof(*out));
    mtl::Device* dev = physical->device;
    out->apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
    out->vendorID = mtl::VendorId(dev);
    out->deviceType = mtl::HasUnifiedMemory(dev) ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
                                                 : VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::snprintf(out->deviceName, sizeof(out->deviceName), "%s (Vulkan)", mtl::Name(dev).c_str());
    out->limits.maxStorageBufferRange =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(mtl::MaxBufferLength(dev), 4294967295u));
    out->limits.maxPushConstantsSize = 128;
    out->limits.maxBoundDescriptorSets = 4;
    out->limits.maxComputeSharedMemorySize =
        static_cast<std::uint32_t>(mtl::MaxThreadgroupMemoryLength(dev));
    for (int i = 0; i < 3; ++i)
        out->limits.maxComputeWorkGroupCount[i] = 65535;
    std::uint32_t threads[3];
    mtl::MaxThreadsPerThreadgroup(dev, threads);
    out->limits.maxComputeWorkGroupInvocations = threads[0];
    for (int i = 0; i < 3; ++i)
        out->limits.maxComputeWorkGroupSize[i] = threads[i];
    out->limits.minStorageBufferOffsetAlignment = 16;
    out->limits.timestampComputeAndGraphics = VK_FALSE;
    out->limits.timestampPeriod = 1.0f;
    out->limits.nonCoherentAtomSize = 1;
}

VKAPI_ATTR void VKAPI_CALL DrvGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice,
                                                                     std::uint32_t* count,
                                                                     VkQueueFamilyProperties* out) {
    if (out != nullptr && *count == 0) return;
    if (out != nullptr) {
        out[0] = {};
        out[0].queueFlags = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
        out[0].queueCount = 1;
        out[0].timestampValidBits = 0;
        out[0].minImageTransferGranularity = {1, 1, 1};
    }
    *count = 1;
}

VKAPI_ATTR void VKAPI_CALL DrvGetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice physical, VkPhysicalDeviceMemoryProperties* out) {
    std::memset(out, 0, sizeof(*out));
    out->memoryTypeCount = 1;
    out->memoryTypes[0].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT
        | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    out->memoryTypes[0].heapIndex = 0;
    out->memoryHeapCount = 1;
    out->memoryHeaps[0].size = mtl::RecommendedMaxWorkingSetSize(physical->device);
    out->memoryHeaps[0].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
}

// ---- device, queue, buffers, memory ----

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo*,
                                               const VkAllocationCallbacks*, VkDevice* out) {
    if (physical == nullptr || physical->device == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    auto* device = new VkDevice_T{};
    device->device = physical->device;
    device->queue = new VkQueue_T{};
    device->queue->device = device;
    *out = device;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyDevice(VkDevice device, const VkAllocationCallbacks*) {
    if (device == nullptr) return;
    if (device->queue->last != nullptr) device->queue->last->WaitUntilCompleted();
    delete device->queue;
    delete device;
}

VKAPI_ATTR void VKAPI_CALL DrvGetDeviceQueue(VkDevice device, std::uint32_t, std::uint32_t,
                                             VkQueue* out) {
    *out = device->queue;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateBuffer(VkDevice, const VkBufferCreateInfo* info,
                                               const VkAllocationCallbacks*, VkBuffer* out) {
    *out = new VkBuffer_T{info->size, nullptr, 0};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyBuffer(VkDevice, VkBuffer buffer,
                                            const VkAllocationCallbacks*) {
    delete buffer;
}

VKAPI_ATTR void VKAPI_CALL DrvGetBufferMemoryRequirements(VkDevice, VkBuffer buffer,
                                                          VkMemoryRequirements* out) {
    const std::uint64_t size = std::max<std::uint64_t>(buffer->size, 16);
    out->size = (size + 255) / 256 * 256;
    out->alignment = 256;
    out->memoryTypeBits = 1;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                 const VkAllocationCallbacks*,
                                                 VkDeviceMemory* out) {
    if (info->memoryTypeIndex != 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    auto buffer = mtl::NewBuffer(device->device, std::max<std::uint64_t>(info->allocationSize, 16));
    if (buffer == nullptr) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    *out = new VkDeviceMemory_T{std::move(buffer), info->allocationSize};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvFreeMemory(VkDevice, VkDeviceMemory memory,
                                         const VkAllocationCallbacks*) {
    delete memory;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvBindBufferMemory(VkDevice, VkBuffer buffer, VkDeviceMemory memory,
                                                   VkDeviceSize offset) {
    buffer->memory = memory;
    buffer->offset = offset;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvMapMemory(VkDevice, VkDeviceMemory memory, VkDeviceSize offset,
                                            VkDeviceSize, VkMemoryMapFlags, void** data) {
    *data = static_cast<unsigned char*>(memory->buffer->contents) + offset;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvUnmapMemory(VkDevice, VkDeviceMemory) {}

VKAPI_ATTR VkResult VKAPI_CALL DrvFlushMappedMemoryRanges(VkDevice, std::uint32_t,
                                                          const VkMappedMemoryRange*) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvInvalidateMappedMemoryRanges(VkDevice, std::uint32_t,
                                                               const VkMappedMemoryRange*) {
    return VK_SUCCESS;
}

// ---- layouts, shader modules, pipelines ----

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateDescriptorSetLayout(VkDevice,
                                                            const VkDescriptorSetLayoutCreateInfo*,
                                                            const VkAllocationCallbacks*,
                                                            VkDescriptorSetLayout* out) {
    *out = new VkDescriptorSetLayout_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyDescriptorSetLayout(VkDevice, VkDescriptorSetLayout layout,
                                                         const VkAllocationCallbacks*) {
    delete layout;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreatePipelineLayout(VkDevice,
                                                       const VkPipelineLayoutCreateInfo* info,
                                                       const VkAllocationCallbacks*,
                                                       VkPipelineLayout* out) {
    for (std::uint32_t i = 0; i < info->pushConstantRangeCount; ++i) {
        const auto& r = info->pPushConstantRanges[i];
        if (static_cast<std::uint64_t>(r.offset) + r.size > 128)
            return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    *out = new VkPipelineLayout_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyPipelineLayout(VkDevice, VkPipelineLayout layout,
                                                    const VkAllocationCallbacks*) {
    delete layout;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateShaderModule(VkDevice, const VkShaderModuleCreateInfo* info,
                                                     const VkAllocationCallbacks*,
                                                     VkShaderModule* out) {
    const auto recognised = zizir::detail::driver::RecogniseProgram(
        reinterpret_cast<const unsigned char*>(info->pCode), info->codeSize);
    if (!recognised) return VK_ERROR_FEATURE_NOT_PRESENT;
    *out = new VkShaderModule_T{recognised->program, recognised->x, recognised->y, recognised->z};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyShaderModule(VkDevice, VkShaderModule module,
                                                  const VkAllocationCallbacks*) {
    delete module;
}

std::shared_ptr<mtl::PipelineState> MakePipeline(const MtlProgram& program,
                                                 std::optional<std::uint32_t> fixed_mode) {
    std::string error;
    auto state =
        mtl::NewPipeline(*program.library, program.specialised ? fixed_mode : std::nullopt, &error);
    if (state == nullptr) {
        std::fprintf(stderr, "zuzar: Metal pipeline failed: %s\n",
                     error.empty() ? "unknown error" : error.c_str());
        g_metal_errors.fetch_add(1);
    }
    return state;
}

// Compiles the program's driver form once per process; false when it never compiled.
bool CompileProgramLocked(mtl::Device* device, std::uint32_t number) {
    MtlProgram& program = g_programs[number];
    if (g_program_attempted[number]) return program.library != nullptr;
    g_program_attempted[number] = true;
    program.number = static_cast<int>(number);
    using namespace zizir::detail;
    const unsigned char* code;
    std::size_t size;
    bool specialised = false;
    if (number == 0) {
        if (!EnvSet("ZUZAR_METAL_DISABLE_SPECIALIZATION")) {
            code = kDriverBinarySpecializedSpv;
            size = kDriverBinarySpecializedSpvSize;
            specialised = true;
        } else {
            code = kDriverBinarySpv;
            size = kDriverBinarySpvSize;
        }
    } else if (number == 1) {
        code = kDriverDepthwiseTailSpv;
        size = kDriverDepthwiseTailSpvSize;
    } else {
        code = kDriverPointwiseTailSpv;
        size = kDriverPointwiseTailSpvSize;
    }
    std::string error;
    program.library = mtl::NewLibrary(device, code, size, &error);
    if (program.library == nullptr) {
        std::fprintf(stderr, "zuzar: Metal shader %u did not compile: %s\n", number,
                     error.empty() ? "unknown error" : error.c_str());
        g_metal_errors.fetch_add(1);
        return false;
    }
    program.specialised = specialised;
    return true;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateComputePipelines(VkDevice device, VkPipelineCache,
                                                         std::uint32_t count,
                                                         const VkComputePipelineCreateInfo* infos,
                                                         const VkAllocationCallbacks*,
                                                         VkPipeline* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        VkShaderModule module = infos[i].stage.module;
        if (module == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
        std::unique_lock<std::mutex> lock(g_program_mutex);
        if (!CompileProgramLocked(device->device, module->program))
            return VK_ERROR_INITIALIZATION_FAILED;
        MtlProgram& program = g_programs[module->program];
        if (program.generic == nullptr) {
            program.generic = MakePipeline(program, std::nullopt);
            if (program.generic == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
        }
        const std::uint32_t needed = module->x * module->y * module->z;
        if (program.generic->max_total_threads < needed) {
            std::fprintf(stderr, "zuzar: Metal pipeline allows %lu threads, shader needs %u\n",
                         static_cast<unsigned long>(program.generic->max_total_threads), needed);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        lock.unlock();
        out[i] = new VkPipeline_T{&program, module->x, module->y, module->z};
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyPipeline(VkDevice, VkPipeline pipeline,
                                              const VkAllocationCallbacks*) {
    delete pipeline;
}

// ---- descriptor sets ----

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateDescriptorPool(VkDevice, const VkDescriptorPoolCreateInfo*,
                                                       const VkAllocationCallbacks*,
                                                       VkDescriptorPool* out) {
    *out = new VkDescriptorPool_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyDescriptorPool(VkDevice, VkDescriptorPool pool,
                                                    const VkAllocationCallbacks*) {
    delete pool;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvResetDescriptorPool(VkDevice, VkDescriptorPool pool,
                                                      VkDescriptorPoolResetFlags) {
    pool->handed = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvAllocateDescriptorSets(VkDevice,
                                                         const VkDescriptorSetAllocateInfo* info,
                                                         VkDescriptorSet* out) {
    VkDescriptorPool pool = info->descriptorPool;
    for (std::uint32_t i = 0; i < info->descriptorSetCount; ++i) {
        if (pool->handed == pool->sets.size())
            pool->sets.push_back(std::make_unique<VkDescriptorSet_T>());
        VkDescriptorSet_T* set = pool->sets[pool->handed++].get();
        *set = VkDescriptorSet_T{};
        out[i] = set;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvUpdateDescriptorSets(VkDevice, std::uint32_t write_count,
                                                   const VkWriteDescriptorSet* writes,
                                                   std::uint32_t copy_count,
                                                   const VkCopyDescriptorSet* copies) {
    for (std::uint32_t w = 0; w < write_count; ++w) {
        const auto& write = writes[w];
        if (write.pBufferInfo == nullptr) continue;
        std::uint32_t slot = write.dstBinding + write.dstArrayElement;
        for (std::uint32_t k = 0; k < write.descriptorCount; ++k, ++slot) {
            if (slot > 4) break;
            write.dstSet->buffers[slot] = write.pBufferInfo[k].buffer;
            write.dstSet->offsets[slot] = write.pBufferInfo[k].offset;
        }
    }
    for (std::uint32_t c = 0; c < copy_count; ++c) {
        const auto& copy = copies[c];
        std::uint32_t src = copy.srcBinding, dst = copy.dstBinding;
        for (std::uint32_t k = 0; k < copy.descriptorCount; ++k, ++src, ++dst) {
            if (src < 5 && dst < 5) {
                copy.dstSet->buffers[dst] = copy.srcSet->buffers[src];
                copy.dstSet->offsets[dst] = copy.srcSet->offsets[src];
            }
        }
    }
}

// ---- command pools and buffers ----

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateCommandPool(VkDevice, const VkCommandPoolCreateInfo*,
                                                    const VkAllocationCallbacks*,
                                                    VkCommandPool* out) {
    *out = new VkCommandPool_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyCommandPool(VkDevice, VkCommandPool pool,
                                                 const VkAllocationCallbacks*) {
    delete pool;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvAllocateCommandBuffers(VkDevice,
                                                         const VkCommandBufferAllocateInfo* info,
                                                         VkCommandBuffer* out) {
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
        info->commandPool->buffers.push_back(std::make_unique<VkCommandBuffer_T>());
        out[i] = info->commandPool->buffers.back().get();
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvFreeCommandBuffers(VkDevice, VkCommandPool, std::uint32_t,
                                                 const VkCommandBuffer*) {}

void ClearCommandBuffer(VkCommandBuffer cmd) {
    cmd->commands.clear();
    cmd->pipeline = nullptr;
    for (int i = 0; i < 5; ++i) {
        cmd->buffers[i] = nullptr;
        cmd->offsets[i] = 0;
    }
    cmd->push_size = 0;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvResetCommandBuffer(VkCommandBuffer cmd,
                                                     VkCommandBufferResetFlags) {
    ClearCommandBuffer(cmd);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvBeginCommandBuffer(VkCommandBuffer cmd,
                                                     const VkCommandBufferBeginInfo*) {
    ClearCommandBuffer(cmd);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvEndCommandBuffer(VkCommandBuffer) {
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvCmdBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint,
                                              VkPipeline pipeline) {
    cmd->pipeline = pipeline;
}

VKAPI_ATTR void VKAPI_CALL DrvCmdBindDescriptorSets(VkCommandBuffer cmd, VkPipelineBindPoint,
                                                    VkPipelineLayout, std::uint32_t first_set,
                                                    std::uint32_t count,
                                                    const VkDescriptorSet* sets, std::uint32_t,
                                                    const std::uint32_t*) {
    if (first_set != 0 || count == 0) return;
    for (int i = 0; i < 5; ++i) {
        cmd->buffers[i] = sets[0]->buffers[i];
        cmd->offsets[i] = sets[0]->offsets[i];
    }
}

VKAPI_ATTR void VKAPI_CALL DrvCmdPushConstants(VkCommandBuffer cmd, VkPipelineLayout,
                                               VkShaderStageFlags, std::uint32_t offset,
                                               std::uint32_t size, const void* values) {
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > 128) return;
    std::memcpy(cmd->push + offset, values, size);
    cmd->push_size = std::max(cmd->push_size, static_cast<std::uint32_t>(end));
}

VKAPI_ATTR void VKAPI_CALL DrvCmdDispatch(VkCommandBuffer cmd, std::uint32_t x, std::uint32_t y,
                                          std::uint32_t z) {
    if (x == 0 || y == 0 || z == 0 || cmd->pipeline == nullptr) return;
    Cmd c;
    c.kind = 0;
    c.pipeline = cmd->pipeline;
    for (int i = 0; i < 5; ++i) {
        c.buffers[i] = cmd->buffers[i];
        c.offsets[i] = cmd->offsets[i];
    }
    std::memcpy(c.push, cmd->push, sizeof(c.push));
    c.push_size = cmd->push_size;
    c.x = x;
    c.y = y;
    c.z = z;
    cmd->commands.push_back(std::move(c));
}

VKAPI_ATTR void VKAPI_CALL DrvCmdCopyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst,
                                            std::uint32_t count, const VkBufferCopy* regions) {
    Cmd c;
    c.kind = 2;
    c.copy_src = src;
    c.copy_dst = dst;
    c.regions.assign(regions, regions + count);
    cmd->commands.push_back(std::move(c));
}

VKAPI_ATTR void VKAPI_CALL DrvCmdPipelineBarrier(VkCommandBuffer cmd, VkPipelineStageFlags,
                                                 VkPipelineStageFlags, VkDependencyFlags,
                                                 std::uint32_t, const VkMemoryBarrier*,
                                                 std::uint32_t, const VkBufferMemoryBarrier*,
                                                 std::uint32_t, const VkImageMemoryBarrier*) {
    if (!cmd->commands.empty() && cmd->commands.back().kind == 1) return;
    Cmd c;
    c.kind = 1;
    cmd->commands.push_back(std::move(c));
}

VKAPI_ATTR void VKAPI_CALL DrvCmdResetQueryPool(VkCommandBuffer, VkQueryPool, std::uint32_t,
                                                std::uint32_t) {}

VKAPI_ATTR void VKAPI_CALL DrvCmdWriteTimestamp(VkCommandBuffer, VkPipelineStageFlagBits,
                                                VkQueryPool, std::uint32_t) {}

// ---- fences, semaphores, queries ----

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateFence(VkDevice, const VkFenceCreateInfo* info,
                                              const VkAllocationCallbacks*, VkFence* out) {
    auto* fence = new VkFence_T{};
    fence->signalled = (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) != 0;
    *out = fence;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyFence(VkDevice, VkFence fence, const VkAllocationCallbacks*) {
    if (fence == nullptr) return;
    if (fence->work != nullptr) fence->work->WaitUntilCompleted();
    delete fence;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvResetFences(VkDevice, std::uint32_t count,
                                              const VkFence* fences) {
    for (std::uint32_t i = 0; i < count; ++i) {
        fences[i]->work.reset();
        fences[i]->signalled = false;
    }
    return VK_SUCCESS;
}

VkResult CompleteFence(VkFence fence, bool wait) {
    if (fence->work == nullptr) return fence->signalled ? VK_SUCCESS : VK_NOT_READY;
    if (wait) fence->work->WaitUntilCompleted();
    const mtl::CommandStatus status = fence->work->Status();
    if (status == mtl::CommandStatus::completed) {
        fence->work.reset();
        fence->signalled = true;
        return VK_SUCCESS;
    }
    if (status == mtl::CommandStatus::error) {
        const std::string text = fence->work->ErrorText();
        std::fprintf(stderr, "zuzar: Metal command buffer failed: %s\n",
                     text.empty() ? "unknown error" : text.c_str());
        g_metal_errors.fetch_add(1);
        fence->work.reset();
        return VK_ERROR_DEVICE_LOST;
    }
    return VK_TIMEOUT;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvWaitForFences(VkDevice, std::uint32_t count,
                                                const VkFence* fences, VkBool32,
                                                std::uint64_t timeout) {
    VkResult result = VK_SUCCESS;
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkResult r = CompleteFence(fences[i], timeout != 0);
        if (r != VK_SUCCESS) result = r;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvGetFenceStatus(VkDevice, VkFence fence) {
    return CompleteFence(fence, false);
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateSemaphore(VkDevice, const VkSemaphoreCreateInfo*,
                                                  const VkAllocationCallbacks*, VkSemaphore* out) {
    *out = new VkSemaphore_T{};
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroySemaphore(VkDevice, VkSemaphore semaphore,
                                               const VkAllocationCallbacks*) {
    delete semaphore;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvCreateQueryPool(VkDevice, const VkQueryPoolCreateInfo*,
                                                  const VkAllocationCallbacks*, VkQueryPool*) {
    return VK_ERROR_FEATURE_NOT_PRESENT;
}

VKAPI_ATTR void VKAPI_CALL DrvDestroyQueryPool(VkDevice, VkQueryPool,
                                               const VkAllocationCallbacks*) {}

VKAPI_ATTR VkResult VKAPI_CALL DrvGetQueryPoolResults(VkDevice, VkQueryPool, std::uint32_t,
                                                      std::uint32_t, std::size_t, void*,
                                                      VkDeviceSize, VkQueryResultFlags) {
    return VK_ERROR_FEATURE_NOT_PRESENT;
}

// ---- native kernels ----

void NativeLocked(mtl::Device* device) {
    if (g_native_attempted) return;
    g_native_attempted = true;
    if (EnvSet("ZUZAR_METAL_DISABLE_NATIVE")) return;
    using namespace zizir::detail;
    auto make = [&](const char* name, const unsigned char* code, std::size_t size,
                    std::shared_ptr<mtl::PipelineState>& slot) {
        std::string error;
        auto library = mtl::NewLibrary(device, code, size, &error);
        if (library == nullptr) {
            std::fprintf(stderr, "zuzar: Metal native kernels did not compile: %s\n",
                         error.empty() ? "unknown error" : error.c_str());
            return;
        }
        slot = mtl::NewPipeline(*library, std::nullopt, &error);
        if (slot == nullptr && Verbose())
            std::fprintf(stderr, "zuzar: Metal native %s failed: %s\n", name,
                         error.empty() ? "unknown" : error.c_str());
        g_native.libraries.push_back(std::move(library));
    };
    make("pointwise_gemm", kDriverNativePointwiseGemmSpv, kDriverNativePointwiseGemmSpvSize,
         g_native.pointwise_gemm);
    if (!EnvSet("ZUZAR_METAL_DISABLE_NATIVE_CONV"))
        make("conv3x3_gemm", kDriverNativeConvGemmSpv, kDriverNativeConvGemmSpvSize,
             g_native.conv3x3_gemm);
    if (!EnvSet("ZUZAR_METAL_DISABLE_NATIVE_ROWS_GEMM"))
        make("rows_gemm", kDriverNativeRowsGemmSpv, kDriverNativeRowsGemmSpvSize,
             g_native.rows_gemm);
    if (!EnvSet("ZUZAR_METAL_DISABLE_POINTWISE_DB"))
        make("pointwise_gemm_db", kDriverNativePointwiseGemmDbSpv,
             kDriverNativePointwiseGemmDbSpvSize, g_native.pointwise_gemm_db);
}

std::uint32_t PushWord(const Cmd& cmd, int word) {
    std::uint32_t v = 0;
    std::memcpy(&v, cmd.push + 4 * word, 4);
    return v;
}

}  // namespace

namespace {

// At exit, after the runtime has released its objects (it registers its own cleanup later, so
// it runs first): drop the cached programs and kernels, then the device itself.
void ShutdownDriver() {
    {
        std::lock_guard<std::mutex> lock(g_native_mutex);
        g_native = NativeKernels{};
    }
    {
        std::lock_guard<std::mutex> lock(g_program_mutex);
        for (auto& program : g_programs) {
            program.modes.clear();
            program.generic.reset();
            program.library.reset();
        }
    }
    SystemPhysicalDevice()->device = nullptr;
    mtl::ShutdownSystemDefaultDevice();
}

}  // namespace

// ---- decisions shared with the tests ----

namespace zizir::detail::driver {

std::optional<RecognisedProgram> RecogniseProgram(const unsigned char* code, std::size_t size) {
    std::uint32_t program;
    if (size == kVulkanBinarySpvSize)
        program = 0;
    else if (size == kVulkanDepthwiseTailSpvSize)
        program = 1;
    else if (size == kVulkanPointwiseTailSpvSize)
        program = 2;
    else
        return std::nullopt;
    const ProgramCode form = RuntimeForm(program);
    if (std::memcmp(code, form.runtime_form, size) != 0) return std::nullopt;
    RecognisedProgram out{program, 1, 1, 1};
    const std::size_t words = size / 4;
    std::size_t at = 5;
    while (at < words) {
        std::uint32_t first;
        std::memcpy(&first, code + 4 * at, 4);
        const std::uint32_t count = first >> 16, opcode = first & 0xFFFF;
        if (count == 0) break;
        if (opcode == 16 && count >= 6 && at + 5 < words) {
            std::uint32_t w[6];
            std::memcpy(w, code + 4 * at, sizeof(w));
            if (w[2] == 17) {
                out.x = w[3];
                out.y = w[4];
                out.z = w[5];
            }
        }
        at += count;
    }
    return out;
}

NativeChoice NativeDecision(const NativeAvailability& have, const NativeDispatch& d,
                            bool generic_conv) {
    NativeChoice none{};
    if (d.push_size < 44 || d.program != 0) return none;
    const std::uint32_t mode = d.words[10];
    const std::uint32_t count = d.words[0], op0 = d.words[2], op2 = d.words[4], op3 = d.words[5],
                        steps = d.words[6], repeat = d.words[7], per_batch = d.words[8],
                        stride = d.words[9];
    auto tiles = [](std::uint64_t v) { return static_cast<std::uint32_t>((v + 31) / 32); };
    if ((mode & 0x7FFE) == 50
        || (generic_conv && ((mode & 0x7FFF) == 14 || (mode & 0x7FFF) == 15) && repeat >= 1
            && repeat <= 7 && per_batch >= 1 && per_batch <= 7)) {
        if (!have.conv) return none;
        const std::uint64_t plane = static_cast<std::uint64_t>(steps) * op3;
        if (plane == 0 || count % plane != 0) return none;
        if (stride != 1 && stride != 2) return none;
        const std::uint64_t outputs = count / plane;
        return {NativeKernel::conv, tiles(outputs) * tiles(plane), d.y};
    }
    if ((mode & 0xFFFE) == 24) {
        if (!have.rows || op0 == 0 || op2 == 0) return none;
        return {NativeKernel::rows, tiles(op0) * tiles(op2), 1};
    }
    const std::uint32_t low = mode & 0xFFFF;
    if (op3 == 1
        && (low == 3 || low == 4 || low == 5 || low == 6 || low == 7 || low == 9 || low == 10
            || low == 11 || low == 12 || low == 55)) {
        const NativeKernel k = have.pointwise_db ? NativeKernel::pointwise_db
                               : have.pointwise  ? NativeKernel::pointwise
                                                 : NativeKernel::none;
        if (k == NativeKernel::none || repeat == 0 || stride == 0) return none;
        return {k, tiles(stride) * tiles(repeat), d.y};
    }
    return none;
}

RecordedCommand Recorded(const Cmd& c) {
    RecordedCommand r;
    r.kind = c.kind;
    r.push_size = c.push_size;
    std::memcpy(r.words, c.push, sizeof(r.words));
    r.x = c.x;
    r.y = c.y;
    r.z = c.z;
    return r;
}

std::string KernelKey(const RecordedCommand& cmd, int program, bool shapes) {
    if (cmd.kind == 2) return "copy";
    auto word = [&](std::uint32_t i) { return 4 * i + 4 <= cmd.push_size ? cmd.words[i] : 0u; };
    const bool native = cmd.push_size >= 24 && cmd.words[5] == 1;
    const std::uint32_t mode = cmd.push_size >= 44 ? (cmd.words[10] & 0xFFFFu) : 0u;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%d.mode%u", native ? 'n' : 'k', program, mode);
    std::string key = buf;
    if (shapes) {
        for (std::uint32_t i = 0; i < 10; ++i)
            key += "," + std::to_string(word(i));
        key += " g" + std::to_string(cmd.x) + "x" + std::to_string(cmd.y);
    }
    return key;
}

std::vector<RecordedCommand> InspectCommands(VkCommandBuffer cmd) {
    std::vector<RecordedCommand> out;
    for (const Cmd& c : cmd->commands) {
        RecordedCommand r = Recorded(c);
        for (int i = 0; i < 5; ++i) {
            r.buffers[i] = c.buffers[i];
            r.offsets[i] = c.offsets[i];
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace zizir::detail::driver

namespace {

using zizir::detail::driver::NativeKernel;

// The pipeline state for one recorded dispatch: a native kernel where the dispatch qualifies,
// else the program's pipeline for the dispatch's mode (or its generic pipeline).
std::shared_ptr<mtl::PipelineState> PipelineForDispatch(mtl::Device* device, const Cmd& cmd,
                                                        std::uint32_t groups[3]) {
    static const bool generic_conv = !EnvSet("ZUZAR_METAL_DISABLE_NATIVE_GENERIC_CONV");
    MtlProgram* program = cmd.pipeline->program;
    groups[0] = cmd.x;
    groups[1] = cmd.y;
    groups[2] = cmd.z;
    if (cmd.push_size >= 44 && program->number == 0) {
        zizir::detail::driver::NativeDispatch nd{};
        nd.program = 0;
        nd.push_size = cmd.push_size;
        for (int i = 0; i < 11; ++i)
            nd.words[i] = PushWord(cmd, i);
        nd.y = cmd.y;
        const std::uint32_t mode = nd.words[10];
        const bool candidate = (mode & 0x7FFE) == 50 || (mode & 0x7FFF) == 14
                               || (mode & 0x7FFF) == 15 || (mode & 0xFFFE) == 24
                               || nd.words[5] == 1;
        if (candidate) {
            std::lock_guard<std::mutex> lock(g_native_mutex);
            NativeLocked(device);
            const zizir::detail::driver::NativeAvailability have{
                g_native.pointwise_gemm != nullptr, g_native.pointwise_gemm_db != nullptr,
                g_native.conv3x3_gemm != nullptr, g_native.rows_gemm != nullptr};
            const auto choice = zizir::detail::driver::NativeDecision(have, nd, generic_conv);
            std::shared_ptr<mtl::PipelineState> native;
            switch (choice.kernel) {
                case NativeKernel::pointwise:
                    native = g_native.pointwise_gemm;
                    break;
                case NativeKernel::pointwise_db:
                    native = g_native.pointwise_gemm_db;
                    break;
                case NativeKernel::conv:
                    native = g_native.conv3x3_gemm;
                    break;
                case NativeKernel::rows:
                    native = g_native.rows_gemm;
                    break;
                case NativeKernel::none:
                    break;
            }
            if (native != nullptr) {
                groups[0] = choice.groups_x;
                groups[1] = choice.groups_y;
                groups[2] = 1;
                return native;
            }
        }
    }
    std::lock_guard<std::mutex> lock(g_program_mutex);
    if (program->specialised && cmd.push_size >= 44) {
        const std::uint32_t key = PushWord(cmd, 10) & 0xFFFF;
        auto it = program->modes.find(key);
        if (it != program->modes.end()) return it->second;
        auto state = MakePipeline(*program, key);
        program->modes.emplace(key, state);
        if (Verbose())
            std::fprintf(stderr, "zuzar: Metal pipeline for mode %u: %s\n", key,
                         state != nullptr ? "ok" : "failed");
        return state;
    }
    if (program->generic == nullptr) program->generic = MakePipeline(*program, std::nullopt);
    return program->generic;
}

bool EncodeCommands(mtl::Device* device, mtl::CommandBuffer& out, const std::vector<Cmd>& list) {
    static const bool serial = EnvSet("ZUZAR_METAL_SERIAL_DISPATCH");
    bool compute_open = false;
    bool barrier_pending = false;
    const mtl::PipelineState* last_state = nullptr;
    const mtl::Buffer* slot_buffers[5] = {};
    std::uint64_t slot_offsets[5] = {};
    std::uint64_t dispatches = 0;
    // Pipelines stay referenced until this list is encoded.
    std::vector<std::shared_ptr<mtl::PipelineState>> keep;
    for (const Cmd& cmd : list) {
        if (cmd.kind == 1) {
            barrier_pending = true;
            continue;
        }
        if (cmd.kind == 2) {
            if (compute_open) {
                out.EndEncoding();
                compute_open = false;
                last_state = nullptr;
                for (auto& b : slot_buffers)
                    b = nullptr;
            }
            out.BeginBlit();
            for (const VkBufferCopy& region : cmd.regions) {
                if (cmd.copy_src == nullptr || cmd.copy_dst == nullptr
                    || cmd.copy_src->memory == nullptr || cmd.copy_dst->memory == nullptr) {
                    out.EndEncoding();
                    return false;
                }
                out.Copy(cmd.copy_src->memory->buffer.get(),
                         region.srcOffset + cmd.copy_src->offset,
                         cmd.copy_dst->memory->buffer.get(),
                         region.dstOffset + cmd.copy_dst->offset, region.size);
            }
            out.EndEncoding();
            barrier_pending = false;
            continue;
        }
        if (!compute_open) {
            out.BeginCompute(!serial);
            compute_open = true;
        } else if (barrier_pending && !serial) {
            out.MemoryBarrier();
        }
        std::uint32_t groups[3];
        auto state = PipelineForDispatch(device, cmd, groups);
        if (state == nullptr) {
            out.EndEncoding();
            return false;
        }
        if (state.get() != last_state) {
            out.SetPipeline(state.get());
            last_state = state.get();
        }
        keep.push_back(std::move(state));
        for (std::uint32_t i = 0; i < 5; ++i) {
            VkBuffer b = cmd.buffers[i];
            if (b == nullptr || b->memory == nullptr) continue;
            const mtl::Buffer* mb = b->memory->buffer.get();
            const std::uint64_t offset = cmd.offsets[i] + b->offset;
            if (mb != slot_buffers[i]) {
                out.SetBuffer(mb, offset, i);
                slot_buffers[i] = mb;
                slot_offsets[i] = offset;
            } else if (offset != slot_offsets[i]) {
                out.SetBufferOffset(offset, i);
                slot_offsets[i] = offset;
            }
        }
        out.SetBytes(cmd.push, std::max<std::uint32_t>(cmd.push_size, 4));
        out.Dispatch(groups[0], groups[1], groups[2]);
        ++dispatches;
        barrier_pending = false;
    }
    if (compute_open) out.EndEncoding();
    g_gpu_dispatches.fetch_add(dispatches);
    return out.ok();
}

// Runs every recorded command (barriers aside: each runs alone) in its own command buffer,
// waits for it and charges its device time to its kernel key.
bool RunCommandsOneByOne(mtl::Device* device, const std::vector<Cmd>& list) {
    static const bool shapes = std::getenv("ZUZAR_METAL_KERNEL_SHAPES") != nullptr;
    for (const Cmd& cmd : list) {
        if (cmd.kind == 1) continue;
        auto work = mtl::NewCommandBuffer(device);
        if (work == nullptr) return false;
        work->EnableTiming();
        if (!EncodeCommands(device, *work, std::vector<Cmd>{cmd}) || !work->Commit()) return false;
        work->WaitUntilCompleted();
        if (work->Status() == mtl::CommandStatus::error) return false;
        const double ms = (work->GpuEndTime() - work->GpuStartTime()) * 1000.0;
        const auto r = zizir::detail::driver::Recorded(cmd);
        const int program = cmd.pipeline != nullptr && cmd.pipeline->program != nullptr
                                ? cmd.pipeline->program->number
                                : -1;
        std::lock_guard<std::mutex> lock(g_kernel_mutex);
        KernelStat& stat = g_kernel_stats[zizir::detail::driver::KernelKey(r, program, shapes)];
        stat.gpu_ms += ms;
        stat.calls += 1;
        if (cmd.kind == 0) {
            stat.groups += static_cast<std::uint64_t>(cmd.x) * cmd.y * cmd.z;
            std::uint32_t groups[3];
            if (cmd.pipeline != nullptr && cmd.pipeline->program != nullptr)
                if (auto state = PipelineForDispatch(device, cmd, groups)) {
                    // Vulkan pipelines declare no static shared memory size to read back.
                    stat.tg_bytes = 0;
                    stat.max_threads = state->max_total_threads;
                }
        }
    }
    return true;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvQueueSubmit(VkQueue queue, std::uint32_t count,
                                              const VkSubmitInfo* submits, VkFence fence) {
    mtl::Device* device = queue->device->device;
    std::shared_ptr<mtl::CommandBuffer> work;
    const bool one_by_one = KernelProfileEnabled();
    for (std::uint32_t s = 0; s < count; ++s) {
        for (std::uint32_t c = 0; c < submits[s].commandBufferCount; ++c) {
            if (one_by_one) {
                if (!RunCommandsOneByOne(device, submits[s].pCommandBuffers[c]->commands))
                    return VK_ERROR_DEVICE_LOST;
                continue;
            }
            if (work == nullptr) {
                work = mtl::NewCommandBuffer(device);
                if (work == nullptr) return VK_ERROR_DEVICE_LOST;
                if (SubmissionProfileEnabled()) TimeSubmission(*work);
            }
            if (!EncodeCommands(device, *work, submits[s].pCommandBuffers[c]->commands))
                return VK_ERROR_DEVICE_LOST;
        }
    }
    if (work == nullptr) {
        work = mtl::NewCommandBuffer(device);
        if (work == nullptr) return VK_ERROR_DEVICE_LOST;
        if (SubmissionProfileEnabled()) TimeSubmission(*work);
    }
    if (!work->Commit()) return VK_ERROR_DEVICE_LOST;
    queue->last = work;
    if (fence != nullptr) {
        fence->work = work;
        fence->signalled = false;
    }
    return VK_SUCCESS;
}

VkResult WaitQueue(VkQueue queue) {
    if (queue->last == nullptr) return VK_SUCCESS;
    queue->last->WaitUntilCompleted();
    const mtl::CommandStatus status = queue->last->Status();
    queue->last.reset();
    if (status == mtl::CommandStatus::error) {
        g_metal_errors.fetch_add(1);
        return VK_ERROR_DEVICE_LOST;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL DrvQueueWaitIdle(VkQueue queue) {
    return WaitQueue(queue);
}

VKAPI_ATTR VkResult VKAPI_CALL DrvDeviceWaitIdle(VkDevice device) {
    return WaitQueue(device->queue);
}

PFN_vkVoidFunction Lookup(const char* name) {
    if (name == nullptr) return nullptr;
    static const auto* const table = [] {
        auto* t = new std::unordered_map<std::string, PFN_vkVoidFunction>();
#define ZZ_ENTRY(vk, fn) (*t)[#vk] = reinterpret_cast<PFN_vkVoidFunction>(&fn);
        ZZ_ENTRY(vkGetInstanceProcAddr, DrvGetInstanceProcAddr)
        ZZ_ENTRY(vkGetDeviceProcAddr, DrvGetDeviceProcAddr)
        ZZ_ENTRY(vkCreateInstance, DrvCreateInstance)
        ZZ_ENTRY(vkDestroyInstance, DrvDestroyInstance)
        ZZ_ENTRY(vkEnumerateInstanceLayerProperties, DrvEnumerateInstanceLayerProperties)
        ZZ_ENTRY(vkEnumerateInstanceExtensionProperties, DrvEnumerateInstanceExtensionProperties)
        ZZ_ENTRY(vkEnumerateDeviceExtensionProperties, DrvEnumerateDeviceExtensionProperties)
        ZZ_ENTRY(vkEnumeratePhysicalDevices, DrvEnumeratePhysicalDevices)
        ZZ_ENTRY(vkGetPhysicalDeviceProperties, DrvGetPhysicalDeviceProperties)
        ZZ_ENTRY(vkGetPhysicalDeviceQueueFamilyProperties,
                 DrvGetPhysicalDeviceQueueFamilyProperties)
        ZZ_ENTRY(vkGetPhysicalDeviceMemoryProperties, DrvGetPhysicalDeviceMemoryProperties)
        ZZ_ENTRY(vkCreateDevice, DrvCreateDevice)
        ZZ_ENTRY(vkDestroyDevice, DrvDestroyDevice)
        ZZ_ENTRY(vkGetDeviceQueue, DrvGetDeviceQueue)
        ZZ_ENTRY(vkCreateBuffer, DrvCreateBuffer)
        ZZ_ENTRY(vkDestroyBuffer, DrvDestroyBuffer)
        ZZ_ENTRY(vkGetBufferMemoryRequirements, DrvGetBufferMemoryRequirements)
        ZZ_ENTRY(vkAllocateMemory, DrvAllocateMemory)
        ZZ_ENTRY(vkFreeMemory, DrvFreeMemory)
        ZZ_ENTRY(vkBindBufferMemory, DrvBindBufferMemory)
        ZZ_ENTRY(vkMapMemory, DrvMapMemory)
        ZZ_ENTRY(vkUnmapMemory, DrvUnmapMemory)
        ZZ_ENTRY(vkFlushMappedMemoryRanges, DrvFlushMappedMemoryRanges)
        ZZ_ENTRY(vkInvalidateMappedMemoryRanges, DrvInvalidateMappedMemoryRanges)
        ZZ_ENTRY(vkCreateDescriptorSetLayout, DrvCreateDescriptorSetLayout)
        ZZ_ENTRY(vkDestroyDescriptorSetLayout, DrvDestroyDescriptorSetLayout)
        ZZ_ENTRY(vkCreatePipelineLayout, DrvCreatePipelineLayout)
        ZZ_ENTRY(vkDestroyPipelineLayout, DrvDestroyPipelineLayout)
        ZZ_ENTRY(vkCreateShaderModule, DrvCreateShaderModule)
        ZZ_ENTRY(vkDestroyShaderModule, DrvDestroyShaderModule)
        ZZ_ENTRY(vkCreateComputePipelines, DrvCreateComputePipelines)
        ZZ_ENTRY(vkDestroyPipeline, DrvDestroyPipeline)
        ZZ_ENTRY(vkCreateDescriptorPool, DrvCreateDescriptorPool)
        ZZ_ENTRY(vkDestroyDescriptorPool, DrvDestroyDescriptorPool)
        ZZ_ENTRY(vkResetDescriptorPool, DrvResetDescriptorPool)
        ZZ_ENTRY(vkAllocateDescriptorSets, DrvAllocateDescriptorSets)
        ZZ_ENTRY(vkUpdateDescriptorSets, DrvUpdateDescriptorSets)
        ZZ_ENTRY(vkCreateCommandPool, DrvCreateCommandPool)
        ZZ_ENTRY(vkDestroyCommandPool, DrvDestroyCommandPool)
        ZZ_ENTRY(vkAllocateCommandBuffers, DrvAllocateCommandBuffers)
        ZZ_ENTRY(vkFreeCommandBuffers, DrvFreeCommandBuffers)
        ZZ_ENTRY(vkResetCommandBuffer, DrvResetCommandBuffer)
        ZZ_ENTRY(vkBeginCommandBuffer, DrvBeginCommandBuffer)
        ZZ_ENTRY(vkEndCommandBuffer, DrvEndCommandBuffer)
        ZZ_ENTRY(vkCmdBindPipeline, DrvCmdBindPipeline)
        ZZ_ENTRY(vkCmdBindDescriptorSets, DrvCmdBindDescriptorSets)
        ZZ_ENTRY(vkCmdPushConstants, DrvCmdPushConstants)
        ZZ_ENTRY(vkCmdDispatch, DrvCmdDispatch)
        ZZ_ENTRY(vkCmdCopyBuffer, DrvCmdCopyBuffer)
        ZZ_ENTRY(vkCmdPipelineBarrier, DrvCmdPipelineBarrier)
        ZZ_ENTRY(vkCmdResetQueryPool, DrvCmdResetQueryPool)
        ZZ_ENTRY(vkCmdWriteTimestamp, DrvCmdWriteTimestamp)
        ZZ_ENTRY(vkCreateFence, DrvCreateFence)
        ZZ_ENTRY(vkDestroyFence, DrvDestroyFence)
        ZZ_ENTRY(vkResetFences, DrvResetFences)
        ZZ_ENTRY(vkWaitForFences, DrvWaitForFences)
        ZZ_ENTRY(vkGetFenceStatus, DrvGetFenceStatus)
        ZZ_ENTRY(vkCreateSemaphore, DrvCreateSemaphore)
        ZZ_ENTRY(vkDestroySemaphore, DrvDestroySemaphore)
        ZZ_ENTRY(vkCreateQueryPool, DrvCreateQueryPool)
        ZZ_ENTRY(vkDestroyQueryPool, DrvDestroyQueryPool)
        ZZ_ENTRY(vkGetQueryPoolResults, DrvGetQueryPoolResults)
        ZZ_ENTRY(vkQueueSubmit, DrvQueueSubmit)
        ZZ_ENTRY(vkQueueWaitIdle, DrvQueueWaitIdle)
        ZZ_ENTRY(vkDeviceWaitIdle, DrvDeviceWaitIdle)
#undef ZZ_ENTRY
        return t;
    }();
    const auto it = table->find(name);
    if (it == table->end()) {
        if (Verbose()) std::fprintf(stderr, "zuzar: Metal driver has no %s\n", name);
        return nullptr;
    }
    return it->second;
}

}  // namespace

extern "C" {

PFN_vkGetInstanceProcAddr zizir_metal_vk_get_instance_proc_addr(void) {
    if (SystemPhysicalDevice()->device == nullptr) return nullptr;
    return &DrvGetInstanceProcAddr;
}

int zizir_metal_device_available(void) {
    return SystemPhysicalDevice()->device != nullptr ? 1 : 0;
}

std::uint32_t zizir_metal_error_count(void) {
    return g_metal_errors.load();
}

void zizir_metal_print_profile(void) {
    std::fprintf(stderr, "metal_profile command_buffers=%llu dispatches=%llu gpu_ms=%.3f\n",
                 static_cast<unsigned long long>(g_gpu_submits.load()),
                 static_cast<unsigned long long>(g_gpu_dispatches.load()),
                 static_cast<double>(g_gpu_ns.load()) / 1e6);
    if (!KernelProfileEnabled()) return;
    std::lock_guard<std::mutex> lock(g_kernel_mutex);
    std::vector<std::pair<std::string, KernelStat>> list(g_kernel_stats.begin(),
                                                         g_kernel_stats.end());
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second.gpu_ms > b.second.gpu_ms; });
    for (const auto& [key, st] : list)
        std::fprintf(stderr,
                     "metal_kernel %-16s gpu_ms=%9.3f calls=%7llu groups=%10llu tg_bytes=%5lu "
                     "max_threads=%4lu\n",
                     key.c_str(), st.gpu_ms, static_cast<unsigned long long>(st.calls),
                     static_cast<unsigned long long>(st.groups),
                     static_cast<unsigned long>(st.tg_bytes),
                     static_cast<unsigned long>(st.max_threads));
}
}
