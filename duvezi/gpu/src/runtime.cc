#include "runtime.h"

#include "arena_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shaders.h"
#include "zizir/gpu/metal_driver.h"
#include "zizir/gpu/runtime.h"

namespace zizir::detail {

namespace {

std::atomic<std::int32_t> g_validation_errors{0};

VulkanDeviceChoice& Choice() {
    static VulkanDeviceChoice choice;
    return choice;
}

bool DriverRequested() {
    const auto& c = Choice();
    return c.driver_requested != nullptr && c.driver_requested();
}

std::int32_t RequestedIndex() {
    const auto& c = Choice();
    return c.requested_index != nullptr ? c.requested_index() : -1;
}

void MarkAttempted() {
    const auto& c = Choice();
    if (c.mark_attempted != nullptr) c.mark_attempted();
}

VKAPI_ATTR VkBool32 VKAPI_CALL VulkanDebugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void*) {
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        g_validation_errors.fetch_add(1);
        if (data != nullptr && data->pMessage != nullptr)
            std::fprintf(stderr, "Validation Error: %s\n", data->pMessage);
    }
    return VK_FALSE;
}

constexpr std::uint64_t kRequestRounding = 65536;
constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkPipelineStageFlags kHost = VK_PIPELINE_STAGE_HOST_BIT;

bool TraceOn() {
    return EnvSet("ZUZAR_GPU_ONLY_TRACE");
}

}  // namespace

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

bool SubsetRequested() {
    return DriverRequested();
}

void SetVulkanDeviceChoice(const VulkanDeviceChoice& choice) {
    Choice() = choice;
}

VulkanBinaryRuntime& Runtime() {
    static VulkanBinaryRuntime runtime;
    return runtime;
}

VulkanRuntimeState QueryVulkanRuntime() {
    VulkanBinaryRuntime& rt = Runtime();
    VulkanRuntimeState out;
    out.ready = rt.Initialize();
    std::lock_guard<std::mutex> lock(rt.mutex);
    out.available = rt.entry_points_found;
    out.device_name = rt.device_name;
    out.generation = rt.generation.load();
    return out;
}

std::int32_t VulkanRuntimeLastResult() {
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.last_result;
}

std::int32_t VulkanRuntimeErrorCount() {
    return g_validation_errors.load() + static_cast<std::int32_t>(zizir_metal_error_count());
}

// ---- device choice ----

std::uint64_t VulkanDeviceKey(const std::string& name, VkPhysicalDeviceType type,
                              std::uint32_t family) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    const std::uint64_t prime = 0x100000001b3ull;
    for (unsigned char ch : name) {
        h ^= ch;
        h *= prime;
    }
    h ^= static_cast<std::uint64_t>(type);
    h *= prime;
    const std::uint64_t key = h ^ family;
    return key == 0 ? 1 : key;
}

std::optional<DeviceChoice> ChooseVulkanDevice(const std::vector<DeviceCandidate>& devices,
                                               std::int32_t requested_index) {
    std::int64_t wanted = -1;
    if (requested_index >= 0) {
        if (static_cast<std::size_t>(requested_index) >= devices.size()) return std::nullopt;
        wanted = requested_index;
    } else if (const char* text = std::getenv("ZUZAR_VULKAN_DEVICE_INDEX")) {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 2147483647
            || static_cast<std::size_t>(v) >= devices.size())
            return std::nullopt;
        wanted = v;
    }
    const char* name_filter = std::getenv("ZUZAR_VULKAN_DEVICE_NAME");
    const bool prefer_discrete = EnvSet("ZUZAR_VULKAN_PREFER_DISCRETE");
    std::optional<DeviceChoice> best;
    long best_score = -1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (wanted >= 0 && static_cast<std::int64_t>(i) != wanted) continue;
        const DeviceCandidate& d = devices[i];
        if (name_filter != nullptr && d.name.find(name_filter) == std::string::npos) continue;
        if (wanted < 0 && d.type == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
        std::optional<std::uint32_t> family;
        for (std::uint32_t f = 0; f < d.families.size(); ++f)
            if ((d.families[f] & VK_QUEUE_COMPUTE_BIT) != 0) {
                family = f;
                break;
            }
        if (!family) continue;
        long type_score;
        switch (d.type) {
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
                type_score = prefer_discrete ? 300 : 400;
                break;
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
                type_score = prefer_discrete ? 400 : 300;
                break;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
                type_score = 100;
                break;
            case VK_PHYSICAL_DEVICE_TYPE_CPU:
                type_score = 0;
                break;
            default:
                type_score = 50;
                break;
        }
        type_score |= static_cast<long>(d.families[*family] & VK_QUEUE_GRAPHICS_BIT);
        const long score = type_score + std::min<long>(d.max_invocations / 8, 99)
                           + std::min<long>(d.max_shared_memory / 4096, 99);
        if (score > best_score) {
            best_score = score;
            best = DeviceChoice{static_cast<std::uint32_t>(i), *family};
        }
    }
    return best;
}

// ---- bring-up and cleanup ----

VulkanBinaryRuntime::VulkanBinaryRuntime() = default;

VulkanBinaryRuntime::~VulkanBinaryRuntime() {
    if (vendor_id == 0x10DE) return;
    std::lock_guard<std::mutex> lock(mutex);
    CleanupUnlocked();
}

