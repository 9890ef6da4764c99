// The in-process Vulkan subset through its own entry points, its native-kernel decision and
// the specialisation rewrite of the main program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "metal_driver_internal.h"
#include "mode_rewrite.h"
#include "shaders.h"
#include "zizir/gpu/metal_driver.h"

namespace zizir::detail::testing {
namespace {

using driver::NativeAvailability;
using driver::NativeDecision;
using driver::NativeDispatch;
using driver::NativeKernel;

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gipa = zizir_metal_vk_get_instance_proc_addr();
        ASSERT_NE(gipa, nullptr) << "no Vulkan device for the driver tests";
        ASSERT_EQ(zizir_metal_device_available(), 1);
        auto create = Fn<PFN_vkCreateInstance>("vkCreateInstance");
        ASSERT_EQ(create(nullptr, nullptr, &instance), VK_SUCCESS);
        std::uint32_t n = 1;
        ASSERT_EQ(Fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices")(instance, &n,
                                                                                   &physical),
                  VK_SUCCESS);
        ASSERT_EQ(Fn<PFN_vkCreateDevice>("vkCreateDevice")(physical, nullptr, nullptr, &device),
                  VK_SUCCESS);
        Fn<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(device, 0, 0, &queue);
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        ASSERT_EQ(Fn<PFN_vkCreateCommandPool>("vkCreateCommandPool")(device, &pci, nullptr, &pool),
                  VK_SUCCESS);
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = pool;
        cai.commandBufferCount = 1;
        ASSERT_EQ(Fn<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(device, &cai, &cmd),
                  VK_SUCCESS);
    }
    void TearDown() override {
        if (pool != nullptr)
            Fn<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(device, pool, nullptr);
        if (device != nullptr) Fn<PFN_vkDestroyDevice>("vkDestroyDevice")(device, nullptr);
        if (instance != nullptr) Fn<PFN_vkDestroyInstance>("vkDestroyInstance")(instance, nullptr);
    }
    template <typename F>
    F Fn(const char* name) {
        return reinterpret_cast<F>(gipa(nullptr, name));
    }
    VkPipeline MainPipeline() {
        VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        smi.codeSize = kVulkanBinarySpvSize;
        smi.pCode = reinterpret_cast<const std::uint32_t*>(kVulkanBinarySpv);
        VkShaderModule module = nullptr;
        EXPECT_EQ(
            Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule")(device, &smi, nullptr, &module),
            VK_SUCCESS);
        VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpi.stage.module = module;
        VkPipeline pipeline = nullptr;
        EXPECT_EQ(Fn<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(
                      device, nullptr, 1, &cpi, nullptr, &pipeline),
                  VK_SUCCESS);
        Fn<PFN_vkDestroyShaderModule>("vkDestroyShaderModule")(device, module, nullptr);
        return pipeline;
    }
    PFN_vkGetInstanceProcAddr gipa = nullptr;
    VkInstance instance = nullptr;
    VkPhysicalDevice physical = nullptr;
    VkDevice device = nullptr;
    VkQueue queue = nullptr;
    VkCommandPool pool = nullptr;
    VkCommandBuffer cmd = nullptr;
};

