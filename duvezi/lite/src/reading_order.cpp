// Reading order: the choice between the learned and the geometric path, the order network's
// line features, and the decoders of its pairwise logits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "impl.hpp"
#include "unicode_tables.hpp"

namespace zizir::vessil {

float NpLogSimd(float x) {
    if (std::isnan(x)) return x;
    if (x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.0f) return -INFINITY;
    if (std::isinf(x)) return x;
    int e = 0;
    const float m = std::frexp(x, &e);
    float y;
    int k;
    if (m <= 0.70710677f) {
        y = (m + m) - 1.0f;
        k = e - 1;
    } else {
        y = m - 1.0f;
        k = e;
    }
    float p = std::fma(0.025899792f, y, 0.38088378f);
    p = std::fma(p, y, 1.4800006f);
    p = std::fma(p, y, 2.1126776f);
    p = std::fma(p, y, 1.0f);
    p = std::fma(p, y, 0.0f);
    float q = std::fma(0.0058750953f, y, 0.15464763f);
    q = std::fma(q, y, 0.9864943f);
    q = std::fma(q, y, 2.453006f);
    q = std::fma(q, y, 2.6126776f);
    q = std::fma(q, y, 1.0f);
    return std::fma(static_cast<float>(k), 0.6931472f, p / q);
}

namespace {

// log(sigmoid(s)) in float32, as NumPy's -logaddexp(0, -s).
float LogSigmoid(float s) {
    if (std::isnan(s)) return s;
    if (s == 0.0f) return -0.6931472f;
    if (s > 0.0f) {
        const auto e = static_cast<float>(std::exp(static_cast<double>(-s)));
        const auto l = static_cast<float>(std::log1p(static_cast<double>(e)));
        return -(l + 0.0f);
    }
    const auto e = static_cast<float>(std::exp(static_cast<double>(s)));
    const auto l = static_cast<float>(std::log1p(static_cast<double>(e)));
    return -(l + (-s));
}

const char32_t kBullets[] = {U'\u2022', U'-', U'\u2013', U'\u25AA',
                             U'\u25E6', U'*', U'\u00B7', U'\u2192'};

bool IsBullet(char32_t c) {
    return std::find(std::begin(kBullets), std::end(kBullets), c) != std::end(kBullets);
}

}  // namespace

std::vector<float> LiteEngine::Impl::LineFeatures(const std::vector<LineBox>& boxes,
                                                  std::int32_t width, std::int32_t height,
                                                  const std::vector<std::string>& texts) const {
    const std::size_t n = boxes.size();
    const auto W = static_cast<float>(width), H = static_cast<float>(height);
    std::vector<float> ws(n), hs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ws[i] = std::max(0.001f, boxes[i][2] - boxes[i][0]);
        hs[i] = std::max(0.001f, boxes[i][3] - boxes[i][1]);
    }
    const float med = MedianOf(hs);
    const bool simd = NumpySimdExpLog();
    auto log = [&](float v) {
        return simd ? NpLogSimd(v) : static_cast<float>(std::log(static_cast<double>(v)));
    };
    const auto shared = static_cast<float>(static_cast<double>(med) / H * 20.0);
    std::vector<float> f(n * 16, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const LineBox& b = boxes[i];
        float* r = f.data() + i * 16;
        r[0] = b[0] / W;
        r[1] = b[1] / H;
        r[2] = b[2] / W;
        r[3] = b[3] / H;
        r[4] = (b[0] + b[2]) / (2.0f * W);
        r[5] = (b[1] + b[3]) / (2.0f * H);
        r[6] = ws[i] / W;
        r[7] = log(hs[i] / med);
        r[8] = 0.25f * log(ws[i] / hs[i]);
        r[9] = shared;
        const std::u32string s = PyStrip(Utf8To32(i < texts.size() ? texts[i] : std::string()));
        if (s.empty()) continue;
        const auto len = static_cast<double>(s.size());
        r[10] = static_cast<float>(std::log1p(len) / 5.0);
        std::size_t digits = 0;
        for (const char32_t c : s)
            digits += IsDigit(c) ? 1 : 0;
        r[11] = static_cast<float>(static_cast<double>(digits) / len);
        bool marker = IsBullet(s[0]);
        if (!marker && s.size() > 3) {
            std::u32string head = s.substr(0, 3);
            while (!head.empty() && (head.back() == U'.' || head.back() == U')'))
                head.pop_back();
            marker = !head.empty() && std::all_of(head.begin(), head.end(), IsDigit);
        }
        r[12] = marker ? 1.0f : 0.0f;
        r[13] = s.back() == U'-' ? 1.0f : 0.0f;
        const char32_t last = s.back();
        r[14] = (last == U'.' || last == U'!' || last == U'?' || last == U':' || last == U';')
                    ? 1.0f
                    : 0.0f;
        r[15] = IsUpper(s[0]) ? 1.0f : 0.0f;
    }
    return f;
}

