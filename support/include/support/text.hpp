// Small text helpers shared by error messages.
#pragma once

#include <string>
#include <string_view>

namespace support {

// The debug rendering of a string that error texts quote values in: double quotes around
// it, with \" \\ \n \r \t \0 and \u{..} escapes for the other control characters (C0, DEL
// and C1). Other bytes are copied as they are.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

}  // namespace support
