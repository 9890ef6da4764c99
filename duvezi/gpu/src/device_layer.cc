#include "device_layer.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace zizir::detail::mtl {

namespace {

// Words of the driver form's parameter block: the 11 parameter words, then one start index
// per binding (the part of the binding's byte offset below the device's offset alignment).
constexpr std::uint32_t kPushBytes = 64;
constexpr std::uint32_t kParamBytes = 44;

double HostSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

#define ZZ_LAYER_FUNCTIONS(X)                   \
    X(vkDestroyInstance)                        \
    X(vkEnumeratePhysicalDevices)               \
    X(vkGetPhysicalDeviceProperties)            \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceMemoryProperties)      \
    X(vkEnumerateDeviceExtensionProperties)     \
    X(vkCreateDevice)                           \
    X(vkGetDeviceProcAddr)

#define ZZ_DEVICE_FUNCTIONS(X)       \
    X(vkDestroyDevice)               \
    X(vkGetDeviceQueue)              \
    X(vkCreateBuffer)                \
    X(vkDestroyBuffer)               \
    X(vkGetBufferMemoryRequirements) \
    X(vkAllocateMemory)              \
    X(vkFreeMemory)                  \
    X(vkBindBufferMemory)            \
    X(vkMapMemory)                   \
    X(vkCreateShaderModule)          \
    X(vkDestroyShaderModule)         \
    X(vkCreateComputePipelines)      \
    X(vkDestroyPipeline)             \
    X(vkCreateDescriptorSetLayout)   \
    X(vkCreatePipelineLayout)        \
    X(vkCreateCommandPool)           \
    X(vkDestroyCommandPool)          \
    X(vkAllocateCommandBuffers)      \
    X(vkBeginCommandBuffer)          \
    X(vkEndCommandBuffer)            \
    X(vkCmdBindPipeline)             \
    X(vkCmdPushConstants)            \
    X(vkCmdDispatch)                 \
    X(vkCmdCopyBuffer)               \
    X(vkCmdPipelineBarrier)          \
    X(vkCreateFence)                 \
    X(vkDestroyFence)                \
    X(vkWaitForFences)               \
    X(vkGetFenceStatus)              \
    X(vkQueueSubmit)                 \
    X(vkCreateQueryPool)             \
    X(vkDestroyQueryPool)            \
    X(vkCmdResetQueryPool)           \
    X(vkCmdWriteTimestamp)           \
    X(vkGetQueryPoolResults)

struct Device {
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
#define ZZ_FIELD(name) PFN_##name name = nullptr;
    ZZ_LAYER_FUNCTIONS(ZZ_FIELD)
    ZZ_DEVICE_FUNCTIONS(ZZ_FIELD)
#undef ZZ_FIELD
    PFN_vkCmdPushDescriptorSetKHR vkCmdPushDescriptorSetKHR = nullptr;

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    std::uint32_t timestamp_bits = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint32_t memory_type = 0;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::shared_ptr<Buffer> placeholder;  // bound where a slot was never set
    std::mutex queue_mutex;
};

