// Windows of interleaved 8-bit RGB images to normalised NCHW planes, as they are or resized.
#include <cmath>
#include <cstdint>
#include <vector>

#include "avx_kernels.h"
#include "internal.h"
#include "zizir/kernels/kernels.h"

namespace zizir::detail::kernels {

namespace {

using internal::EnvSet;

void IdentityRows(float* out, const std::uint8_t* src, int width, int height, int image_width,
                  int crop_x, int crop_y, const float* scale, const float* shift, int out_width,
                  int r0, int r1) {
    const std::int64_t plane = static_cast<std::int64_t>(height) * out_width;
    for (int r = r0; r < r1; ++r) {
        const std::uint8_t* px =
            src + 3 * ((static_cast<std::int64_t>(crop_y) + r) * image_width + crop_x);
        float* o0 = out + static_cast<std::int64_t>(r) * out_width;
        float* o1 = o0 + plane;
        float* o2 = o1 + plane;
        for (int k = 0; k < width; ++k) {
            o0[k] = static_cast<float>(px[3 * k + 2]) * scale[0] + shift[0];
            o1[k] = static_cast<float>(px[3 * k + 1]) * scale[1] + shift[1];
            o2[k] = static_cast<float>(px[3 * k + 0]) * scale[2] + shift[2];
        }
    }
}

}  // namespace

// One output row of the bilinear resize from the column tables, in portable code.
void WriteBilinearRgbRowScalar(float* out, const std::uint8_t* src, int image_width, int crop_x,
                               int crop_y, int crop_height, int dst_width, int dst_height,
                               int out_width, const int* x0, const int* x1, const float* fx,
                               const float* scale, const float* shift, int row) {
    if (dst_width < 1) return;
    const float sy = static_cast<float>(crop_height) * (static_cast<float>(row) + 0.5f)
                         / static_cast<float>(dst_height)
                     - 0.5f;
    const float fl = std::floor(sy);
    int y0 = static_cast<int>(fl);
    y0 = y0 < 0 ? 0 : (y0 > crop_height - 1 ? crop_height - 1 : y0);
    const int y1 = y0 + 1 < crop_height - 1 ? y0 + 1 : crop_height - 1;
    const float fy = sy - fl;
    const std::uint8_t* top = src + 3 * ((static_cast<std::int64_t>(crop_y) + y0) * image_width);
    const std::uint8_t* bottom = src + 3 * ((static_cast<std::int64_t>(crop_y) + y1) * image_width);
    const std::int64_t plane = static_cast<std::int64_t>(dst_height) * out_width;
    float* o = out + static_cast<std::int64_t>(row) * out_width;
    for (int j = 0; j < dst_width; ++j) {
        const std::int64_t a = 3 * (static_cast<std::int64_t>(crop_x) + x0[j]);
        const std::int64_t b = 3 * (static_cast<std::int64_t>(crop_x) + x1[j]);
        const float f = fx[j];
        for (int byte = 0; byte < 3; ++byte) {
            const float t = static_cast<float>(top[b + byte]) * f
                            + static_cast<float>(top[a + byte]) * (1.0f - f);
            const float u = static_cast<float>(bottom[b + byte]) * f
                            + static_cast<float>(bottom[a + byte]) * (1.0f - f);
            int v = static_cast<int>(t * (1.0f - fy) + 0.5f + u * fy);
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            const int c = 2 - byte;
            o[c * plane + j] = static_cast<float>(v) * scale[c] + shift[c];
        }
    }
}

void WriteIdentityRgbToNchw(float* out, const std::uint8_t* src, int width, int height,
                            int image_width, int crop_x, int crop_y, const float* scale,
                            const float* shift, int out_width) {
    if (image_width <= 0 || height <= 0 || width <= 0 || !out || !src || !scale || !shift
        || crop_x < 0 || crop_y < 0 || width > out_width) {
        return;
    }
    static const bool simd = !EnvSet("ZUZAR_DISABLE_IDENTITY_RGB_SIMD");
    const bool avx2 = simd && HasAvx2();
    auto rows = [&](int r0, int r1) {
        if (avx2) {
            Avx2WriteIdentityRgbToNchw(out, src, width, height, image_width, crop_x, crop_y, scale,
                                       shift, out_width, r0, r1);
            return;
        }
        IdentityRows(out, src, width, height, image_width, crop_x, crop_y, scale, shift, out_width,
                     r0, r1);
    };
    if (height >= 1536 && width >= 512) {
        internal::ParallelFor(height, rows);
    } else {
        rows(0, height);
    }
}

void WriteBilinearRgbToNchw(float* out, const std::uint8_t* src, int image_width,
                            int /*image_height*/, int crop_x, int crop_y, int crop_width,
                            int crop_height, int dst_width, int dst_height, const float* scale,
                            const float* shift, int out_width, bool allow_parallel) {
    if (dst_height <= 0 || dst_width <= 0 || crop_height <= 0 || crop_width <= 0 || image_width <= 0
        || !out || !src || !scale || !shift || crop_x < 0 || crop_y < 0 || dst_width > out_width) {
        return;
    }
    // Column tables live on the stack for ordinary widths and on the heap beyond.
    constexpr int kStackColumns = 3200;
    int x0_stack[kStackColumns];
    int x1_stack[kStackColumns];
    float fx_stack[kStackColumns];
    std::vector<int> x0_heap, x1_heap;
    std::vector<float> fx_heap;
    int* x0 = x0_stack;
    int* x1 = x1_stack;
    float* fx = fx_stack;
    if (dst_width > kStackColumns) {
        x0_heap.resize(static_cast<std::size_t>(dst_width));
        x1_heap.resize(static_cast<std::size_t>(dst_width));
        fx_heap.resize(static_cast<std::size_t>(dst_width));
        x0 = x0_heap.data();
        x1 = x1_heap.data();
        fx = fx_heap.data();
    }
    for (int j = 0; j < dst_width; ++j) {
        const float sx = static_cast<float>(crop_width) * (static_cast<float>(j) + 0.5f)
                             / static_cast<float>(dst_width)
                         - 0.5f;
        const float fl = std::floor(sx);
        int c = static_cast<int>(fl);
        c = c < 0 ? 0 : (c > crop_width - 1 ? crop_width - 1 : c);
        x0[j] = c;
        x1[j] = c + 1 < crop_width - 1 ? c + 1 : crop_width - 1;
        fx[j] = sx - fl;
    }
    static const bool simd = !EnvSet("ZUZAR_DISABLE_BILINEAR_RGB_SIMD");
    const bool avx2 = simd && HasAvx2();
    auto rows = [&](int r0, int r1) {
        if (avx2) {
            Avx2WriteBilinearRgbToNchw(out, src, image_width, crop_x, crop_y, crop_width,
                                       crop_height, dst_width, dst_height, out_width, x0, x1, fx,
                                       scale, shift, r0, r1);
            return;
        }
        for (int r = r0; r < r1; ++r) {
            WriteBilinearRgbRowScalar(out, src, image_width, crop_x, crop_y, crop_height, dst_width,
                                      dst_height, out_width, x0, x1, fx, scale, shift, r);
        }
    };
    static const bool pf = !EnvSet("ZUZAR_DISABLE_BILINEAR_RGB_PF");
    if (allow_parallel && dst_height >= 32
        && static_cast<std::int64_t>(dst_width) * dst_height >= 16384 && pf) {
        internal::ParallelFor(dst_height, rows);
    } else {
        rows(0, dst_height);
    }
}

}  // namespace zizir::detail::kernels
