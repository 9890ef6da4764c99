// The bicubic crop row built for processors with AVX2 and FMA (chosen at run time).
#include "bicubic_row.hpp"

namespace zizir::detail::cvc {

void BicubicRowAvx2(const CubicRow& src, const float* xs, const float* ys, std::int32_t count,
                    std::uint8_t* out) {
    bicubic::Row(src, xs, ys, count, out);
}

}  // namespace zizir::detail::cvc
