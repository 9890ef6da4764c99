// Recognition driver: line strips, the script choice, width batches and greedy CTC tokens.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "impl.hpp"
#include "zizir/image_ops.h"

namespace zizir::vessil {

float PairSum(const float* p, std::size_t n) {
    if (n < 8) {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            s = s + p[i];
        return s;
    }
    if (n <= 128) {
        float r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = p[k];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k)
                r[k] += p[i + static_cast<std::size_t>(k)];
        float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s = s + p[i];
        return s;
    }
    std::size_t m = n / 2;
    m -= m % 8;
    return PairSum(p, m) + PairSum(p + m, n - m);
}

namespace {

struct Bucket {
    double ratio = 1.3;
    double max_batch = 64;
    double width_budget = 40960;
};

const Bucket& BucketConfig() {
    static const Bucket b = [] {
        Bucket c;
        if (const char* v = std::getenv("ZUZAR_LITE_BUCKET"); v != nullptr)
            std::sscanf(v, "%lf,%lf,%lf", &c.ratio, &c.max_batch, &c.width_budget);
        return c;
    }();
    return b;
}

Crop MakeCrop(const std::vector<std::uint8_t>& gray, std::int32_t width, std::int32_t height,
              const Box5& b, std::int32_t rec_height) {
    const double x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1;
    const double h = std::max(y1 - y0, 1.0);
    const double mx = 0.3 * h, my = 0.2 * h;
    const auto X0 = static_cast<std::int64_t>(std::floor(x0 - mx));
    const auto Y0 = static_cast<std::int64_t>(std::floor(y0 - my));
    const auto X1 = static_cast<std::int64_t>(std::ceil(x1 + mx));
    const auto Y1 = static_cast<std::int64_t>(std::ceil(y1 + my));
    const std::int64_t cw = std::max<std::int64_t>(X1 - X0, 1),
                       ch = std::max<std::int64_t>(Y1 - Y0, 1);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(cw * ch), 255);
    const std::int64_t ya = std::max<std::int64_t>(Y0, 0), yb = std::min<std::int64_t>(Y1, height);
    const std::int64_t xa = std::max<std::int64_t>(X0, 0), xb = std::min<std::int64_t>(X1, width);
    if (xa < xb)
        for (std::int64_t y = ya; y < yb; ++y)
            std::memcpy(buf.data() + (y - Y0) * cw + (xa - X0), gray.data() + y * width + xa,
                        static_cast<std::size_t>(xb - xa));
    const double ratio =
        static_cast<double>(rec_height) * static_cast<double>(cw) / static_cast<double>(ch);
    const auto tw = static_cast<std::int32_t>(std::clamp(std::nearbyint(ratio), 8.0, 4096.0));
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(tw) * rec_height);
    zizir_img_resize_u8(buf.data(), static_cast<int>(cw), static_cast<int>(ch), strip.data(), tw,
                        rec_height, ch > rec_height ? 3 : 1, -1);
    Crop c;
    c.width = tw;
    c.pixels.resize(strip.size());
    for (std::size_t i = 0; i < strip.size(); ++i)
        c.pixels[i] = 1.0f - static_cast<float>(strip[i]) / 255.0f;
    return c;
}

}  // namespace

std::vector<std::vector<std::int32_t>> LiteEngine::Impl::WidthBatches(
    const std::vector<std::int32_t>& widths, std::int32_t max_batch) {
    const Bucket& cfg = BucketConfig();
    const double cap = max_batch == 64 ? std::trunc(cfg.max_batch) : max_batch;
    std::vector<std::int32_t> order(widths.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return widths[a] < widths[b]; });
    std::vector<std::vector<std::int32_t>> batches;
    for (const std::int32_t i : order) {
        const double w = std::max(widths[i], 64);
        bool join = false;
        if (!batches.empty()) {
            const auto& last = batches.back();
            const auto k = static_cast<double>(last.size());
            const double f = std::max(widths[last.front()], 64);
            join = k < cap && f * cfg.ratio >= w && (k + 1) * w <= cfg.width_budget;
        }
        if (join) {
            batches.back().push_back(i);
        } else {
            batches.push_back({i});
        }
    }
    return batches;
}

void LiteEngine::Impl::PadBatch(const std::vector<Crop>& crops,
                                const std::vector<std::int32_t>& items, std::vector<float>& pixels,
                                std::vector<std::int64_t>& widths, std::int32_t& w) const {
    std::int32_t widest = 0;
    for (const std::int32_t i : items)
        widest = std::max(widest, crops[static_cast<std::size_t>(i)].width);
    w = items.empty() ? 0 : (widest + 7) / 8 * 8;
    pixels.assign(items.size() * static_cast<std::size_t>(std::max(rec_height, 0))
                      * static_cast<std::size_t>(w),
                  0.0f);
    widths.resize(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
        const Crop& c = crops[static_cast<std::size_t>(items[j])];
        widths[j] = c.width;
        if (rec_height < 1) continue;
        for (std::int32_t r = 0; r < rec_height; ++r)
            std::memcpy(pixels.data() + (j * static_cast<std::size_t>(rec_height) + r) * w,
                        c.pixels.data() + static_cast<std::size_t>(r) * c.width,
                        sizeof(float) * static_cast<std::size_t>(c.width));
    }
}

