// Reading and writing helpers shared by the wire types of this component.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace corvel_inference_api::detail {
namespace json = support::json;

// Nearest single-precision value; magnitudes beyond its range become infinities (the
// conversion itself would be undefined there).
inline float narrow_to_f32(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from there on rounding goes to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(d) >= kOverflow)
        return d < 0 ? -std::numeric_limits<float>::infinity()
                     : std::numeric_limits<float>::infinity();
    if (std::fabs(d) > kMax)
        return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Any JSON number as f32 ("invalid type: string \"x\", expected f32" otherwise).
inline json::Result<float> decode_f32(const json::Value& v) {
    if (auto d = v.get_f64()) return narrow_to_f32(*d);
    return std::unexpected(json::Error::invalid_type(v, "f32"));
}

// A float as an in-memory JSON number of exactly the same value (0.7f -> 0.699999988079071);
// not finite -> null.
inline json::Value widened(float f) {
    if (!std::isfinite(f)) return json::Value();
    return json::Value(static_cast<double>(f));
}
inline json::Value widened(const std::optional<float>& f) {
    return f ? widened(*f) : json::Value();
}

// A unit enumeration given as its wire name or as the one-key object {"name": null}.
// Returns the index of the name in `names`.
json::Result<std::size_t> decode_variant(const json::Value& v,
                                         std::span<const std::string_view> names);

// Members of `object` whose keys are not in `known`, in key order.
json::Object unknown_members(const json::Object& object, std::span<const std::string_view> known);
inline json::Object unknown_members(const json::Object& object,
                                    std::initializer_list<std::string_view> known) {
    return unknown_members(object, std::span<const std::string_view>(known.begin(), known.size()));
}

// Writes every member of a sorted map as a member of the object being written. Keys in
// `written` (the record's own keys, already written) are left out: a map filled in code could
// hold one, and the record must not come out with a repeated key.
void write_members(json::Writer& w, const json::Object& members,
                   std::span<const std::string_view> written = {});
inline void write_members(json::Writer& w, const json::Object& members,
                          std::initializer_list<std::string_view> written) {
    write_members(w, members, std::span<const std::string_view>(written.begin(), written.size()));
}

// A record's compact JSON text, through its write_json.
template <class T>
std::string json_text(const T& record) {
    std::string out;
    json::Writer w(out);
    record.write_json(w);
    return out;
}

// A record as an in-memory value (objects become sorted maps).
template <class T>
json::Value json_value(const T& record) {
    return json::parse(json_text(record)).value_or(json::Value());
}

// An object with string keys as a sorted map; anything else as an invalid type.
inline json::Result<json::Object> decode_map(const json::Value& v) {
    if (const auto* o = v.get_object()) {
        json::Object sorted;
        for (const auto& [k, item] : *o)
            sorted.insert_or_assign(k, item);
        return sorted;
    }
    return std::unexpected(json::Error::invalid_type(v, "a map"));
}

// Non-negative integer that fits u32 ("must be an integer" checks of the request normalisers).
inline std::optional<std::uint32_t> as_u32(const json::Value& v) {
    if (v.is_u64() && v.as_u64() <= 0xffffffffull) return static_cast<std::uint32_t>(v.as_u64());
    return std::nullopt;
}

// Untagged prompt and input shapes: an array of strings, of token ids within signed 32-bit,
// or of such id arrays; nothing when the value is not that shape.
std::optional<std::vector<std::string>> string_list(const json::Value& v);
std::optional<std::vector<std::int32_t>> token_ids(const json::Value& v);
std::optional<std::vector<std::vector<std::int32_t>>> token_id_lists(const json::Value& v);

}  // namespace corvel_inference_api::detail

namespace corvel_inference_api::detail {
// The reader's positional form of a record: a JSON array of its values in declaration order.
// Fewer than `required` elements or more than `fields` are refused as serde words it.
json::Status check_positional_length(const json::Value& array, std::size_t required,
                                     std::size_t fields, std::string_view record);
}  // namespace corvel_inference_api::detail