std::vector<std::int32_t> LiteEngine::Impl::DecodeOrder(const float* s, std::int32_t n,
                                                        std::int32_t passes) const {
    std::vector<std::int32_t> order(static_cast<std::size_t>(std::max(n, 0)));
    std::iota(order.begin(), order.end(), 0);
    if (n < 2) return order;
    const auto N = static_cast<std::size_t>(n);
    std::vector<float> L(N * N);
    for (std::size_t i = 0; i < N * N; ++i)
        L[i] = LogSigmoid(s[i]);
    std::vector<float> score(N);
    for (std::size_t i = 0; i < N; ++i) {
        float col = 0.0f;
        for (std::size_t r = 0; r < N; ++r)
            col += L[r * N + i];
        const float row = PairSum(L.data() + i * N, N) + 0.0f;
        score[i] = col - row;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return score[static_cast<std::size_t>(a)] < score[static_cast<std::size_t>(b)];
    });
    auto at = [&](std::int32_t i, std::int32_t j) {
        return L[static_cast<std::size_t>(i) * N + static_cast<std::size_t>(j)];
    };
    for (std::int32_t pass = 0; pass < passes; ++pass) {
        bool changed = false;
        const std::vector<std::int32_t> snapshot = order;
        for (const std::int32_t v : snapshot) {
            const auto it = std::find(order.begin(), order.end(), v);
            const auto pos = static_cast<std::size_t>(it - order.begin());
            std::vector<std::int32_t> items;
            items.reserve(N - 1);
            for (const std::int32_t u : order)
                if (u != v) items.push_back(u);
            const std::size_t m = items.size();
            std::vector<float> before(m), after(m);
            float acc = 0.0f;
            for (std::size_t t = 0; t < m; ++t) {
                acc += at(items[t], v);
                before[t] = acc;
            }
            acc = 0.0f;
            for (std::size_t t = m; t-- > 0;) {
                acc += at(v, items[t]);
                after[t] = acc;
            }
            std::vector<double> w(m + 1);
            w[0] = after[0];
            for (std::size_t p = 1; p < m; ++p)
                w[p] = static_cast<double>(before[p - 1]) + static_cast<double>(after[p]);
            w[m] = before[m - 1];
            std::size_t best = 0;
            for (std::size_t p = 1; p <= m; ++p)
                if (w[p] > w[best]) best = p;
            if (w[best] > w[pos] + 1e-6) {
                items.insert(items.begin() + static_cast<std::ptrdiff_t>(best), v);
                order = std::move(items);
                changed = true;
            }
        }
        if (!changed) break;
    }
    return order;
}

std::vector<std::vector<std::int32_t>> LiteEngine::Impl::Cluster(const float* block,
                                                                 std::int32_t n) const {
    if (n <= 0) return {};
    if (n == 1) return {{0}};
    const auto N = static_cast<std::size_t>(n);
    const double ninf = -std::numeric_limits<double>::infinity();
    std::vector<double> wsum(N * N), a(N * N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            wsum[i * N + j] = i == j ? 0.0 : static_cast<double>(block[i * N + j]);
            a[i * N + j] = i == j ? ninf : wsum[i * N + j];
        }
    std::vector<double> size(N, 1.0), nnval(N);
    std::vector<bool> active(N, true);
    std::vector<std::vector<std::int32_t>> members(N);
    std::vector<std::size_t> nn(N);
    auto argmax_row = [&](std::size_t i) {
        std::size_t best = 0;
        for (std::size_t j = 1; j < N; ++j)
            if (a[i * N + j] > a[i * N + best]) best = j;
        return best;
    };
    for (std::size_t i = 0; i < N; ++i) {
        members[i] = {static_cast<std::int32_t>(i)};
        nn[i] = argmax_row(i);
        nnval[i] = a[i * N + nn[i]];
    }
    std::vector<double> r(N);
    for (std::size_t merge = 0; merge + 1 < N; ++merge) {
        std::size_t star = 0;
        for (std::size_t i = 1; i < N; ++i)
            if (nnval[i] > nnval[star]) star = i;
        if (!(nnval[star] > 0)) break;
        const std::size_t lo = std::min(star, nn[star]), hi = std::max(star, nn[star]);
        for (std::size_t j = 0; j < N; ++j)
            wsum[lo * N + j] += wsum[hi * N + j];
        for (std::size_t j = 0; j < N; ++j)
            wsum[j * N + lo] += wsum[j * N + hi];
        wsum[lo * N + lo] = 0.0;
        size[lo] += size[hi];
        active[hi] = false;
        members[lo].insert(members[lo].end(), members[hi].begin(), members[hi].end());
        for (std::size_t j = 0; j < N; ++j)
            r[j] = (!active[j] || j == lo) ? ninf : wsum[lo * N + j] / (size[j] * size[lo]);
        for (std::size_t j = 0; j < N; ++j) {
            a[lo * N + j] = r[j];
            a[j * N + lo] = r[j];
        }
        for (std::size_t j = 0; j < N; ++j) {
            a[hi * N + j] = ninf;
            a[j * N + hi] = ninf;
        }
        nnval[hi] = ninf;
        std::size_t best = 0;
        for (std::size_t j = 1; j < N; ++j)
            if (r[j] > r[best]) best = j;
        nn[lo] = best;
        nnval[lo] = r[best];
        for (std::size_t i = 0; i < N; ++i) {
            if (!active[i] || i == lo) continue;
            if (nn[i] == lo || nn[i] == hi) {
                nn[i] = argmax_row(i);
                nnval[i] = a[i * N + nn[i]];
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!active[i] || i == lo) continue;
            if (r[i] > nnval[i]) {
                nn[i] = lo;
                nnval[i] = r[i];
            }
        }
    }
    std::vector<std::vector<std::int32_t>> out;
    for (std::size_t i = 0; i < N; ++i) {
        if (!active[i]) continue;
        std::sort(members[i].begin(), members[i].end());
        out.push_back(std::move(members[i]));
    }
    return out;
}

