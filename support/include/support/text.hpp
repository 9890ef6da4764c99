// Small text helpers shared by error messages and wire-format checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The debug rendering of a string that error texts quote values in: double quotes around
// it, with \" \\ \n \r \t \0 and \u{..} escapes for the other control characters (C0, DEL
// and C1). Other bytes are copied as they are.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes White_Space characters at both ends; ill-formed bytes stop the trimming.
std::string_view trim_unicode_white_space(std::string_view s);
inline bool is_blank(std::string_view s) {
    return trim_unicode_white_space(s).empty();
}
// Removes the ASCII white space of C's isspace (space, \t, \n, \v, \f, \r) at both ends,
// for formats that define only those.
std::string_view trim_ascii_white_space(std::string_view s);

}  // namespace support
