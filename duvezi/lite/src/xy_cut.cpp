// The geometric reading order: recursive XY-cut with a row-by-row fallback.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "impl.hpp"

namespace zizir::vessil {

float MedianOf(std::vector<float> v) {
    if (v.empty()) return 0.0f;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

void LiteEngine::Impl::BestCut(const std::vector<LineBox>& boxes,
                               const std::vector<std::int32_t>& idx, std::int32_t axis, float& gap,
                               std::int32_t& pos, std::vector<std::int32_t>& perm) {
    const int c = axis == 1 ? 1 : 0;
    const auto m = static_cast<std::int32_t>(idx.size());
    perm.resize(idx.size());
    std::iota(perm.begin(), perm.end(), 0);
    auto box = [&](std::int32_t p) -> const LineBox& {
        return boxes[static_cast<std::size_t>(idx[static_cast<std::size_t>(p)])];
    };
    std::stable_sort(perm.begin(), perm.end(),
                     [&](std::int32_t a, std::int32_t b) { return box(a)[c] < box(b)[c]; });
    gap = 0.0f;
    pos = -1;
    if (m == 0) return;
    float reach = box(perm[0])[c + 2];
    for (std::int32_t j = 1; j < m; ++j) {
        const LineBox& b = box(perm[static_cast<std::size_t>(j)]);
        const float v = b[c] - reach;
        if (v > gap) {
            gap = v;
            pos = j;
        }
        if (b[c + 2] > reach) reach = b[c + 2];
    }
}

std::vector<std::int32_t> LiteEngine::Impl::TopDown(const std::vector<LineBox>& boxes,
                                                    const std::vector<std::int32_t>& idx) {
    if (idx.empty()) return {};
    std::vector<float> heights;
    heights.reserve(idx.size());
    for (const std::int32_t i : idx)
        heights.push_back(boxes[static_cast<std::size_t>(i)][3]
                          - boxes[static_cast<std::size_t>(i)][1]);
    const float half = MedianOf(heights) * 0.5f;
    const float band = std::isnan(half) ? half : std::max(0.001f, half);
    std::vector<std::int64_t> key(idx.size());
    for (std::size_t p = 0; p < idx.size(); ++p) {
        const LineBox& b = boxes[static_cast<std::size_t>(idx[p])];
        const float centre = (b[1] + b[3]) * 0.5f;
        // A row key no box can reach (NaN geometry) sorts first instead of overflowing.
        const double q = std::nearbyint(static_cast<double>(centre / band));
        key[p] = std::isfinite(q) && std::fabs(q) < 9.2e18 ? static_cast<std::int64_t>(q) : 0;
    }
    std::vector<std::int32_t> perm(idx.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::stable_sort(perm.begin(), perm.end(), [&](std::int32_t a, std::int32_t b) {
        if (key[static_cast<std::size_t>(a)] != key[static_cast<std::size_t>(b)])
            return key[static_cast<std::size_t>(a)] < key[static_cast<std::size_t>(b)];
        return boxes[static_cast<std::size_t>(idx[static_cast<std::size_t>(a)])][0]
               < boxes[static_cast<std::size_t>(idx[static_cast<std::size_t>(b)])][0];
    });
    std::vector<std::int32_t> out;
    out.reserve(idx.size());
    for (const std::int32_t p : perm)
        out.push_back(idx[static_cast<std::size_t>(p)]);
    return out;
}

std::vector<std::int32_t> LiteEngine::Impl::XyCut(const std::vector<LineBox>& boxes,
                                                  const std::vector<std::int32_t>& idx) {
    if (idx.size() <= 1) return idx;
    float gap_v = 0, gap_h = 0;
    std::int32_t pos_v = -1, pos_h = -1;
    std::vector<std::int32_t> perm_v, perm_h;
    BestCut(boxes, idx, 1, gap_v, pos_v, perm_v);
    BestCut(boxes, idx, 0, gap_h, pos_h, perm_h);
    if (pos_v < 0 && pos_h < 0) return TopDown(boxes, idx);
    const bool vertical = gap_v >= gap_h;
    const std::int32_t pos = vertical ? pos_v : pos_h;
    const std::vector<std::int32_t>& perm = vertical ? perm_v : perm_h;
    std::vector<std::int32_t> first, second;
    for (std::size_t j = 0; j < perm.size(); ++j)
        (static_cast<std::int32_t>(j) < pos ? first : second)
            .push_back(idx[static_cast<std::size_t>(perm[j])]);
    std::vector<std::int32_t> out = XyCut(boxes, first);
    const std::vector<std::int32_t> rest = XyCut(boxes, second);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace zizir::vessil