bool VulkanBinaryRuntime::Initialize() {
    if (reset_requested.exchange(false)) {
        std::lock_guard<std::mutex> lock(mutex);
        CleanupUnlocked();
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (attempted) return ready;
    attempted = true;
    if (!DriverRequested() || zizir_metal_vk_get_instance_proc_addr() == nullptr) return false;
    if (!InitializeLocked()) {
        CleanupUnlocked();
        return false;
    }
    ready = true;
    last_result = 0;
    // Registered after the Vulkan subset's own exit handler, so this runs first and the device
    // outlives everything the runtime made on it.
    static const bool cleanup_at_exit = [] {
        std::atexit([] {
            VulkanBinaryRuntime& rt = Runtime();
            if (rt.vendor_id == 0x10DE) return;
            std::lock_guard<std::mutex> lock(rt.mutex);
            rt.CleanupUnlocked();
        });
        return true;
    }();
    (void)cleanup_at_exit;
    return true;
}

bool VulkanBinaryRuntime::InitializeLocked() {
    get_instance_proc_addr = zizir_metal_vk_get_instance_proc_addr();
    if (get_instance_proc_addr == nullptr) return false;
    entry_points_found = true;
    auto gipa = get_instance_proc_addr;
    auto create_instance =
        reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create_instance == nullptr) return false;

    bool validation = false;
    if (const char* v = std::getenv("ZUZAR_VULKAN_VALIDATION");
        v != nullptr && v[0] != '\0' && v[0] != '0') {
        auto enum_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
            gipa(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
        std::uint32_t n = 0;
        if (enum_layers != nullptr && enum_layers(&n, nullptr) == VK_SUCCESS && n > 0) {
            std::vector<VkLayerProperties> layers(n);
            if (enum_layers(&n, layers.data()) == VK_SUCCESS)
                for (std::uint32_t i = 0; i < n; ++i)
                    if (std::strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation") == 0)
                        validation = true;
        }
    }
    std::vector<const char*> extensions;
    VkInstanceCreateFlags instance_flags = 0;
    if (auto enum_ext = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
            gipa(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"))) {
        std::uint32_t n = 0;
        if (enum_ext(nullptr, &n, nullptr) == VK_SUCCESS && n > 0) {
            std::vector<VkExtensionProperties> list(n);
            if (enum_ext(nullptr, &n, list.data()) == VK_SUCCESS)
                for (std::uint32_t i = 0; i < n; ++i)
                    if (std::strcmp(list[i].extensionName, "VK_KHR_portability_enumeration") == 0) {
                        extensions.push_back("VK_KHR_portability_enumeration");
                        instance_flags |= 1;
                    }
        }
    }
    const char* layer = "VK_LAYER_KHRONOS_validation";
    if (validation) extensions.push_back("VK_EXT_debug_utils");
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "zizir_cpp";
    app.applicationVersion = 1;
    app.pEngineName = "zizir_cpp";
    app.engineVersion = 1;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.flags = instance_flags;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = validation ? 1 : 0;
    ici.ppEnabledLayerNames = validation ? &layer : nullptr;
    ici.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    if (create_instance(&ici, nullptr, &instance) != VK_SUCCESS) {
        instance = VK_NULL_HANDLE;
        return false;
    }
    vkDestroyInstance =
        reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"));
    if (validation) {
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            gipa(instance, "vkCreateDebugUtilsMessengerEXT"));
        vkDestroyDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            gipa(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (create_messenger != nullptr && vkDestroyDebugUtilsMessengerEXT != nullptr) {
            VkDebugUtilsMessengerCreateInfoEXT mci{
                VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
            mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            mci.messageType = 7;
            mci.pfnUserCallback = &VulkanDebugCallback;
            if (create_messenger(instance, &mci, nullptr, &debug_messenger) != VK_SUCCESS)
                debug_messenger = VK_NULL_HANDLE;
        }
    }
    auto enum_devices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        gipa(instance, "vkEnumeratePhysicalDevices"));
    auto get_props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        gipa(instance, "vkGetPhysicalDeviceProperties"));
    auto get_families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        gipa(instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
    auto get_memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(instance, "vkGetPhysicalDeviceMemoryProperties"));
    auto get_device_proc =
        reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
    auto create_device = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"));
    if (enum_devices == nullptr || get_props == nullptr || get_families == nullptr
        || get_memory == nullptr || get_device_proc == nullptr || create_device == nullptr
        || vkDestroyInstance == nullptr)
        return false;
    std::uint32_t count = 0;
    if (enum_devices(instance, &count, nullptr) != VK_SUCCESS || count == 0) return false;
    std::vector<VkPhysicalDevice> physicals(count);
    if (enum_devices(instance, &count, physicals.data()) != VK_SUCCESS || count == 0) return false;
    physicals.resize(count);
    std::vector<DeviceCandidate> candidates;
    std::vector<VkPhysicalDeviceProperties> props(count);
    std::vector<std::vector<VkQueueFamilyProperties>> families(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        get_props(physicals[i], &props[i]);
        std::uint32_t nf = 0;
        get_families(physicals[i], &nf, nullptr);
        families[i].resize(nf);
        get_families(physicals[i], &nf, families[i].data());
        DeviceCandidate c;
        c.type = props[i].deviceType;
        c.name = props[i].deviceName;
        for (const auto& f : families[i])
            c.families.push_back(f.queueFlags);
        c.max_invocations = props[i].limits.maxComputeWorkGroupInvocations;
        c.max_shared_memory = props[i].limits.maxComputeSharedMemorySize;
        candidates.push_back(std::move(c));
    }
    const auto choice = ChooseVulkanDevice(candidates, RequestedIndex());
    if (!choice) return false;
    physical_device = physicals[choice->index];
    queue_family = choice->family;
    const VkPhysicalDeviceProperties& p = props[choice->index];
    device_name = p.deviceName;
    vendor_id = p.vendorID;
    timestamp_period = p.limits.timestampPeriod;
    timestamp_valid_bits = families[choice->index][queue_family].timestampValidBits;
    device_key = VulkanDeviceKey(device_name, p.deviceType, queue_family);
    get_memory(physical_device, &memory_properties);
    MarkAttempted();

    std::vector<const char*> device_extensions;
    if (auto enum_dev_ext = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
            gipa(instance, "vkEnumerateDeviceExtensionProperties"))) {
        std::uint32_t n = 0;
        if (enum_dev_ext(physical_device, nullptr, &n, nullptr) == VK_SUCCESS && n > 0) {
            std::vector<VkExtensionProperties> list(n);
            if (enum_dev_ext(physical_device, nullptr, &n, list.data()) == VK_SUCCESS)
                for (std::uint32_t i = 0; i < n; ++i)
                    if (std::strcmp(list[i].extensionName, "VK_KHR_portability_subset") == 0)
                        device_extensions.push_back("VK_KHR_portability_subset");
        }
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<std::uint32_t>(device_extensions.size());
    dci.ppEnabledExtensionNames = device_extensions.empty() ? nullptr : device_extensions.data();
    if (create_device(physical_device, &dci, nullptr, &device) != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return false;
    }
#define ZZ_LOAD(name) name = reinterpret_cast<PFN_##name>(get_device_proc(device, #name));
    ZZ_RUNTIME_DEVICE_FUNCTIONS(ZZ_LOAD)
#undef ZZ_LOAD
    profiling = EnvSet("ZUZAR_GPU_PROFILE");
    if (!HaveDeviceFunctions()) return false;
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    if (queue == VK_NULL_HANDLE) return false;
    return CreateFixedResources();
}

bool VulkanBinaryRuntime::HaveDeviceFunctions() const {
    return vkDestroyDevice && vkGetDeviceQueue && vkCreateBuffer && vkDestroyBuffer
           && vkGetBufferMemoryRequirements && vkAllocateMemory && vkFreeMemory
           && vkBindBufferMemory && vkMapMemory && vkUnmapMemory && vkCreateDescriptorSetLayout
           && vkDestroyDescriptorSetLayout && vkCreatePipelineLayout && vkDestroyPipelineLayout
           && vkCreateShaderModule && vkDestroyShaderModule && vkCreateComputePipelines
           && vkDestroyPipeline && vkCreateDescriptorPool && vkDestroyDescriptorPool
           && vkResetDescriptorPool && vkAllocateDescriptorSets && vkUpdateDescriptorSets
           && vkCreateCommandPool && vkDestroyCommandPool && vkAllocateCommandBuffers
           && vkResetCommandBuffer && vkCreateFence && vkDestroyFence && vkResetFences
           && vkWaitForFences && vkBeginCommandBuffer && vkEndCommandBuffer && vkCmdBindPipeline
           && vkCmdBindDescriptorSets && vkCmdPushConstants && vkCmdDispatch && vkCmdCopyBuffer
           && vkCmdPipelineBarrier && vkQueueSubmit && vkQueueWaitIdle;
}

void VulkanBinaryRuntime::RestoreSavedLocked() {
    if (current_ring_slot >= 0) {
        active_command_buffer = saved_command_buffer;
        active_descriptor_pool = saved_descriptor_pool;
        current_ring_slot = -1;
    }
}

void VulkanBinaryRuntime::CleanupUnlocked() {
    generation.fetch_add(1);
    if (queue != VK_NULL_HANDLE && vkQueueWaitIdle != nullptr) vkQueueWaitIdle(queue);
    RestoreSavedLocked();
    DestroySegmentRingLocked();
    ring_tried = false;
    for (auto& graph : persistent_graphs)
        if (device != VK_NULL_HANDLE && graph->descriptor_pool != VK_NULL_HANDLE
            && vkDestroyDescriptorPool != nullptr)
            vkDestroyDescriptorPool(device, graph->descriptor_pool, nullptr);
    persistent_graphs.clear();
    if (device != VK_NULL_HANDLE) {
        if (query_pool != VK_NULL_HANDLE && vkDestroyQueryPool != nullptr)
            vkDestroyQueryPool(device, query_pool, nullptr);
        for (auto& record : arena_buffers)
            DestroyArenaBuffer(record);
        for (auto& block : memory_blocks) {
            if (block.mapped != nullptr && vkUnmapMemory != nullptr)
                vkUnmapMemory(device, block.memory);
            if (block.memory != VK_NULL_HANDLE && vkFreeMemory != nullptr)
                vkFreeMemory(device, block.memory, nullptr);
        }
    }
    arena_buffers.clear();
    immutable_buffers.clear();
    transient_buffers.clear();
    free_indices.clear();
    memory_blocks.clear();
    DestroyBuffers();
    if (device != VK_NULL_HANDLE) {
        if (fence != VK_NULL_HANDLE && vkDestroyFence) vkDestroyFence(device, fence, nullptr);
        if (semaphore != VK_NULL_HANDLE && vkDestroySemaphore)
            vkDestroySemaphore(device, semaphore, nullptr);
        if (command_pool != VK_NULL_HANDLE && vkDestroyCommandPool)
            vkDestroyCommandPool(device, command_pool, nullptr);
        if (vkDestroyDescriptorPool) {
            if (arena_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, arena_pool, nullptr);
            if (pool_b != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool_b, nullptr);
            if (pool_a != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool_a, nullptr);
        }
        for (int i = 2; i >= 0; --i) {
            if (pipelines[i] != VK_NULL_HANDLE && vkDestroyPipeline)
                vkDestroyPipeline(device, pipelines[i], nullptr);
            if (modules[i] != VK_NULL_HANDLE && vkDestroyShaderModule)
                vkDestroyShaderModule(device, modules[i], nullptr);
        }
        if (pipeline_layout != VK_NULL_HANDLE && vkDestroyPipelineLayout)
            vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (set_layout != VK_NULL_HANDLE && vkDestroyDescriptorSetLayout)
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        if (vkDestroyDevice) vkDestroyDevice(device, nullptr);
    }
    if (debug_messenger != VK_NULL_HANDLE && vkDestroyDebugUtilsMessengerEXT != nullptr)
        vkDestroyDebugUtilsMessengerEXT(instance, debug_messenger, nullptr);
    if (instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr)
        vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    physical_device = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
    debug_messenger = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    for (int i = 0; i < 3; ++i) {
        modules[i] = VK_NULL_HANDLE;
        pipelines[i] = VK_NULL_HANDLE;
    }
    pool_a = pool_b = arena_pool = VK_NULL_HANDLE;
    set_a = set_b = VK_NULL_HANDLE;
    command_pool = VK_NULL_HANDLE;
    for (auto& c : command_buffers)
        c = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    semaphore = VK_NULL_HANDLE;
    query_pool = VK_NULL_HANDLE;
    active_command_buffer = VK_NULL_HANDLE;
    active_descriptor_pool = VK_NULL_HANDLE;
    recording = false;
    recording_graph = nullptr;
    pending_standalone = false;
    defer_next_standalone = false;
    reusable_recording[0] = reusable_recording[1] = false;
    set_a_cache_valid = false;
    recorded_sets.clear();
    attempted = false;
    ready = false;
}

bool VulkanBinaryRuntime::CreateFixedResources() {
    auto get_props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        get_instance_proc_addr(instance, "vkGetPhysicalDeviceProperties"));
    if (get_props == nullptr) return false;
    VkPhysicalDeviceProperties props;
    get_props(physical_device, &props);
    if (props.limits.maxComputeSharedMemorySize < 32768) return false;

    VkDescriptorSetLayoutBinding bindings[5];
    for (std::uint32_t i = 0; i < 5; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                       nullptr};
    VkDescriptorSetLayoutCreateInfo sli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sli.bindingCount = 5;
    sli.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &sli, nullptr, &set_layout) != VK_SUCCESS) return false;
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Params)};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &pli, nullptr, &pipeline_layout) != VK_SUCCESS) return false;

    const unsigned char* codes[3] = {kVulkanBinarySpv, kVulkanDepthwiseTailSpv,
                                     kVulkanPointwiseTailSpv};
    const std::size_t sizes[3] = {kVulkanBinarySpvSize, kVulkanDepthwiseTailSpvSize,
                                  kVulkanPointwiseTailSpvSize};
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint32_t> words(sizes[i] / 4);
        std::memcpy(words.data(), codes[i], sizes[i]);
        VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        smi.codeSize = sizes[i];
        smi.pCode = words.data();
        if (vkCreateShaderModule(device, &smi, nullptr, &modules[i]) != VK_SUCCESS) return false;
        VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cpi.stage.module = modules[i];
        cpi.stage.pName = "main";
        cpi.layout = pipeline_layout;
        if (vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipelines[i])
            != VK_SUCCESS)
            return false;
    }
    auto make_pool = [&](std::uint32_t sets, std::uint32_t descriptors, VkDescriptorPool* out) {
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, descriptors};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = sets;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &size;
        return vkCreateDescriptorPool(device, &dpi, nullptr, out) == VK_SUCCESS;
    };
    auto alloc_set = [&](VkDescriptorPool pool, VkDescriptorSet* out) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        return vkAllocateDescriptorSets(device, &ai, out) == VK_SUCCESS;
    };
    if (!make_pool(1, 5, &pool_a) || !alloc_set(pool_a, &set_a)) return false;
    if (!make_pool(1, 5, &pool_b) || !alloc_set(pool_b, &set_b)) return false;
    if (!make_pool(8192, 40960, &arena_pool)) return false;
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cpi.queueFamilyIndex = queue_family;
    if (vkCreateCommandPool(device, &cpi, nullptr, &command_pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = command_pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 4;
    if (vkAllocateCommandBuffers(device, &cai, command_buffers) != VK_SUCCESS) return false;
    reusable_recording[0] = reusable_recording[1] = false;
    active_command_buffer = command_buffers[0];
    active_descriptor_pool = arena_pool;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device, &fci, nullptr, &fence) != VK_SUCCESS) return false;
    if (vkCreateSemaphore != nullptr) {
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        if (vkCreateSemaphore(device, &sci, nullptr, &semaphore) != VK_SUCCESS)
            semaphore = VK_NULL_HANDLE;
    }
    if (profiling && vkCreateQueryPool && vkCmdResetQueryPool && vkCmdWriteTimestamp
        && vkGetQueryPoolResults && timestamp_valid_bits != 0) {
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qpi.queryCount = 16384;
        if (vkCreateQueryPool(device, &qpi, nullptr, &query_pool) != VK_SUCCESS)
            query_pool = VK_NULL_HANDLE;
    }
    return true;
}

