// Decisions of the in-process Vulkan subset that tests check without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace zizir::detail::driver {

// One of the three embedded programs, recognised by its exact code, with the workgroup size
// its LocalSize execution mode declares (1 x 1 x 1 without one).
struct RecognisedProgram {
    std::uint32_t program = 0;
    std::uint32_t x = 1, y = 1, z = 1;
};
std::optional<RecognisedProgram> RecogniseProgram(const unsigned char* code, std::size_t size);

enum class NativeKernel { none, pointwise, pointwise_db, conv, rows };

struct NativeAvailability {
    bool pointwise = false, pointwise_db = false, conv = false, rows = false;
};

struct NativeDispatch {
    int program = 0;
    std::uint32_t push_size = 0;
    std::uint32_t words[11] = {};
    std::uint32_t y = 1;  // recorded group count y
};

struct NativeChoice {
    NativeKernel kernel = NativeKernel::none;
    std::uint32_t groups_x = 0, groups_y = 0;
};

// Whether a dispatch of the main program runs on a native matrix kernel instead, and with how
// many workgroups of 128 invocations.
NativeChoice NativeDecision(const NativeAvailability& have, const NativeDispatch& dispatch,
                            bool generic_conv);

// What one recorded command holds, for tests of the recording rules.
struct RecordedCommand {
    std::uint8_t kind = 0;  // 0 dispatch, 1 barrier, 2 copy
    std::uint32_t push_size = 0;
    std::uint32_t words[11] = {};
    std::uint32_t x = 0, y = 0, z = 0;
    VkBuffer buffers[5] = {};
    std::uint64_t offsets[5] = {};
};
std::vector<RecordedCommand> InspectCommands(VkCommandBuffer cmd);

// The per-kernel statistics key of one recorded command: "copy", or "k<program>.mode<mode>"
// ("n..." when the parameter word operation3 is 1), with the first ten parameter words and
// the group counts appended when shapes are asked for. program is -1 without a pipeline.
std::string KernelKey(const RecordedCommand& cmd, int program, bool shapes);

}  // namespace zizir::detail::driver
