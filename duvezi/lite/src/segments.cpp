// Token text, the split of lines at column gaps, and per-character positions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "impl.hpp"
#include "unicode_tables.hpp"

namespace zizir::vessil {

std::u32string PyStrip(const std::u32string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && IsSpace(s[a]))
        ++a;
    while (b > a && IsSpace(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

double RoundText(double v, int digits) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
    return std::strtod(buf, nullptr);
}

bool LiteEngine::Impl::IsSpaceTok(const Tok& t) const {
    if (t.has_text) return t.text.size() == 1 && t.text[0] == U' ';
    return t.label == vocab.space_id;
}

bool LiteEngine::Impl::SpaceSkip(const Tok& t, const void* self) {
    return static_cast<const Impl*>(self)->IsSpaceTok(t);
}

std::string LiteEngine::Impl::DecodeToks(const std::vector<Tok>& toks) const {
    if (toks.empty()) return vocab.Decode({});
    if (toks.front().has_text) {
        std::u32string all;
        for (const Tok& t : toks)
            all += t.text;
        std::string out;
        std::size_t i = 0;
        bool first = true;
        while (i < all.size()) {
            while (i < all.size() && IsSpace(all[i]))
                ++i;
            if (i >= all.size()) break;
            if (!first) out.push_back(' ');
            first = false;
            while (i < all.size() && !IsSpace(all[i]))
                Put32(out, static_cast<std::uint32_t>(all[i++]));
        }
        return out;
    }
    std::vector<std::int64_t> ids;
    ids.reserve(toks.size());
    for (const Tok& t : toks)
        ids.push_back(t.label);
    return vocab.Decode(ids);
}

std::vector<LiteEngine::Impl::Seg> LiteEngine::Impl::Split(const std::vector<Box5>& boxes,
                                                           const std::vector<RecOut>& results,
                                                           std::vector<double>& scores) const {
    const std::size_t n = boxes.size();
    std::vector<std::vector<double>> cuts(n);
    std::vector<double> heights(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double h = std::max(static_cast<double>(boxes[k].y1 - boxes[k].y0), 1.0);
        heights[k] = h;
        std::vector<double> xs;
        for (const Tok& t : results[k].toks)
            if (!IsSpaceTok(t)) xs.push_back(t.x);
        for (std::size_t j = 1; j < xs.size(); ++j) {
            const double a = xs[j - 1], b = xs[j];
            if (!(b - a > 1.6 * h)) continue;
            const auto L = static_cast<float>(a + 0.35 * h);
            const auto R = static_cast<float>(b - 0.35 * h);
            const auto tol = static_cast<float>(0.5 * h);
            int count = 0;
            for (std::size_t m = 0; m < n; ++m) {
                if (m == k) continue;
                if (std::fabs(boxes[m].x1 - L) < tol || std::fabs(boxes[m].x0 - R) < tol) ++count;
            }
            if (count >= 3) cuts[k].push_back((a + b) * 0.5);
        }
    }
    std::vector<Seg> segs;
    scores.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const double h = heights[k];
        std::vector<double>& c = cuts[k];
        std::sort(c.begin(), c.end());
        std::vector<std::vector<Tok>> groups(1);
        double prev = 0.0;
        bool seen = false;
        for (const Tok& t : results[k].toks) {
            if (IsSpaceTok(t)) {
                groups.back().push_back(t);
                continue;
            }
            if (seen) {
                bool open = t.x - prev > 3.0 * h;
                for (const double cut : c)
                    if (cut > prev && cut < t.x) open = true;
                if (open) groups.emplace_back();
            }
            seen = true;
            groups.back().push_back(t);
            prev = t.x;
        }
        const Box5& b = boxes[k];
        if (groups.size() == 1) {
            Seg s;
            s.box[0] = b.x0;
            s.box[1] = b.y0;
            s.box[2] = b.x1;
            s.box[3] = b.y1;
            s.text = DecodeToks(groups[0]);
            s.toks = std::move(groups[0]);
            segs.push_back(std::move(s));
            scores.push_back(results[k].score);
            continue;
        }
        for (auto& g : groups) {
            const std::u32string trimmed32 = PyStrip(Utf8To32(DecodeToks(g)));
            std::string trimmed;
            for (const char32_t cp : trimmed32)
                Put32(trimmed, static_cast<std::uint32_t>(cp));
            double lo = 0, hi = 0;
            bool any = false;
            for (const Tok& t : g) {
                if (IsSpaceTok(t)) continue;
                lo = any ? std::min(lo, t.x) : t.x;
                hi = any ? std::max(hi, t.x) : t.x;
                any = true;
            }
            if (trimmed.empty() || !any) continue;
            Seg s;
            s.box[0] = std::max(static_cast<float>(lo - 0.35 * h), b.x0);
            s.box[1] = b.y0;
            s.box[2] = std::min(static_cast<float>(hi + 0.35 * h), b.x1);
            s.box[3] = b.y1;
            s.text = std::move(trimmed);
            s.toks = std::move(g);
            segs.push_back(std::move(s));
            scores.push_back(results[k].score);
        }
    }
    return segs;
}

void LiteChars(LiteLine& line, const std::vector<Tok>& toks, double x0, double x1,
               const std::u32string& codepoints, SkipFn skip, const void* context) {
    line.char_x.clear();
    line.char_prob.clear();
    line.char_step = 0.0f;
    const double span = x1 - x0;
    const bool debug = std::getenv("ZUZAR_LITE_CHARS_DEBUG") != nullptr;
    if (!(span > 0) || toks.empty()) {
        if (debug) std::fprintf(stderr, "lite chars: width %g, %zu tokens\n", span, toks.size());
        return;
    }
    // Kept entries: tokens, and one gap (null) for each run of spaces between two of them.
    std::vector<const Tok*> kept;
    bool pending = false;
    for (const Tok& t : toks) {
        if (skip(t, context)) {
            if (!kept.empty()) pending = true;
            continue;
        }
        if (pending) kept.push_back(nullptr);
        kept.push_back(&t);
        pending = false;
    }
    if (kept.size() != codepoints.size()) {
        if (debug)
            std::fprintf(stderr, "lite chars: %zu tokens (%zu kept) vs %zu code points\n",
                         toks.size(), kept.size(), codepoints.size());
        return;
    }
    if (kept.empty() || !(kept.front()->step > 0)) return;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] != nullptr) {
            line.char_x.push_back(static_cast<float>((kept[i]->x - x0) / span));
            line.char_prob.push_back(kept[i]->prob);
        } else {
            const Tok* p = kept[i - 1];
            const Tok* nx = kept[i + 1];
            line.char_x.push_back(static_cast<float>(((p->x + nx->x) * 0.5 - x0) / span));
            line.char_prob.push_back(std::min(nx->prob, p->prob));
        }
    }
    line.char_step = static_cast<float>(kept.front()->step / span);
}

}  // namespace zizir::vessil
