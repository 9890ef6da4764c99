#include "tarnet_types/runtime.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace tarnet_types::runtime {

namespace {
constexpr std::string_view kWire[] = {"auto", "cpu", "cuda", "rocm", "metal", "vulkan"};
constexpr std::string_view kDebug[] = {"Auto", "Cpu", "Cuda", "Rocm", "Metal", "Vulkan"};
}  // namespace

std::optional<ModelRuntimeKind> ModelRuntimeKind::parse_str(std::string_view text) {
    std::string_view trimmed = support::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    std::string lower(trimmed);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int i = 0; i < 6; ++i)
        if (kWire[i] == lower) return ModelRuntimeKind(static_cast<Value>(i));
    return std::nullopt;
}

std::string_view ModelRuntimeKind::as_str() const {
    return kWire[value_];
}
std::string_view ModelRuntimeKind::debug_name() const {
    return kDebug[value_];
}

std::expected<ModelRuntimeKind, std::string> ModelRuntimeKind::read_string(std::string_view text) {
    if (auto k = parse_str(text)) return *k;
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `auto`, `cpu`, `cuda`, `rocm`, `metal`, `vulkan`",
        text));
}

std::string ModelRuntimeKind::type_error(std::string_view found) {
    return fmt::format("invalid type: {}, expected a string", found);
}

support::json::Result<ModelRuntimeKind> ModelRuntimeKind::from_json(const support::json::Value& v) {
    auto s = v.get_string();
    if (!s) return std::unexpected(support::json::Error::invalid_type(v, "a string"));
    auto k = read_string(*s);
    if (!k) return std::unexpected(support::json::Error::custom(k.error()));
    return *k;
}

}  // namespace tarnet_types::runtime