namespace {

// Keeps every library loaded so far (the loader's drivers among them) mapped until the process
// ends, so destroying the instance at exit does not unload them and diagnostics at exit can
// still name their code.
void PinLoadedLibraries() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

bool HasExtension(Device& dev, VkPhysicalDevice physical, const char* name) {
    std::uint32_t n = 0;
    if (dev.vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr) != VK_SUCCESS)
        return false;
    std::vector<VkExtensionProperties> list(n);
    if (dev.vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, list.data()) != VK_SUCCESS)
        return false;
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Opens the loader, an instance and the preferred device; null (with everything made so far
// released) when any step fails.
Device* OpenDevice() {
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) return nullptr;
    auto dev = std::make_unique<Device>();
    dev->get_instance_proc_addr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    if (dev->get_instance_proc_addr == nullptr) return nullptr;
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(
        dev->get_instance_proc_addr(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create_instance == nullptr) return nullptr;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zizir";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    if (create_instance(&ici, nullptr, &dev->instance) != VK_SUCCESS) return nullptr;
    PinLoadedLibraries();
#define ZZ_LOAD(name)                                                                            \
    dev->name = reinterpret_cast<PFN_##name>(dev->get_instance_proc_addr(dev->instance, #name)); \
    if (dev->name == nullptr) ok = false;
    bool ok = true;
    ZZ_LAYER_FUNCTIONS(ZZ_LOAD)
#undef ZZ_LOAD
    auto fail = [&]() -> Device* {
        if (dev->device != VK_NULL_HANDLE && dev->vkDestroyDevice != nullptr)
            dev->vkDestroyDevice(dev->device, nullptr);
        if (dev->vkDestroyInstance != nullptr) dev->vkDestroyInstance(dev->instance, nullptr);
        return nullptr;
    };
    if (!ok) return fail();
    std::uint32_t count = 0;
    if (dev->vkEnumeratePhysicalDevices(dev->instance, &count, nullptr) != VK_SUCCESS || count == 0)
        return fail();
    std::vector<VkPhysicalDevice> physicals(count);
    if (dev->vkEnumeratePhysicalDevices(dev->instance, &count, physicals.data()) != VK_SUCCESS)
        return fail();
    int best_score = -1;
    for (VkPhysicalDevice p : physicals) {
        VkPhysicalDeviceProperties props;
        dev->vkGetPhysicalDeviceProperties(p, &props);
        if (props.apiVersion < VK_API_VERSION_1_1) continue;
        if (!HasExtension(*dev, p, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) continue;
        std::uint32_t nf = 0;
        dev->vkGetPhysicalDeviceQueueFamilyProperties(p, &nf, nullptr);
        std::vector<VkQueueFamilyProperties> families(nf);
        dev->vkGetPhysicalDeviceQueueFamilyProperties(p, &nf, families.data());
        std::uint32_t family = UINT32_MAX;
        for (std::uint32_t i = 0; i < nf; ++i)
            if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
                family = i;
                break;
            }
        if (family == UINT32_MAX) continue;
        const int score = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU ? 0 : 1;
        if (score > best_score) {
            best_score = score;
            dev->physical = p;
            dev->family = family;
            dev->timestamp_bits = families[family].timestampValidBits;
            dev->properties = props;
        }
    }
    if (dev->physical == VK_NULL_HANDLE) return fail();
    dev->vkGetPhysicalDeviceMemoryProperties(dev->physical, &dev->memory);
    // Shared storage: host-visible and coherent, device-local where the device has such memory.
    int best_memory = -1;
    for (std::uint32_t i = 0; i < dev->memory.memoryTypeCount; ++i) {
        const auto flags = dev->memory.memoryTypes[i].propertyFlags;
        const auto need =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        if ((flags & need) != need) continue;
        const int score = (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? 1 : 0;
        if (score > best_memory) {
            best_memory = score;
            dev->memory_type = i;
        }
    }
    if (best_memory < 0) return fail();
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = dev->family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    const char* extensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = extensions;
    if (dev->vkCreateDevice(dev->physical, &dci, nullptr, &dev->device) != VK_SUCCESS)
        return fail();
#define ZZ_LOAD(name)                                                                       \
    dev->name = reinterpret_cast<PFN_##name>(dev->vkGetDeviceProcAddr(dev->device, #name)); \
    if (dev->name == nullptr) ok = false;
    ZZ_DEVICE_FUNCTIONS(ZZ_LOAD)
#undef ZZ_LOAD
    dev->vkCmdPushDescriptorSetKHR = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        dev->vkGetDeviceProcAddr(dev->device, "vkCmdPushDescriptorSetKHR"));
    if (!ok || dev->vkCmdPushDescriptorSetKHR == nullptr) return fail();
    dev->vkGetDeviceQueue(dev->device, dev->family, 0, &dev->queue);
    VkDescriptorSetLayoutBinding bindings[5];
    for (std::uint32_t i = 0; i < 5; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                       nullptr};
    VkDescriptorSetLayoutCreateInfo sli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sli.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    sli.bindingCount = 5;
    sli.pBindings = bindings;
    if (dev->vkCreateDescriptorSetLayout(dev->device, &sli, nullptr, &dev->set_layout)
        != VK_SUCCESS)
        return fail();
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &dev->set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if (dev->vkCreatePipelineLayout(dev->device, &pli, nullptr, &dev->pipeline_layout)
        != VK_SUCCESS)
        return fail();
    Device* raw = dev.release();
    raw->placeholder = NewBuffer(raw, 256);
    if (raw->placeholder == nullptr) return nullptr;
    // The device lives until the process ends, like the system's default device.
    return raw;
}

}  // namespace

namespace {
Device*& DefaultDeviceSlot() {
    static Device* device = OpenDevice();
    return device;
}
}  // namespace

Device* SystemDefaultDevice() {
    return DefaultDeviceSlot();
}