TEST_F(DriverTest, ServesItsEntryPointsByNameAndNothingElse) {
    for (const char* name : {"vkGetInstanceProcAddr",
                             "vkGetDeviceProcAddr",
                             "vkCreateInstance",
                             "vkDestroyInstance",
                             "vkEnumerateInstanceLayerProperties",
                             "vkEnumerateInstanceExtensionProperties",
                             "vkEnumerateDeviceExtensionProperties",
                             "vkEnumeratePhysicalDevices",
                             "vkGetPhysicalDeviceProperties",
                             "vkGetPhysicalDeviceQueueFamilyProperties",
                             "vkGetPhysicalDeviceMemoryProperties",
                             "vkCreateDevice",
                             "vkDestroyDevice",
                             "vkGetDeviceQueue",
                             "vkCreateBuffer",
                             "vkDestroyBuffer",
                             "vkGetBufferMemoryRequirements",
                             "vkAllocateMemory",
                             "vkFreeMemory",
                             "vkBindBufferMemory",
                             "vkMapMemory",
                             "vkUnmapMemory",
                             "vkFlushMappedMemoryRanges",
                             "vkInvalidateMappedMemoryRanges",
                             "vkCreateDescriptorSetLayout",
                             "vkDestroyDescriptorSetLayout",
                             "vkCreatePipelineLayout",
                             "vkDestroyPipelineLayout",
                             "vkCreateShaderModule",
                             "vkDestroyShaderModule",
                             "vkCreateComputePipelines",
                             "vkDestroyPipeline",
                             "vkCreateDescriptorPool",
                             "vkDestroyDescriptorPool",
                             "vkResetDescriptorPool",
                             "vkAllocateDescriptorSets",
                             "vkUpdateDescriptorSets",
                             "vkCreateCommandPool",
                             "vkDestroyCommandPool",
                             "vkAllocateCommandBuffers",
                             "vkFreeCommandBuffers",
                             "vkResetCommandBuffer",
                             "vkBeginCommandBuffer",
                             "vkEndCommandBuffer",
                             "vkCmdBindPipeline",
                             "vkCmdBindDescriptorSets",
                             "vkCmdPushConstants",
                             "vkCmdDispatch",
                             "vkCmdCopyBuffer",
                             "vkCmdPipelineBarrier",
                             "vkCmdResetQueryPool",
                             "vkCmdWriteTimestamp",
                             "vkCreateFence",
                             "vkDestroyFence",
                             "vkResetFences",
                             "vkWaitForFences",
                             "vkGetFenceStatus",
                             "vkCreateSemaphore",
                             "vkDestroySemaphore",
                             "vkCreateQueryPool",
                             "vkDestroyQueryPool",
                             "vkGetQueryPoolResults",
                             "vkQueueSubmit",
                             "vkQueueWaitIdle",
                             "vkDeviceWaitIdle"})
        EXPECT_NE(gipa(nullptr, name), nullptr) << name;
    EXPECT_EQ(gipa(nullptr, "vkCreateDebugUtilsMessengerEXT"), nullptr);
    EXPECT_EQ(gipa(nullptr, "vkCmdDispatchIndirect"), nullptr);
    EXPECT_EQ(gipa(nullptr, nullptr), nullptr);
}

TEST_F(DriverTest, OneDeviceOneQueueFamilyOneMemoryType) {
    auto enumerate = Fn<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
    VkPhysicalDevice devices[2] = {};
    std::uint32_t n = 0;
    EXPECT_EQ(enumerate(instance, &n, devices), VK_INCOMPLETE);
    EXPECT_EQ(n, 0u);
    n = 2;
    EXPECT_EQ(enumerate(instance, &n, devices), VK_SUCCESS);
    EXPECT_EQ(n, 1u);
    VkPhysicalDeviceProperties props;
    Fn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(physical, &props);
    const std::string name = props.deviceName;
    EXPECT_EQ(name.substr(name.size() - 9), " (Vulkan)");
    EXPECT_EQ(props.limits.maxPushConstantsSize, 128u);
    EXPECT_GE(props.limits.maxComputeSharedMemorySize, 32768u);
    VkQueueFamilyProperties family{};
    n = 1;
    Fn<PFN_vkGetPhysicalDeviceQueueFamilyProperties>("vkGetPhysicalDeviceQueueFamilyProperties")(
        physical, &n, &family);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(family.queueFlags, 6u);
    EXPECT_EQ(family.timestampValidBits, 0u);
    VkPhysicalDeviceMemoryProperties memory;
    Fn<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(physical,
                                                                                       &memory);
    EXPECT_EQ(memory.memoryTypeCount, 1u);
    EXPECT_EQ(memory.memoryTypes[0].propertyFlags, 0xFu);
}

