// Integer polygon geometry of the DB box rule: hull, minimum-area rectangle, fill.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zizir/detail/geometry.hpp"

namespace zizir::detail::cvgeom {
namespace {

int Sign(std::int64_t v) {
    return (v > 0) - (v < 0);
}

bool SamePoint(const IPt* a, const IPt* b) {
    return a->x == b->x && a->y == b->y;
}

}  // namespace

std::int32_t Sklansky(const IPt* const* p, std::int32_t start, std::int32_t end,
                      std::int32_t* stack, std::int32_t nsign, std::int32_t sign2) {
    if (start == end || SamePoint(p[start], p[end])) {
        stack[0] = start;
        return 1;
    }
    const std::int32_t incr = end > start ? 1 : -1;
    std::int32_t prev = start, cur = start + incr, next = cur + incr;
    std::int32_t size = 3;
    stack[0] = prev;
    stack[1] = cur;
    stack[2] = next;
    const std::int32_t stop = end + incr;
    while (next != stop) {
        const std::int64_t by = static_cast<std::int64_t>(p[next]->y) - p[cur]->y;
        if (Sign(by) == nsign) {
            next += incr;
            stack[size - 1] = next;
            continue;
        }
        const std::int64_t ax = static_cast<std::int64_t>(p[cur]->x) - p[prev]->x;
        const std::int64_t bx = static_cast<std::int64_t>(p[next]->x) - p[cur]->x;
        const std::int64_t ay = static_cast<std::int64_t>(p[cur]->y) - p[prev]->y;
        const std::int64_t convexity = ay * bx - ax * by;
        if (Sign(convexity) == sign2 && (ax != 0 || ay != 0)) {
            prev = cur;
            cur = next;
            next += incr;
            stack[size] = next;
            size += 1;
        } else if (prev == start) {
            cur = next;
            stack[1] = cur;
            next += incr;
            stack[2] = next;
        } else {
            stack[size - 2] = next;
            cur = prev;
            prev = stack[size - 4];
            size -= 1;
        }
    }
    return size - 1;
}

void ConvexHull(const IPt* points, std::int32_t n, std::vector<IPt>& hull,
                std::vector<const IPt*>& pointers, std::vector<std::int32_t>& stack,
                std::vector<std::int32_t>& index) {
    hull.clear();
    if (n <= 0) return;
    pointers.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        pointers[i] = points + i;
    std::sort(pointers.begin(), pointers.end(), [](const IPt* a, const IPt* b) {
        if (a->x != b->x) return a->x < b->x;
        if (a->y != b->y) return a->y < b->y;
        return a < b;
    });
    std::int32_t miny = 0, maxy = 0;
    for (std::int32_t i = 1; i < n; ++i) {
        if (pointers[i]->y < pointers[miny]->y) miny = i;
        if (pointers[i]->y > pointers[maxy]->y) maxy = i;
    }
    index.clear();
    if (SamePoint(pointers[0], pointers[n - 1])) {
        index.push_back(0);
    } else {
        stack.assign(static_cast<std::size_t>(n) + 2, 0);
        std::vector<std::int32_t> lower(static_cast<std::size_t>(n) + 2, 0);
        std::int32_t* s = stack.data();
        const IPt* const* p = pointers.data();
        const std::int32_t a = Sklansky(p, 0, maxy, s, -1, 1);
        const std::int32_t b = Sklansky(p, n - 1, maxy, s + a, -1, -1);
        const std::int32_t* A = s;
        const std::int32_t* B = s + a;
        for (std::int32_t i = 0; i < b - 1; ++i)
            index.push_back(B[i]);
        for (std::int32_t i = a - 1; i > 0; --i)
            index.push_back(A[i]);
        std::int32_t stop = -1;
        if (a > 2) {
            stop = A[1];
        } else if (b > 2) {
            stop = B[b - 2];
        }
        std::int32_t* l = lower.data();
        std::int32_t c = Sklansky(p, 0, miny, l, 1, -1);
        std::int32_t d = Sklansky(p, n - 1, miny, l + c, 1, 1);
        const std::int32_t* C = l;
        const std::int32_t* D = l + c;
        if (stop >= 0) {
            std::int32_t check = -1;
            if (c > 2) {
                check = C[1];
            } else if (c + d > 2) {
                check = D[2 - c];
            }
            if (check == stop || (check >= 0 && SamePoint(p[check], p[stop]))) {
                c = std::min(c, 2);
                d = std::min(d, 2);
            }
        }
        for (std::int32_t i = 0; i < c - 1; ++i)
            index.push_back(C[i]);
        for (std::int32_t i = d - 1; i > 0; --i)
            index.push_back(D[i]);
    }
    for (auto& v : index)
        v = static_cast<std::int32_t>(pointers[v] - points);

    const std::int32_t nout = static_cast<std::int32_t>(index.size());
    if (nout >= 3) {
        std::int32_t min_idx = 0, max_idx = 0, lt = 0;
        for (std::int32_t i = 1; i < nout; ++i) {
            if (index[i - 1] < index[i]) ++lt;
            if (lt > 1 && lt <= i - 2) break;
            if (index[i] < index[min_idx]) min_idx = i;
            if (index[i] > index[max_idx]) max_idx = i;
        }
        const std::int32_t gap = std::abs(max_idx - min_idx);
        if ((gap == 1 || gap == nout - 1) && (lt <= 1 || lt >= nout - 2)) {
            const bool ascending = (max_idx + 1) % nout == min_idx;
            const std::int32_t start = ascending ? min_idx : max_idx;
            if (start > 0) {
                std::vector<std::int32_t> rotated(static_cast<std::size_t>(nout));
                for (std::int32_t i = 0; i < nout; ++i)
                    rotated[i] = index[(start + i) % nout];
                bool monotonic = true;
                for (std::int32_t i = 1; i < nout && monotonic; ++i) {
                    monotonic =
                        ascending ? rotated[i - 1] < rotated[i] : rotated[i - 1] > rotated[i];
                }
                if (monotonic) index = std::move(rotated);
            }
        }
    }
    for (auto v : index)
        hull.push_back(points[v]);
}

void RotatingCalipersMinArea(const FPt* P, std::int32_t n, float out[6],
                             std::vector<float>& buffer) {
    buffer.resize(static_cast<std::size_t>(n) * 3);
    float* inv = buffer.data();
    float* vect = buffer.data() + n;  // x, y pairs
    std::int32_t left = 0, right = 0, top = 0, bottom = 0;
    float lx = P[0].x, rx = P[0].x, ty = P[0].y, by = P[0].y;
    for (std::int32_t i = 0; i < n; ++i) {
        if (P[i].x < lx) {
            lx = P[i].x;
            left = i;
        }
        if (P[i].x > rx) {
            rx = P[i].x;
            right = i;
        }
        if (P[i].y > ty) {
            ty = P[i].y;
            top = i;
        }
        if (P[i].y < by) {
            by = P[i].y;
            bottom = i;
        }
        const FPt& q = P[i + 1 < n ? i + 1 : 0];
        const double dx = static_cast<double>(q.x) - static_cast<double>(P[i].x);
        const double dy = static_cast<double>(q.y) - static_cast<double>(P[i].y);
        vect[2 * i] = static_cast<float>(dx);
        vect[2 * i + 1] = static_cast<float>(dy);
        inv[i] = static_cast<float>(1.0 / std::sqrt(dy * dy + dx * dx));
    }
    std::int32_t seq[4] = {bottom, right, top, left};
    float min_area = FLT_MAX;
    float ka = 0, kb = 0, kw = 0, kh = 0;
    std::int32_t kleft = 0, kbottom = 0;
    for (std::int32_t it = 0; it < n; ++it) {
        float c[4][2];
        c[0][0] = vect[2 * seq[0]];
        c[0][1] = vect[2 * seq[0] + 1];
        c[1][0] = vect[2 * seq[1] + 1];
        c[1][1] = -vect[2 * seq[1]];
        c[2][0] = -vect[2 * seq[2]];
        c[2][1] = -vect[2 * seq[2] + 1];
        c[3][0] = -vect[2 * seq[3] + 1];
        c[3][1] = vect[2 * seq[3]];
        int main = 0;
        for (int i = 1; i < 4; ++i) {
            const float lhs = c[i][0] * c[main][1];
            const float rhs = c[i][1] * c[main][0];
            if (lhs > rhs) main = i;
        }
        const float leadx = vect[2 * seq[main]] * inv[seq[main]];
        const float leady = vect[2 * seq[main] + 1] * inv[seq[main]];
        float a = 0, b = 0;
        switch (main) {
            case 0:
                a = leadx;
                b = leady;
                break;
            case 1:
                a = leady;
                b = -leadx;
                break;
            case 2:
                a = -leadx;
                b = -leady;
                break;
            default:
                a = -leady;
                b = leadx;
                break;
        }
        seq[main] += 1;
        if (seq[main] == n) seq[main] = 0;
        const float w1 = (P[seq[1]].x - P[seq[3]].x) * a;
        const float w2 = (P[seq[1]].y - P[seq[3]].y) * b;
        const float width = w1 + w2;
        const float h1 = (P[seq[2]].y - P[seq[0]].y) * a;
        const float h2 = (P[seq[2]].x - P[seq[0]].x) * b;
        const float height = h1 - h2;
        const float area = width * height;
        if (area <= min_area) {
            min_area = area;
            ka = a;
            kb = b;
            kw = width;
            kh = height;
            kleft = seq[3];
            kbottom = seq[0];
        }
    }
    const FPt L = P[kleft];
    const FPt M = P[kbottom];
    const float C1a = L.y * kb;
    const float C1b = L.x * ka;
    const float C1 = C1a + C1b;
    const float C2a = M.y * ka;
    const float C2b = M.x * kb;
    const float C2 = C2a - C2b;
    const float bb = kb * kb;
    const float aa = ka * ka;
    const float idet = 1.0f / (bb + aa);
    const float o0a = ka * C1;
    const float o0b = kb * C2;
    out[0] = (o0a - o0b) * idet;
    const float o1a = C1 * kb;
    const float o1b = C2 * ka;
    out[1] = (o1a + o1b) * idet;
    out[2] = ka * kw;
    out[3] = kb * kw;
    out[4] = -kb * kh;
    out[5] = ka * kh;
}

MinRect MinAreaRect(const IPt* points, std::int32_t n, Scratch& s) {
    ConvexHull(points, n, s.hull, s.pointers, s.stack, s.hull_index);
    const std::int32_t h = static_cast<std::int32_t>(s.hull.size());
    s.hullf.resize(s.hull.size());
    for (std::int32_t i = 0; i < h; ++i) {
        s.hullf[i] = FPt{static_cast<float>(s.hull[i].x), static_cast<float>(s.hull[i].y)};
    }
    MinRect r;
    double radians = -M_PI / 2;
    if (h > 2) {
        float out[6];
        RotatingCalipersMinArea(s.hullf.data(), h, out, s.calipers);
        const float sx = out[2] + out[4];
        const float sy = out[3] + out[5];
        r.cx = out[0] + sx * 0.5f;
        r.cy = out[1] + sy * 0.5f;
        const float s1 = static_cast<float>(
            std::sqrt(static_cast<double>(out[3]) * out[3] + static_cast<double>(out[2]) * out[2]));
        const float s2 = static_cast<float>(
            std::sqrt(static_cast<double>(out[5]) * out[5] + static_cast<double>(out[4]) * out[4]));
        if (out[2] == 0 && out[3] > 0) {
            r.width = s1;
            r.height = s2;
            radians = -M_PI / 2;
        } else {
            r.width = s2;
            r.height = s1;
            radians = -std::atan2(static_cast<double>(out[2]), static_cast<double>(out[3]));
        }
    } else if (h == 2) {
        const FPt p = s.hullf[0], q = s.hullf[1];
        r.cx = (p.x + q.x) * 0.5f;
        r.cy = (p.y + q.y) * 0.5f;
        const double dx = static_cast<double>(p.x) - q.x;
        const double dy = static_cast<double>(p.y) - q.y;
        const float len = static_cast<float>(std::sqrt(dy * dy + dx * dx));
        if (dx == 0) {
            r.width = len;
            r.height = 0;
            radians = -M_PI / 2;
        } else if (dy < 0) {
            r.width = len;
            r.height = 0;
            radians = std::atan2(dy, dx);
        } else if (dy > 0) {
            r.width = 0;
            r.height = len;
            radians = -std::atan2(dx, dy);
        } else {
            r.width = 0;
            r.height = len;
            radians = -M_PI / 2;
        }
    } else if (h == 1) {
        r.cx = s.hullf[0].x;
        r.cy = s.hullf[0].y;
    }
    r.angle = static_cast<float>(radians * 180.0 / M_PI);
    return r;
}

bool ClipLine(std::int64_t w, std::int64_t h, std::int64_t& x1, std::int64_t& y1, std::int64_t& x2,
              std::int64_t& y2) {
    if (w <= 0 || h <= 0) return false;
    const std::int64_t right = w - 1, bottom = h - 1;
    auto code = [&](std::int64_t x, std::int64_t y) {
        return (x < 0 ? 1 : 0) + (x > right ? 2 : 0) + (y < 0 ? 4 : 0) + (y > bottom ? 8 : 0);
    };
    int c1 = code(x1, y1), c2 = code(x2, y2);
    if (c1 & c2) return false;
    if ((c1 | c2) == 0) return true;
    if (c1 & 12) {
        const std::int64_t a = (c1 & 4) ? 0 : bottom;
        x1 += static_cast<std::int64_t>(static_cast<double>(a - y1) * static_cast<double>(x2 - x1)
                                        / static_cast<double>(y2 - y1));
        y1 = a;
        c1 = (x1 < 0 ? 1 : 0) + (x1 > right ? 2 : 0);
    }
    if (c2 & 12) {
        const std::int64_t a = (c2 & 4) ? 0 : bottom;
        x2 += static_cast<std::int64_t>(static_cast<double>(a - y2) * static_cast<double>(x2 - x1)
                                        / static_cast<double>(y2 - y1));
        y2 = a;
        c2 = (x2 < 0 ? 1 : 0) + (x2 > right ? 2 : 0);
    }
    if (c1 & c2) return false;
    if ((c1 | c2) == 0) return true;
    if (c1) {
        const std::int64_t a = (c1 & 1) ? 0 : right;
        y1 += static_cast<std::int64_t>(static_cast<double>(a - x1) * static_cast<double>(y2 - y1)
                                        / static_cast<double>(x2 - x1));
        x1 = a;
        c1 = 0;
    }
    if (c2) {
        const std::int64_t a = (c2 & 1) ? 0 : right;
        y2 += static_cast<std::int64_t>(static_cast<double>(a - x2) * static_cast<double>(y2 - y1)
                                        / static_cast<double>(x2 - x1));
        x2 = a;
    }
    return true;
}

namespace {

void DrawLine(std::uint8_t* mask, std::int32_t cols, std::int64_t x0, std::int64_t y0,
              std::int64_t x1, std::int64_t y1) {
    if (x1 < x0) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const std::int64_t dx = x1 - x0;
    const std::int64_t dy = y1 - y0;
    const std::int64_t sy = dy < 0 ? -1 : 1;
    const std::int64_t ady = dy < 0 ? -dy : dy;
    const bool x_major = !(ady > dx);
    const std::int64_t major = std::max(dx, ady), minor = std::min(dx, ady);
    std::int64_t err = major - 2 * minor;
    std::int64_t x = x0, y = y0;
    for (std::int64_t k = 0; k <= major; ++k) {
        mask[y * cols + x] = 1;
        const bool neg = err < 0;
        if (x_major) {
            x += 1;
            if (neg) y += sy;
        } else {
            y += sy;
            if (neg) x += 1;
        }
        err += -2 * minor + (neg ? 2 * major : 0);
    }
}

bool Outside(std::int64_t x, std::int64_t y, std::int32_t cols, std::int32_t rows) {
    return static_cast<std::uint64_t>(x) >= static_cast<std::uint64_t>(cols)
           || static_cast<std::uint64_t>(y) >= static_cast<std::uint64_t>(rows);
}

}  // namespace

void FillPoly(std::uint8_t* mask, std::int32_t cols, std::int32_t rows, const IPt* pts,
              std::int32_t n, std::vector<PolyEdge>& edges) {
    if (n < 1) return;
    edges.clear();
    constexpr std::int64_t kOne = 65536;
    for (std::int32_t i = 0; i < n; ++i) {
        const IPt a = pts[i == 0 ? n - 1 : i - 1];
        const IPt b = pts[i];
        std::int64_t x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
        const bool out = Outside(x0, y0, cols, rows) || Outside(x1, y1, cols, rows);
        {
            std::int64_t cx0 = x0, cy0 = y0, cx1 = x1, cy1 = y1;
            bool draw = true;
            if (out) draw = ClipLine(cols, rows, cx0, cy0, cx1, cy1);
            if (draw) DrawLine(mask, cols, cx0, cy0, cx1, cy1);
        }
        if (y0 == y1) continue;
        std::int64_t ex0 = x0, ey0 = y0, ex1 = x1, ey1 = y1;
        if (out) {
            std::int64_t cx0 = x0, cy0 = y0, cx1 = x1, cy1 = y1;
            ClipLine(cols, rows, cx0, cy0, cx1, cy1);
            if (cy0 != cy1) {
                ex0 = cx0;
                ey0 = cy0;
                ex1 = cx1;
                ey1 = cy1;
            } else {
                ex0 = cx0;
                ex1 = cx1;
            }
        }
        PolyEdge e;
        const std::int64_t dx = ((ex1 - ex0) * kOne) / (ey1 - ey0);
        e.dx = dx;
        if (y0 < y1) {
            e.y0 = static_cast<std::int32_t>(y0);
            e.y1 = static_cast<std::int32_t>(y1);
            e.x = ex0 * kOne + (y0 - ey0) * dx;
        } else {
            e.y0 = static_cast<std::int32_t>(y1);
            e.y1 = static_cast<std::int32_t>(y0);
            e.x = ex1 * kOne + (y1 - ey1) * dx;
        }
        edges.push_back(e);
    }
    if (edges.size() < 2) return;
    std::int64_t y_min = std::numeric_limits<std::int64_t>::max(), y_max = -1;
    std::int64_t x_min = std::numeric_limits<std::int64_t>::max(), x_max = -1;
    y_min = edges[0].y0;
    y_max = edges[0].y1;
    for (const auto& e : edges) {
        y_min = std::min<std::int64_t>(y_min, e.y0);
        y_max = std::max<std::int64_t>(y_max, e.y1);
        const std::int64_t x1 = e.x + (e.y1 - e.y0) * e.dx;
        x_min = std::min({x_min, e.x, x1});
        x_max = std::max({x_max, e.x, x1});
    }
    if (y_max < 0 || y_min >= rows || x_max < 0 || x_min >= static_cast<std::int64_t>(cols) * kOne)
        return;
    std::sort(edges.begin(), edges.end(), [](const PolyEdge& a, const PolyEdge& b) {
        if (a.y0 != b.y0) return a.y0 < b.y0;
        if (a.x != b.x) return a.x < b.x;
        return a.dx < b.dx;
    });
    const std::size_t total = edges.size();
    PolyEdge sentinel;
    sentinel.y0 = std::numeric_limits<std::int32_t>::max();
    edges.push_back(sentinel);
    y_max = std::min<std::int64_t>(y_max, rows);
    PolyEdge head;
    head.next = nullptr;
    std::size_t i = 0;
    PolyEdge* e = &edges[0];
    for (std::int64_t y = e->y0; y < y_max; ++y) {
        PolyEdge* prelast = &head;
        PolyEdge* last = head.next;
        bool draw = false;
        while (last || e->y0 == y) {
            if (last && last->y1 == y) {
                prelast->next = last->next;
                last = last->next;
                continue;
            }
            PolyEdge* keep_prelast = prelast;
            if (last && (e->y0 > y || last->x < e->x)) {
                prelast = last;
                last = last->next;
            } else if (i < total) {
                prelast->next = e;
                e->next = last;
                prelast = e;
                e = &edges[++i];
            } else {
                break;
            }
            if (draw) {
                if (y >= 0) {
                    std::int64_t xa = keep_prelast->x, xb = prelast->x;
                    if (xa > xb) std::swap(xa, xb);
                    std::int32_t x1 = static_cast<std::int32_t>((xa + kOne - 1) >> 16);
                    std::int32_t x2 = static_cast<std::int32_t>(xb >> 16);
                    if (x1 < cols && x2 >= 0) {
                        x1 = std::max(x1, 0);
                        x2 = std::min(x2, cols - 1);
                        if (x2 >= x1) std::fill(mask + y * cols + x1, mask + y * cols + x2 + 1, 1);
                    }
                }
                keep_prelast->x += keep_prelast->dx;
                prelast->x += prelast->dx;
            }
            draw = !draw;
        }
        PolyEdge* keep = nullptr;
        do {
            prelast = &head;
            last = head.next;
            PolyEdge* last_exchange = nullptr;
            while (last != keep && last->next != nullptr) {
                PolyEdge* te = last->next;
                if (last->x > te->x) {
                    prelast->next = te;
                    last->next = te->next;
                    te->next = last;
                    prelast = te;
                    last_exchange = prelast;
                } else {
                    prelast = last;
                    last = te;
                }
            }
            if (last_exchange == nullptr) break;
            keep = last_exchange;
        } while (keep != head.next && keep != &head);
    }
}

}  // namespace zizir::detail::cvgeom