void ShutdownSystemDefaultDevice() {
    Device*& slot = DefaultDeviceSlot();
    Device* dev = slot;
    if (dev == nullptr) return;
    slot = nullptr;
    dev->placeholder.reset();
    if (dev->pipeline_layout != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyPipelineLayout>(
            dev->vkGetDeviceProcAddr(dev->device, "vkDestroyPipelineLayout"));
        if (destroy != nullptr) destroy(dev->device, dev->pipeline_layout, nullptr);
    }
    if (dev->set_layout != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDescriptorSetLayout>(
            dev->vkGetDeviceProcAddr(dev->device, "vkDestroyDescriptorSetLayout"));
        if (destroy != nullptr) destroy(dev->device, dev->set_layout, nullptr);
    }
    dev->vkDestroyDevice(dev->device, nullptr);
    dev->vkDestroyInstance(dev->instance, nullptr);
    delete dev;
}

bool HasUnifiedMemory(const Device* device) {
    const auto flags = device->memory.memoryTypes[device->memory_type].propertyFlags;
    return (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
}
std::string Name(const Device* device) {
    return device->properties.deviceName;
}
std::uint32_t VendorId(const Device* device) {
    return device->properties.vendorID;
}
std::uint64_t MaxThreadgroupMemoryLength(const Device* device) {
    return device->properties.limits.maxComputeSharedMemorySize;
}
void MaxThreadsPerThreadgroup(const Device* device, std::uint32_t out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = device->properties.limits.maxComputeWorkGroupSize[i];
}
std::uint64_t MaxBufferLength(const Device* device) {
    return device->properties.limits.maxStorageBufferRange;
}
std::uint64_t RecommendedMaxWorkingSetSize(const Device* device) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < device->memory.memoryHeapCount; ++i)
        if ((device->memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0)
            total = std::max<std::uint64_t>(total, device->memory.memoryHeaps[i].size);
    return total;
}

Buffer::~Buffer() {
    if (device == nullptr) return;
    if (buffer != VK_NULL_HANDLE) device->vkDestroyBuffer(device->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) device->vkFreeMemory(device->device, memory, nullptr);
}