TEST_F(DriverTest, BuffersAndMemory) {
    auto create = Fn<PFN_vkCreateBuffer>("vkCreateBuffer");
    auto destroy = Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer");
    auto requirements = Fn<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements");
    for (auto [size, want] :
         {std::pair<VkDeviceSize, VkDeviceSize>{0, 256}, {16, 256}, {256, 256}, {257, 512}}) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bci.size = size;
        VkBuffer buffer = nullptr;
        ASSERT_EQ(create(device, &bci, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements req;
        requirements(device, buffer, &req);
        EXPECT_EQ(req.size, want) << size;
        EXPECT_EQ(req.alignment, 256u);
        destroy(device, buffer, nullptr);
    }
    auto allocate = Fn<PFN_vkAllocateMemory>("vkAllocateMemory");
    auto free_memory = Fn<PFN_vkFreeMemory>("vkFreeMemory");
    auto map = Fn<PFN_vkMapMemory>("vkMapMemory");
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = 0;
    mai.memoryTypeIndex = 1;
    VkDeviceMemory memory = nullptr;
    EXPECT_EQ(allocate(device, &mai, nullptr, &memory), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    mai.memoryTypeIndex = 0;
    ASSERT_EQ(allocate(device, &mai, nullptr, &memory), VK_SUCCESS);
    free_memory(device, memory, nullptr);
    mai.allocationSize = 4096;
    ASSERT_EQ(allocate(device, &mai, nullptr, &memory), VK_SUCCESS);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(map(device, memory, 0, 4096, 0, &a), VK_SUCCESS);
    ASSERT_EQ(map(device, memory, 0, 4096, 0, &b), VK_SUCCESS);
    ASSERT_EQ(map(device, memory, 64, 16, 0, &c), VK_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<char*>(c), static_cast<char*>(a) + 64);
    free_memory(device, memory, nullptr);
}

TEST_F(DriverTest, RecognisesOnlyTheEmbeddedProgramsAndLimitsPushConstants) {
    const auto main_program = driver::RecogniseProgram(kVulkanBinarySpv, kVulkanBinarySpvSize);
    ASSERT_TRUE(main_program);
    EXPECT_EQ(main_program->program, 0u);
    EXPECT_EQ(main_program->x, 256u);
    const auto tail =
        driver::RecogniseProgram(kVulkanDepthwiseTailSpv, kVulkanDepthwiseTailSpvSize);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->x, 128u);
    std::vector<unsigned char> changed(kVulkanBinarySpv, kVulkanBinarySpv + kVulkanBinarySpvSize);
    changed[changed.size() / 2] ^= 1;
    VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smi.codeSize = changed.size();
    smi.pCode = reinterpret_cast<const std::uint32_t*>(changed.data());
    VkShaderModule module = nullptr;
    auto create_module = Fn<PFN_vkCreateShaderModule>("vkCreateShaderModule");
    EXPECT_EQ(create_module(device, &smi, nullptr, &module), VK_ERROR_FEATURE_NOT_PRESENT);
    smi.codeSize = 12;
    EXPECT_EQ(create_module(device, &smi, nullptr, &module), VK_ERROR_FEATURE_NOT_PRESENT);

    auto create_layout = Fn<PFN_vkCreatePipelineLayout>("vkCreatePipelineLayout");
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    VkPipelineLayout layout = nullptr;
    ASSERT_EQ(create_layout(device, &pli, nullptr, &layout), VK_SUCCESS);
    Fn<PFN_vkDestroyPipelineLayout>("vkDestroyPipelineLayout")(device, layout, nullptr);
    range.offset = 4;
    EXPECT_EQ(create_layout(device, &pli, nullptr, &layout), VK_ERROR_FEATURE_NOT_PRESENT);
}

TEST_F(DriverTest, RecordingSnapshotsStateIntoEachCommand) {
    VkPipeline pipeline = MainPipeline();
    ASSERT_NE(pipeline, nullptr);
    auto begin = Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer");
    auto bind = Fn<PFN_vkCmdBindPipeline>("vkCmdBindPipeline");
    auto bind_sets = Fn<PFN_vkCmdBindDescriptorSets>("vkCmdBindDescriptorSets");
    auto push = Fn<PFN_vkCmdPushConstants>("vkCmdPushConstants");
    auto dispatch = Fn<PFN_vkCmdDispatch>("vkCmdDispatch");
    auto barrier = Fn<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier");
    auto update = Fn<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets");
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    VkDescriptorPool dpool = nullptr;
    ASSERT_EQ(
        Fn<PFN_vkCreateDescriptorPool>("vkCreateDescriptorPool")(device, &dpi, nullptr, &dpool),
        VK_SUCCESS);
    auto allocate_sets = Fn<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets");
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = dpool;
    ai.descriptorSetCount = 2;
    VkDescriptorSet sets[2] = {};
    ASSERT_EQ(allocate_sets(device, &ai, sets), VK_SUCCESS);
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 64;
    VkBuffer buf_a = nullptr, buf_b = nullptr;
    Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(device, &bci, nullptr, &buf_a);
    Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(device, &bci, nullptr, &buf_b);
    auto write = [&](VkDescriptorSet set, std::uint32_t binding, VkBuffer buffer, std::uint32_t n) {
        VkDescriptorBufferInfo infos[2] = {{buffer, 16, 16}, {buffer, 32, 16}};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = n;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = infos;
        update(device, 1, &w, 0, nullptr);
    };
    write(sets[0], 0, buf_a, 1);
    write(sets[0], 4, buf_b, 2);  // the second descriptor would be slot 5: ignored

    ASSERT_EQ(begin(cmd, nullptr), VK_SUCCESS);
    barrier(cmd, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);  // a first barrier is recorded
    dispatch(cmd, 1, 1, 1);                                     // no pipeline: nothing
    bind(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    std::uint32_t words[11] = {100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    push(cmd, nullptr, VK_SHADER_STAGE_COMPUTE_BIT, 0, 44, words);
    const std::uint32_t four = 9;
    push(cmd, nullptr, VK_SHADER_STAGE_COMPUTE_BIT, 8, 4, &four);
    push(cmd, nullptr, VK_SHADER_STAGE_COMPUTE_BIT, 100, 32, words);  // past 128 bytes: ignored
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, nullptr, 0, 1, &sets[0], 0, nullptr);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, nullptr, 1, 1, &sets[1], 0, nullptr);
    dispatch(cmd, 2, 3, 1);
    dispatch(cmd, 0, 3, 1);       // a zero group count: nothing
    write(sets[0], 0, buf_b, 1);  // not bound again: the next dispatch keeps buf_a
    words[0] = 200;
    push(cmd, nullptr, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, words);
    for (int i = 0; i < 3; ++i)
        barrier(cmd, 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    dispatch(cmd, 5, 1, 1);
    const auto list = driver::InspectCommands(cmd);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].kind, 1);
    EXPECT_EQ(list[1].kind, 0);
    EXPECT_EQ(list[1].push_size, 44u);
    EXPECT_EQ(list[1].words[0], 100u);
    EXPECT_EQ(list[1].words[2], 9u);
    EXPECT_EQ(list[1].buffers[0], buf_a);
    EXPECT_EQ(list[1].offsets[0], 16u);
    EXPECT_EQ(list[1].buffers[4], buf_b);
    EXPECT_EQ(list[2].kind, 1) << "three barriers collapse into one";
    EXPECT_EQ(list[3].words[0], 200u);
    EXPECT_EQ(list[3].buffers[0], buf_a) << "the binding was copied when it was recorded";
    EXPECT_EQ(list[3].x, 5u);
    // Beginning again starts from an empty list; a reset pool hands out the same sets, cleared.
    ASSERT_EQ(begin(cmd, nullptr), VK_SUCCESS);
    EXPECT_TRUE(driver::InspectCommands(cmd).empty());
    ASSERT_EQ(Fn<PFN_vkResetDescriptorPool>("vkResetDescriptorPool")(device, dpool, 0), VK_SUCCESS);
    VkDescriptorSet again[2] = {};
    ASSERT_EQ(allocate_sets(device, &ai, again), VK_SUCCESS);
    EXPECT_EQ(again[0], sets[0]);
    EXPECT_EQ(again[1], sets[1]);
    bind(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    bind_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, nullptr, 0, 1, &again[0], 0, nullptr);
    dispatch(cmd, 1, 1, 1);
    EXPECT_EQ(driver::InspectCommands(cmd)[0].buffers[0], nullptr);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(device, buf_a, nullptr);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(device, buf_b, nullptr);
    Fn<PFN_vkDestroyDescriptorPool>("vkDestroyDescriptorPool")(device, dpool, nullptr);
    Fn<PFN_vkDestroyPipeline>("vkDestroyPipeline")(device, pipeline, nullptr);
}

