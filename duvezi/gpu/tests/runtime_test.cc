// Bring-up, device choice, recovery and the host staging buffers of the runtime. Cases that
// need a runtime that has never started run in a fresh child process.
#include <cstdlib>

#include "gpu_test_util.h"
#include "runtime.h"
#include "zizir/gpu/metal_driver.h"

namespace zizir::detail::testing {
namespace {

DeviceCandidate Candidate(VkPhysicalDeviceType type, const char* name,
                          std::vector<VkQueueFlags> families, std::uint32_t invocations = 1024,
                          std::uint32_t shared = 32768) {
    return DeviceCandidate{type, name, std::move(families), invocations, shared};
}

class DeviceChoiceTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* name : {"ZUZAR_VULKAN_DEVICE_INDEX", "ZUZAR_VULKAN_DEVICE_NAME",
                                 "ZUZAR_VULKAN_PREFER_DISCRETE"})
            unsetenv(name);
    }
};

TEST_F(DeviceChoiceTest, ScoresTypesAndBreaksTiesByOrder) {
    const std::vector<DeviceCandidate> devices{
        Candidate(VK_PHYSICAL_DEVICE_TYPE_CPU, "cpu", {VK_QUEUE_COMPUTE_BIT}),
        Candidate(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, "discrete",
                  {VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT}),
        Candidate(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "integrated A", {VK_QUEUE_COMPUTE_BIT}),
        Candidate(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "integrated B", {VK_QUEUE_COMPUTE_BIT}),
        Candidate(VK_PHYSICAL_DEVICE_TYPE_OTHER, "no compute", {VK_QUEUE_TRANSFER_BIT})};
    auto choice = ChooseVulkanDevice(devices, -1);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->index, 2u) << "equal scores keep the earlier device";
    setenv("ZUZAR_VULKAN_PREFER_DISCRETE", "0", 1);
    choice = ChooseVulkanDevice(devices, -1);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->index, 1u);
    EXPECT_EQ(choice->family, 1u) << "the first family with compute";
    setenv("ZUZAR_VULKAN_DEVICE_NAME", "B", 1);
    EXPECT_EQ(ChooseVulkanDevice(devices, -1)->index, 3u);
    unsetenv("ZUZAR_VULKAN_DEVICE_NAME");
    // Without a wanted index CPU devices never compete; with one they may be chosen.
    EXPECT_FALSE(ChooseVulkanDevice({devices[0]}, -1));
    EXPECT_EQ(ChooseVulkanDevice(devices, 0)->index, 0u);
    EXPECT_FALSE(ChooseVulkanDevice(devices, 4)) << "the wanted device has no compute family";
    EXPECT_FALSE(ChooseVulkanDevice(devices, 5)) << "index past the device count";
}

TEST_F(DeviceChoiceTest, DeviceIndexFromTheEnvironmentMustBeExact) {
    const std::vector<DeviceCandidate> devices{
        Candidate(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, "a", {VK_QUEUE_COMPUTE_BIT}),
        Candidate(VK_PHYSICAL_DEVICE_TYPE_CPU, "b", {VK_QUEUE_COMPUTE_BIT})};
    setenv("ZUZAR_VULKAN_DEVICE_INDEX", "1", 1);
    ASSERT_TRUE(ChooseVulkanDevice(devices, -1));
    EXPECT_EQ(ChooseVulkanDevice(devices, -1)->index, 1u);
    EXPECT_EQ(ChooseVulkanDevice(devices, 0)->index, 0u) << "a requested index comes first";
    for (const char* bad : {"1x", "-1", "2", "", "99999999999"}) {
        setenv("ZUZAR_VULKAN_DEVICE_INDEX", bad, 1);
        EXPECT_FALSE(ChooseVulkanDevice(devices, -1)) << "'" << bad << "'";
    }
}

TEST(MemoryTypeTest, FindMemoryTypeTakesTheMostPreferredFlagsFirstOnTies) {
    VulkanBinaryRuntime rt;
    rt.memory_properties.memoryTypeCount = 4;
    rt.memory_properties.memoryTypes[0].propertyFlags = 0x1;  // device local only
    rt.memory_properties.memoryTypes[1].propertyFlags = 0x6;  // coherent
    rt.memory_properties.memoryTypes[2].propertyFlags = 0xE;  // coherent, cached
    rt.memory_properties.memoryTypes[3].propertyFlags = 0xE;
    EXPECT_EQ(rt.FindMemoryType(0xF, 0x6, 0x8), 2u);
    EXPECT_EQ(rt.FindMemoryType(0x3, 0x6, 0x8), 1u) << "no cached type allowed";
    EXPECT_EQ(rt.FindMemoryType(0x1, 0x6, 0x8), UINT32_MAX);
}

