// The one reader and writer behind every configuration record: a record lists its keys in
// declaration order, each with how its value is read and written, and the generic code below
// reads it from a table or a positional array and writes it back in the TOML or JSON form.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/propagate.hpp"
#include "tarnet_config/record_values.hpp"

namespace tarnet_config::model::codec {

using toml_value::Array;
using Form = WriteForm;

// What the readers need to know about their input.
struct Ctx {
    bool json = false;           // read from JSON: null, integers above the signed range
    bool datetime_text = false;  // a TOML date-time reads as its text (request defaults, rows)
    bool null_as_unit = false;   // a free value's own JSON null is named "unit value"
};

// ---- errors ----

ReadError fail_at(const Value& v, std::string message);
ReadError invalid_type(const Value& v, std::string_view expected);
ReadError invalid_length(const Value& v, std::size_t n, std::string_view expected);
ReadError under(ReadError e, std::string key);
ReadError under_index(ReadError e, std::size_t i);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(const std::vector<std::string_view>& names);
ReadError unknown_field(const Value& v, std::string_view key,
                        const std::vector<std::string_view>& names);

// ---- value helpers ----

Value int_value(std::uint64_t u);
Value signed_value(std::int64_t i);
Value string_list_value(const std::vector<std::string>& l);
// A date-time as its text when the context asks for it; otherwise the value itself.
Value datetime_as_text(const Value& v, const Ctx& c);

ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
ReadResult<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                     std::string_view name);
ReadResult<double> read_f64(const Value& v);
ReadResult<bool> read_bool(const Value& v);
ReadResult<std::string> read_string(const Value& v, const Ctx& c,
                                    std::string_view expected = "a string");
ReadResult<std::vector<std::string>> read_string_list(const Value& v, const Ctx& c);

// Any TOML value, as a free-form setting holds it: tables keep their keys in byte order; from
// JSON a null has no TOML form, an integer above the signed range neither, and the date-time
// marker object becomes a date-time again.
// A free TOML value; a JSON null nested inside it is named "unit value", its own null "null"
// unless the context says otherwise.
ReadResult<Value> read_any(const Value& v, const Ctx& c, bool nested = false);
ReadResult<std::map<std::string, Value>> read_map(const Value& v, const Ctx& c,
                                                  std::string_view expected = "a map");
Value map_value(const std::map<std::string, Value>& m);

// ---- codecs by type ----

template <typename T, typename = void>
struct Codec;

template <>
struct Codec<bool> {
    static ReadResult<bool> read(const Value& v, const Ctx&) { return read_bool(v); }
    static Value write(bool b, Form) { return Value(b); }
};

template <>
struct Codec<std::string> {
    static ReadResult<std::string> read(const Value& v, const Ctx& c) { return read_string(v, c); }
    static Value write(const std::string& s, Form) { return Value(s); }
};

template <typename I>
requires(std::is_integral_v<I> && !std::same_as<I, bool>) struct Codec<I> {
    static constexpr std::string_view name() {
        if constexpr (std::same_as<I, std::uint16_t>) return "u16";
        if constexpr (std::same_as<I, std::uint32_t>) return "u32";
        if constexpr (std::same_as<I, std::uint64_t>) return "u64";
        if constexpr (std::same_as<I, std::int32_t>) return "i32";
        if constexpr (std::same_as<I, std::int64_t>) return "i64";
    }
    static ReadResult<I> read(const Value& v, const Ctx&) {
        if constexpr (std::is_unsigned_v<I>) {
            ZZ_ASSIGN_OR_RETURN(auto u, read_unsigned(v, std::numeric_limits<I>::max(), name()));
            return static_cast<I>(u);
        } else {
            ZZ_ASSIGN_OR_RETURN(auto i, read_signed(v, std::numeric_limits<I>::min(),
                                                    std::numeric_limits<I>::max(), name()));
            return static_cast<I>(i);
        }
    }
    static Value write(I x, Form) {
        if constexpr (std::is_unsigned_v<I>)
            return int_value(static_cast<std::uint64_t>(x));
        else
            return signed_value(static_cast<std::int64_t>(x));
    }
};

