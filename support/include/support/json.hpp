// JSON values, parsing, writing and typed record reading.
//
// The texts of every error (syntax and typed-reading alike) follow the wording and the
// positions that the system's peers expect ("expected value at line 1 column 1",
// "missing field `model`", "invalid type: integer `1`, expected a boolean", ...).
//
// Quick tour:
//   auto v = support::json::parse(text);               // Result<Value>
//   std::string s = support::json::to_string(*v);       // compact; to_string_pretty() for 2-space
//
//   // Reading a record: errors are reported in the order a streaming reader meets them
//   // (first fault in text order, missing fields last) with " at line L column C".
//   Result<Msg> read_msg(const Value& v) {
//       ObjectReader r(v, "struct Msg", Unknown::deny);
//       Msg m;
//       r.required("role", m.role);                    // any type with a Decode<T>
//       r.optional("name", m.name);                    // std::optional<T>: absent or null
//       r.required("parts", m.parts, read_part);       // custom reader: Result<T>(const Value&)
//       ZZ_RETURN_IF_ERROR(r.finish());                // support/propagate.hpp
//       return m;
//   }
//   auto msg = support::json::from_str(text, read_msg);  // parse + read + positions
//
//   // Writing a record in field order:
//   std::string out; Writer w(out);
//   w.begin_object().member("role", "user").member("n", 3).end_object();
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::json {

class Value;
class Object;
using Array = std::vector<Value>;

// ---------------------------------------------------------------------------------------------
// Errors

// Which broad class of failure an error is (the same split serde_json's classify() makes).
enum class Category : std::uint8_t {
    syntax,  // malformed text
    eof,     // text ended early
    data,    // well-formed text whose content does not fit what the reader wanted
};

// Where an error found on a parsed tree points to, resolved into line/column by locate().
enum class Anchor : std::uint8_t {
    value_begin,  // before the value (a container of the wrong type)
    value_end,    // after the value (scalars, custom checks, missing fields after `}`)
    key_end,      // after the closing quote of a member key (unknown/duplicate field)
};

struct Error {
    static constexpr std::uint32_t no_offset = 0xffffffffu;

    std::string message;     // without position, e.g. "missing field `name`"
    std::size_t line = 0;    // 1-based; 0 when the error carries no position
    std::size_t column = 0;  // byte column within the line (serde_json counting)
    Category category = Category::data;

    // Source anchor of errors found on a parsed tree; turned into line/column by locate().
    std::uint32_t offset = no_offset;
    Anchor anchor = Anchor::value_end;

    // "message at line L column C", or only the message when no position is known.
    [[nodiscard]] std::string to_string() const;
    // Fills line/column from `offset` against the text the value was parsed from.
    // No effect when the error has no offset or a position already.
    Error& locate(std::string_view source_text);

    // Builders for the standard typed-reading texts.
    static Error custom(std::string message);  // any message, data category
    static Error invalid_type(const Value& found, std::string_view expected);
    static Error invalid_value(const Value& found, std::string_view expected);
    static Error missing_field(std::string_view name);
    static Error duplicate_field(std::string_view name);
    // "unknown field `x`, expected one of `a`, `b`" / "expected `a` or `b`" / "there are no fields"
    static Error unknown_field(std::string_view name,
                               const std::vector<std::string_view>& expected);
    // "unknown variant `x`, expected one of `a`, `b`" (same list forms as unknown_field)
    static Error unknown_variant(std::string_view name,
                                 const std::vector<std::string_view>& expected);

    // Anchors the error at `v` (begin or end per the rule of the error kind) if not anchored yet.
    Error& at(const Value& v, Anchor a = Anchor::value_end);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// How serde renders an unexpected value inside "invalid type: X, expected Y":
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

// ---------------------------------------------------------------------------------------------
// Values

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // 0 .. 2^64-1
    negative_integer,  // -2^63 .. -1
    floating,          // finite double (also integers beyond 64 bits, "-0", "1.5", "1e3")
    string,
    array,
    object,
};

namespace detail {
struct StrRep;
}

class Value {
  public:
    Value() noexcept : kind_(Kind::null) {}
    Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
    Value(bool b) noexcept : kind_(Kind::boolean) { u_.b = b; }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
    noexcept {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0) {
                kind_ = Kind::negative_integer;
                u_.i = static_cast<std::int64_t>(n);
                return;
            }
        }
        kind_ = Kind::unsigned_integer;
        u_.u = static_cast<std::uint64_t>(n);
    }
    Value(double d) noexcept : kind_(Kind::floating) { u_.d = d; }
    // Remembers single precision so the writer prints the shortest f32 text (0.1f -> "0.1").
    Value(float f) noexcept : kind_(Kind::floating), f32_(true) { u_.d = f; }
    Value(std::string_view s);
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a);
    Value(Object o);

    Value(const Value& o);
    Value(Value&& o) noexcept
        : kind_(o.kind_), f32_(o.f32_), small_len_(o.small_len_), pos_(o.pos_), u_(o.u_) {
        o.kind_ = Kind::null;
    }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            if (kind_ >= Kind::string) destroy();
            kind_ = o.kind_;
            f32_ = o.f32_;
            small_len_ = o.small_len_;
            pos_ = o.pos_;
            u_ = o.u_;
            o.kind_ = Kind::null;
        }
        return *this;
    }
    ~Value() {
        if (kind_ >= Kind::string) destroy();
    }

    static Value array(std::initializer_list<Value> items = {});
    // Sorted-key object.
    static Value object();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::null; }
    [[nodiscard]] bool is_bool() const noexcept { return kind_ == Kind::boolean; }
    [[nodiscard]] bool is_number() const noexcept {
        return kind_ == Kind::unsigned_integer || kind_ == Kind::negative_integer
               || kind_ == Kind::floating;
    }
    [[nodiscard]] bool is_u64() const noexcept { return kind_ == Kind::unsigned_integer; }
    [[nodiscard]] bool is_i64() const noexcept {
        return kind_ == Kind::negative_integer
               || (kind_ == Kind::unsigned_integer && u_.u <= 0x7fffffffffffffffull);
    }
    [[nodiscard]] bool is_integer() const noexcept {
        return kind_ == Kind::unsigned_integer || kind_ == Kind::negative_integer;
    }
    [[nodiscard]] bool is_double() const noexcept { return kind_ == Kind::floating; }
    [[nodiscard]] bool is_f32() const noexcept { return kind_ == Kind::floating && f32_; }
    [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::string; }
    [[nodiscard]] bool is_array() const noexcept { return kind_ == Kind::array; }
    [[nodiscard]] bool is_object() const noexcept { return kind_ == Kind::object; }

    // Unchecked accessors: the kind must match (asserted in debug builds).
    [[nodiscard]] bool as_bool() const noexcept { return u_.b; }
    [[nodiscard]] std::uint64_t as_u64() const noexcept { return u_.u; }  // unsigned_integer
    [[nodiscard]] std::int64_t as_i64() const noexcept { return u_.i; }   // negative_integer
    [[nodiscard]] double as_double() const noexcept { return u_.d; }      // floating
    [[nodiscard]] std::string_view as_string() const noexcept;            // string
    [[nodiscard]] const Array& as_array() const noexcept { return *u_.a; }
    [[nodiscard]] Array& as_array() noexcept { return *u_.a; }
    [[nodiscard]] const Object& as_object() const noexcept { return *u_.o; }
    [[nodiscard]] Object& as_object() noexcept { return *u_.o; }

    // Checked conversions in the serde_json sense (nullopt when the value does not fit).
    [[nodiscard]] std::optional<bool> get_bool() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> get_u64() const noexcept;  // integers >= 0
    [[nodiscard]] std::optional<std::int64_t> get_i64() const noexcept;   // integers in i64
    [[nodiscard]] std::optional<double> get_f64() const noexcept;         // any number
    [[nodiscard]] std::optional<std::string_view> get_string() const noexcept;
    [[nodiscard]] const Array* get_array() const noexcept { return is_array() ? u_.a : nullptr; }
    [[nodiscard]] Array* get_array() noexcept { return is_array() ? u_.a : nullptr; }
    [[nodiscard]] const Object* get_object() const noexcept;
    [[nodiscard]] Object* get_object() noexcept;

    // Member lookup on objects; nullptr when not an object or no such key.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;
    // Like serde_json's Index: a null value when absent or not an object/array.
    [[nodiscard]] const Value& operator[](std::string_view key) const noexcept;
    template <std::integral I>
    requires(!std::same_as<I, bool>) [[nodiscard]] const Value& operator[](I index) const noexcept {
        return at_index(static_cast<std::size_t>(index));
    }
    [[nodiscard]] const Value& at_index(std::size_t index) const noexcept;
    [[nodiscard]] const Value& operator[](const char* key) const noexcept {
        return (*this)[std::string_view(key)];
    }
    // Mutable member access; a value that is not an object becomes an empty object first.
    Value& operator[](std::string_view key);
    Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }

    // Byte offset of the value's first character in the text it was parsed from.
    [[nodiscard]] std::uint32_t source_offset() const noexcept { return pos_; }
    void set_source_offset(std::uint32_t p) noexcept { pos_ = p; }

    // Numbers compare by kind and value (1 != 1.0, as in serde_json); objects as maps.
    friend bool operator==(const Value& a, const Value& b) noexcept;

  private:
    friend class Parser;
    friend struct detail::StrRep;
    void destroy() noexcept;
    void copy_from(const Value& o);

    Kind kind_;
    bool f32_ = false;
    std::uint8_t small_len_ = 0;  // inline string length + 1, 0 when heap-stored
    std::uint8_t reserved_ = 0;
    std::uint32_t pos_ = Error::no_offset;
    union Payload {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
        char small[8];
        detail::StrRep* s;
        Array* a;
        Object* o;
    } u_{};
};

