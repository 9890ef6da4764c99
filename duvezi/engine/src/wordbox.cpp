// Word boxes: a recognised line split into words (or characters), each mapped from the
// recogniser's time-step columns back into image coordinates.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zizir/detail/numerics.hpp"

namespace zizir {
namespace detail {
namespace {

enum class WType { Cjk = 0, NonCjk = 1 };

bool IsSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0
           || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029
           || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsCjk(std::uint32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xFF00 && c <= 0xFFEF);
}

std::vector<std::uint32_t> DecodeLenient(const std::string& s) {
    std::vector<std::uint32_t> out;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = b[i];
        std::size_t len = 1;
        std::uint32_t cp = c;
        if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            len = 2;
            cp = c & 0x1F;
        }
        if (len > 1 && i + len > s.size()) {
            out.push_back(c);
            i += 1;
            continue;
        }
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (b[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string Utf32To8(const std::vector<std::uint32_t>& cps) {
    std::string out;
    for (std::uint32_t cp : cps) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

struct Info {
    std::vector<std::vector<std::uint32_t>> words;
    std::vector<std::vector<std::int32_t>> word_cols;
    std::vector<WType> word_types;
};

Info GetWordInfo(const std::vector<std::uint32_t>& text, const std::vector<std::int32_t>& cols) {
    Info info;
    std::vector<double> width(cols.size());
    width[0] = static_cast<double>(std::min(IsCjk(text[0]) ? 3 : 2, cols[0]));
    for (std::size_t i = 1; i < cols.size(); ++i)
        width[i] = static_cast<double>(cols[i] - cols[i - 1]);
    std::vector<std::uint32_t> word;
    std::vector<std::int32_t> word_col;
    WType cls = WType::NonCjk;
    bool set = false;
    auto flush = [&] {
        if (word.empty()) return;
        info.words.push_back(word);
        info.word_cols.push_back(word_col);
        info.word_types.push_back(cls);
        word.clear();
        word_col.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsSpace(text[i])) {
            flush();
            continue;
        }
        if (i >= cols.size()) break;
        const WType c = IsCjk(text[i]) ? WType::Cjk : WType::NonCjk;
        if (set && c != cls) {
            flush();
            cls = c;
        } else {
            cls = c;
            set = true;
            if (width[i] > 5.0) flush();
        }
        word.push_back(text[i]);
        word_col.push_back(cols[i]);
    }
    flush();
    return info;
}

int DotMode() {
    static const int mode = [] {
        if (const char* v = std::getenv("ZUZAR_WORDBOX_DOT")) return std::atoi(v);
        return NumpyArgsortIsa() != ArgsortIsa::scalar ? 7 : 0;
    }();
    return mode;
}

double Dot3(const double r[3], double a, double b) {
    switch (DotMode()) {
        case 1:
        case 8:
            return std::fma(r[1], b, a * r[0]) + r[2];
        case 2:
        case 6:
            return std::fma(r[0], a, std::fma(r[1], b, r[2]));
        case 3:
            return std::fma(r[1], b, std::fma(r[0], a, r[2]));
        case 4:
            return (a * r[0] + r[2]) + b * r[1];
        case 5:
            return a * r[0] + (b * r[1] + r[2]);
        case 7:
            return std::fma(r[0], a, b * r[1]) + r[2];
        default:
            return (a * r[0] + b * r[1]) + r[2];
    }
}

bool Invert3(const double m[3][3], double out[3][3]) {
    const double det = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * m[0][0]
                       - (m[1][0] * m[2][2] - m[1][2] * m[2][0]) * m[0][1]
                       + (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * m[0][2];
    if (det == 0) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out[i][j] = 0;
        return false;
    }
    const double r = 1.0 / det;
    out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * r;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * r;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * r;
    out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * r;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * r;
    out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * r;
    out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * r;
    out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * r;
    out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * r;
    return true;
}

using Quad = std::array<std::array<double, 2>, 4>;

std::vector<Quad> CalcBox(const std::vector<std::int32_t>& cols, double char_w, double cell_w,
                          const double rect[4]) {
    std::vector<Quad> out;
    const double half = char_w * 0.5;
    for (std::int32_t c : cols) {
        const double centre = (c + 0.5) * cell_w;
        const double left = std::max(0.0, std::trunc(centre - half)) + rect[0];
        const double right = std::min(rect[2] - rect[0], std::trunc(centre + half)) + rect[0];
        out.push_back(Quad{{{left, rect[1]}, {right, rect[1]}, {right, rect[3]}, {left, rect[3]}}});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Quad& a, const Quad& b) { return a[0][0] < b[0][0]; });
    return out;
}

float Dist(float x0, float y0, float x1, float y1) {
    const float dx = x1 - x0, dy = y1 - y0;
    return std::sqrt(dx * dx + dy * dy);
}

void OrderPoints(std::array<std::array<std::int64_t, 2>, 4>& P) {
    const double cx = (((static_cast<double>(P[0][0]) + P[1][0]) + P[2][0]) + P[3][0]) * 0.25;
    const double cy = (((static_cast<double>(P[0][1]) + P[1][1]) + P[2][1]) + P[3][1]) * 0.25;
    bool x_on = false, y_on = false, all_x = true;
    for (const auto& p : P) {
        x_on = x_on || static_cast<double>(p[0]) == cx;
        y_on = y_on || static_cast<double>(p[1]) == cy;
        all_x = all_x && static_cast<double>(p[0]) == cx;
    }
    auto first_by = [&](const std::vector<int>& idx, int axis, bool smallest) {
        int best = idx[0];
        for (int i : idx)
            if (smallest ? P[i][axis] < P[best][axis] : P[i][axis] > P[best][axis]) best = i;
        return best;
    };
    const std::vector<int> all = {0, 1, 2, 3};
    if (x_on && y_on) {
        const auto Q = P;
        P = {Q[first_by(all, 0, true)], Q[first_by(all, 1, true)], Q[first_by(all, 0, false)],
             Q[first_by(all, 1, false)]};
        return;
    }
    if (all_x) {
        double ys[4];
        for (int i = 0; i < 4; ++i)
            ys[i] = static_cast<double>(P[i][1]);
        std::uint64_t order[4];
        NumpyArgsort(ys, 4, order);
        const auto Q = P;
        for (int i = 0; i < 4; ++i)
            P[i] = Q[order[i]];
        return;
    }
    const int key = x_on ? 1 : 0;
    const double centre = key == 0 ? cx : cy;
    std::vector<int> low, high;
    for (int i = 0; i < 4; ++i) {
        const double k = static_cast<double>(P[i][key]);
        if (k < centre) low.push_back(i);
        if (k > centre) high.push_back(i);
    }
    if (low.empty() || high.empty()) return;
    const auto Q = P;
    if (key == 0) {
        P = {Q[first_by(low, 1, true)], Q[first_by(high, 1, true)], Q[first_by(high, 1, false)],
             Q[first_by(low, 1, false)]};
    } else {
        P = {Q[first_by(low, 0, true)], Q[first_by(low, 0, false)], Q[first_by(high, 0, false)],
             Q[first_by(high, 0, true)]};
    }
}

}  // namespace

double PyRound(double x, int n) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", n, x);
    return std::strtod(buf, nullptr);
}

double NpPairwiseSum(const double* v, std::size_t n) {
    if (n == 0) return -0.0;
    if (n < 8) {
        double s = v[0];
        for (std::size_t i = 1; i < n; ++i)
            s += v[i];
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = v[j];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += v[i + j];
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s += v[i];
        return s;
    }
    std::size_t m = n / 2;
    m -= m % 8;
    return NpPairwiseSum(v, m) + NpPairwiseSum(v + m, n - m);
}

std::vector<Word> WordBoxesAt(const Result& r, const float line_box[4][2], bool per_char) {
    std::vector<Word> words;
    const std::vector<std::uint32_t> text = DecodeLenient(r.text);
    bool all_space = true;
    for (auto c : text)
        all_space = all_space && IsSpace(c);
    if (text.empty() || all_space || r.rec_steps <= 0 || r.crop_width <= 0 || r.crop_height <= 0
        || r.batch_ratio <= 0) {
        return words;
    }
    std::vector<std::int32_t> cols = r.char_positions;
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    Info info;
    if (!cols.empty()) info = GetWordInfo(text, cols);
    const double col_num =
        ((static_cast<double>(r.crop_width) / static_cast<double>(r.crop_height)) * r.rec_steps)
        / r.batch_ratio;
    std::vector<double> rounded;
    for (float s : r.char_scores)
        rounded.push_back(PyRound(static_cast<double>(s), 5));
    if (rounded.empty()) rounded.push_back(0.0);
    std::vector<double> kept;
    for (std::size_t i = 0; i < std::min(text.size(), rounded.size()); ++i)
        if (!IsSpace(text[i])) kept.push_back(rounded[i]);
    std::vector<std::vector<double>> word_scores;
    std::size_t next = 0;
    for (const auto& w : info.words) {
        std::vector<double> s;
        for (std::size_t k = 0; k < w.size(); ++k)
            s.push_back(next < kept.size() ? kept[next++] : 0.0);
        word_scores.push_back(std::move(s));
    }
    if (col_num == 0.0) return words;
    const double cell_w = r.crop_width / col_num;
    const double rect[4] = {0, 0, static_cast<double>(r.crop_width),
                            static_cast<double>(r.crop_height)};
    bool word_mode = !per_char;
    for (auto t : info.word_types)
        word_mode = word_mode && t == WType::NonCjk;
    std::vector<std::int32_t> flat_cols;
    std::vector<std::string> texts;
    std::vector<double> scores;
    std::vector<double> char_widths;
    for (std::size_t w = 0; w < info.words.size(); ++w) {
        const auto& wc = info.word_cols[w];
        if (!word_mode) {
            flat_cols.insert(flat_cols.end(), wc.begin(), wc.end());
            for (auto cp : info.words[w])
                texts.push_back(Utf32To8({cp}));
            scores.insert(scores.end(), word_scores[w].begin(), word_scores[w].end());
        } else {
            texts.push_back(Utf32To8(info.words[w]));
            const auto& s = word_scores[w];
            const double mean = NpPairwiseSum(s.data(), s.size()) / static_cast<double>(s.size());
            scores.push_back(std::nearbyint(mean * 100000.0) / 100000.0);
        }
        if (wc.size() > 1) {
            char_widths.push_back(((wc.back() - wc.front()) * cell_w)
                                  / static_cast<double>(wc.size() - 1));
        }
    }
    double char_w = 0.0;
    if (!char_widths.empty()) {
        for (double v : char_widths)
            char_w += v;
        char_w /= static_cast<double>(char_widths.size());
    } else {
        char_w = r.crop_width / static_cast<double>(text.size());
    }
    std::vector<Quad> boxes;
    if (!word_mode) {
        boxes = CalcBox(flat_cols, char_w, cell_w, rect);
    } else {
        for (const auto& wc : info.word_cols) {
            const auto rs = CalcBox(wc, char_w, cell_w, rect);
            double minx = rs[0][0][0], maxx = minx, miny = rs[0][0][1], maxy = miny;
            for (const auto& q : rs)
                for (const auto& p : q) {
                    minx = std::min(minx, p[0]);
                    maxx = std::max(maxx, p[0]);
                    miny = std::min(miny, p[1]);
                    maxy = std::max(maxy, p[1]);
                }
            boxes.push_back(Quad{{{minx, miny}, {maxx, miny}, {maxx, maxy}, {minx, maxy}}});
        }
    }
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
        if (boxes[i][1][0] > boxes[i + 1][0][0]) {
            const double d = std::fabs(boxes[i][1][0] - boxes[i + 1][0][0]);
            const double h = d * 0.5;
            boxes[i][1][0] -= h;
            boxes[i][2][0] -= h;
            boxes[i + 1][0][0] += d - h;
            boxes[i + 1][3][0] += d - h;
        }
    }
    if (r.cls_rotated) {
        for (auto& q : boxes)
            for (auto& p : q)
                p = {r.crop_width - p[0], r.crop_height - p[1]};
    }
    float lb[4][2];
    for (int i = 0; i < 4; ++i) {
        lb[i][0] = line_box[i][0];
        lb[i][1] = line_box[i][1];
    }
    const float bw = std::max(Dist(lb[0][0], lb[0][1], lb[1][0], lb[1][1]),
                              Dist(lb[2][0], lb[2][1], lb[3][0], lb[3][1]));
    const float bh = std::max(Dist(lb[1][0], lb[1][1], lb[2][0], lb[2][1]),
                              Dist(lb[3][0], lb[3][1], lb[0][0], lb[0][1]));
    const bool vertical = static_cast<double>(bw) < 1e-6
                          || PyRound(static_cast<double>(bh) / static_cast<double>(bw), 2) >= 1.5;
    float minx = lb[0][0], miny = lb[0][1];
    for (int i = 1; i < 4; ++i) {
        minx = std::min(minx, lb[i][0]);
        miny = std::min(miny, lb[i][1]);
    }
    const auto left = static_cast<std::int64_t>(std::trunc(minx));
    const auto top = static_cast<std::int64_t>(std::trunc(miny));
    for (int i = 0; i < 4; ++i) {
        lb[i][0] -= static_cast<float>(left);
        lb[i][1] -= static_cast<float>(top);
    }
    const auto Wp = static_cast<std::int32_t>(Dist(lb[0][0], lb[0][1], lb[1][0], lb[1][1]));
    const auto Hp = static_cast<std::int32_t>(Dist(lb[0][0], lb[0][1], lb[3][0], lb[3][1]));
    const float dst[4][2] = {{0, 0},
                             {static_cast<float>(Wp), 0},
                             {static_cast<float>(Wp), static_cast<float>(Hp)},
                             {0, static_cast<float>(Hp)}};
    double A[8][8] = {};
    double b[8] = {};
    for (int i = 0; i < 4; ++i) {
        const float x = lb[i][0], y = lb[i][1], u = dst[i][0], v = dst[i][1];
        A[i][0] = x;
        A[i][1] = y;
        A[i][2] = 1;
        A[i][6] = -static_cast<double>(x * u);
        A[i][7] = -static_cast<double>(y * u);
        b[i] = u;
        A[i + 4][3] = x;
        A[i + 4][4] = y;
        A[i + 4][5] = 1;
        A[i + 4][6] = -static_cast<double>(x * v);
        A[i + 4][7] = -static_cast<double>(y * v);
        b[i + 4] = v;
    }
    for (int col = 0; col < 8; ++col) {
        int piv = col;
        for (int rr = col + 1; rr < 8; ++rr)
            if (std::fabs(A[rr][col]) > std::fabs(A[piv][col])) piv = rr;
        if (std::fabs(A[piv][col]) < 2.220446049250313e-14) return words;
        if (piv != col) {
            for (int k = 0; k < 8; ++k)
                std::swap(A[piv][k], A[col][k]);
            std::swap(b[piv], b[col]);
        }
        const double d = -1.0 / A[col][col];
        for (int j = col + 1; j < 8; ++j) {
            const double a = A[j][col] * d;
            for (int k = col + 1; k < 8; ++k)
                A[j][k] += A[col][k] * a;
            b[j] += a * b[col];
        }
    }
    double x[8];
    for (int i = 7; i >= 0; --i) {
        double v = b[i];
        for (int k = i + 1; k < 8; ++k)
            v -= A[i][k] * x[k];
        x[i] = v / A[i][i];
    }
    const double M[3][3] = {{x[0], x[1], x[2]}, {x[3], x[4], x[5]}, {x[6], x[7], 1.0}};
    double IM[3][3];
    Invert3(M, IM);
    const std::size_t n = std::min({texts.size(), scores.size(), boxes.size()});
    for (std::size_t k = 0; k < n; ++k) {
        std::array<std::array<std::int64_t, 2>, 4> P{};
        for (int i = 0; i < 4; ++i) {
            double px = boxes[k][i][0], py = boxes[k][i][1];
            if (vertical) {
                const double ox = px;
                px = (px * 6.123233995736766e-17 - py) + static_cast<double>(Wp);
                py = py * 6.123233995736766e-17 + ox;
            }
            const double X = Dot3(IM[0], px, py), Y = Dot3(IM[1], px, py), Z = Dot3(IM[2], px, py);
            P[i] = {static_cast<std::int64_t>(std::trunc(X / Z + static_cast<double>(left))),
                    static_cast<std::int64_t>(std::trunc(Y / Z + static_cast<double>(top)))};
        }
        OrderPoints(P);
        Word w;
        w.text = texts[k];
        w.score = scores[k];
        for (int i = 0; i < 4; ++i) {
            w.box[2 * i] = static_cast<std::int32_t>(P[i][0]);
            w.box[2 * i + 1] = static_cast<std::int32_t>(P[i][1]);
        }
        words.push_back(std::move(w));
    }
    return words;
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
