// UTF-8 validation, decoding and lossy repair with one replacement policy for the whole
// system: each maximal subpart of an ill-formed sequence becomes one U+FFFD. A maximal
// subpart is the longest run starting at the offending byte that is a prefix of some
// well-formed sequence, or that single byte when no sequence starts with it. So "a\xE2\x82z"
// repairs to "a\uFFFDz" (E2 82 could begin U+20AC), while the surrogate lead ED A0 80 gives
// three replacements (no well-formed sequence begins ED A0).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::utf8 {

// U+FFFD REPLACEMENT CHARACTER as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes of the sequence, 1 to 4
};

// The well-formed sequence starting at byte `i`, or nothing when the bytes there are
// ill-formed (truncated, overlong, a surrogate, above U+10FFFF) or `i` is past the end.
std::optional<Decoded> decode(std::string_view text, std::size_t i);

// Length of the well-formed sequence at `i`, 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t i);

// Bytes from `i` that one U+FFFD stands for: the maximal subpart at `i` (at least one byte).
// Only meaningful where sequence_length() is 0.
std::size_t maximal_subpart(std::string_view text, std::size_t i);

// The code point at `i` as lossy() reads it: a well-formed sequence gives its scalar value,
// an ill-formed one U+FFFD standing for its maximal subpart. `length` is 0 only past the end.
Decoded decode_lossy(std::string_view text, std::size_t i);

// The code points of `text` as lossy() reads them.
std::vector<char32_t> code_points(std::string_view text);

// The number of code points in `text` as lossy() reads them.
std::size_t length(std::string_view text);

// Bytes taken by the first `count` code points of `text` as lossy() reads them (all of `text`
// when it has fewer), so a cut there never splits a sequence.
std::size_t prefix_bytes(std::string_view text, std::size_t count);

bool is_valid(std::string_view text);

// Valid UTF-8: well-formed sequences copied, each maximal subpart replaced by U+FFFD.
std::string lossy(std::string_view text);
void append_lossy(std::string& out, std::string_view text);

// Appends the encoding of a Unicode scalar value; surrogates and values above U+10FFFF are
// written as U+FFFD.
void append(std::string& out, char32_t code_point);

}  // namespace support::utf8