TEST_F(DriverTest, FencesSemaphoresQueriesAndFailedEncoding) {
    auto create_fence = Fn<PFN_vkCreateFence>("vkCreateFence");
    auto wait = Fn<PFN_vkWaitForFences>("vkWaitForFences");
    auto status = Fn<PFN_vkGetFenceStatus>("vkGetFenceStatus");
    auto reset = Fn<PFN_vkResetFences>("vkResetFences");
    auto submit = Fn<PFN_vkQueueSubmit>("vkQueueSubmit");
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = nullptr;
    ASSERT_EQ(create_fence(device, &fci, nullptr, &fence), VK_SUCCESS);
    EXPECT_EQ(status(device, fence), VK_SUCCESS);
    ASSERT_EQ(reset(device, 1, &fence), VK_SUCCESS);
    EXPECT_EQ(status(device, fence), VK_NOT_READY);
    EXPECT_EQ(wait(device, 1, &fence, VK_TRUE, UINT64_MAX), VK_NOT_READY) << "never submitted";
    // An empty submission still signals its fence.
    ASSERT_EQ(submit(queue, 0, nullptr, fence), VK_SUCCESS);
    EXPECT_EQ(wait(device, 1, &fence, VK_TRUE, 1), VK_SUCCESS);
    EXPECT_EQ(Fn<PFN_vkQueueWaitIdle>("vkQueueWaitIdle")(queue), VK_SUCCESS);
    // A copy whose destination has no memory bound fails the submission, which commits nothing.
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 64;
    VkBuffer src = nullptr, dst = nullptr;
    Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(device, &bci, nullptr, &src);
    Fn<PFN_vkCreateBuffer>("vkCreateBuffer")(device, &bci, nullptr, &dst);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = 256;
    VkDeviceMemory memory = nullptr;
    ASSERT_EQ(Fn<PFN_vkAllocateMemory>("vkAllocateMemory")(device, &mai, nullptr, &memory),
              VK_SUCCESS);
    Fn<PFN_vkBindBufferMemory>("vkBindBufferMemory")(device, src, memory, 0);
    ASSERT_EQ(Fn<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cmd, nullptr), VK_SUCCESS);
    const VkBufferCopy region{0, 0, 64};
    Fn<PFN_vkCmdCopyBuffer>("vkCmdCopyBuffer")(cmd, src, dst, 1, &region);
    ASSERT_EQ(reset(device, 1, &fence), VK_SUCCESS);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    EXPECT_EQ(submit(queue, 1, &si, fence), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(status(device, fence), VK_NOT_READY) << "the fence was left alone";
    VkQueryPool query = nullptr;
    VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    EXPECT_EQ(Fn<PFN_vkCreateQueryPool>("vkCreateQueryPool")(device, &qpi, nullptr, &query),
              VK_ERROR_FEATURE_NOT_PRESENT);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(device, src, nullptr);
    Fn<PFN_vkDestroyBuffer>("vkDestroyBuffer")(device, dst, nullptr);
    Fn<PFN_vkFreeMemory>("vkFreeMemory")(device, memory, nullptr);
    Fn<PFN_vkDestroyFence>("vkDestroyFence")(device, fence, nullptr);
}

