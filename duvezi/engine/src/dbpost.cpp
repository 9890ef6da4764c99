// DB post-processing: components of the binarised map become scored, expanded boxes.
#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "zizir/detail/geometry.hpp"

namespace zizir::detail {
namespace {

struct DbScratch {
    cvgeom::Scratch geom;
    std::vector<cvgeom::IPt> unclipped;
    std::vector<std::uint8_t> mask;
    std::vector<cvgeom::PolyEdge> edges;
    ClipperLib::Path path;
    ClipperLib::Paths solution;
};

DbScratch& Scratch() {
    thread_local DbScratch s;
    return s;
}

struct P2 {
    float x, y;
};

void RectCorners(const cvgeom::MinRect& r, P2 p[4]) {
    const double theta = static_cast<double>(r.angle) * M_PI / 180.0;
    const float b = static_cast<float>(std::cos(theta)) * 0.5f;
    const float a = static_cast<float>(std::sin(theta)) * 0.5f;
    const float w = r.width, h = r.height;
    // Each expression evaluated left to right in single precision.
    float t;
    t = r.cx - a * h;
    p[0].x = t - b * w;
    t = r.cy + b * h;
    p[0].y = t - a * w;
    t = r.cx + a * h;
    p[1].x = t - b * w;
    t = r.cy - b * h;
    p[1].y = t - a * w;
    t = r.cx + a * h;
    p[2].x = t + b * w;
    t = r.cy - b * h;
    p[2].y = t + a * w;
    t = r.cx - a * h;
    p[3].x = t + b * w;
    t = r.cy + b * h;
    p[3].y = t + a * w;
}

void InsertionSortByX(P2 p[4]) {
    for (int i = 1; i < 4; ++i) {
        P2 v = p[i];
        int j = i - 1;
        while (j >= 0 && p[j].x > v.x) {
            p[j + 1] = p[j];
            --j;
        }
        p[j + 1] = v;
    }
}

void SelectCorners(const cvgeom::MinRect& r, P2 box[4]) {
    P2 q[4];
    RectCorners(r, q);
    InsertionSortByX(q);
    P2 A, B, C, D;
    if (q[1].y > q[0].y) {
        A = q[0];
        D = q[1];
    } else {
        A = q[1];
        D = q[0];
    }
    if (q[3].y > q[2].y) {
        B = q[2];
        C = q[3];
    } else {
        B = q[3];
        C = q[2];
    }
    box[0] = A;
    box[1] = B;
    box[2] = C;
    box[3] = D;
}

std::int32_t ClampI(std::int32_t v, std::int32_t hi) {
    return v < 0 ? 0 : std::min(v, hi);
}

}  // namespace

double ShortestDouble(float x) {
    char buf[32];
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(buf, sizeof(buf), "%.*g", p, static_cast<double>(x));
        const double d = std::strtod(buf, nullptr);
        if (static_cast<float>(d) == x) return d;
    }
    return static_cast<double>(x);
}

