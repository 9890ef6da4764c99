// The rewrite that lets the driver specialise the main compute program by operation mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zizir::detail {

// Replaces every `params.mode` that is not followed by an identifier character with
// `zizir_mode()` and inserts, just before the entry point, the specialisation constants and
// the function that combines the fixed low 16 bits with the high bits of the pushed word.
// Returns nothing when no occurrence was replaced or the entry point is missing; the
// program is then built unspecialised.
std::optional<std::string> RewriteModeSource(std::string_view source, int* replaced = nullptr);

}  // namespace zizir::detail