// ---- memory ----

std::uint32_t VulkanBinaryRuntime::FindMemoryType(std::uint32_t allowed, std::uint32_t required,
                                                  std::uint32_t preferred) const {
    std::uint32_t best = UINT32_MAX;
    int best_score = -1;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) == 0) continue;
        const std::uint32_t flags = memory_properties.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        const int score = __builtin_popcount(flags & preferred);
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

bool VulkanBinaryRuntime::CreateMappedBuffer(std::size_t binding, std::uint64_t size) {
    StagingBuffer& s = staging[binding];
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = 0x23;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &bci, nullptr, &s.buffer) != VK_SUCCESS) {
        s.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, s.buffer, &req);
    std::uint32_t type = UINT32_MAX;
    int best = 0;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if ((req.memoryTypeBits & (1u << i)) == 0) continue;
        const std::uint32_t flags = memory_properties.memoryTypes[i].propertyFlags;
        if ((flags & 0x6u) != 0x6u) continue;
        const int score = (flags & 0x8u) != 0 ? 3 : ((flags & 0x1u) != 0 ? 2 : 1);
        if (score > best) {
            best = score;
            type = i;
        }
    }
    if (type == UINT32_MAX) return false;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    bool ok = vkAllocateMemory(device, &mai, nullptr, &s.memory) == VK_SUCCESS;
    if (!ok) s.memory = VK_NULL_HANDLE;
    ok = ok && vkBindBufferMemory(device, s.buffer, s.memory, 0) == VK_SUCCESS;
    ok = ok && vkMapMemory(device, s.memory, 0, size, 0, &s.mapped) == VK_SUCCESS;
    if (!ok) {
        if (s.mapped != nullptr) vkUnmapMemory(device, s.memory);
        vkDestroyBuffer(device, s.buffer, nullptr);
        if (s.memory != VK_NULL_HANDLE) vkFreeMemory(device, s.memory, nullptr);
        s = StagingBuffer{};
        set_a_cache_valid = false;
        return false;
    }
    return true;
}