template <>
struct Codec<double> {
    static ReadResult<double> read(const Value& v, const Ctx&) { return read_f64(v); }
    static Value write(double d, Form) { return Value(d); }
};

template <>
struct Codec<Value> {
    static ReadResult<Value> read(const Value& v, const Ctx& c) { return read_any(v, c); }
    static Value write(const Value& v, Form) { return v; }
};

template <>
struct Codec<std::map<std::string, Value>> {
    static ReadResult<std::map<std::string, Value>> read(const Value& v, const Ctx& c) {
        return read_map(v, c);
    }
    static Value write(const std::map<std::string, Value>& m, Form) { return map_value(m); }
};

// The untagged two-form values read their input as it stands, a date-time as its text where the
// context says so.
template <typename F>
requires(
    std::same_as<
        F,
        BoolOrAuto> || std::same_as<F, BoolOrString> || std::same_as<F, IntegerOrString> || std::same_as<F, StringOrStringList> || std::same_as<F, ReservedObjectConfig>) struct
    Codec<F> {
    static ReadResult<F> read(const Value& v, const Ctx& c) {
        return F::read(datetime_as_text(v, c));
    }
    static Value write(const F& f, Form) { return f.to_value(); }
};

// ---- unit enumerations ----

// Spellings of an enumeration, in the order of its values (value i is names[i]).
template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::names;
};

// A unit enumeration: one of its spellings, exactly; or a table with one entry naming it whose
// value is empty (an empty table or array, or JSON null).
ReadResult<std::size_t> read_unit_enum(const Value& v, const Ctx& c,
                                       const std::vector<std::string_view>& names);

template <NamedEnum E>
std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <NamedEnum E>
struct Codec<E> {
    static ReadResult<E> read(const Value& v, const Ctx& c) {
        static const std::vector<std::string_view> names(EnumNames<E>::names.begin(),
                                                         EnumNames<E>::names.end());
        ZZ_ASSIGN_OR_RETURN(auto i, read_unit_enum(v, c, names));
        return static_cast<E>(i);
    }
    static Value write(E e, Form) { return Value(std::string(enum_name(e))); }
};

// ---- records ----

template <typename R>
struct Field {
    std::string_view key;
    // Reads a value that is not JSON null (or any value when `nullable` is false) into `r`.
    std::function<ReadResult<void>(R& r, const Value& v, const Ctx& c)> read;
    // Appends the field's written entries (none when left out).
    std::function<void(const R& r, Form f, Table& out)> write;
    bool nullable = true;   // JSON null leaves the field at its default
    bool required = false;  // "missing field" when absent
};

// How a record is named and read: a specialisation gives `expecting` ("struct X"), `strict`
// (unknown keys refused, or skipped), `length_expecting` (the text of a positional form that is
// too short for a required field) and `fields()` in declaration order.
template <typename R>
struct RecordInfo;

template <typename R>
concept IsRecord = requires {
    RecordInfo<R>::expecting;
};

enum class JsonUnset { Null, Omit };

// An optional key: written when set; in JSON an unset one is null (or left out).
template <typename R, typename T>
Field<R> opt(std::string_view key, std::optional<T> R::*m, JsonUnset unset = JsonUnset::Null) {
    return Field<R>{key,
                    [m](R& r, const Value& v, const Ctx& c) -> ReadResult<void> {
                        ZZ_ASSIGN_OR_RETURN(auto x, Codec<T>::read(v, c));
                        r.*m = std::move(x);
                        return {};
                    },
                    [m, key, unset](const R& r, Form f, Table& out) {
                        if (r.*m)
                            out.emplace_back(std::string(key), Codec<T>::write(*(r.*m), f));
                        else if (f == Form::Json && unset == JsonUnset::Null)
                            out.emplace_back(std::string(key), Value());
                    },
                    true, false};
}

