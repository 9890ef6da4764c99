// The generator's synthetic band font (glyphs.txt) and a white RGB page to draw it on, shared
// by the engine tests and the benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zizir/zizir.h"

namespace lite_test {

// The fixture detector knows the font's line height in detector pixels, so pages are 512
// pixels on their long side (the folder's det_long_side): detection then runs at scale 1.
struct Glyph {
    int width = 0, advance = 0, mask = 0;
};

struct Font {
    int line_h = 0, band = 0;
    std::map<char32_t, Glyph> glyphs;
};

inline const Font& TheFont() {
    static const Font f = [] {
        Font font;
        std::istringstream in(lite_test::ReadFile(Fixture("glyphs.txt")));
        std::string word;
        in >> word >> font.line_h >> font.band;
        std::string cp, script;
        Glyph g;
        while (in >> cp >> script >> g.width >> g.advance >> g.mask)
            font.glyphs[static_cast<char32_t>(std::stoul(cp, nullptr, 16))] = g;
        return font;
    }();
    return f;
}

struct Page {
    int w, h;
    std::vector<std::uint8_t> rgb;
    Page(int width, int height)
        : w(width), h(height), rgb(static_cast<std::size_t>(width) * height * 3, 255) {}
    void Ink(int x, int y, std::uint8_t v = 0) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        for (int c = 0; c < 3; ++c)
            rgb[(static_cast<std::size_t>(y) * w + x) * 3 + static_cast<std::size_t>(c)] = v;
    }
    zizir_image Image() { return zizir_image{w, h, rgb.data()}; }
};

struct Drawn {
    std::u32string text;
    int x0, y0, x1, y1;         // ink extent
    std::vector<double> lefts;  // left edge of each glyph
};

// Draws text with its top-left corner at (x, y) and returns where the ink went.
inline Drawn Draw(Page& p, int x, int y, const std::u32string& text) {
    const Font& f = TheFont();
    Drawn d{text, x, y, x, y + f.line_h, {}};
    for (const char32_t c : text) {
        const Glyph& g = f.glyphs.at(c);
        for (int b = 0; b < 7; ++b) {
            if (((g.mask >> b) & 1) == 0) continue;
            for (int yy = y + b * f.band; yy < y + (b + 1) * f.band; ++yy)
                for (int xx = x; xx < x + g.width; ++xx)
                    p.Ink(xx, yy);
        }
        d.lefts.push_back(x);
        d.x1 = x + g.width;
        x += g.advance;
    }
    return d;
}

}  // namespace lite_test
