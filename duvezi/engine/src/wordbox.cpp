// Word boxes of a recognised line.
#include "zizir/detail/numerics.hpp"

namespace zizir {
namespace detail {

std::vector<Word> WordBoxesAt(const Result&, const float[4][2], bool) {
    return {};
}

}  // namespace detail

std::vector<Word> WordBoxes(const Result& result, bool per_char) {
    float box[4][2];
    for (int i = 0; i < 4; ++i) {
        box[i][0] = static_cast<float>(result.box[2 * i]);
        box[i][1] = static_cast<float>(result.box[2 * i + 1]);
    }
    return detail::WordBoxesAt(result, box, per_char);
}

}  // namespace zizir
