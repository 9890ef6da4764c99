// Types and helpers shared by the stages of the lite pipeline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zizir::vessil {

struct LiteLine;

// A detected box: edges and the mean text probability of its component.
struct Box5 {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float score = 0;
};

// One recognition strip of rec_height rows.
struct Crop {
    std::int32_t width = 0;
    std::vector<float> pixels;
};

// One decoded character token.
struct Tok {
    bool has_text = false;
    std::int64_t label = 0;
    std::u32string text;
    double x = 0.0;     // page x of the centre of the step that opened the token
    float prob = 0.0f;  // that step's probability
    double step = 0.0;  // one recogniser step in page pixels
};

// The recognition of one box.
struct RecOut {
    std::string text;
    double score = 0.0;
    std::vector<Tok> toks;
};

using LineBox = std::array<float, 4>;

// NumPy's float32 pairwise summation.
float PairSum(const float* values, std::size_t count);
// The code points without leading and trailing white space.
std::u32string PyStrip(const std::u32string& s);
// e^x as NumPy's AVX2 / AVX-512F float32 loops compute it.
float NpExpSimd(float x);
// The natural logarithm as NumPy's AVX2 / AVX-512F float32 loops compute it.
float NpLogSimd(float x);

// Per code point positions and probabilities of a line from its tokens (skip tells which
// tokens are spaces); no data when they cannot be matched to the text.
using SkipFn = bool (*)(const Tok&, const void*);
void LiteChars(LiteLine& line, const std::vector<Tok>& toks, double x0, double x1,
               const std::u32string& codepoints, SkipFn skip, const void* context);

// Formats with "%.*f" and reads the text back: the rounding of the result coordinates.
double RoundText(double v, int digits);

}  // namespace zizir::vessil
