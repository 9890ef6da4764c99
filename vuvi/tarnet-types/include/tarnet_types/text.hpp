#pragma once
// Text helpers the vuvi base components share.

#include <optional>
#include <string>
#include <string_view>

namespace tarnet_types::text {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view s);

// Forwards to support::utf8, kept for the components that call them by these names.
bool is_valid_utf8(std::string_view s);
// Each maximal subpart of an ill-formed sequence becomes one U+FFFD (support::utf8::lossy).
std::string lossy_utf8(std::string_view raw);

// The last component of a slash-separated path once trailing separators and "." components
// are set aside; nothing for an empty path, the root or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);

}  // namespace tarnet_types::text
