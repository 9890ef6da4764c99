#include "codec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "tarnet_config/toml_io.hpp"

namespace tarnet_config::model::codec {

using toml_value::describe;

ReadError fail_at(const Value& v, std::string message) {
    return ReadError{std::move(message), {}, v.pos};
}

ReadError invalid_type(const Value& v, std::string_view expected) {
    return fail_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

ReadError invalid_length(const Value& v, std::size_t n, std::string_view expected) {
    return fail_at(v, fmt::format("invalid length {}, expected {}", n, expected));
}

ReadError under(ReadError e, std::string key) {
    e.path.insert(e.path.begin(), std::move(key));
    return e;
}

ReadError under_index(ReadError e, std::size_t i) {
    return under(std::move(e), fmt::format("[{}]", i));
}

std::string expected_names(const std::vector<std::string_view>& names) {
    std::string out;
    if (names.size() > 2) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " or " : ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

ReadError unknown_field(const Value& v, std::string_view key,
                        const std::vector<std::string_view>& names) {
    if (names.empty())
        return fail_at(v, fmt::format("unknown field `{}`, there are no fields", key));
    return fail_at(v, fmt::format("unknown field `{}`, expected {}", key, expected_names(names)));
}

Value int_value(std::uint64_t u) {
    Value v;
    if (u > static_cast<std::uint64_t>(INT64_MAX))
        v.data.emplace<std::uint64_t>(u);
    else
        v.data.emplace<std::int64_t>(static_cast<std::int64_t>(u));
    return v;
}

Value signed_value(std::int64_t i) {
    Value v;
    v.data.emplace<std::int64_t>(i);
    return v;
}

Value string_list_value(const std::vector<std::string>& l) {
    Array a;
    for (const auto& s : l)
        a.emplace_back(s);
    return Value(std::move(a));
}

Value datetime_as_text(const Value& v, const Ctx& c) {
    if (!c.datetime_text || !v.is_datetime()) return v;
    Value out(std::get<toml_value::DateTime>(v.data).text);
    out.pos = v.pos;
    return out;
}

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.is_int()) {
        auto i = std::get<std::int64_t>(v.data);
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return std::unexpected(
                fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", i, name)));
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_u64()) {
        auto u = std::get<std::uint64_t>(v.data);
        if (u > max)
            return std::unexpected(
                fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", u, name)));
        return u;
    }
    return std::unexpected(invalid_type(v, name));
}

ReadResult<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                     std::string_view name) {
    if (v.is_int()) {
        auto i = std::get<std::int64_t>(v.data);
        if (i < min || i > max)
            return std::unexpected(
                fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", i, name)));
        return i;
    }
    if (v.is_u64())
        return std::unexpected(fail_at(v, fmt::format("invalid value: integer `{}`, expected {}",
                                                      std::get<std::uint64_t>(v.data), name)));
    return std::unexpected(invalid_type(v, name));
}

ReadResult<double> read_f64(const Value& v) {
    if (v.is_float()) return std::get<double>(v.data);
    if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.data));
    if (v.is_u64()) return static_cast<double>(std::get<std::uint64_t>(v.data));
    return std::unexpected(invalid_type(v, "f64"));
}

ReadResult<bool> read_bool(const Value& v) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    return std::get<bool>(v.data);
}

ReadResult<std::string> read_string(const Value& v, const Ctx& c, std::string_view expected) {
    Value x = datetime_as_text(v, c);
    if (!x.is_string()) return std::unexpected(invalid_type(x, expected));
    return x.as_string();
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v, const Ctx& c) {
    return Codec<std::vector<std::string>>::read(v, c);
}

