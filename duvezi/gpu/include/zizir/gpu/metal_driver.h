// The in-process Vulkan subset the GPU runtime runs on. It serves one physical device (the
// system's default device), one queue and the compute programs embedded in this program, and
// hands out its entry points by name like a loader.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

extern "C" {
// The subset's vkGetInstanceProcAddr, or null when the machine has no device.
PFN_vkGetInstanceProcAddr zizir_metal_vk_get_instance_proc_addr(void);
// 1 when the subset has a device, else 0.
int zizir_metal_device_available(void);
// Device failures seen by the subset (failed programs, pipelines and command buffers).
std::uint32_t zizir_metal_error_count(void);
// Writes the subset's GPU time totals (ZUZAR_GPU_PROFILE) and, under
// ZUZAR_METAL_KERNEL_PROFILE, the device time of every kernel, slowest first, to stderr.
void zizir_metal_print_profile(void);
}