std::shared_ptr<Buffer> NewBuffer(Device* device, std::uint64_t length) {
    auto out = std::make_shared<Buffer>();
    out->device = device;
    out->length = length;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = length;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT
                | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (device->vkCreateBuffer(device->device, &bci, nullptr, &out->buffer) != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    device->vkGetBufferMemoryRequirements(device->device, out->buffer, &req);
    if ((req.memoryTypeBits & (1u << device->memory_type)) == 0) return nullptr;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = device->memory_type;
    if (device->vkAllocateMemory(device->device, &mai, nullptr, &out->memory) != VK_SUCCESS) {
        out->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (device->vkBindBufferMemory(device->device, out->buffer, out->memory, 0) != VK_SUCCESS)
        return nullptr;
    if (device->vkMapMemory(device->device, out->memory, 0, VK_WHOLE_SIZE, 0, &out->contents)
        != VK_SUCCESS)
        return nullptr;
    std::memset(out->contents, 0, length);
    return out;
}

Library::~Library() {
    if (device != nullptr && module != VK_NULL_HANDLE)
        device->vkDestroyShaderModule(device->device, module, nullptr);
}

std::shared_ptr<Library> NewLibrary(Device* device, const unsigned char* code, std::size_t bytes,
                                    std::string* error) {
    auto out = std::make_shared<Library>();
    out->device = device;
    std::vector<std::uint32_t> words((bytes + 3) / 4);
    std::memcpy(words.data(), code, bytes);
    VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smi.codeSize = bytes;
    smi.pCode = words.data();
    const VkResult r = device->vkCreateShaderModule(device->device, &smi, nullptr, &out->module);
    if (r != VK_SUCCESS) {
        out->module = VK_NULL_HANDLE;
        if (error != nullptr) *error = "shader module rejected (" + std::to_string(r) + ")";
        return nullptr;
    }
    return out;
}

PipelineState::~PipelineState() {
    if (device != nullptr && pipeline != VK_NULL_HANDLE)
        device->vkDestroyPipeline(device->device, pipeline, nullptr);
}

std::shared_ptr<PipelineState> NewPipeline(const Library& library,
                                           std::optional<std::uint32_t> fixed_mode,
                                           std::string* error) {
    Device* device = library.device;
    auto out = std::make_shared<PipelineState>();
    out->device = device;
    // Constant 0 is the fixed mode, constant 1 says that it is defined.
    struct {
        std::uint32_t mode;
        VkBool32 defined;
    } values{fixed_mode.value_or(0), VK_TRUE};
    const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    VkSpecializationInfo spec{2, entries, sizeof(values), &values};
    VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = library.module;
    cpi.stage.pName = "main";
    cpi.stage.pSpecializationInfo = fixed_mode.has_value() ? &spec : nullptr;
    cpi.layout = device->pipeline_layout;
    const VkResult r = device->vkCreateComputePipelines(device->device, VK_NULL_HANDLE, 1, &cpi,
                                                        nullptr, &out->pipeline);
    if (r != VK_SUCCESS) {
        out->pipeline = VK_NULL_HANDLE;
        if (error != nullptr) *error = "compute pipeline not created (" + std::to_string(r) + ")";
        return nullptr;
    }
    out->max_total_threads = device->properties.limits.maxComputeWorkGroupInvocations;
    return out;
}

std::shared_ptr<CommandBuffer> NewCommandBuffer(Device* device) {
    auto out = std::make_shared<CommandBuffer>(device);
    if (!out->ok()) return nullptr;
    return out;
}

CommandBuffer::CommandBuffer(Device* device) : device_(device) {
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = device->family;
    if (device->vkCreateCommandPool(device->device, &pci, nullptr, &pool_) != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return;
    }
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    if (device->vkAllocateCommandBuffers(device->device, &cai, &cmd_) != VK_SUCCESS) return;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (device->vkCreateFence(device->device, &fci, nullptr, &fence_) != VK_SUCCESS) {
        fence_ = VK_NULL_HANDLE;
        return;
    }
    ok_ = true;
}

CommandBuffer::~CommandBuffer() {
    // Work that is still running must finish before its command buffer goes away.
    if (committed_ && !finished_) WaitUntilCompleted();
    if (queries_ != VK_NULL_HANDLE) device_->vkDestroyQueryPool(device_->device, queries_, nullptr);
    if (fence_ != VK_NULL_HANDLE) device_->vkDestroyFence(device_->device, fence_, nullptr);
    if (pool_ != VK_NULL_HANDLE) device_->vkDestroyCommandPool(device_->device, pool_, nullptr);
}

namespace {

void FullBarrier(Device* device, VkCommandBuffer cmd, VkPipelineStageFlags dst_stage,
                 VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask =
        VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    mb.dstAccessMask = dst_access;
    device->vkCmdPipelineBarrier(cmd,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT
                                     | VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                                 dst_stage, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

constexpr VkPipelineStageFlags kWorkStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kWorkAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                                      | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

}  // namespace

void CommandBuffer::Begin() {
    if (begun_) return;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (device_->vkBeginCommandBuffer(cmd_, &bi) != VK_SUCCESS) {
        ok_ = false;
        return;
    }
    begun_ = true;
    if (queries_ != VK_NULL_HANDLE) {
        device_->vkCmdResetQueryPool(cmd_, queries_, 0, 2);
        device_->vkCmdWriteTimestamp(cmd_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries_, 0);
    }
    // Work of earlier command buffers on the queue and host writes come before this one.
    FullBarrier(device_, cmd_, kWorkStages, kWorkAccess);
}

// Encoders run in order: a new encoder waits for everything encoded before it.
void CommandBuffer::EncoderBoundary() {
    Begin();
    if (encoders_before_) FullBarrier(device_, cmd_, kWorkStages, kWorkAccess);
    encoders_before_ = true;
}

void CommandBuffer::BeginCompute(bool concurrent) {
    EncoderBoundary();
    serial_ = !concurrent;
    pipeline_ = nullptr;
    bound_pipeline_ = nullptr;
    for (auto& b : buffers_)
        b = nullptr;
    for (auto& o : offsets_)
        o = 0;
}

void CommandBuffer::SetPipeline(const PipelineState* state) {
    pipeline_ = state;
}

void CommandBuffer::SetBuffer(const Buffer* buffer, std::uint64_t offset, std::uint32_t index) {
    if (index >= 5) return;
    buffers_[index] = buffer;
    offsets_[index] = offset;
}

void CommandBuffer::SetBufferOffset(std::uint64_t offset, std::uint32_t index) {
    if (index < 5) offsets_[index] = offset;
}

void CommandBuffer::SetBytes(const void* bytes, std::uint32_t length) {
    std::memset(bytes_, 0, kParamBytes);
    std::memcpy(bytes_, bytes, std::min(length, kParamBytes));
}

void CommandBuffer::Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    if (pipeline_ == nullptr || !ok_) return;
    if (bound_pipeline_ != pipeline_) {
        device_->vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->pipeline);
        bound_pipeline_ = pipeline_;
    }
    const std::uint64_t align =
        std::max<std::uint64_t>(4, device_->properties.limits.minStorageBufferOffsetAlignment);
    const std::uint64_t max_range = device_->properties.limits.maxStorageBufferRange;
    VkDescriptorBufferInfo infos[5];
    VkWriteDescriptorSet writes[5];
    std::uint32_t bases[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
        const Buffer* buf = buffers_[i] != nullptr ? buffers_[i] : device_->placeholder.get();
        std::uint64_t offset = buffers_[i] != nullptr ? offsets_[i] : 0;
        if (offset >= buf->length) offset = 0;
        const std::uint64_t aligned = offset - offset % align;
        infos[i] = {buf->buffer, aligned, std::min(buf->length - aligned, max_range)};
        bases[i] = static_cast<std::uint32_t>((offset - aligned) / 4);
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    device_->vkCmdPushDescriptorSetKHR(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE,
                                       device_->pipeline_layout, 0, 5, writes);
    std::memcpy(bytes_ + kParamBytes, bases, sizeof(bases));
    device_->vkCmdPushConstants(cmd_, device_->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                kPushBytes, bytes_);
    device_->vkCmdDispatch(cmd_, x, y, z);
    // A serial encoder orders every dispatch after the one before it.
    if (serial_) MemoryBarrier();
}

void CommandBuffer::MemoryBarrier() {
    if (!begun_) return;
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    device_->vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0, nullptr, 0,
                                  nullptr);
}

void CommandBuffer::BeginBlit() {
    EncoderBoundary();
}

void CommandBuffer::Copy(const Buffer* src, std::uint64_t src_offset, const Buffer* dst,
                         std::uint64_t dst_offset, std::uint64_t size) {
    if (!ok_ || size == 0) return;
    const VkBufferCopy region{src_offset, dst_offset, size};
    device_->vkCmdCopyBuffer(cmd_, src->buffer, dst->buffer, 1, &region);
}

void CommandBuffer::EndEncoding() {}

bool CommandBuffer::Commit() {
    Begin();
    if (!ok_) return false;
    // The host reads results once the submission has completed.
    FullBarrier(device_, cmd_, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    if (queries_ != VK_NULL_HANDLE)
        device_->vkCmdWriteTimestamp(cmd_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries_, 1);
    if (device_->vkEndCommandBuffer(cmd_) != VK_SUCCESS) return false;
    if (timed_) host_commit_ = HostSeconds();
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd_;
    std::lock_guard<std::mutex> lock(device_->queue_mutex);
    if (device_->vkQueueSubmit(device_->queue, 1, &si, fence_) != VK_SUCCESS) return false;
    committed_ = true;
    return true;
}

void CommandBuffer::EnableTiming() {
    if (timed_ || begun_ || !ok_) return;
    timed_ = true;
    if (device_->timestamp_bits == 0) return;
    VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qpi.queryCount = 2;
    if (device_->vkCreateQueryPool(device_->device, &qpi, nullptr, &queries_) != VK_SUCCESS)
        queries_ = VK_NULL_HANDLE;
}

void CommandBuffer::SetCompletedHandler(std::function<void(CommandBuffer&)> handler) {
    completed_ = std::move(handler);
}

void CommandBuffer::Finish(bool failed) {
    finished_ = true;
    failed_ = failed;
    if (timed_ && !failed) {
        std::uint64_t stamps[2] = {0, 0};
        if (queries_ != VK_NULL_HANDLE
            && device_->vkGetQueryPoolResults(device_->device, queries_, 0, 2, sizeof stamps,
                                              stamps, 8, VK_QUERY_RESULT_64_BIT)
                   == VK_SUCCESS
            && stamps[1] >= stamps[0]) {
            const double period = device_->properties.limits.timestampPeriod;
            gpu_start_ = static_cast<double>(stamps[0]) * period * 1e-9;
            gpu_end_ = static_cast<double>(stamps[1]) * period * 1e-9;
        } else {
            gpu_start_ = host_commit_;
            gpu_end_ = HostSeconds();
        }
    }
    if (completed_) {
        auto handler = std::move(completed_);
        completed_ = nullptr;
        handler(*this);
    }
}

void CommandBuffer::WaitUntilCompleted() {
    if (!committed_ || finished_) return;
    const VkResult r = device_->vkWaitForFences(device_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) error_ = "device wait failed (" + std::to_string(r) + ")";
    Finish(r != VK_SUCCESS);
}

CommandStatus CommandBuffer::Status() {
    if (!committed_) return CommandStatus::not_enqueued;
    if (!finished_) {
        const VkResult r = device_->vkGetFenceStatus(device_->device, fence_);
        if (r == VK_NOT_READY) return CommandStatus::committed;
        if (r != VK_SUCCESS) error_ = "device lost (" + std::to_string(r) + ")";
        Finish(r != VK_SUCCESS);
    }
    return failed_ ? CommandStatus::error : CommandStatus::completed;
}

}  // namespace zizir::detail::mtl