std::vector<std::int32_t> LiteEngine::Impl::DecodeBlocksOrder(const float* order,
                                                              const float* block,
                                                              const std::vector<LineBox>& boxes,
                                                              const float* classes, std::int32_t k,
                                                              std::int32_t n) const {
    if (n <= 0) return {};
    if (n == 1) return {0};
    const auto blocks = Cluster(block, n);
    const auto nb = static_cast<std::int32_t>(blocks.size());
    std::vector<std::vector<std::int32_t>> inner;
    for (const auto& g : blocks) {
        std::int32_t c = 0;
        if (k >= 2) {
            std::vector<float> cls(static_cast<std::size_t>(k), 0.0f);
            for (const std::int32_t w : g)
                for (std::int32_t q = 0; q < k; ++q)
                    cls[static_cast<std::size_t>(q)] +=
                        classes[static_cast<std::size_t>(w) * k + q];
            for (std::int32_t q = 1; q < k; ++q)
                if (cls[static_cast<std::size_t>(q)] > cls[static_cast<std::size_t>(c)]) c = q;
        }
        const bool rows = k > 0 && (c == 5 || c == 8 || c == 9);
        inner.push_back(rows ? TopDown(boxes, g) : XyCut(boxes, g));
    }
    const auto N = static_cast<std::size_t>(n);
    std::vector<std::vector<double>> mean(blocks.size(), std::vector<double>(N, 0.0));
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const double inv = 1.0 / static_cast<double>(blocks[j].size());
        for (const std::int32_t w : blocks[j])
            for (std::size_t c = 0; c < N; ++c)
                mean[j][c] += static_cast<double>(order[static_cast<std::size_t>(w) * N + c]) * inv;
    }
    std::vector<double> b(blocks.size() * blocks.size(), 0.0);
    for (std::size_t j = 0; j < blocks.size(); ++j)
        for (std::size_t q = j + 1; q < blocks.size(); ++q) {
            const double inv = 1.0 / static_cast<double>(blocks[q].size());
            double acc = 0.0;
            for (const std::int32_t p : blocks[q])
                acc += mean[j][static_cast<std::size_t>(p)] * inv;
            b[j * blocks.size() + q] = acc;
        }
    std::vector<float> t(blocks.size() * blocks.size(), 0.0f);
    for (std::size_t j = 0; j < blocks.size(); ++j)
        for (std::size_t q = 0; q < blocks.size(); ++q)
            t[j * blocks.size() + q] =
                static_cast<float>(b[j * blocks.size() + q] - b[q * blocks.size() + j]);
    const auto block_order = DecodeOrder(t.data(), nb, 4);
    std::vector<std::int32_t> out;
    for (const std::int32_t g : block_order)
        out.insert(out.end(), inner[static_cast<std::size_t>(g)].begin(),
                   inner[static_cast<std::size_t>(g)].end());
    return out;
}

std::vector<std::int32_t> LiteEngine::Impl::ReadingOrder(std::vector<LineBox> boxes,
                                                         const std::vector<std::string>& texts,
                                                         std::int32_t width,
                                                         std::int32_t height) const {
    if (box_round)
        for (LineBox& b : boxes)
            for (float& v : b)
                v = std::nearbyint(v);
    const auto n = static_cast<std::int32_t>(boxes.size());
    if (n == 0) return {};
    std::vector<std::int32_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    if (n == 1 || !order) return XyCut(boxes, all);
    const std::vector<float> features = LineFeatures(boxes, width, height, texts);
    const std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 1);
    const std::int32_t k = order->classes;
    const auto N = static_cast<std::size_t>(n);
    std::vector<float> ord(N * N, 0.0f), blk(N * N, 0.0f),
        cls(N * static_cast<std::size_t>(k >= 2 ? k : 1), 0.0f);
    order->Run(features.data(), mask.data(), n, ord.data(), blk.data(), cls.data(), nullptr);
    if (k <= 0) return DecodeOrder(ord.data(), n, 4);
    return DecodeBlocksOrder(ord.data(), blk.data(), boxes, cls.data(), k, n);
}

}  // namespace zizir::vessil
