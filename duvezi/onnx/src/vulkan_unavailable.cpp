// The GPU back end as this build has it: no GPU runtime, so every GPU request is declined
// and the executor computes on the CPU. Arena operations act on the slots they are given.
#include "zizir/vulkan_backend.h"
#include "zizir/vuri_rezi.h"

namespace zizir::detail {

void VulkanTensorArena::Release(VulkanTensorSlot& slot) {
    slot = VulkanTensorSlot{};
}
void VulkanTensorArena::UnpinForReplay(VulkanTensorSlot&) {}
bool VulkanTensorArena::HasPersistentGraph(std::uint64_t) const {
    return false;
}
void VulkanTensorArena::DropPersistentGraph(std::uint64_t) {}

std::uint64_t VulkanHybridAdmissionContext() {
    return 0;
}
std::int32_t VulkanLastSubmissionResult() {
    return 0;
}

bool TryHybridVulkanBinaryInplace(Backend, Tensor&, const Tensor&, int, bool) {
    return false;
}
bool TryHybridVulkanBinaryBroadcastRightInplace(Backend, Tensor&, const Tensor&, std::uint64_t, int,
                                                bool) {
    return false;
}
bool TryHybridVulkanChannelAffineInplace(Backend, Tensor&, const Tensor&, const Tensor&, bool) {
    return false;
}
bool TryHybridVulkanChannelAffineSwishInplace(Backend, Tensor&, const Tensor&, const Tensor&,
                                              bool) {
    return false;
}
bool TryHybridVulkanChannelAffineSwishAddInplace(Backend, Tensor&, const Tensor&, const Tensor&,
                                                 const Tensor&, bool) {
    return false;
}
bool TryHybridVulkanPointwiseConv(Backend, Tensor&, const Tensor&, const Tensor&, const Tensor*,
                                  bool, bool, bool, bool, bool, float, float, bool) {
    return false;
}
bool TryHybridVulkanPointwiseConvAdd(Backend, Tensor&, const Tensor&, const Tensor&, const Tensor*,
                                     const Tensor&, bool, bool, bool) {
    return false;
}
bool VulkanConv2dBatch(float*, const float*, const float*, const float*, std::uint64_t, int, int,
                       int, int, int, int, int, int, int, int, int, int, bool, bool, bool, bool,
                       bool) {
    return false;
}
bool VulkanConv2dBatchNoSlowerThanCpu(std::uint64_t, int, int, int, int, int, int, int, int, int,
                                      int, int, int, double*, double*, bool, bool, bool, bool,
                                      bool) {
    return false;
}
bool VulkanDepthwiseConvBatch(float*, const float*, const float*, const float*, std::uint64_t, int,
                              int, int, int, int, int, int, int, int, int, int, bool, bool, bool,
                              bool) {
    return false;
}
bool VulkanDepthwiseConvBatchNoSlowerThanCpu(std::uint64_t, int, int, int, int, int, int, int, int,
                                             int, int, int, double*, double*, bool, bool, bool,
                                             bool) {
    return false;
}
bool VulkanDepthwisePointwiseConvBatch(float*, const float*, const float*, const float*,
                                       const float*, const float*, int, int, int, int, int, int,
                                       int, int, int, int, int, int, int, bool, bool) {
    return false;
}
bool VulkanDepthwisePointwiseConvBatchNoSlowerThanCpu(int, int, int, int, int, int, int, int, int,
                                                      int, int, int, int, double*, double*, bool,
                                                      bool) {
    return false;
}
bool TryHybridVulkanConcatConv(Backend, Tensor&, const float* const*, const int*, int,
                               const Tensor&, const Tensor&, int, int, int, int, int, int, int, int,
                               int, int, bool, bool, bool) {
    return false;
}
bool TryHybridVulkanConvTranspose2x2(Backend, Tensor&, const Tensor&, const Tensor&, const Tensor*,
                                     bool) {
    return false;
}
bool VulkanConvTranspose2x2AddBatch(float*, const float*, const float*, const float*, const float*,
                                    int, int, int, int, int, bool) {
    return false;
}
bool VulkanConvTranspose2x2AddBatchNoSlowerThanCpu(int, int, int, int, int, double*, double*,
                                                   bool) {
    return false;
}
bool VulkanNearestResize2xAddBatch(float*, const float*, const float*, int, int, int, int) {
    return false;
}
bool VulkanNearestResize2xAddBatchNoSlowerThanCpu(int, int, int, int, double*, double*) {
    return false;
}
bool VulkanGemm(float*, const float*, const float*, const float*, int, int, int, bool) {
    return false;
}
bool VulkanGemmSwish(float*, const float*, const float*, const float*, int, int, int, bool) {
    return false;
}
bool VulkanGemmNoSlowerThanCpu(int, int, int, double*, double*, bool) {
    return false;
}
bool VulkanGemmSwishNoSlowerThanCpu(int, int, int, double*, double*, bool) {
    return false;
}
bool VulkanGemmCtcTop1(std::int32_t*, float*, const float*, const float*, const float*, int, int,
                       int, int, bool) {
    return false;
}
bool VulkanGemmCtcTop1NoSlowerThanCpu(int, int, int, double*, double*, bool) {
    return false;
}

bool VuriRezi::RunGpuOnly(std::unordered_map<std::string, Tensor>,
                          std::unordered_map<std::string, Tensor>&) const {
    return false;
}
bool VuriRezi::RunGpuOnlyDevice(const std::unordered_map<std::string, GpuTensor>&,
                                std::unordered_map<std::string, GpuTensor>&) const {
    return false;
}
bool VuriRezi::RunGpuOnlyCtcTop1(const std::unordered_map<std::string, GpuTensor>&,
                                 CtcTop1Output&) const {
    return false;
}

}  // namespace zizir::detail
