#include "mode_rewrite.h"

#include <cctype>

namespace zizir::detail {

namespace {

constexpr std::string_view kUse = "params.mode";
constexpr std::string_view kEntry = "void main()";
constexpr std::string_view kPreamble =
    "#define ZIZIR_MODE_REWRITTEN 1\n"
    "layout(constant_id = 0) const uint zizir_fixed_mode = 0u;\n"
    "layout(constant_id = 1) const bool zizir_has_fixed_mode = false;\n"
    "uint zizir_mode() {\n"
    "    return zizir_has_fixed_mode ? (zizir_fixed_mode | (params.mode & 0xffff0000u)) : "
    "params.mode;\n"
    "}\n\n";

bool IdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

std::optional<std::string> RewriteModeSource(std::string_view source, int* replaced) {
    std::string out;
    out.reserve(source.size() + kPreamble.size() + 256);
    int count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = source.find(kUse, pos);
        if (hit == std::string_view::npos) break;
        const std::size_t after = hit + kUse.size();
        out.append(source.substr(pos, hit - pos));
        if (after < source.size() && IdentifierChar(source[after])) {
            out.append(kUse);
        } else {
            out.append("zizir_mode()");
            ++count;
        }
        pos = after;
    }
    out.append(source.substr(pos));
    if (replaced != nullptr) *replaced = count;
    if (count == 0) return std::nullopt;
    const std::size_t entry = out.find(kEntry);
    if (entry == std::string::npos) return std::nullopt;
    out.insert(entry, kPreamble);
    return out;
}

}  // namespace zizir::detail