// Runs `body` in a fresh process (the runtime and the device are process-wide) and expects it
// to exit with status 0.
#define ZZ_IN_CHILD(body)                                                              \
    do {                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
    } while (0)

TEST(RuntimeBringUpTest, WithoutARequestTheGpuPathStaysOff) {
    ZZ_IN_CHILD([] {
        VulkanDeviceChoice none;
        none.driver_requested = [] { return false; };
        SetVulkanDeviceChoice(none);
        const auto first = QueryVulkanRuntime();
        const auto second = QueryVulkanRuntime();
        VulkanTensorArena arena;
        return !first.ready && !first.available && !second.ready && !arena.available()
               && !arena.Acquire(4).valid;
    }());
}

TEST(RuntimeBringUpTest, WithoutAnyVulkanDriverTheDeviceIsNotAvailable) {
    ZZ_IN_CHILD([] {
        setenv("VK_ICD_FILENAMES", "/nonexistent/zizir_no_driver.json", 1);
        setenv("VK_DRIVER_FILES", "/nonexistent/zizir_no_driver.json", 1);
        RequestSubset();
        const auto state = QueryVulkanRuntime();
        return zizir_metal_device_available() == 0
               && zizir_metal_vk_get_instance_proc_addr() == nullptr && !state.ready
               && !state.available;
    }());
}

TEST(RuntimeBringUpTest, AnInvalidDeviceIndexFailsInsteadOfChoosingAnother) {
    ZZ_IN_CHILD([] {
        setenv("ZUZAR_VULKAN_DEVICE_INDEX", "0x", 1);
        RequestSubset();
        const bool refused = !QueryVulkanRuntime().ready;
        unsetenv("ZUZAR_VULKAN_DEVICE_INDEX");
        // A failed bring-up is tried again from the start on the next call.
        const auto retried = QueryVulkanRuntime();
        return refused && retried.ready && retried.available;
    }());
    ZZ_IN_CHILD([] {
        RequestedIndexForTests() = 7;
        RequestSubset();
        return !QueryVulkanRuntime().ready;
    }());
}

class RuntimeTest : public GpuTest {};

TEST_F(RuntimeTest, AFailedSubmissionRebuildsTheRuntimeWithANewGeneration) {
    const auto state = QueryVulkanRuntime();
    ASSERT_TRUE(state.ready);
    EXPECT_NE(state.device_name.find("(Vulkan)"), std::string::npos);
    Put(std::vector<float>(32, 1.0f));
    const std::uint64_t before = arena.generation();
    Runtime().reset_requested.store(true);
    ASSERT_TRUE(arena.available());
    EXPECT_EQ(arena.generation(), before + 1);
    EXPECT_EQ(arena.capacity_bytes(), 0u) << "the old buffers died with the old device";
    auto fresh = Put(std::vector<float>(32, 3.0f));
    auto other = Put(std::vector<float>(32, 2.0f));
    ASSERT_TRUE(arena.BinaryInplace(fresh, other, static_cast<kernels::BinaryOp>(2)));
    EXPECT_EQ(Get(fresh, 32), std::vector<float>(32, 6.0f));
}

TEST_F(RuntimeTest, HostStagingBuffersGrowInWholeBlocksAndKeepTheirBindings) {
    VulkanBinaryRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.DestroyBuffers();
    ASSERT_TRUE(rt.EnsureCapacity(100, 100, 0, 0, 0));
    for (const auto& s : rt.staging) {
        EXPECT_NE(s.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(s.capacity, 65536u);
    }
    EXPECT_EQ(rt.set_a_cache[1].range, 100u);
    const VkBuffer first = rt.staging[0].buffer;
    rt.reusable_recording[0] = true;
    ASSERT_TRUE(rt.EnsureCapacity(10, 10, 0, 0, 0));
    EXPECT_TRUE(rt.reusable_recording[0]) << "nothing grew, nothing was rewritten";
    EXPECT_EQ(rt.staging[0].buffer, first);
    ASSERT_TRUE(rt.EnsureCapacity(10, 10, 0, 70000, 0));
    EXPECT_EQ(rt.staging[3].capacity, 131072u);
    EXPECT_EQ(rt.staging[0].buffer, first) << "only the binding that grew is replaced";
    EXPECT_FALSE(rt.reusable_recording[0]);
}

}  // namespace
}  // namespace zizir::detail::testing