bool RefOcr3DbBox(const std::int32_t* contour, std::int32_t n, const float* map, std::int32_t H,
                  std::int32_t W, std::int32_t dest_w, std::int32_t dest_h, double box_threshold,
                  double unclip_ratio, float quad[8], float& score_out) {
    DbScratch& s = Scratch();
    const auto* pts = reinterpret_cast<const cvgeom::IPt*>(contour);
    const cvgeom::MinRect r1 = cvgeom::MinAreaRect(pts, n, s.geom);
    if (std::min(r1.width, r1.height) < 3.0f) return false;
    P2 box[4];
    SelectCorners(r1, box);

    float bx_min = box[0].x, bx_max = box[0].x, by_min = box[0].y, by_max = box[0].y;
    for (int i = 1; i < 4; ++i) {
        bx_min = std::min(bx_min, box[i].x);
        bx_max = std::max(bx_max, box[i].x);
        by_min = std::min(by_min, box[i].y);
        by_max = std::max(by_max, box[i].y);
    }
    const std::int32_t xmin = ClampI(static_cast<std::int32_t>(std::floor(bx_min)), W - 1);
    const std::int32_t xmax = ClampI(static_cast<std::int32_t>(std::ceil(bx_max)), W - 1);
    const std::int32_t ymin = ClampI(static_cast<std::int32_t>(std::floor(by_min)), H - 1);
    const std::int32_t ymax = ClampI(static_cast<std::int32_t>(std::ceil(by_max)), H - 1);
    const std::int32_t mw = xmax - xmin + 1, mh = ymax - ymin + 1;
    s.mask.assign(static_cast<std::size_t>(mw) * mh, 0);
    cvgeom::IPt poly[4];
    for (int i = 0; i < 4; ++i) {
        poly[i].x = static_cast<std::int32_t>(box[i].x - static_cast<float>(xmin));
        poly[i].y = static_cast<std::int32_t>(box[i].y - static_cast<float>(ymin));
    }
    cvgeom::FillPoly(s.mask.data(), mw, mh, poly, 4, s.edges);
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::int32_t row = 0; row < mh; ++row) {
        for (std::int32_t col = 0; col < mw; ++col) {
            if (s.mask[static_cast<std::size_t>(row) * mw + col] == 0) continue;
            sum += static_cast<double>(map[static_cast<std::size_t>(ymin + row) * W
                                           + static_cast<std::size_t>(xmin + col)]);
            ++count;
        }
    }
    const double score = count > 0 ? sum / static_cast<double>(count) : 0.0;
    if (box_threshold > score) return false;

    s.path.clear();
    for (int i = 0; i < 4; ++i) {
        s.path.push_back(ClipperLib::IntPoint(static_cast<ClipperLib::cInt>(box[i].x),
                                              static_cast<ClipperLib::cInt>(box[i].y)));
    }
    double xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = box[i].x;
        ys[i] = box[i].y;
    }
    auto e = [&](int i, int j) { return xs[i] * ys[j] - xs[j] * ys[i]; };
    const double S = (((0.0 + e(0, 1)) + e(1, 2)) + e(2, 3)) + e(3, 0);
    auto len = [&](int i, int j) {
        const double dy = ys[j] - ys[i], dx = xs[j] - xs[i];
        return std::sqrt(dy * dy + dx * dx);
    };
    const double L = ((len(0, 1) + len(1, 2)) + len(2, 3)) + len(3, 0);
    const double d = ((std::fabs(S) * 0.5) * unclip_ratio) / L;
    ClipperLib::ClipperOffset offset(2.0, 0.25);
    offset.AddPath(s.path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    s.solution.clear();
    offset.Execute(s.solution, d);
    s.unclipped.clear();
    for (const auto& p : s.solution) {
        for (const auto& q : p) {
            s.unclipped.push_back(
                cvgeom::IPt{static_cast<std::int32_t>(q.X), static_cast<std::int32_t>(q.Y)});
        }
    }
    if (s.unclipped.empty()) return false;
    const cvgeom::MinRect r2 = cvgeom::MinAreaRect(
        s.unclipped.data(), static_cast<std::int32_t>(s.unclipped.size()), s.geom);
    if (std::min(r2.width, r2.height) < 5.0f) return false;
    SelectCorners(r2, box);

    P2 sc[4];
    for (int i = 0; i < 4; ++i) {
        float x = std::rint(box[i].x / static_cast<float>(W) * static_cast<float>(dest_w));
        x = std::max(0.0f, x);
        x = std::min(x, static_cast<float>(dest_w));
        float y = std::rint(box[i].y / static_cast<float>(H) * static_cast<float>(dest_h));
        y = std::max(0.0f, y);
        y = std::min(y, static_cast<float>(dest_h));
        sc[i].x = static_cast<float>(static_cast<std::int32_t>(x));
        sc[i].y = static_cast<float>(static_cast<std::int32_t>(y));
    }
    InsertionSortByX(sc);
    P2 tl, tr, br, bl;
    if (sc[0].y > sc[1].y) {
        tl = sc[1];
        bl = sc[0];
    } else {
        tl = sc[0];
        bl = sc[1];
    }
    if (sc[2].y > sc[3].y) {
        tr = sc[3];
        br = sc[2];
    } else {
        tr = sc[2];
        br = sc[3];
    }
    P2* out[4] = {&tl, &tr, &br, &bl};
    const float lim_x = static_cast<float>(dest_w - 1), lim_y = static_cast<float>(dest_h - 1);
    for (P2* p : out) {
        p->x = std::min(std::max(p->x, 0.0f), lim_x);
        p->y = std::min(std::max(p->y, 0.0f), lim_y);
    }
    const float wdx = tl.x - tr.x, wdy = tl.y - tr.y;
    const float hdx = tl.x - bl.x, hdy = tl.y - bl.y;
    const auto width = static_cast<std::int32_t>(std::sqrt(wdx * wdx + wdy * wdy));
    const auto height = static_cast<std::int32_t>(std::sqrt(hdx * hdx + hdy * hdy));
    if (width < 4 || height < 4) return false;
    for (int i = 0; i < 4; ++i) {
        quad[2 * i] = out[i]->x;
        quad[2 * i + 1] = out[i]->y;
    }
    score_out = static_cast<float>(score);
    return true;
}