bool VulkanBinaryRuntime::EnsureCapacity(std::uint64_t size0, std::uint64_t size1,
                                         std::uint64_t size2, std::uint64_t size3,
                                         std::uint64_t size4) {
    std::uint64_t sizes[5] = {size0, size1, size2 < 5 ? 4 : size2, size3 < 5 ? 4 : size3,
                              size4 < 5 ? 4 : size4};
    bool enough = true;
    for (int i = 0; i < 5; ++i)
        enough = enough && staging[i].capacity >= sizes[i];
    if (enough) return true;
    if (vkQueueWaitIdle(queue) != VK_SUCCESS) return false;
    for (int i = 0; i < 5; ++i) {
        StagingBuffer& s = staging[i];
        if (s.capacity >= sizes[i]) continue;
        // A grown right-operand buffer no longer holds the array its record names.
        if (i == 1) right_record = RightRecord{};
        if (i == 2) affine_record = AffineRecord{};
        if (s.mapped != nullptr) vkUnmapMemory(device, s.memory);
        if (s.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, s.buffer, nullptr);
        if (s.memory != VK_NULL_HANDLE) vkFreeMemory(device, s.memory, nullptr);
        s = StagingBuffer{};
        set_a_cache_valid = false;
        const std::uint64_t capacity =
            sizes[i] > UINT64_MAX - kRequestRounding
                ? sizes[i]
                : (sizes[i] + kRequestRounding - 1) / kRequestRounding * kRequestRounding;
        if (!CreateMappedBuffer(static_cast<std::size_t>(i), capacity)) {
            DestroyBuffers();
            return false;
        }
        s.capacity = capacity;
    }
    BindParameterDescriptors(sizes[1], sizes[2]);
    reusable_recording[0] = reusable_recording[1] = false;
    return true;
}