// One object member. Iterate with `for (const auto& [key, value] : obj)`.
struct Member {
    std::string key;
    Value value;
};

// A JSON object. By default members are kept sorted by key in byte order (map semantics, so
// objects print with sorted keys). Object::ordered() keeps insertion order instead, for
// records whose field order is part of their text.
class Object {
  public:
    Object() = default;
    Object(std::initializer_list<Member> members);
    static Object ordered(std::initializer_list<Member> members = {});

    Object(const Object& o);
    Object(Object&&) noexcept = default;
    Object& operator=(const Object& o);
    Object& operator=(Object&&) noexcept = default;
    ~Object();

    [[nodiscard]] bool is_ordered() const noexcept { return ordered_; }
    [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
    [[nodiscard]] bool empty() const noexcept { return members_.empty(); }

    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key); }
    // Inserts or replaces; returns the stored value.
    Value& insert_or_assign(std::string_view key, Value v);
    // Returns the existing value or inserts null.
    Value& operator[](std::string_view key);
    Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    bool erase(std::string_view key);
    void clear() noexcept { members_.clear(); }
    void reserve(std::size_t n) { members_.reserve(n); }

    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;
    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    [[nodiscard]] const_iterator begin() const noexcept { return members_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return members_.end(); }

    // Keys that occurred more than once in the parsed text, one entry per occurrence (in text
    // order) with the offset of that occurrence's value. The kept value is the last one, as
    // in serde_json's map.
    struct Duplicate {
        std::string key;
        std::uint32_t value_offset;
    };
    [[nodiscard]] const std::vector<Duplicate>& duplicates() const noexcept;

    friend bool operator==(const Object& a, const Object& b) noexcept;

  private:
    friend class Parser;
    std::vector<Member> members_;
    bool ordered_ = false;
    std::unique_ptr<std::vector<Duplicate>> dups_;
};

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseOptions {
    // Arrays/objects may nest at most max_depth - 1 levels (128 -> 127 levels accepted).
    std::uint32_t max_depth = 128;
};

