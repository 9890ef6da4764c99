// Shared pieces of the image operations.
#pragma once

#include <cstdint>
#include <functional>

namespace zizir::img {

// Row stripes over the calling thread and up to (threads - 1) helpers.
void ParallelRows(std::int64_t work, int rows, const std::function<void(int, int)>& body);
int ReadEnvInt(const char* name, bool* set);
bool WarpUsesFma();

// The flag-selected resize paths; false when none applies to the request.
bool OptionalResize(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst, int dw, int dh,
                    int interpolation, int flags);

}  // namespace zizir::img
