// JSON values, the reader and the compact writer. Objects keep their members sorted by key (byte
// order), so every generic value this program writes lists members in ascending key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace agent_command {

struct Json {
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v;

    Json() : v(nullptr) {}
    Json(std::nullptr_t) : v(nullptr) {}
    Json(bool b) : v(b) {}
    Json(int i) : v(static_cast<std::int64_t>(i)) {}
    Json(std::int64_t i) : v(i) {}
    Json(std::uint64_t u) : v(u) {}
    Json(double d) : v(d) {}
    Json(const char* s) : v(std::string(s)) {}
    Json(std::string s) : v(std::move(s)) {}
    Json(Array a) : v(std::move(a)) {}
    Json(Object o) : v(std::move(o)) {}

    bool is_object() const { return std::holds_alternative<Object>(v); }
    bool is_array() const { return std::holds_alternative<Array>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    // Member lookup on an object; null when this is not an object or has no such member.
    const Json* get(std::string_view key) const;
    bool operator==(const Json&) const = default;
};

// Parses exactly one JSON value surrounded by optional JSON whitespace. Error texts end with
// " at line L column C".
Result<Json> parse_json(std::string_view text);
// Compact JSON text, object members in ascending key order.
std::string write_json(const Json& value);
// A JSON string literal with standard escaping.
std::string json_quote(std::string_view s);
// Names a value the way type errors do: "null", "boolean `true`", "string \"x\"", "map", ...
std::string describe(const Json& v);

// The reader behind parse_json, open to readers of fixed records (the connection record) that
// walk an object member by member and need the same error texts and positions.
class JsonReader {
  public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    // Error at the current position (bytes consumed so far on this line).
    Error fail(std::string_view what) const { return fail_at(what, pos_); }
    Error fail_at(std::string_view what, std::size_t consumed) const;
    // Error pointing at the next (peeked) byte.
    Error fail_peek(std::string_view what) const { return fail_at(what, pos_ + 1); }

    void skip_ws();
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void bump() { ++pos_; }
    // Fails with "trailing characters" unless only whitespace is left.
    Result<void> finish();

    Result<Json> value(int depth = 0);
    // Object members: key() and colon() before a member value, object_next() after it (true
    // when another member follows, false at the closing brace).
    Result<std::string> key();
    Result<void> colon();
    Result<bool> object_next();
    // A string literal; the reader stands on its opening quote.
    Result<std::string> string();

  private:
    Result<std::uint32_t> hex4();
    Result<Json> ident(std::string_view word, Json v);
    Result<Json> number();

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace agent_command
