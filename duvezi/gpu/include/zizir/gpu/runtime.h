// Process-wide facts of the GPU runtime that callers outside the arena need.
#pragma once

#include <cstdint>
#include <string>

namespace zizir::detail {

// How the runtime learns the process-wide device choice, which the OCR engine owns: whether
// the in-process Vulkan subset was requested, which device index was asked for (-1 none), and
// the call that fixes the choice once the runtime has picked its device. Until the engine
// installs its own, the subset counts as not requested and the GPU path stays off.
struct VulkanDeviceChoice {
    bool (*driver_requested)() = nullptr;
    std::int32_t (*requested_index)() = nullptr;
    void (*mark_attempted)() = nullptr;
};
void SetVulkanDeviceChoice(const VulkanDeviceChoice& choice);

struct VulkanRuntimeState {
    bool available = false;  // the runtime obtained its entry points
    bool ready = false;      // initialised completely
    std::string device_name;
    std::uint64_t generation = 0;
};
// Initialises the runtime when that has not happened yet, then reports it.
VulkanRuntimeState QueryVulkanRuntime();
// Result of the runtime's last segment drain or graph submission (0 after success).
std::int32_t VulkanRuntimeLastResult();
// Validation-layer errors seen by the runtime plus device failures seen by the Vulkan subset.
std::int32_t VulkanRuntimeErrorCount();

}  // namespace zizir::detail
