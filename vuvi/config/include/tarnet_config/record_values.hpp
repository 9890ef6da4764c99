// What every configuration record is read with and made of: the reader's error, the two written
// forms, and the small value types that several sections share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnet_config/value.hpp"

namespace tarnet_config::env_overrides {

// Where an effective setting value came from.
enum class ConfigValueSource { Env, Config, Default };
std::string_view to_string(ConfigValueSource s);

}  // namespace tarnet_config::env_overrides

namespace tarnet_config::model {

using env_overrides::ConfigValueSource;
using toml_value::Table;
using toml_value::Value;

// A reader failure: the message, the dotted key path to the offending value (outermost first)
// and, when read from text, the position of the value.
struct ReadError {
    std::string message;
    std::vector<std::string> path;
    std::optional<toml_value::Position> pos;

    std::string dotted_path() const;
    // Message followed by a line "in `<dotted path>`" when there is a path.
    std::string render_tree() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// The two written forms of every record: TOML leaves an unset value out, JSON writes the keys
// that the record's own rules name (mostly every key, an unset one as null).
enum class WriteForm { Toml, Json };

// ---- flexible setting values ----

struct BoolOrAuto {
    std::variant<bool, std::string> value;
    bool operator==(const BoolOrAuto&) const = default;
    static ReadResult<BoolOrAuto> read(const Value& v);
    Value to_value() const;
    std::string debug() const;  // Bool(true), String("auto")
};

struct BoolOrString {
    std::variant<bool, std::string> value;
    bool operator==(const BoolOrString&) const = default;
    static ReadResult<BoolOrString> read(const Value& v);
    Value to_value() const;
    std::string debug() const;
};

struct IntegerOrString {
    std::variant<std::int64_t, std::string> value;
    bool operator==(const IntegerOrString&) const = default;
    static ReadResult<IntegerOrString> read(const Value& v);
    Value to_value() const;
    std::string debug() const;
};

struct StringOrStringList {
    std::variant<std::string, std::vector<std::string>> value;
    bool operator==(const StringOrStringList&) const = default;
    static ReadResult<StringOrStringList> read(const Value& v);
    Value to_value() const;
    std::string debug() const;
};

// A reserved key that holds an empty table and nothing else.
struct ReservedObjectConfig {
    bool operator==(const ReservedObjectConfig&) const = default;
    static ReadResult<ReservedObjectConfig> read(const Value& v);
    Value to_value() const { return Value(Table{}); }
};

}  // namespace tarnet_config::model
