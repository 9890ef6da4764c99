// Conversion of lite lines into the C interface's result record and the OCR object's results.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "impl.hpp"
#include "zizir/ocr.hpp"
#include "zizir/zizir.h"

namespace zizir::vessil {

namespace {

// Character columns on a grid of T equal cells across the line, strictly increasing.
struct Columns {
    std::int32_t steps = 0;
    std::int32_t crop_w = 0, crop_h = 0;
    double ratio = 0.0;
    std::vector<std::int32_t> cols;
};

bool MakeColumns(const LiteLine& l, std::int64_t w, std::int64_t h, Columns& out) {
    if (l.char_x.empty() || !(l.char_step > 0.0f) || w <= 0 || h <= 0) return false;
    if (static_cast<double>(h) / static_cast<double>(w) >= 1.5) {
        out.crop_w = static_cast<std::int32_t>(h);
        out.crop_h = static_cast<std::int32_t>(w);
        out.ratio = static_cast<double>(h) / static_cast<double>(w);
    } else {
        out.crop_w = static_cast<std::int32_t>(w);
        out.crop_h = static_cast<std::int32_t>(h);
        out.ratio = static_cast<double>(w) / static_cast<double>(h);
    }
    const double inv = 1.0 / static_cast<double>(l.char_step);
    std::int64_t t = std::isfinite(inv) && inv < 2147483647.0 ? std::lround(inv) : 2147483647;
    if (t < 2) t = 1;
    out.cols.resize(l.char_x.size());
    for (std::size_t i = 0; i < l.char_x.size(); ++i) {
        const float v = std::floor(l.char_x[i] * static_cast<float>(t));
        std::int64_t c =
            std::isfinite(v) ? static_cast<std::int64_t>(std::fmax(std::fmin(v, 2e9f), -2e9f)) : 0;
        if (c < 0) c = 0;
        if (c > t - 1) c = t - 1;
        if (i > 0 && c <= out.cols[i - 1]) c = out.cols[i - 1] + 1;
        out.cols[i] = static_cast<std::int32_t>(c);
    }
    out.steps = static_cast<std::int32_t>(std::max<std::int64_t>(t, out.cols.back() + 1));
    return true;
}

}  // namespace

std::int32_t FillLite(const std::vector<LiteLine>& lines, zizir_result* out) {
    out->lines = nullptr;
    out->count = 0;
    if (lines.empty()) return ZIZIR_OK;
    const std::size_t n = lines.size();
    static_assert(sizeof(zizir_line) == sizeof(zizir_line_extra));
    auto* block = static_cast<zizir_line*>(std::calloc(2 * n, sizeof(zizir_line)));
    if (block == nullptr) return ZIZIR_ERR_NO_MEMORY;
    auto* extra = reinterpret_cast<zizir_line_extra*>(block + n);
    for (std::size_t k = 0; k < n; ++k)
        extra[k].cls_label = -1;
    for (std::size_t k = 0; k < n; ++k) {
        const LiteLine& l = lines[k];
        char* text = static_cast<char*>(std::malloc(l.text.size() + 1));
        if (text == nullptr) {
            for (std::size_t j = 0; j < k; ++j) {
                std::free(block[j].text);
                std::free(extra[j].char_positions);
                std::free(extra[j].char_scores);
            }
            std::free(block);
            return ZIZIR_ERR_NO_MEMORY;
        }
        std::memcpy(text, l.text.c_str(), l.text.size() + 1);
        zizir_line& line = block[k];
        line.text = text;
        line.score = l.score;
        const float x0 = l.box[0], y0 = l.box[1], x1 = l.box[2], y1 = l.box[3];
        line.x = static_cast<std::int32_t>(std::floor(x0));
        line.y = static_cast<std::int32_t>(std::floor(y0));
        line.width = static_cast<std::int32_t>(std::ceil(x1) - std::floor(x0));
        line.height = static_cast<std::int32_t>(std::ceil(y1) - std::floor(y0));
        const float quad[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        std::memcpy(line.quad, quad, sizeof(quad));
        Columns c;
        if (!MakeColumns(l, std::lround(x1) - std::lround(x0), std::lround(y1) - std::lround(y0),
                         c))
            continue;
        zizir_line_extra& x = extra[k];
        const std::size_t count = c.cols.size();
        auto* cols = static_cast<std::int32_t*>(std::malloc(count * sizeof(std::int32_t)));
        auto* probs = static_cast<float*>(std::malloc(count * sizeof(float)));
        if (cols == nullptr || probs == nullptr) {
            // The line goes on without character data.
            std::free(cols);
            std::free(probs);
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            cols[i] = c.cols[i];
            probs[i] = i < l.char_prob.size() ? l.char_prob[i] : 0.0f;
        }
        x.crop_width = c.crop_w;
        x.crop_height = c.crop_h;
        x.batch_ratio = c.ratio;
        x.rec_steps = c.steps;
        x.char_count = count;
        x.char_positions = cols;
        x.char_scores = probs;
    }
    out->lines = block;
    out->count = n;
    return ZIZIR_OK;
}

std::vector<zizir::Result> LiteResults(const std::vector<LiteLine>& lines) {
    std::vector<zizir::Result> out;
    out.reserve(lines.size());
    for (const LiteLine& l : lines) {
        zizir::Result r;
        r.text = l.text;
        r.score = l.score;
        // Rounded half away from zero, as the OCR object's own boxes are.
        const auto x0 = static_cast<std::int32_t>(std::round(l.box[0]));
        const auto y0 = static_cast<std::int32_t>(std::round(l.box[1]));
        const auto x1 = static_cast<std::int32_t>(std::round(l.box[2]));
        const auto y1 = static_cast<std::int32_t>(std::round(l.box[3]));
        const std::int32_t corners[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        std::memcpy(r.box, corners, sizeof(corners));
        r.x = x0;
        r.y = y0;
        r.width = x1 - x0;
        r.height = y1 - y0;
        Columns c;
        if (MakeColumns(l, x1 - x0, y1 - y0, c)) {
            r.crop_width = c.crop_w;
            r.crop_height = c.crop_h;
            r.batch_ratio = c.ratio;
            r.rec_steps = c.steps;
            r.char_positions = c.cols;
            r.char_scores = l.char_prob;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace zizir::vessil