void VulkanBinaryRuntime::BindParameterDescriptors(std::uint64_t size1, std::uint64_t size2) {
    CachedDescriptor next[5];
    for (int i = 0; i < 5; ++i)
        next[i] = {staging[i].buffer, 0, staging[i].capacity};
    next[1].range =
        std::min(staging[1].capacity, std::max<std::uint64_t>(size1 < 5 ? 4 : size1, 4));
    next[2].range =
        std::min(staging[2].capacity, std::max<std::uint64_t>(size2 < 5 ? 4 : size2, 4));
    if (set_a_cache_valid) {
        bool same = true;
        for (int i = 0; i < 5; ++i)
            same = same && next[i].buffer == set_a_cache[i].buffer
                   && next[i].offset == set_a_cache[i].offset
                   && next[i].range == set_a_cache[i].range;
        if (same) return;
    }
    VkDescriptorBufferInfo infos[5];
    for (std::uint32_t i = 0; i < 5; ++i)
        infos[i] = {next[i].buffer, next[i].offset, next[i].range};
    WriteBindingsLocked(set_a, infos);
    for (int i = 0; i < 5; ++i)
        set_a_cache[i] = next[i];
    set_a_cache_valid = true;
    reusable_recording[0] = reusable_recording[1] = false;
}

void VulkanBinaryRuntime::DestroyBuffers() {
    if (device == VK_NULL_HANDLE) return;
    for (auto& s : staging) {
        if (s.mapped != nullptr && vkUnmapMemory) vkUnmapMemory(device, s.memory);
        if (s.buffer != VK_NULL_HANDLE && vkDestroyBuffer)
            vkDestroyBuffer(device, s.buffer, nullptr);
        if (s.memory != VK_NULL_HANDLE && vkFreeMemory) vkFreeMemory(device, s.memory, nullptr);
        s = StagingBuffer{};
    }
    set_a_cache_valid = false;
    weight_record = WeightRecord{};
    right_record = RightRecord{};
    affine_record = AffineRecord{};
}

void VulkanBinaryRuntime::DestroyArenaBuffer(ArenaBuffer& r) {
    if (r.mapped != nullptr) {
        if (r.has_staging)
            vkUnmapMemory(device, r.staging_memory);
        else if (!r.suballocated)
            vkUnmapMemory(device, r.memory);
    }
    if (r.staging_buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, r.staging_buffer, nullptr);
    if (r.staging_memory != VK_NULL_HANDLE) vkFreeMemory(device, r.staging_memory, nullptr);
    if (r.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, r.buffer, nullptr);
    if (r.memory != VK_NULL_HANDLE && !r.suballocated) vkFreeMemory(device, r.memory, nullptr);
    r = ArenaBuffer{};
}