ReadResult<Value> read_any(const Value& v, const Ctx& c, bool nested) {
    if (c.datetime_text && v.is_datetime()) return datetime_as_text(v, c);
    if (v.is_null())
        return std::unexpected(
            fail_at(v, fmt::format("invalid type: {}, expected any valid TOML value",
                                   nested || c.null_as_unit ? "unit value" : "null")));
    if (v.is_u64()) return std::unexpected(fail_at(v, "u64 value was too large"));
    if (v.is_array()) {
        Value out(Array{});
        out.pos = v.pos;
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto x = read_any(a[i], c, true);
            if (!x) return std::unexpected(under_index(std::move(x.error()), i));
            out.as_array().push_back(std::move(*x));
        }
        return out;
    }
    if (v.is_table()) {
        const auto& t = v.as_table();
        if (c.json && t.size() == 1 && t[0].first == "$__toml_private_datetime"
            && t[0].second.is_string()) {
            auto parsed = toml_io::parse_datetime(t[0].second.as_string());
            if (!parsed)
                return std::unexpected(
                    fail_at(v, fmt::format("invalid value: {}, expected a TOML date-time",
                                           describe(t[0].second))));
            Value out(std::move(*parsed));
            out.pos = v.pos;
            return out;
        }
        Value out(Table{});
        out.pos = v.pos;
        for (const auto& [k, e] : t) {
            auto x = read_any(e, c, true);
            if (!x) return std::unexpected(under(std::move(x.error()), k));
            out.as_table().emplace_back(k, std::move(*x));
        }
        auto& ot = out.as_table();
        std::stable_sort(ot.begin(), ot.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }
    return v;
}

ReadResult<std::map<std::string, Value>> read_map(const Value& v, const Ctx& c,
                                                  std::string_view expected) {
    if (!v.is_table()) return std::unexpected(invalid_type(v, expected));
    std::map<std::string, Value> out;
    for (const auto& [k, e] : v.as_table()) {
        auto x = read_any(e, c);
        if (!x) return std::unexpected(under(std::move(x.error()), k));
        out.insert_or_assign(k, std::move(*x));
    }
    return out;
}

Value map_value(const std::map<std::string, Value>& m) {
    Table t;
    for (const auto& [k, v] : m)
        t.emplace_back(k, v);
    return Value(std::move(t));
}

namespace {

std::string_view kind_word(const Value& v) {
    if (v.is_string()) return "string";
    if (v.is_int() || v.is_u64()) return "integer";
    if (v.is_float()) return "float";
    if (v.is_bool()) return "boolean";
    if (v.is_datetime()) return "datetime";
    if (v.is_array()) return "array";
    if (v.is_table()) return "table";
    return "null";
}

ReadResult<std::size_t> match_name(const Value& at, std::string_view text,
                                   const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return std::unexpected(
        fail_at(at, fmt::format("unknown variant `{}`, expected {}", text, expected_names(names))));
}

}  // namespace

ReadResult<std::size_t> read_unit_enum(const Value& v, const Ctx& c,
                                       const std::vector<std::string_view>& names) {
    if (v.is_string()) return match_name(v, v.as_string(), names);
    if (v.is_table()) {
        const auto& t = v.as_table();
        if (t.size() != 1) {
            if (c.json)
                return std::unexpected(
                    fail_at(v, "invalid value: map, expected map with a single key"));
            return std::unexpected(
                fail_at(v, t.empty() ? "wanted exactly 1 element, found 0 elements"
                                     : "wanted exactly 1 element, more than 1 element"));
        }
        ZZ_ASSIGN_OR_RETURN(auto i, match_name(v, t[0].first, names));
        const Value& inner = t[0].second;
        if (inner.is_null()) return i;
        if (inner.is_table()) {
            if (!inner.as_table().empty())
                return std::unexpected(fail_at(inner, "expected empty table"));
            return i;
        }
        if (inner.is_array()) {
            if (!inner.as_array().empty())
                return std::unexpected(fail_at(inner, "expected empty array"));
            return i;
        }
        return std::unexpected(
            fail_at(inner, fmt::format("expected table, found {}", kind_word(inner))));
    }
    return std::unexpected(invalid_type(v, c.json ? "string or map" : "string only"));
}

std::string debug_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci: [-]D[.DDD]e[+-]XX
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    auto e = body.find('e');
    std::string mant = body.substr(0, e);
    int exp = std::stoi(body.substr(e + 1));
    std::string digits;
    for (char ch : mant)
        if (ch != '.') digits += ch;
    double mag = std::fabs(d);
    std::string out;
    if (mag >= 1e16 || mag < 1e-4) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}", exp);
    } else if (exp >= 0) {
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return neg ? "-" + out : out;
}

}  // namespace tarnet_config::model::codec
