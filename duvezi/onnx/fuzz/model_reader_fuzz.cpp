// Feeds arbitrary bytes to the model reader and the preparation passes: any input must
// end in a graph or in the reader's own error, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "zizir/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    try {
        zizir::detail::GraphData g = zizir::detail::ReadModelBytes(bytes);
        zizir::detail::RunPassPipeline(g, "fuzz");
    } catch (const std::runtime_error&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