// A key with a default value: always written; JSON null is a type error.
template <typename R, typename T>
Field<R> val(std::string_view key, T R::*m) {
    return Field<R>{key,
                    [m](R& r, const Value& v, const Ctx& c) -> ReadResult<void> {
                        ZZ_ASSIGN_OR_RETURN(auto x, Codec<T>::read(v, c));
                        r.*m = std::move(x);
                        return {};
                    },
                    [m, key](const R& r, Form f, Table& out) {
                        out.emplace_back(std::string(key), Codec<T>::write(r.*m, f));
                    },
                    false, false};
}

// A required key: always written; absent is "missing field".
template <typename R, typename T>
Field<R> req(std::string_view key, T R::*m) {
    auto f = val(key, m);
    f.required = true;
    return f;
}

template <typename R>
std::vector<std::string_view> field_names() {
    std::vector<std::string_view> out;
    for (const auto& f : RecordInfo<R>::fields())
        out.push_back(f.key);
    return out;
}

template <typename R>
ReadResult<void> read_field(R& r, const Field<R>& f, const Value& v, const Ctx& c) {
    if (v.is_null() && f.nullable) return {};
    return f.read(r, v, c);
}

template <typename R>
ReadResult<R> read_record(const Value& v, const Ctx& c) {
    using Info = RecordInfo<R>;
    const auto& fields = Info::fields();
    R r{};
    if (v.is_table()) {
        std::vector<const std::pair<std::string, Value>*> pairs;
        for (const auto& kv : v.as_table())
            pairs.push_back(&kv);
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        std::vector<bool> seen(fields.size(), false);
        for (const auto* kv : pairs) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != kv->first)
                ++i;
            if (i == fields.size()) {
                if (Info::strict)
                    return std::unexpected(unknown_field(kv->second, kv->first, field_names<R>()));
                continue;
            }
            if (seen[i])
                return std::unexpected(fail_at(kv->second, "duplicate field `" + kv->first + "`"));
            seen[i] = true;
            auto done = read_field(r, fields[i], kv->second, c);
            if (!done) return std::unexpected(under(std::move(done.error()), kv->first));
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return std::unexpected(
                    fail_at(v, "missing field `" + std::string(fields[i].key) + "`"));
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() > fields.size())
            return std::unexpected(invalid_length(v, a.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < a.size(); ++i)
            ZZ_RETURN_IF_ERROR(read_field(r, fields[i], a[i], c));
        for (std::size_t i = a.size(); i < fields.size(); ++i)
            if (fields[i].required)
                return std::unexpected(invalid_length(v, i, Info::length_expecting));
    } else {
        return std::unexpected(invalid_type(v, Info::expecting));
    }
    return r;
}

template <typename R>
Table write_record(const R& r, Form f) {
    Table out;
    for (const auto& field : RecordInfo<R>::fields())
        field.write(r, f, out);
    return out;
}

template <IsRecord R>
struct Codec<R> {
    static ReadResult<R> read(const Value& v, const Ctx& c) { return read_record<R>(v, c); }
    static Value write(const R& r, Form f) { return Value(write_record(r, f)); }
};

// A list: an array whose elements are read in order; an error names the element's position.
template <typename T>
struct Codec<std::vector<T>> {
    static ReadResult<std::vector<T>> read(const Value& v, const Ctx& c) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        const auto& a = v.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto x = Codec<T>::read(a[i], c);
            if (!x) return std::unexpected(under_index(std::move(x.error()), i));
            out.push_back(std::move(*x));
        }
        return out;
    }
    static Value write(const std::vector<T>& l, Form f) {
        Array a;
        for (const auto& x : l)
            a.push_back(Codec<T>::write(x, f));
        return Value(std::move(a));
    }
};

// Debug rendering of floats for the records' diagnostic texts (strings use
// support::debug_quoted). Shortest round-trip form with a fractional part, exponent form at or
// above 1e16 and for non-zero magnitudes below 1e-4 (1.0, 0.5, 1e-5, 1e16, NaN, inf).
std::string debug_float(double d);

}  // namespace tarnet_config::model::codec