NativeDispatch Dispatch(std::uint32_t mode, std::uint32_t count, std::uint32_t op0,
                        std::uint32_t op2, std::uint32_t op3, std::uint32_t steps,
                        std::uint32_t repeat, std::uint32_t per_batch, std::uint32_t stride) {
    NativeDispatch d;
    d.push_size = 44;
    const std::uint32_t words[11] = {count, 1,      op0,       0,      op2, op3,
                                     steps, repeat, per_batch, stride, mode};
    std::memcpy(d.words, words, sizeof(words));
    d.y = 2;
    return d;
}

TEST(NativeDecisionTest, WhichDispatchesRunOnTheNativeMatrixKernels) {
    const NativeAvailability all{true, true, true, true};
    // Mode 51 with pads and the swap bit: the convolution kernel, 10 x 12 outputs of 4 channels.
    auto c = NativeDecision(
        all, Dispatch(51u | 0x8000u | (1u << 16) | (1u << 24), 4 * 120, 3, 0, 10, 12, 3, 3, 1),
        true);
    EXPECT_EQ(c.kernel, NativeKernel::conv);
    EXPECT_EQ(c.groups_x, 1u * 4u);
    EXPECT_EQ(c.groups_y, 2u);
    EXPECT_EQ(NativeDecision(all, Dispatch(14, 4 * 120, 3, 0, 10, 12, 9, 3, 1), true).kernel,
              NativeKernel::none)
        << "kernel height 9";
    EXPECT_EQ(NativeDecision(all, Dispatch(14, 4 * 120, 3, 0, 10, 12, 5, 5, 1), true).kernel,
              NativeKernel::conv);
    EXPECT_EQ(NativeDecision(all, Dispatch(14, 4 * 120, 3, 0, 10, 12, 5, 5, 1), false).kernel,
              NativeKernel::none)
        << "generic convolutions switched off";
    EXPECT_EQ(NativeDecision(all, Dispatch(50, 4 * 120, 3, 0, 10, 12, 3, 3, 3), true).kernel,
              NativeKernel::none)
        << "stride 3";
    EXPECT_EQ(NativeDecision(all, Dispatch(50, 4 * 120 + 1, 3, 0, 10, 12, 3, 3, 1), true).kernel,
              NativeKernel::none)
        << "count not a multiple of the plane";
    // Pointwise: double-buffered when present; mode 8 never.
    EXPECT_EQ(NativeDecision(all, Dispatch(7, 0, 0, 0, 1, 1, 64, 8, 16), true).kernel,
              NativeKernel::pointwise_db);
    EXPECT_EQ(NativeDecision({true, false, true, true}, Dispatch(7, 0, 0, 0, 1, 1, 64, 8, 16), true)
                  .kernel,
              NativeKernel::pointwise);
    EXPECT_EQ(NativeDecision(all, Dispatch(8, 0, 0, 0, 1, 1, 64, 8, 16), true).kernel,
              NativeKernel::none);
    EXPECT_EQ(NativeDecision(all, Dispatch(7, 0, 0, 0, 0, 1, 64, 8, 16), true).kernel,
              NativeKernel::none)
        << "operation3 0";
    // Rows GEMM: 100 rows x 70 columns is 4 x 3 tiles.
    auto rows = NativeDecision(all, Dispatch(25, 0, 100, 70, 0, 0, 0, 0, 0), true);
    EXPECT_EQ(rows.kernel, NativeKernel::rows);
    EXPECT_EQ(rows.groups_x, 12u);
    auto other = Dispatch(25, 0, 100, 70, 0, 0, 0, 0, 0);
    other.program = 1;
    EXPECT_EQ(NativeDecision(all, other, true).kernel, NativeKernel::none);
    other.program = 0;
    other.push_size = 40;
    EXPECT_EQ(NativeDecision(all, other, true).kernel, NativeKernel::none);
}

TEST(ModeRewriteTest, RewritesOnlyTheModeWordAndAddsThePreambleBeforeTheEntry) {
    int replaced = 0;
    const auto out = RewriteModeSource(
        "uint a = params.mode;\nuint b = params.mode_x;\nuint c = f(params.mode);\nvoid main() "
        "{}\n",
        &replaced);
    ASSERT_TRUE(out);
    EXPECT_EQ(replaced, 2);
    EXPECT_NE(out->find("uint a = zizir_mode();"), std::string::npos);
    EXPECT_NE(out->find("uint b = params.mode_x;"), std::string::npos);
    EXPECT_NE(out->find("f(zizir_mode())"), std::string::npos);
    const auto preamble = out->find("constant_id = 0");
    EXPECT_LT(preamble, out->find("void main()"));
    EXPECT_GT(preamble, out->find("uint c"));
    EXPECT_FALSE(RewriteModeSource("uint b = params.mode_x;\nvoid main() {}\n"));
    EXPECT_FALSE(RewriteModeSource("uint a = params.mode;\n")) << "no entry point";
}

}  // namespace
}  // namespace zizir::detail::testing
