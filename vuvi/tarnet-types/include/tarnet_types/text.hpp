#pragma once
// Text helpers the vuvi base components share.

#include <optional>
#include <string>
#include <string_view>

namespace tarnet_types::text {

// The last component of a slash-separated path once trailing separators and "." components
// are set aside; nothing for an empty path, the root or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);

// Full Unicode lower-casing of UTF-8 text (locale-independent).
std::string lower_full(std::string_view text);

}  // namespace tarnet_types::text
