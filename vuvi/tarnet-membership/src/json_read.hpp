// Typed reading of the membership records' JSON, with short error texts that name the key.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/propagate.hpp"

namespace tarnet_membership::detail {

using support::json::Value;
template <class T>
using Read = std::expected<T, std::string>;

inline Read<const Value*> object_member(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::unexpected("expected a JSON object");
    const Value* v = obj.find(key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    return v;
}

inline Read<std::string> read_string(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto v, object_member(obj, key));
    auto s = v->get_string();
    if (!s) return std::unexpected(fmt::format("`{}` must be a string", key));
    return std::string(*s);
}

inline Read<std::uint64_t> read_u64(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto v, object_member(obj, key));
    auto n = v->get_u64();
    if (!n) return std::unexpected(fmt::format("`{}` must be an unsigned integer", key));
    return *n;
}

inline Read<std::uint32_t> read_u32(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto n, read_u64(obj, key));
    if (n > 0xffffffffu) return std::unexpected(fmt::format("`{}` is out of range", key));
    return static_cast<std::uint32_t>(n);
}

inline Read<bool> read_bool(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto v, object_member(obj, key));
    auto b = v->get_bool();
    if (!b) return std::unexpected(fmt::format("`{}` must be true or false", key));
    return *b;
}

// Bytes written as an array of numbers 0 to 255.
inline Read<support::Bytes> bytes_of(const Value& v, std::string_view key) {
    const auto* arr = v.get_array();
    if (arr == nullptr) return std::unexpected(fmt::format("`{}` must be an array of bytes", key));
    support::Bytes out;
    out.reserve(arr->size());
    for (const auto& e : *arr) {
        auto n = e.get_u64();
        if (!n || *n > 255) {
            return std::unexpected(fmt::format("`{}` must be an array of bytes", key));
        }
        out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
}

inline Read<support::Bytes> read_bytes(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto v, object_member(obj, key));
    return bytes_of(*v, key);
}

template <std::size_t N>
Read<std::array<std::uint8_t, N>> read_fixed(const Value& obj, std::string_view key) {
    ZZ_ASSIGN_OR_RETURN(auto b, read_bytes(obj, key));
    if (b.size() != N) return std::unexpected(fmt::format("`{}` must hold {} bytes", key, N));
    std::array<std::uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Absent or null gives nothing.
inline const Value* optional_member(const Value& obj, std::string_view key) {
    const Value* v = obj.is_object() ? obj.find(key) : nullptr;
    return v == nullptr || v->is_null() ? nullptr : v;
}

inline void write_bytes(support::json::Writer& w, std::span<const std::uint8_t> bytes) {
    w.begin_array();
    for (auto b : bytes)
        w.value(static_cast<std::uint64_t>(b));
    w.end_array();
}

}  // namespace tarnet_membership::detail