// Parses one JSON text (whitespace around it allowed). Syntax errors carry line/column.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `v` as compact JSON (no whitespace). Non-finite doubles are written as null.
void write(std::string& out, const Value& v);
// Appends `v` with serde_json's pretty layout (two-space indent, "key": value).
void write_pretty(std::string& out, const Value& v);
[[nodiscard]] std::string to_string(const Value& v);
[[nodiscard]] std::string to_string_pretty(const Value& v);

// Appends a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);
// Shortest round-trip text of a double/float as serde_json prints it ("1.0", "1e20", "1e-7");
// non-finite values give "null".
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);
[[nodiscard]] std::string format_f64(double d);
[[nodiscard]] std::string format_f32(float f);

enum class Style : std::uint8_t { compact, pretty };

// Streaming writer that keeps the order fields are written in.
class Writer {
  public:
    explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(std::nullptr_t) { return null(); }
    Writer& value(bool b);
    Writer& value(std::string_view s);
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(double d);
    Writer& value(float f);
    Writer& value(const Value& v);
    template <std::integral T>
    requires(!std::same_as<T, bool>) Writer& value(T n) {
        if constexpr (std::is_signed_v<T>) {
            return signed_integer(static_cast<std::int64_t>(n));
        } else {
            return unsigned_integer(static_cast<std::uint64_t>(n));
        }
    }
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    // Inserts already-serialised JSON text as one value.
    Writer& raw(std::string_view json);

    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    // Writes the member only when the optional holds a value (serde's skip_serializing_if).
    template <class T>
    Writer& member_if(std::string_view k, const std::optional<T>& v) {
        if (v) member(k, *v);
        return *this;
    }

