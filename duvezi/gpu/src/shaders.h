// The compute programs compiled into the program as data (SPIR-V words as bytes).
//  - The runtime forms (kVulkan*) are what the runtime hands to the Vulkan subset: each is a
//    complete Vulkan program with the 44-byte parameter block.
//  - The driver forms (kDriver*) are what the subset actually runs on the device: the same
//    programs with five binding start indices after the parameter block, the main program
//    also in its mode-specialisable form, and the native matrix kernels.
#pragma once

#include <cstddef>

#define ZZ_EMBEDDED(name)              \
    extern const unsigned char name[]; \
    extern const std::size_t name##Size;

namespace zizir::detail {

ZZ_EMBEDDED(kVulkanBinarySpv)
ZZ_EMBEDDED(kVulkanDepthwiseTailSpv)
ZZ_EMBEDDED(kVulkanPointwiseTailSpv)
ZZ_EMBEDDED(kDriverBinarySpv)
ZZ_EMBEDDED(kDriverBinarySpecializedSpv)
ZZ_EMBEDDED(kDriverDepthwiseTailSpv)
ZZ_EMBEDDED(kDriverPointwiseTailSpv)
ZZ_EMBEDDED(kDriverNativePointwiseGemmSpv)
ZZ_EMBEDDED(kDriverNativePointwiseGemmDbSpv)
ZZ_EMBEDDED(kDriverNativeConvGemmSpv)
ZZ_EMBEDDED(kDriverNativeRowsGemmSpv)

}  // namespace zizir::detail

#undef ZZ_EMBEDDED