std::vector<Box> DBPost(const std::vector<std::int64_t>& shape, const float* data,
                        std::int32_t src_width, std::int32_t src_height, const Options& options,
                        std::uint64_t index) {
    if (shape.size() != 4 || shape[0] < 1 || index >= static_cast<std::uint64_t>(shape[0])
        || shape[1] != 1) {
        zizir::Fail("unexpected detector output shape");
    }
    const auto H = static_cast<std::int32_t>(shape[2]);
    const auto W = static_cast<std::int32_t>(shape[3]);
    std::vector<Box> boxes;
    if (src_width < 1 || src_height < 1 || H < 1 || W < 1) return boxes;
    boxes.reserve(64);
    const float* plane = data + index * static_cast<std::size_t>(H) * W;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(H) * W);
    BuildMask(mask.data(), plane, H, W, options.threshold, options.dilate != 0);
    const double b = ShortestDouble(options.box_threshold);
    const double u = ShortestDouble(options.unclip_ratio);
    const std::int64_t limit = options.max_candidates < 1 ? 1000000000 : options.max_candidates;
    std::vector<std::int32_t> pixels;
    pixels.reserve(256);
    std::vector<std::int32_t> left(static_cast<std::size_t>(H), W),
        right(static_cast<std::size_t>(H), -1);
    std::vector<std::pair<std::int64_t, std::int64_t>> points, hull;
    std::vector<std::int32_t> contour;
    std::int64_t started = 0;
    static constexpr int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static constexpr int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    bool stop = false;
    for (std::int32_t y = 0; y < H && !stop; ++y) {
        for (std::int32_t x = 0; x < W; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * W + x;
            if (mask[at] == 1) {
                ++started;
                pixels.clear();
                mask[at] = 2;
                pixels.push_back(static_cast<std::int32_t>(at));
                std::int32_t lo = y, hi = y;
                for (std::size_t k = 0; k < pixels.size(); ++k) {
                    const std::int32_t px = pixels[k] % W, py = pixels[k] / W;
                    lo = std::min(lo, py);
                    hi = std::max(hi, py);
                    for (int d = 0; d < 8; ++d) {
                        const std::int32_t nx = px + kDx[d], ny = py + kDy[d];
                        if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                        const std::size_t nat = static_cast<std::size_t>(ny) * W + nx;
                        if (mask[nat] == 1) {
                            mask[nat] = 2;
                            pixels.push_back(static_cast<std::int32_t>(nat));
                        }
                    }
                }
                for (std::int32_t r = lo; r <= hi; ++r) {
                    left[r] = W;
                    right[r] = -1;
                }
                for (std::int32_t p : pixels) {
                    const std::int32_t px = p % W, py = p / W;
                    left[py] = std::min(left[py], px);
                    right[py] = std::max(right[py], px);
                }
                points.clear();
                for (std::int32_t r = lo; r <= hi; ++r) {
                    points.emplace_back(left[r], r);
                    if (right[r] != left[r]) points.emplace_back(right[r], r);
                }
                std::sort(points.begin(), points.end());
                hull.clear();
                auto cross = [](const auto& A, const auto& B, const auto& P) {
                    return (B.first - A.first) * (P.second - A.second)
                           - (P.first - A.first) * (B.second - A.second);
                };
                for (const auto& P : points) {
                    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), P) <= 0)
                        hull.pop_back();
                    hull.push_back(P);
                }
                const std::size_t lower = hull.size();
                for (std::size_t k = points.size() - 1; k-- > 0;) {
                    const auto& P = points[k];
                    while (hull.size() > lower && cross(hull[hull.size() - 2], hull.back(), P) <= 0)
                        hull.pop_back();
                    hull.push_back(P);
                }
                if (hull.size() >= 2) hull.pop_back();
                std::size_t start = 0;
                for (std::size_t k = 0; k < hull.size(); ++k) {
                    if (hull[k].first == x && hull[k].second == y) {
                        start = k;
                        break;
                    }
                }
                contour.clear();
                const std::size_t hn = hull.size();
                for (std::size_t k = 0; k < hn; ++k) {
                    const auto& P = hull[(start + hn - k) % hn];
                    contour.push_back(static_cast<std::int32_t>(P.first));
                    contour.push_back(static_cast<std::int32_t>(P.second));
                }
                Box box;
                float quad[8];
                float score = 0;
                if (RefOcr3DbBox(contour.data(), static_cast<std::int32_t>(hn), plane, H, W,
                                 src_width, src_height, b, u, quad, score)) {
                    for (int c = 0; c < 4; ++c) {
                        box.points[c][0] = quad[2 * c];
                        box.points[c][1] = quad[2 * c + 1];
                    }
                    box.score = score;
                    boxes.push_back(box);
                }
            }
            if (started >= limit) {
                stop = true;
                break;
            }
        }
    }
    SortBoxesInReadingOrder(boxes);
    return boxes;
}

void SortBoxesInReadingOrder(std::vector<Box>& boxes) {
    const std::size_t n = boxes.size();
    if (n < 2) return;
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Box& a, const Box& b) { return a.points[0][1] < b.points[0][1]; });
    std::vector<std::uint64_t> line(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        const float diff = boxes[i].points[0][1] - boxes[i - 1].points[0][1];
        line[i] = line[i - 1] + (diff >= 10.0f ? 1 : 0);
    }
    std::vector<std::size_t> pos(n);
    std::iota(pos.begin(), pos.end(), 0);
    std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) {
        if (line[a] != line[b]) return line[a] < line[b];
        return boxes[a].points[0][0] < boxes[b].points[0][0];
    });
    std::vector<Box> sorted;
    sorted.reserve(n);
    for (std::size_t p : pos)
        sorted.push_back(boxes[p]);
    boxes = std::move(sorted);
}

}  // namespace zizir::detail
