// In-memory TOML value tree used for everything the configuration reads and writes:
// parsed documents, retained unknown keys and the free-form values some sections hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnet_config::toml_value {

struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

// A TOML date-time kept as its canonical text (offset, local date-time, local date or time).
struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
};

struct Value;
using Array = std::vector<Value>;
// Keys in insertion order; parsed documents insert in ascending byte order.
using Table = std::vector<std::pair<std::string, Value>>;

// Null only arises from JSON input and is never a valid TOML value; u64 holds JSON integers
// above the signed range so that the readers can report them.
using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                          DateTime, Array, Table>;

struct Value {
    Data data;
    std::optional<Position> pos;  // where the value sits in the source text, when known
    bool inline_form = false;     // written inline by the source (informational only)

    Value() = default;
    Value(Data d) : data(std::move(d)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(data); }
    bool is_bool() const { return std::holds_alternative<bool>(data); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(data); }
    bool is_u64() const { return std::holds_alternative<std::uint64_t>(data); }
    bool is_float() const { return std::holds_alternative<double>(data); }
    bool is_string() const { return std::holds_alternative<std::string>(data); }
    bool is_datetime() const { return std::holds_alternative<DateTime>(data); }
    bool is_array() const { return std::holds_alternative<Array>(data); }
    bool is_table() const { return std::holds_alternative<Table>(data); }

    const std::string& as_string() const { return std::get<std::string>(data); }
    const Array& as_array() const { return std::get<Array>(data); }
    Array& as_array() { return std::get<Array>(data); }
    const Table& as_table() const { return std::get<Table>(data); }
    Table& as_table() { return std::get<Table>(data); }

    // A non-empty array whose every element is a table: written as [[key]] sections.
    bool is_array_of_tables() const;
};

// Structural equality, ignoring positions and the inline flag.
bool operator==(const Value& a, const Value& b);

const Value* find(const Table& t, std::string_view key);
Value* find(Table& t, std::string_view key);
void set(Table& t, std::string key, Value v);  // replaces an existing key or appends

// How a value is named in "invalid type: <found>, expected <what>" messages.
std::string describe(const Value& v);

}  // namespace tarnet_config::toml_value
