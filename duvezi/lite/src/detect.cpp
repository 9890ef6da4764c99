// Detection post-processing: scale the page for the detector, run it, label the text mask and
// measure one box per component, with a second, larger pass for pages of tiny text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "impl.hpp"
#include "zizir/image_ops.h"

namespace zizir::vessil {

float NpExpSimd(float x) {
    if (std::isnan(x)) return x;
    if (x >= 88.72283935546875f) return INFINITY;
    if (x <= -103.97208404541016f) return 0.0f;
    const float n = (x * 1.4426950216293335f + 12582912.0f) - 12582912.0f;
    float r = std::fma(n, -0.693145751953125f, x);
    r = std::fma(n, -1.428606765330187e-06f, r);
    float p = std::fma(r, 0.000508276280015707f, 0.006757896859198809f);
    p = std::fma(r, p, 0.051145121455192566f);
    p = std::fma(r, p, 0.24736154079437256f);
    p = std::fma(r, p, 0.7257664799690247f);
    p = std::fma(r, p, 1.0f);
    float q = std::fma(r, 0.021595094352960587f, -0.27423354983329773f);
    q = std::fma(r, q, 1.0f);
    return std::ldexp(p / q, static_cast<int>(n));
}

namespace {

void DumpFile(const std::string& path, const std::int32_t* head, int head_count, const float* data,
              std::size_t count) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(head, sizeof(std::int32_t), static_cast<std::size_t>(head_count), f);
    std::fwrite(data, sizeof(float), count, f);
    std::fclose(f);
}

}  // namespace

std::vector<Box5> LiteEngine::Impl::DetectAt(const std::vector<std::uint8_t>& gray, std::int32_t w,
                                             std::int32_t h, std::int32_t long_side,
                                             double& scale) const {
    const double s = static_cast<double>(long_side) / std::max(w, h);
    scale = s;
    const auto nw = static_cast<std::int32_t>(std::max(1.0, std::nearbyint(w * s)));
    const auto nh = static_cast<std::int32_t>(std::max(1.0, std::nearbyint(h * s)));
    std::vector<std::uint8_t> scaled;
    const std::uint8_t* page = gray.data();
    if (nw != w || nh != h) {
        scaled.assign(static_cast<std::size_t>(nw) * nh, 0);
        zizir_img_resize_u8(gray.data(), w, h, scaled.data(), nw, nh, s < 1.0 ? 3 : 1, -1);
        page = scaled.data();
    }
    const std::int32_t hp = (nh + 31) / 32 * 32, wp = (nw + 31) / 32 * 32;
    std::vector<float> input(static_cast<std::size_t>(hp) * wp, 0.0f);
    for (std::int32_t y = 0; y < nh; ++y)
        for (std::int32_t x = 0; x < nw; ++x)
            input[static_cast<std::size_t>(y) * wp + x] =
                1.0f - static_cast<float>(page[static_cast<std::size_t>(y) * nw + x]) / 255.0f;
    std::vector<float> out;
    std::int32_t c = 0, mh = 0, mw = 0;
    det->Run(input.data(), hp, wp, out, c, mh, mw);
    if (const char* prefix = std::getenv("ZUZAR_LITE_DUMP"); prefix != nullptr) {
        const std::int32_t in_head[2] = {hp, wp};
        DumpFile(std::string(prefix) + "_detin.bin", in_head, 2, input.data(), input.size());
        const std::int32_t out_head[3] = {c, mh, mw};
        DumpFile(std::string(prefix) + "_detout.bin", out_head, 3, out.data(), out.size());
    }
    std::vector<Box5> boxes;
    // Plane 0 is the text logit, planes 1 and 2 the distances up and down to the line's edges.
    if (c < 3) throw std::runtime_error("vessil det: the detector gives fewer than 3 planes");
    const std::size_t n = static_cast<std::size_t>(mh) * mw;
    const float* z = out.data();
    const float* up = z + n;
    const float* down = z + 2 * n;
    const bool simd = NumpySimdExpLog();
    std::vector<float> prob(n);
    std::vector<std::uint8_t> mask(n);
    for (std::size_t p = 0; p < n; ++p) {
        const float e =
            simd ? NpExpSimd(-z[p]) : static_cast<float>(std::exp(-static_cast<double>(z[p])));
        prob[p] = 1.0f / (e + 1.0f);
        mask[p] = prob[p] > 0.5f ? 1 : 0;
    }
    std::vector<std::int32_t> labels(n);
    std::vector<std::int32_t> stats(static_cast<std::size_t>(1024) * 5);
    std::int32_t m = zizir_img_cc4(mask.data(), mw, mh, labels.data(), stats.data(), 1024);
    if (m > 1024) {
        stats.assign(static_cast<std::size_t>(m) * 5, 0);
        m = zizir_img_cc4(mask.data(), mw, mh, labels.data(), stats.data(), m);
    }
    if (m <= 1) return boxes;
    std::vector<double> top(static_cast<std::size_t>(m), 0.0), bottom(top), psum(top);
    std::vector<std::int64_t> count(static_cast<std::size_t>(m), 0);
    for (std::int32_t y = 0; y < mh; ++y) {
        const float cy = 2.0f * (static_cast<float>(y) + 0.5f);
        for (std::int32_t x = 0; x < mw; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * mw + x;
            const std::int32_t l = labels[p];
            if (l < 1) continue;
            top[l] += cy - up[p];
            bottom[l] += down[p] + cy;
            psum[l] += prob[p];
            count[l] += 1;
        }
    }
    for (std::int32_t l = 1; l < m; ++l) {
        const std::int32_t* st = stats.data() + static_cast<std::size_t>(l) * 5;
        if (st[4] < 2) continue;
        const double cnt = static_cast<double>(std::max<std::int64_t>(count[l], 1));
        const double t = top[l] / cnt, b = bottom[l] / cnt;
        const double span = std::max(b - t, 1.0);
        const double u = 0.15 * span;
        Box5 box;
        box.x0 = static_cast<float>(2.0 * st[0] - u);
        box.y0 = static_cast<float>(t);
        box.x1 = static_cast<float>(2.0 * (st[0] + st[2]) + u);
        box.y1 = static_cast<float>(b);
        box.score = static_cast<float>(psum[l] / cnt);
        boxes.push_back(box);
    }
    return boxes;
}

std::vector<Box5> LiteEngine::Impl::Detect(const std::vector<std::uint8_t>& gray, std::int32_t w,
                                           std::int32_t h) const {
    double s = 1.0;
    std::vector<Box5> boxes = DetectAt(gray, w, h, det_long_side, s);
    if (boxes.size() >= 8) {
        std::vector<float> heights;
        heights.reserve(boxes.size());
        for (const Box5& b : boxes)
            heights.push_back(b.y1 - b.y0);
        const float median = MedianOf(heights);
        if (median < 9.0f) {
            const double want = std::min(det_long_side * 12.0 / std::max(1.0f, median), 2048.0);
            const auto m = static_cast<std::int32_t>(want) / 32 * 32;
            if (m > det_long_side) boxes = DetectAt(gray, w, h, m, s);
        }
    }
    const auto fs = static_cast<float>(s);
    for (Box5& b : boxes) {
        b.x0 = std::clamp(b.x0 / fs, 0.0f, static_cast<float>(w));
        b.x1 = std::clamp(b.x1 / fs, 0.0f, static_cast<float>(w));
        b.y0 = std::clamp(b.y0 / fs, 0.0f, static_cast<float>(h));
        b.y1 = std::clamp(b.y1 / fs, 0.0f, static_cast<float>(h));
    }
    return boxes;
}

}  // namespace zizir::vessil
