#include "tarnet_config/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "support/json.hpp"

namespace tarnet_config::toml_value {

bool Value::is_array_of_tables() const {
    if (!is_array()) return false;
    const auto& a = as_array();
    return !a.empty()
           && std::all_of(a.begin(), a.end(), [](const Value& e) { return e.is_table(); });
}

bool operator==(const Value& a, const Value& b) {
    if (a.data.index() != b.data.index()) return false;
    if (a.is_array()) {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i])) return false;
        return true;
    }
    if (a.is_table()) {
        const auto& x = a.as_table();
        const auto& y = b.as_table();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].first != y[i].first || !(x[i].second == y[i].second)) return false;
        return true;
    }
    return a.data == b.data;
}

const Value* find(const Table& t, std::string_view key) {
    for (const auto& [k, v] : t)
        if (k == key) return &v;
    return nullptr;
}

Value* find(Table& t, std::string_view key) {
    for (auto& [k, v] : t)
        if (k == key) return &v;
    return nullptr;
}

void set(Table& t, std::string key, Value v) {
    if (auto* existing = find(t, key)) {
        *existing = std::move(v);
        return;
    }
    t.emplace_back(std::move(key), std::move(v));
}

namespace {
std::string debug_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string describe(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "null";
            else if constexpr (std::is_same_v<T, bool>)
                return fmt::format("boolean `{}`", x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return fmt::format("integer `{}`", x);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return fmt::format("integer `{}`", x);
            else if constexpr (std::is_same_v<T, double>)
                return fmt::format("floating point `{}`", x);
            else if constexpr (std::is_same_v<T, std::string>)
                return "string " + debug_quote(x);
            else if constexpr (std::is_same_v<T, DateTime>)
                return "date-time " + x.text;
            else if constexpr (std::is_same_v<T, Array>)
                return "sequence";
            else
                return "map";
        },
        v.data);
}

}  // namespace tarnet_config::toml_value