bool VulkanBinaryRuntime::CopyStagingToArenaLocked(ArenaBuffer& r, std::size_t count) {
    if (!r.has_staging || !r.staging_dirty) return true;
    if (vkCmdCopyBuffer == nullptr || active_command_buffer == VK_NULL_HANDLE) return false;
    if (!recording) {
        // A pending standalone operation occupies the active command buffer: submit it first.
        if (!FlushPendingStandaloneLocked()) return false;
        if (vkResetCommandBuffer(active_command_buffer, 0) != VK_SUCCESS) return false;
        if (BeginCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    }
    const VkBufferCopy region{0, 0, static_cast<VkDeviceSize>(count) * 4};
    if (region.size > 0)
        vkCmdCopyBuffer(active_command_buffer, r.staging_buffer, r.buffer, 1, &region);
    CmdBarrier(active_command_buffer, kTransfer, kCompute, VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    r.staging_dirty = false;
    if (recording) return true;
    if (EndCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    return SubmitAndWaitLocked(&active_command_buffer, 1).ok();
}

bool VulkanBinaryRuntime::RecordDirtyStagingCopiesLocked() {
    for (auto& r : arena_buffers)
        if (r.in_use && r.staging_dirty && !CopyStagingToArenaLocked(r, r.live_count)) return false;
    return true;
}

void VulkanBinaryRuntime::ReclaimFreeArenaBuffersLocked(std::uint64_t retain,
                                                        bool include_immutable) {
    std::uint64_t total = 0;
    for (const auto& r : arena_buffers)
        total += r.size_bytes;
    if (total <= retain) return;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t i = 0; i < arena_buffers.size(); ++i) {
        const auto& r = arena_buffers[i];
        if (!r.in_use && r.size_bytes != 0 && (include_immutable || !r.immutable))
            candidates.push_back(i);
    }
    std::sort(candidates.begin(), candidates.end(), [&](std::uint32_t x, std::uint32_t y) {
        return arena_buffers[x].size_bytes > arena_buffers[y].size_bytes;
    });
    for (std::uint32_t i : candidates) {
        if (retain >= total) break;
        ArenaBuffer& r = arena_buffers[i];
        const bool transient = !r.immutable;
        const std::uint64_t size = r.size_bytes;
        DestroyArenaBuffer(r);
        if (transient) free_indices.push_back(i);
        total -= size;
    }
    bool suballocated_alive = false;
    for (const auto& r : arena_buffers)
        suballocated_alive = suballocated_alive || (r.size_bytes != 0 && r.suballocated);
    if (!suballocated_alive) {
        for (auto& block : memory_blocks) {
            if (block.mapped != nullptr) vkUnmapMemory(device, block.memory);
            vkFreeMemory(device, block.memory, nullptr);
        }
        memory_blocks.clear();
    }
}

void VulkanBinaryRuntime::TrimFreeArenaBuffersLocked() {
    std::uint64_t retain = UINT64_MAX;
    if (const char* text = std::getenv("ZUZAR_GPU_ARENA_RETAIN_MB"); text != nullptr) {
        const char* p = text;
        std::uint64_t v = 0;
        bool digits = false, overflow = false;
        while (*p >= '0' && *p <= '9') {
            digits = true;
            if (v >= (1ull << 44))
                overflow = true;
            else
                v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
        if (digits && *p == '\0')
            retain = (overflow || v >= (1ull << 44)) ? UINT64_MAX : v * 1048576ull;
    }
    ReclaimFreeArenaBuffersLocked(retain, false);
}

// ---- submission ----

VkResult VulkanBinaryRuntime::BeginCommandBuffer(VkCommandBuffer cmd,
                                                 VkCommandBufferUsageFlags flags) {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = flags;
    ProfileTimer t(profiling, profile.record_ms, nullptr);
    return vkBeginCommandBuffer(cmd, &bi);
}

VkResult VulkanBinaryRuntime::EndCommandBuffer(VkCommandBuffer cmd) {
    ProfileTimer t(profiling, profile.record_ms, nullptr);
    return vkEndCommandBuffer(cmd);
}

void VulkanBinaryRuntime::CmdBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src,
                                     VkPipelineStageFlags dst, VkAccessFlags src_access,
                                     VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    ProfileTimer t(profiling, profile.barrier_ms, &profile.barriers);
    vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

VkResult VulkanBinaryRuntime::QueueSubmit(const VkSubmitInfo& submit, VkFence f) {
    if (in_flight_segments != 0 && !DrainSegmentsLocked())
        return static_cast<VkResult>(last_result);
    ProfileTimer t(profiling, profile.submit_ms, &profile.submits);
    return vkQueueSubmit(queue, 1, &submit, f);
}

void VulkanBinaryRuntime::UpdateDescriptors(std::uint32_t count,
                                            const VkWriteDescriptorSet* writes) {
    ProfileTimer t(profiling, profile.descriptor_ms, &profile.descriptors);
    vkUpdateDescriptorSets(device, count, writes, 0, nullptr);
}

void VulkanBinaryRuntime::CmdDispatch(VkCommandBuffer cmd, std::uint32_t x, std::uint32_t y,
                                      std::uint32_t z) {
    ++profile.dispatches;
    vkCmdDispatch(cmd, x, y, z);
}

VkResult VulkanBinaryRuntime::WaitFence(std::uint32_t count, const VkFence* fences,
                                        std::uint64_t timeout) {
    ProfileTimer t(profiling, profile.fence_ms, &profile.fences);
    return vkWaitForFences(device, count, fences, VK_TRUE, timeout);
}

VkResult VulkanBinaryRuntime::WaitFenceNoCollect(VkFence f) {
    ProfileTimer t(profiling, profile.fence_ms, &profile.fences);
    return vkWaitForFences(device, 1, &f, VK_TRUE, UINT64_MAX);
}

bool VulkanBinaryRuntime::DrainSegmentsLocked() {
    if (in_flight_segments == 0) return true;
    VkFence fences[2];
    std::uint32_t n = 0;
    for (auto& slot : ring)
        if (slot.busy) fences[n++] = slot.fence;
    if (n == 0) {
        ring[0].busy = ring[1].busy = false;
        in_flight_segments = 0;
        last_result = 0;
        return true;
    }
    const VkResult r = WaitFence(n, fences, UINT64_MAX);
    ring[0].busy = ring[1].busy = false;
    in_flight_segments = 0;
    last_result = r;
    if (r != VK_SUCCESS) {
        reset_requested.store(true, std::memory_order_release);
        if (TraceOn()) std::fprintf(stderr, "Vulkan pipelined segment wait failed wait=%d\n", r);
        return false;
    }
    return true;
}

void VulkanBinaryRuntime::DestroySegmentRingLocked() {
    for (auto& slot : ring) {
        if (device != VK_NULL_HANDLE) {
            if (slot.fence != VK_NULL_HANDLE && vkDestroyFence)
                vkDestroyFence(device, slot.fence, nullptr);
            if (slot.pool != VK_NULL_HANDLE && vkDestroyDescriptorPool)
                vkDestroyDescriptorPool(device, slot.pool, nullptr);
        }
        slot = RingSlot{};
    }
    ring_created = false;
    in_flight_segments = 0;
    current_ring_slot = -1;
    next_ring_slot = 0;
}

bool VulkanBinaryRuntime::FlushPendingStandaloneLocked() {
    if (!pending_standalone) return true;
    pending_standalone = false;
    if (SubmitAndWaitLocked(&active_command_buffer, 1).ok()) return true;
    reset_requested.store(true, std::memory_order_release);
    return false;
}

VulkanBinaryRuntime::FencedRun VulkanBinaryRuntime::SubmitAndWaitLocked(const VkCommandBuffer* cmds,
                                                                        std::uint32_t count) {
    FencedRun run;
    run.reset = vkResetFences(device, 1, &fence);
    if (run.reset != VK_SUCCESS) return run;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = count;
    si.pCommandBuffers = cmds;
    run.submit = QueueSubmit(si, fence);
    if (run.submit != VK_SUCCESS) return run;
    run.wait = WaitFence(1, &fence, UINT64_MAX);
    return run;
}

void VulkanBinaryRuntime::TraceFailedRun(const char* what, const FencedRun& run) const {
    if (!TraceOn()) return;
    const VkResult submitted = run.reset != VK_SUCCESS ? run.reset : run.submit;
    std::fprintf(stderr, "%s reset=%d submit=%d wait=%d\n", what, run.reset, submitted,
                 run.failing());
}

void VulkanBinaryRuntime::WriteBindingsLocked(VkDescriptorSet set,
                                              const VkDescriptorBufferInfo (&infos)[5]) {
    VkWriteDescriptorSet writes[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    UpdateDescriptors(5, writes);
}

bool VulkanBinaryRuntime::RestartRecordingLocked() {
    recorded_sets.clear();
    if (vkResetDescriptorPool(device, active_descriptor_pool, 0) != VK_SUCCESS) return false;
    if (vkResetCommandBuffer(active_command_buffer, 0) != VK_SUCCESS) return false;
    if (BeginCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    CmdBarrier(active_command_buffer, kCompute, kCompute, VK_ACCESS_SHADER_WRITE_BIT,
               VK_ACCESS_SHADER_READ_BIT);
    recording = true;
    return true;
}

VkDescriptorSet VulkanBinaryRuntime::DescriptorSetForArenaOpLocked() {
    if (!recording) return set_a;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = active_descriptor_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    recorded_sets.push_back(set);
    return set;
}

bool VulkanBinaryRuntime::BeginArenaOpLocked() {
    if (recording) {
        vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
        return true;
    }
    if (pending_standalone && !FlushPendingStandaloneLocked()) return false;
    if (vkResetCommandBuffer(active_command_buffer, 0) != VK_SUCCESS) return false;
    if (BeginCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    for (auto& r : arena_buffers) {
        if (!r.in_use || !r.staging_dirty) continue;
        const VkBufferCopy region{0, 0, r.live_count * 4};
        if (region.size > 0)
            vkCmdCopyBuffer(active_command_buffer, r.staging_buffer, r.buffer, 1, &region);
        CmdBarrier(active_command_buffer, kTransfer, kCompute, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        r.staging_dirty = false;
    }
    CmdBarrier(active_command_buffer, kHost | kCompute, kCompute,
               VK_ACCESS_HOST_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    return true;
}

bool VulkanBinaryRuntime::EndArenaOpLocked() {
    if (recording) return true;
    if (EndCommandBuffer(active_command_buffer) != VK_SUCCESS) {
        defer_next_standalone = false;
        return false;
    }
    const bool defer = defer_next_standalone;
    defer_next_standalone = false;
    if (defer && semaphore != VK_NULL_HANDLE) {
        pending_standalone = true;
        return true;
    }
    if (SubmitAndWaitLocked(&active_command_buffer, 1).ok()) return true;
    reset_requested.store(true, std::memory_order_release);
    return false;
}

// ---- recording ----

bool VulkanBinaryRuntime::BeginArenaRecording() {
    if (!Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (pending_standalone && !FlushPendingStandaloneLocked()) return false;
    if (recording) return false;
    current_ring_slot = -1;
    static const bool ring_disabled = EnvSet("ZUZAR_DISABLE_GPU_SEGMENT_PIPELINE");
    const bool fresh = EnvSet("ZUZAR_GPU_ONLY_FRESH_COMMAND_BUFFER");
    const bool queue_idle = EnvSet("ZUZAR_GPU_ONLY_QUEUE_IDLE_SEGMENTS");
    if (!ring_created && !ring_tried && !ring_disabled) {
        ring_tried = true;
        bool ok = command_pool != VK_NULL_HANDLE;
        for (int i = 0; i < 2 && ok; ++i) {
            VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            cai.commandPool = command_pool;
            cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            cai.commandBufferCount = 1;
            ok = vkAllocateCommandBuffers(device, &cai, &ring[i].command_buffer) == VK_SUCCESS;
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 40960};
            VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            dpi.maxSets = 8192;
            dpi.poolSizeCount = 1;
            dpi.pPoolSizes = &size;
            ok = ok && vkCreateDescriptorPool(device, &dpi, nullptr, &ring[i].pool) == VK_SUCCESS;
            VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
            ok = ok && vkCreateFence(device, &fci, nullptr, &ring[i].fence) == VK_SUCCESS;
        }
        if (ok) {
            ring_created = true;
            ring_tried = false;
        } else {
            DestroySegmentRingLocked();
        }
    }
    if (ring_created) {
        if (fresh || queue_idle) {
            if (!DrainSegmentsLocked()) return false;
        } else {
            const int e = next_ring_slot;
            if (ring[e].busy) {
                const VkResult r = WaitFenceNoCollect(ring[e].fence);
                ring[e].busy = false;
                --in_flight_segments;
                if (r != VK_SUCCESS) {
                    last_result = r;
                    reset_requested.store(true, std::memory_order_release);
                    DrainSegmentsLocked();
                    return false;
                }
            }
            next_ring_slot = 1 - e;
            current_ring_slot = e;
            saved_command_buffer = active_command_buffer;
            saved_descriptor_pool = active_descriptor_pool;
            active_command_buffer = ring[e].command_buffer;
            active_descriptor_pool = ring[e].pool;
        }
    }
    auto fail = [&] {
        RestoreSavedLocked();
        return false;
    };
    if (vkResetDescriptorPool(device, active_descriptor_pool, 0) != VK_SUCCESS) return fail();
    if (in_flight_segments == 0) TrimFreeArenaBuffersLocked();
    if (fresh) {
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = command_pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        if (vkAllocateCommandBuffers(device, &cai, &cmd) != VK_SUCCESS) return fail();
        active_command_buffer = cmd;
    }
    if (vkResetCommandBuffer(active_command_buffer, 0) != VK_SUCCESS) return fail();
    if (BeginCommandBuffer(active_command_buffer) != VK_SUCCESS) return fail();
    vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[0]);
    recording = true;
    CmdBarrier(active_command_buffer, kCompute | kTransfer | kHost, kCompute | kTransfer, 0x5040,
               0x1860);
    recorded_sets.clear();
    for (auto& r : arena_buffers)
        r.reusable = !r.in_use;
    if (!RecordDirtyStagingCopiesLocked()) {
        recording = false;
        return fail();
    }
    return true;
}

bool VulkanBinaryRuntime::EndArenaRecording(bool submit, bool drain) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!recording || recording_graph != nullptr) return false;
    recording = false;
    if (EndCommandBuffer(active_command_buffer) != VK_SUCCESS) {
        RestoreSavedLocked();
        return false;
    }
    if (!submit) {
        recorded_sets.clear();
        RestoreSavedLocked();
        return true;
    }
    if (current_ring_slot < 0) {
        if (EnvSet("ZUZAR_GPU_ONLY_QUEUE_IDLE_SEGMENTS")) vkQueueWaitIdle(queue);
        const FencedRun run = SubmitAndWaitLocked(&active_command_buffer, 1);
        recorded_sets.clear();
        last_result = run.failing();
        if (run.ok()) return true;
        reset_requested.store(true, std::memory_order_release);
        TraceFailedRun("Vulkan graph submission failed", run);
        return false;
    }
    const int e = current_ring_slot;
    VkResult r = vkResetFences(device, 1, &ring[e].fence);
    if (r == VK_SUCCESS) {
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &ring[e].command_buffer;
        ProfileTimer t(profiling, profile.submit_ms, &profile.submits);
        r = vkQueueSubmit(queue, 1, &si, ring[e].fence);
    }
    recorded_sets.clear();
    RestoreSavedLocked();
    if (r != VK_SUCCESS) {
        last_result = r;
        reset_requested.store(true, std::memory_order_release);
        DrainSegmentsLocked();
        return false;
    }
    ring[e].busy = true;
    ++in_flight_segments;
    return drain ? DrainSegmentsLocked() : true;
}

// ---- the operator frame ----

bool VulkanBinaryRuntime::UsableLocked(std::uint32_t index, std::uint64_t count) const {
    return index < arena_buffers.size() && arena_buffers[index].in_use
           && arena_buffers[index].live_count >= count;
}

bool VulkanBinaryRuntime::RunArenaOp(const ArenaOp& op, const std::vector<ArenaNeed>& needs) {
    if (!Initialize()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const ArenaNeed& n : needs)
        if (!UsableLocked(n.index, n.count)) return false;
    for (const ArenaBinding& b : op.bindings)
        if (!UsableLocked(b.index, b.offset + b.elements)) return false;
    const int program = static_cast<int>(op.program);
    if (pipelines[program] == VK_NULL_HANDLE) return false;
    VkDescriptorSet set = DescriptorSetForArenaOpLocked();
    if (set == VK_NULL_HANDLE) return false;
    VkDescriptorBufferInfo infos[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
        const ArenaBinding& b = op.bindings[i];
        infos[i] = {arena_buffers[b.index].buffer, b.offset * 4,
                    std::max<std::uint64_t>(b.elements, 1) * 4};
    }
    WriteBindingsLocked(set, infos);
    if (!BeginArenaOpLocked()) return false;
    if (recording && op.stage_index >= 0
        && !CopyStagingToArenaLocked(arena_buffers[static_cast<std::size_t>(op.stage_index)],
                                     op.stage_count))
        return false;
    if (program != 0)
        vkCmdBindPipeline(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                          pipelines[program]);
    vkCmdBindDescriptorSets(active_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout,
                            0, 1, &set, 0, nullptr);
    vkCmdPushConstants(active_command_buffer, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       sizeof(Params), &op.params);
    CmdDispatch(active_command_buffer, op.groups_x, op.groups_y, op.groups_z);
    CmdBarrier(active_command_buffer, kCompute, kCompute, VK_ACCESS_SHADER_WRITE_BIT,
               VK_ACCESS_SHADER_READ_BIT);
    if (op.clean_index >= 0)
        arena_buffers[static_cast<std::size_t>(op.clean_index)].staging_dirty = false;
    return EndArenaOpLocked();
}

bool VulkanBinaryRuntime::SubmitSliceLocked() {
    if (!recording) return false;
    if (EndCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    recording = false;
    const FencedRun run = SubmitAndWaitLocked(&active_command_buffer, 1);
    if (run.ok()) return RestartRecordingLocked();
    reset_requested.store(true, std::memory_order_release);
    TraceFailedRun("Vulkan scalar depthwise tail segment failed", run);
    return false;
}

bool VulkanBinaryRuntime::RunIsolatedDepthwiseTailLocked(const ArenaOp& op) {
    VkCommandBuffer tail = command_buffers[3];
    if (!recording || recording_graph != nullptr || tail == VK_NULL_HANDLE
        || set_b == VK_NULL_HANDLE || pipelines[1] == VK_NULL_HANDLE)
        return false;
    recording = false;
    if (EndCommandBuffer(active_command_buffer) != VK_SUCCESS) return false;
    recorded_sets.clear();
    VkDescriptorBufferInfo infos[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
        const ArenaBinding& b = op.bindings[i];
        infos[i] = {arena_buffers[b.index].buffer, 0, std::max<std::uint64_t>(b.elements, 1) * 4};
    }
    WriteBindingsLocked(set_b, infos);
    if (vkResetCommandBuffer(tail, 0) != VK_SUCCESS) return false;
    if (BeginCommandBuffer(tail) != VK_SUCCESS) return false;
    CmdBarrier(tail, kCompute, kCompute, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdBindPipeline(tail, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[1]);
    vkCmdBindDescriptorSets(tail, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set_b, 0,
                            nullptr);
    vkCmdPushConstants(tail, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Params),
                       &op.params);
    const std::uint64_t plane =
        static_cast<std::uint64_t>(op.params.steps) * op.params.right_batch_stride;
    if (plane == 0 || plane > op.params.count) return false;
    CmdDispatch(tail, static_cast<std::uint32_t>(op.params.count / plane), op.params.batches, 1);
    CmdBarrier(tail, kCompute, kCompute, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    if (EndCommandBuffer(tail) != VK_SUCCESS) return false;
    // The work recorded before the tail runs first, in the same submission, so none of it is
    // lost when the recording continues on a fresh command buffer.
    const VkCommandBuffer both[2] = {active_command_buffer, tail};
    const FencedRun run = SubmitAndWaitLocked(both, 2);
    if (run.ok()) {
        if (!RestartRecordingLocked()) return false;
        for (auto& r : arena_buffers)
            r.reusable = true;
        return true;
    }
    reset_requested.store(true, std::memory_order_release);
    TraceFailedRun("Vulkan isolated depthwise tail failed", run);
    return false;
}

}  // namespace zizir::detail
