// Small text helpers shared by the JSON reader, the URL parser, the HTTP client and the entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent_command {

bool valid_utf8(std::string_view s);
// Decodes UTF-8, replacing invalid sequences with U+FFFD.
std::u32string decode_lossy(std::string_view s);
void append_utf8(std::string& out, std::uint32_t cp);

// Value of one hexadecimal digit, -1 for any other character.
int hex_value(char c);
// RFC 9110 token characters (header names, transfer codings).
bool is_token_char(unsigned char c);
char ascii_lower(char c);
// A header value as HTTP carries it: horizontal tabs and bytes from 0x20 on, 0x7F excepted.
bool valid_header_value(std::string_view value);

}  // namespace agent_command
