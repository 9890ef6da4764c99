#include "json_util.hpp"

#include <algorithm>

namespace corvel_inference_api::detail {

json::Result<std::size_t> decode_variant(const json::Value& v,
                                         std::span<const std::string_view> names) {
    auto lookup = [&](std::string_view name) -> json::Result<std::size_t> {
        auto it = std::ranges::find(names, name);
        if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
        return std::unexpected(json::Error::unknown_variant(
                                   name, std::vector<std::string_view>(names.begin(), names.end()))
                                   .at(v));
    };
    if (auto s = v.get_string()) return lookup(*s);
    if (const auto* o = v.get_object()) {
        if (o->size() != 1)
            return std::unexpected(
                json::Error::custom("invalid value: map, expected map with a single key").at(v));
        const auto& member = *o->begin();
        auto index = lookup(member.key);
        if (!index) return index;
        if (!member.value.is_null())
            return std::unexpected(json::Error::invalid_type(member.value, "unit variant"));
        return index;
    }
    return std::unexpected(json::Error::invalid_type(v, "string or map"));
}

std::optional<std::vector<std::string>> string_list(const json::Value& v) {
    const json::Array* items = v.get_array();
    if (!items) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto s = item.get_string();
        if (!s) return std::nullopt;
        out.emplace_back(*s);
    }
    return out;
}

std::optional<std::vector<std::int32_t>> token_ids(const json::Value& v) {
    const json::Array* items = v.get_array();
    if (!items) return std::nullopt;
    std::vector<std::int32_t> ids;
    ids.reserve(items->size());
    for (const auto& item : *items) {
        auto n = item.get_i64();
        if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
        ids.push_back(static_cast<std::int32_t>(*n));
    }
    return ids;
}

std::optional<std::vector<std::vector<std::int32_t>>> token_id_lists(const json::Value& v) {
    const json::Array* items = v.get_array();
    if (!items) return std::nullopt;
    std::vector<std::vector<std::int32_t>> lists;
    lists.reserve(items->size());
    for (const auto& item : *items) {
        auto ids = token_ids(item);
        if (!ids) return std::nullopt;
        lists.push_back(std::move(*ids));
    }
    return lists;
}

json::Object unknown_members(const json::Object& object, std::span<const std::string_view> known) {
    json::Object out;
    for (const auto& [key, value] : object)
        if (std::ranges::find(known, key) == known.end()) out.insert_or_assign(key, value);
    return out;
}

void write_members(json::Writer& w, const json::Object& members,
                   std::span<const std::string_view> written) {
    std::vector<const json::Member*> sorted;
    for (const auto& m : members)
        if (std::ranges::find(written, m.key) == written.end()) sorted.push_back(&m);
    // Insertion-ordered maps are written sorted like every other map of a request.
    if (members.is_ordered())
        std::ranges::sort(sorted, {},
                          [](const json::Member* m) { return std::string_view(m->key); });
    for (const auto* m : sorted)
        w.key(m->key).value(m->value);
}

}  // namespace corvel_inference_api::detail

namespace corvel_inference_api::detail {
json::Status check_positional_length(const json::Value& array, std::size_t required,
                                     std::size_t fields, std::string_view record) {
    std::size_t n = array.as_array().size();
    if (n < required)
        return std::unexpected(json::Error::custom("invalid length " + std::to_string(n)
                                                   + ", expected " + std::string(record) + " with "
                                                   + std::to_string(fields) + " elements")
                                   .at(array));
    if (n > fields)
        return std::unexpected(json::Error::custom("invalid length " + std::to_string(n)
                                                   + ", expected fewer elements in array")
                                   .at(array));
    return {};
}
}  // namespace corvel_inference_api::detail