std::vector<RecOut> LiteEngine::Impl::Recognize(const std::vector<std::uint8_t>& gray,
                                                std::int32_t width, std::int32_t height,
                                                const std::vector<Box5>& boxes) const {
    std::vector<Crop> crops;
    crops.reserve(boxes.size());
    for (const Box5& b : boxes)
        crops.push_back(MakeCrop(gray, width, height, b, rec_height));
    std::vector<RecOut> results(boxes.size());
    struct G {
        const RecNet* net;
        const Vocab* vocab;
        std::vector<std::int32_t> items;
        bool has_text;
    };
    std::vector<G> groups;
    std::vector<std::int32_t> all(crops.size());
    std::iota(all.begin(), all.end(), 0);
    if (!crops.empty() && script) {
        std::vector<bool> cjk(crops.size(), false);
        std::vector<std::int32_t> widths;
        for (const Crop& c : crops)
            widths.push_back(c.width);
        for (const auto& batch : WidthBatches(widths, 64)) {
            std::vector<float> pixels;
            std::vector<std::int64_t> bw;
            std::int32_t w = 0;
            PadBatch(crops, batch, pixels, bw, w);
            std::vector<float> scores(batch.size());
            script->Run(pixels.data(), static_cast<std::int32_t>(batch.size()), rec_height, w,
                        bw.data(), scores.data());
            for (std::size_t k = 0; k < batch.size(); ++k)
                cjk[static_cast<std::size_t>(batch[k])] = scores[k] > 0.5f;
        }
        G latin{rec.get(), &vocab, {}, false}, other{rec_cjk.get(), &vocab_cjk, {}, true};
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(crops.size()); ++i)
            (cjk[static_cast<std::size_t>(i)] ? other : latin).items.push_back(i);
        groups.push_back(std::move(latin));
        groups.push_back(std::move(other));
    } else {
        groups.push_back(G{rec.get(), &vocab, all, false});
    }
    for (const G& g : groups) {
        std::vector<std::int32_t> widths;
        for (const std::int32_t i : g.items)
            widths.push_back(crops[static_cast<std::size_t>(i)].width);
        for (const auto& batch : WidthBatches(widths, 64)) {
            std::vector<std::int32_t> items;
            for (const std::int32_t p : batch)
                items.push_back(g.items[static_cast<std::size_t>(p)]);
            std::vector<float> pixels;
            std::vector<std::int64_t> bw;
            std::int32_t w = 0;
            PadBatch(crops, items, pixels, bw, w);
            const std::int32_t steps = w / g.net->patch_w;
            const std::size_t count = items.size();
            std::vector<std::int64_t> labels(count * static_cast<std::size_t>(steps), 0);
            std::vector<float> probs(labels.size(), 0.0f);
            std::vector<std::int64_t> lengths(count, 0);
            g.net->Run(pixels.data(), static_cast<std::int32_t>(count), rec_height, w, bw.data(),
                       labels.data(), probs.data(), lengths.data());
            for (std::size_t j = 0; j < count; ++j) {
                const std::int32_t i = items[j];
                const Box5& b = boxes[static_cast<std::size_t>(i)];
                const std::int64_t len = lengths[j];
                if (len < 1) continue;
                const double mx = 0.3 * std::max(static_cast<double>(b.y1) - b.y0, 1.0);
                const double left = std::floor(b.x0 - mx);
                const double scale =
                    (std::ceil(b.x1 + mx) - left) / crops[static_cast<std::size_t>(i)].width;
                const double step_w = static_cast<double>(w) / std::max(steps, 1);
                const std::int64_t* lab = labels.data() + j * static_cast<std::size_t>(steps);
                const float* pr = probs.data() + j * static_cast<std::size_t>(steps);
                RecOut out;
                std::vector<std::int64_t> ids;
                std::vector<float> ps;
                for (std::int64_t t = 0; t < len; ++t) {
                    const std::int64_t c = lab[t];
                    if (c == 0 || (t > 0 && c == lab[t - 1])) continue;
                    Tok tok;
                    tok.prob = pr[t];
                    tok.x = (static_cast<double>(t) + 0.5) * step_w * scale + left;
                    tok.step = step_w * scale;
                    if (g.has_text) {
                        tok.has_text = true;
                        // A label outside the vocabulary carries no text.
                        if (c >= 1 && c <= static_cast<std::int64_t>(g.vocab->chars32.size()))
                            tok.text = g.vocab->chars32[static_cast<std::size_t>(c - 1)];
                    } else {
                        tok.label = c;
                    }
                    ids.push_back(c);
                    ps.push_back(tok.prob);
                    out.toks.push_back(std::move(tok));
                }
                if (out.toks.empty()) continue;
                const float mean =
                    (PairSum(ps.data(), ps.size()) + 0.0f) / static_cast<float>(ps.size());
                out.score = mean;
                if (mean >= 0.5f) {
                    out.text = g.vocab->Decode(ids);
                } else {
                    out.toks.clear();
                }
                results[static_cast<std::size_t>(i)] = std::move(out);
            }
        }
    }
    return results;
}

}  // namespace zizir::vessil
