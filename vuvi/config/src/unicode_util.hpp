// Small UTF-8 and Unicode helpers shared by the component's sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnet_config::unicode_util {

// Decodes UTF-8; an invalid byte decodes to U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
bool valid_utf8(std::string_view s);
bool is_white_space(char32_t cp);
// Removes Unicode White_Space at both ends.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// Upper-case mapping of one character (full mapping; may yield several characters).
std::string to_upper_full(char32_t cp);

}  // namespace tarnet_config::unicode_util