    Writer& unsigned_integer(std::uint64_t n);
    Writer& signed_integer(std::int64_t n);

  private:
    void before_value();
    std::string& out_;
    Style style_;
    bool after_key_ = false;
    // One entry per open container: true until its first element is written.
    std::vector<bool> first_;
};

// ---------------------------------------------------------------------------------------------
// Typed reading

// Decode<T>::decode(const Value&) -> Result<T>. Provided for bool, std::string, integers (range
// checked: "invalid value: integer `-1`, expected u64"), float, double, Value, std::optional<T>,
// std::vector<T>, std::map<std::string, T>. Specialise it for your own records.
template <class T>
struct Decode;

template <class T>
Result<T> decode(const Value& v) {
    return Decode<T>::decode(v);
}

namespace detail {
Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max,
                                   std::string_view name);
template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::same_as<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::same_as<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::same_as<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_unsigned_v<T>)
        return "u64";
    else if constexpr (std::same_as<T, std::int8_t>)
        return "i8";
    else if constexpr (std::same_as<T, std::int16_t>)
        return "i16";
    else if constexpr (std::same_as<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

template <>
struct Decode<bool> {
    static Result<bool> decode(const Value& v);
};
template <>
struct Decode<std::string> {
    static Result<std::string> decode(const Value& v);
};
template <>
struct Decode<double> {
    static Result<double> decode(const Value& v);
};
template <>
struct Decode<float> {
    static Result<float> decode(const Value& v);
};
template <>
struct Decode<Value> {
    static Result<Value> decode(const Value& v) { return v; }
};
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Decode<T> {
    static Result<T> decode(const Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::decode_unsigned(
                v, static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                detail::integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            return static_cast<T>(*r);
        } else {
            auto r =
                detail::decode_signed(v, std::numeric_limits<T>::min(),
                                      std::numeric_limits<T>::max(), detail::integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            return static_cast<T>(*r);
        }
    }
};
template <class T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> decode(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Decode<T>::decode(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};

// Reads every element with `read` (Result<T>(const Value&)); "expected a sequence" otherwise.
template <class T, class F>
Result<std::vector<T>> decode_array(const Value& v, F&& read) {
    if (!v.is_array()) return std::unexpected(Error::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
        auto r = read(item);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}
template <class T>
struct Decode<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& v) {
        return decode_array<T>(v, [](const Value& item) { return Decode<T>::decode(item); });
    }
};
template <class T>
struct Decode<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Value& v) {
        if (!v.is_object()) return std::unexpected(Error::invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [k, item] : v.as_object()) {
            auto r = Decode<T>::decode(item);
            if (!r) return std::unexpected(std::move(r.error()));
            out.insert_or_assign(k, std::move(*r));
        }
        return out;
    }
};

