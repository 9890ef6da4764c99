// Hidden reasoning that models put inside their answer text, removed before the text is judged
// or reused.
#pragma once

#include <string>
#include <string_view>

namespace corvel_guardrails::content {

// Drops "<think>" blocks, then "[THINK]" blocks, and trims white space at both ends.
std::string strip_thinking_blocks(std::string_view text);
// Drops every block from `open` to its matching `close`: blocks nest, an unclosed block takes the
// rest of the text, a stray `close` stays as text. Tags match byte for byte.
std::string strip_tag_pairs(std::string_view text, std::string_view open, std::string_view close);

}  // namespace corvel_guardrails::content
