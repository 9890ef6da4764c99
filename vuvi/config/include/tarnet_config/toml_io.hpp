// TOML text in and out, and compact JSON text out, for the configuration's value tree.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "tarnet_config/value.hpp"

namespace tarnet_config::toml_io {

// How deep tables, arrays and dotted keys may nest (the root table is level 0); a deeper
// document is refused before it is read, as the JSON reader refuses one past the same depth.
inline constexpr std::size_t kMaxNestingDepth = 128;

struct TomlSyntaxError {
    std::string message;  // the TOML reader's own description
    toml_value::Position pos;
};

// Parses a whole document; the result is a table value with positions filled in.
std::expected<toml_value::Value, TomlSyntaxError> parse_document(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a caret, then the message.
std::string render_positioned_error(std::string_view document, toml_value::Position pos,
                                    std::string_view message);

// Writes a root table as a document: plain root values first, then tables and arrays of
// tables in table order. Fails (with a message) on values TOML cannot hold (null, u64).
std::expected<std::string, std::string> write_document(const toml_value::Table& root);

// One value in inline form ("1", "\"x\"", "{ a = 1 }").
std::expected<std::string, std::string> write_inline(const toml_value::Value& v);

// One TOML date-time value (offset date-time, local date-time, local date or local time) in the
// reader's canonical form, or nothing when the text is anything else.
std::optional<toml_value::DateTime> parse_datetime(std::string_view text);

std::string quote_key(std::string_view key);
std::string quote_string(std::string_view s);

}  // namespace tarnet_config::toml_io

namespace tarnet_config::json_text {

// Compact JSON builder; callers emit keys in the order their record declares.
class Writer {
  public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void i64(std::int64_t v);
    void u64(std::uint64_t v);
    void f64(double v);               // shortest exact form; non-finite values become null
    void raw(std::string_view json);  // an already rendered JSON value
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void sep();
    std::string out_;
    bool need_comma_ = false;
};

std::string escape(std::string_view s);  // with surrounding quotes

// Conversions between the support library's JSON values and the configuration's value tree.
// JSON null stays null (readers decide what it means); integers above the signed range are kept
// as unsigned so that readers can refuse them. Object keys keep the JSON object's order.
toml_value::Value from_support_json(const support::json::Value& v);
// Date-times become {"$__toml_private_datetime": "<text>"}; objects are sorted-key JSON objects.
support::json::Value to_support_json(const toml_value::Value& v);

// A TOML value as JSON; date-times become {"$__toml_private_datetime": "<text>"}. Tables keep
// their order unless sort_keys is set.
void write_value(Writer& w, const toml_value::Value& v, bool sort_keys);

}  // namespace tarnet_config::json_text