enum class Unknown : std::uint8_t {
    allow,  // members the reader does not ask for are ignored
    deny,   // they fail with "unknown field `x`, expected one of ..."
};

// Reads the members of one object as a derived serde Deserialize would: type errors,
// unknown and duplicate fields are reported in the order of the text, missing fields after
// that. Field reads never throw; call finish() for the outcome.
class ObjectReader {
  public:
    // `expecting` names the record for a non-object value: "invalid type: string \"x\",
    // expected struct Foo".
    ObjectReader(const Value& v, std::string_view expecting, Unknown unknown = Unknown::allow);

    [[nodiscard]] bool is_object() const noexcept { return obj_ != nullptr; }

    template <class T>
    ObjectReader& required(std::string_view key, T& out) {
        return required(key, out, [](const Value& v) { return Decode<T>::decode(v); });
    }
    template <class T, class F>
    ObjectReader& required(std::string_view key, T& out, F&& read) {
        if (const Value* v = field(key)) {
            assign(*v, out, read(*v));
        } else {
            missing(key);
        }
        return *this;
    }
    // Absent or null leaves nullopt.
    template <class T>
    ObjectReader& optional(std::string_view key, std::optional<T>& out) {
        return optional(key, out, [](const Value& v) { return Decode<T>::decode(v); });
    }
    template <class T, class F>
    ObjectReader& optional(std::string_view key, std::optional<T>& out, F&& read) {
        if (const Value* v = field(key); v && !v->is_null()) {
            auto r = read(*v);
            if (r) {
                out = std::move(*r);
            } else {
                fail(*v, std::move(r.error()));
            }
        }
        return *this;
    }
    // serde's #[serde(default)]: absent leaves `out` as it is; present must decode (null
    // included, so a null for a non-optional type is an error).
    template <class T>
    ObjectReader& defaulted(std::string_view key, T& out) {
        return defaulted(key, out, [](const Value& v) { return Decode<T>::decode(v); });
    }
    template <class T, class F>
    ObjectReader& defaulted(std::string_view key, T& out, F&& read) {
        if (const Value* v = field(key)) assign(*v, out, read(*v));
        return *this;
    }
    // The raw value of a field (nullptr when absent); marks the field as known.
    const Value* get(std::string_view key) { return field(key); }
    // Declares a field the record accepts but does not read.
    ObjectReader& known(std::string_view key) {
        field(key);
        return *this;
    }
    // Reports an error found by the caller while checking the value of `key`.
    ObjectReader& reject(std::string_view key, Error e);

    // The first fault in text order (then missing fields in the order they were asked for).
    Status finish();

  private:
    const Value* field(std::string_view key);
    void missing(std::string_view key);
    void fail(const Value& at, Error e);
    template <class T, class R>
    void assign(const Value& v, T& out, R&& r) {
        if (r) {
            out = std::move(*r);
        } else {
            fail(v, std::move(r.error()));
        }
    }

    const Value* self_;
    const Object* obj_;
    Unknown unknown_;
    std::string_view expecting_;
    std::vector<std::string> fields_;   // every field asked for, in order (owned copies)
    std::optional<Error> first_error_;  // earliest by offset among value errors
    std::optional<Error> first_missing_;
};

// Parses `text` and reads it with `read` (Result<T>(const Value&)); errors get their
// line/column from the text, as a streaming reader would report them.
template <class F>
auto from_str(std::string_view text, F&& read) -> decltype(read(std::declval<const Value&>())) {
    auto v = parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = read(*v);
    if (!r) r.error().locate(text);
    return r;
}
template <class T>
Result<T> from_str(std::string_view text) {
    return from_str(text, [](const Value& v) { return Decode<T>::decode(v); });
}

}  // namespace support::json
