// Value, Object and error texts.
#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "json_internal.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace support::json {

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(std::string_view s) : kind_(Kind::string) {
    if (s.size() <= sizeof(u_.small)) {
        small_len_ = static_cast<std::uint8_t>(s.size() + 1);
        if (!s.empty()) std::memcpy(u_.small, s.data(), s.size());
    } else {
        u_.s = detail::StrRep::make(s);
    }
}

Value::Value(Array a) : kind_(Kind::array) {
    u_.a = new Array(std::move(a));
}
Value::Value(Object o) : kind_(Kind::object) {
    u_.o = new Object(std::move(o));
}

Value Value::array(std::initializer_list<Value> items) {
    return Value(Array(items));
}
Value Value::object() {
    return Value(Object());
}

void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::string:
            if (small_len_ == 0) detail::StrRep::free(u_.s);
            break;
        case Kind::array:
            delete u_.a;
            break;
        case Kind::object:
            delete u_.o;
            break;
        default:
            break;
    }
    kind_ = Kind::null;
}

void Value::copy_from(const Value& o) {
    kind_ = o.kind_;
    f32_ = o.f32_;
    small_len_ = o.small_len_;
    pos_ = o.pos_;
    switch (o.kind_) {
        case Kind::string:
            if (o.small_len_ == 0) {
                u_.s = detail::StrRep::make(o.as_string());
            } else {
                u_ = o.u_;
            }
            break;
        case Kind::array:
            u_.a = new Array(*o.u_.a);
            break;
        case Kind::object:
            u_.o = new Object(*o.u_.o);
            break;
        default:
            u_ = o.u_;
            break;
    }
}

Value::Value(const Value& o) : kind_(Kind::null) {
    copy_from(o);
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

std::string_view Value::as_string() const noexcept {
    if (small_len_ != 0) return {u_.small, static_cast<std::size_t>(small_len_ - 1)};
    return {u_.s->data(), u_.s->size};
}

std::optional<bool> Value::get_bool() const noexcept {
    if (kind_ == Kind::boolean) return u_.b;
    return std::nullopt;
}
std::optional<std::uint64_t> Value::get_u64() const noexcept {
    if (kind_ == Kind::unsigned_integer) return u_.u;
    return std::nullopt;
}
std::optional<std::int64_t> Value::get_i64() const noexcept {
    if (kind_ == Kind::negative_integer) return u_.i;
    if (kind_ == Kind::unsigned_integer && u_.u <= 0x7fffffffffffffffull)
        return static_cast<std::int64_t>(u_.u);
    return std::nullopt;
}
std::optional<double> Value::get_f64() const noexcept {
    switch (kind_) {
        case Kind::unsigned_integer:
            return static_cast<double>(u_.u);
        case Kind::negative_integer:
            return static_cast<double>(u_.i);
        case Kind::floating:
            return u_.d;
        default:
            return std::nullopt;
    }
}
std::optional<std::string_view> Value::get_string() const noexcept {
    if (kind_ == Kind::string) return as_string();
    return std::nullopt;
}
const Object* Value::get_object() const noexcept {
    return is_object() ? u_.o : nullptr;
}
Object* Value::get_object() noexcept {
    return is_object() ? u_.o : nullptr;
}

const Value* Value::find(std::string_view key) const noexcept {
    return is_object() ? u_.o->find(key) : nullptr;
}
Value* Value::find(std::string_view key) noexcept {
    return is_object() ? u_.o->find(key) : nullptr;
}

namespace {
const Value& null_value() {
    static const Value v;
    return v;
}
}  // namespace

const Value& Value::operator[](std::string_view key) const noexcept {
    const Value* v = find(key);
    return v ? *v : null_value();
}
const Value& Value::at_index(std::size_t index) const noexcept {
    if (is_array() && index < u_.a->size()) return (*u_.a)[index];
    return null_value();
}
Value& Value::operator[](std::string_view key) {
    if (!is_object()) *this = Value(Object());
    return (*u_.o)[key];
}

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return a.u_.b == b.u_.b;
        case Kind::unsigned_integer:
            return a.u_.u == b.u_.u;
        case Kind::negative_integer:
            return a.u_.i == b.u_.i;
        case Kind::floating:
            return a.u_.d == b.u_.d;
        case Kind::string:
            return a.as_string() == b.as_string();
        case Kind::array:
            return *a.u_.a == *b.u_.a;
        case Kind::object:
            return *a.u_.o == *b.u_.o;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Object

namespace {
struct KeyLess {
    bool operator()(const Member& m, std::string_view k) const noexcept { return m.key < k; }
    bool operator()(std::string_view k, const Member& m) const noexcept { return k < m.key; }
};
const std::vector<Object::Duplicate>& no_duplicates() {
    static const std::vector<Object::Duplicate> v;
    return v;
}
}  // namespace

Object::Object(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    for (const Member& m : members)
        insert_or_assign(m.key, m.value);
}

Object Object::ordered(std::initializer_list<Member> members) {
    Object o;
    o.ordered_ = true;
    o.members_.reserve(members.size());
    for (const Member& m : members)
        o.insert_or_assign(m.key, m.value);
    return o;
}

Object::Object(const Object& o) : members_(o.members_), ordered_(o.ordered_) {
    if (o.dups_) dups_ = std::make_unique<std::vector<Duplicate>>(*o.dups_);
}

Object& Object::operator=(const Object& o) {
    if (this != &o) {
        members_ = o.members_;
        ordered_ = o.ordered_;
        dups_ = o.dups_ ? std::make_unique<std::vector<Duplicate>>(*o.dups_) : nullptr;
    }
    return *this;
}

Object::~Object() = default;

const Value* Object::find(std::string_view key) const noexcept {
    return const_cast<Object*>(this)->find(key);
}

Value* Object::find(std::string_view key) noexcept {
    if (ordered_ || members_.size() <= 8) {
        for (Member& m : members_)
            if (m.key == key) return &m.value;
        return nullptr;
    }
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->key == key) return &it->value;
    return nullptr;
}

Value& Object::insert_or_assign(std::string_view key, Value v) {
    if (ordered_) {
        for (Member& m : members_)
            if (m.key == key) return m.value = std::move(v);
        members_.push_back(Member{std::string(key), std::move(v)});
        return members_.back().value;
    }
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->key == key) return it->value = std::move(v);
    it = members_.insert(it, Member{std::string(key), std::move(v)});
    return it->value;
}

Value& Object::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    return insert_or_assign(key, Value());
}

bool Object::erase(std::string_view key) {
    auto it = std::find_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.key == key; });
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

const std::vector<Object::Duplicate>& Object::duplicates() const noexcept {
    return dups_ ? *dups_ : no_duplicates();
}

bool operator==(const Object& a, const Object& b) noexcept {
    if (a.size() != b.size()) return false;
    if (!a.ordered_ && !b.ordered_) {
        for (std::size_t i = 0; i < a.members_.size(); ++i) {
            if (a.members_[i].key != b.members_[i].key) return false;
            if (!(a.members_[i].value == b.members_[i].value)) return false;
        }
        return true;
    }
    for (const Member& m : a.members_) {
        const Value* other = b.find(m.key);
        if (!other || !(*other == m.value)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {
void append_list(std::string& out, const std::vector<std::string_view>& expected,
                 std::string_view none) {
    switch (expected.size()) {
        case 0:
            out += none;
            return;
        case 1:
            fmt::format_to(std::back_inserter(out), "expected `{}`", expected[0]);
            return;
        case 2:
            fmt::format_to(std::back_inserter(out), "expected `{}` or `{}`", expected[0],
                           expected[1]);
            return;
        default:
            out += "expected one of ";
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (i) out += ", ";
                fmt::format_to(std::back_inserter(out), "`{}`", expected[i]);
            }
    }
}

// Ryu prints non-finite values as NaN / inf in diagnostics.
std::string diag_float(double d) {
    if (d != d) return "NaN";
    if (d == __builtin_inf()) return "inf";
    if (d == -__builtin_inf()) return "-inf";
    return format_f64(d);
}
}  // namespace

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
            return fmt::format("integer `{}`", v.as_u64());
        case Kind::negative_integer:
            return fmt::format("integer `{}`", v.as_i64());
        case Kind::floating:
            return fmt::format("floating point `{}`",
                               v.is_f32() ? format_f32(static_cast<float>(v.as_double()))
                                          : diag_float(v.as_double()));
        case Kind::string: {
            std::string out = "string ";
            support::append_debug_quoted(out, v.as_string());
            return out;
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return {};
}

std::string Error::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

Error Error::custom(std::string message) {
    Error e;
    e.message = std::move(message);
    return e;
}

Error Error::invalid_type(const Value& found, std::string_view expected) {
    Error e = custom(fmt::format("invalid type: {}, expected {}", describe(found), expected));
    // A streaming reader notices a wrong container before entering it, a wrong scalar after it.
    e.at(found, found.is_array() || found.is_object() ? Anchor::value_begin : Anchor::value_end);
    return e;
}

Error Error::invalid_value(const Value& found, std::string_view expected) {
    Error e = custom(fmt::format("invalid value: {}, expected {}", describe(found), expected));
    e.at(found, Anchor::value_end);
    return e;
}

Error Error::missing_field(std::string_view name) {
    return custom(fmt::format("missing field `{}`", name));
}

Error Error::duplicate_field(std::string_view name) {
    return custom(fmt::format("duplicate field `{}`", name));
}

Error Error::unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string m = fmt::format("unknown field `{}`, ", name);
    append_list(m, expected, "there are no fields");
    return custom(std::move(m));
}

Error Error::unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string m = fmt::format("unknown variant `{}`, ", name);
    append_list(m, expected, "there are no variants");
    return custom(std::move(m));
}

Error& Error::at(const Value& v, Anchor a) {
    if (offset == no_offset && line == 0) {
        offset = v.source_offset();
        anchor = a;
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Decoders

Result<bool> Decode<bool>::decode(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(Error::invalid_type(v, "a boolean"));
}

Result<std::string> Decode<std::string>::decode(const Value& v) {
    if (v.is_string()) return std::string(v.as_string());
    return std::unexpected(Error::invalid_type(v, "a string"));
}

Result<double> Decode<double>::decode(const Value& v) {
    if (auto d = v.get_f64()) return *d;
    return std::unexpected(Error::invalid_type(v, "f64"));
}

Result<float> Decode<float>::decode(const Value& v) {
    if (auto d = v.get_f64()) return static_cast<float>(*d);
    return std::unexpected(Error::invalid_type(v, "f32"));
}

namespace detail {
Result<std::uint64_t> decode_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            if (v.as_u64() <= max) return v.as_u64();
            return std::unexpected(Error::invalid_value(v, name));
        case Kind::negative_integer:
            return std::unexpected(Error::invalid_value(v, name));
        default:
            return std::unexpected(Error::invalid_type(v, name));
    }
}

Result<std::int64_t> decode_signed(const Value& v, std::int64_t min, std::int64_t max,
                                   std::string_view name) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            if (v.as_u64() <= static_cast<std::uint64_t>(max))
                return static_cast<std::int64_t>(v.as_u64());
            return std::unexpected(Error::invalid_value(v, name));
        case Kind::negative_integer:
            if (v.as_i64() >= min) return v.as_i64();
            return std::unexpected(Error::invalid_value(v, name));
        default:
            return std::unexpected(Error::invalid_type(v, name));
    }
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ObjectReader

ObjectReader::ObjectReader(const Value& v, std::string_view expecting, Unknown unknown)
    : self_(&v), obj_(v.get_object()), unknown_(unknown), expecting_(expecting) {
    if (!obj_) first_error_ = Error::invalid_type(v, expecting);
}

const Value* ObjectReader::field(std::string_view key) {
    if (std::find(fields_.begin(), fields_.end(), key) == fields_.end()) fields_.emplace_back(key);
    return obj_ ? obj_->find(key) : nullptr;
}

void ObjectReader::missing(std::string_view key) {
    if (!obj_ || first_missing_) return;
    Error e = Error::missing_field(key);
    e.at(*self_, Anchor::value_end);
    first_missing_ = std::move(e);
}

void ObjectReader::fail(const Value& at, Error e) {
    e.at(at, Anchor::value_end);
    if (!first_error_ || e.offset < first_error_->offset) first_error_ = std::move(e);
}

ObjectReader& ObjectReader::reject(std::string_view key, Error e) {
    if (const Value* v = field(key)) {
        fail(*v, std::move(e));
    } else {
        fail(*self_, std::move(e));
    }
    return *this;
}

Status ObjectReader::finish() {
    if (obj_) {
        auto consider = [&](Error e) {
            if (!first_error_ || e.offset < first_error_->offset) first_error_ = std::move(e);
        };
        auto is_known = [&](std::string_view k) {
            return std::find(fields_.begin(), fields_.end(), k) != fields_.end();
        };
        // A streaming reader stops at the second occurrence of a known key.
        const auto& dups = obj_->duplicates();
        for (std::size_t i = 0; i < dups.size(); ++i) {
            if (!is_known(dups[i].key)) continue;
            bool seen_before = false;
            for (std::size_t j = 0; j < i; ++j)
                seen_before |= dups[j].key == dups[i].key;
            if (!seen_before) continue;
            Error e = Error::duplicate_field(dups[i].key);
            e.offset = dups[i].value_offset;
            e.anchor = Anchor::key_end;
            consider(std::move(e));
        }
        if (unknown_ == Unknown::deny) {
            for (const auto& [k, v] : *obj_) {
                if (is_known(k)) continue;
                Error e = Error::unknown_field(
                    k, std::vector<std::string_view>(fields_.begin(), fields_.end()));
                e.offset = v.source_offset();
                // The first occurrence of the key is where a streaming reader stops.
                for (const auto& d : dups)
                    if (d.key == k && d.value_offset < e.offset) e.offset = d.value_offset;
                e.anchor = Anchor::key_end;
                consider(std::move(e));
            }
        }
    }
    if (first_error_) return std::unexpected(std::move(*first_error_));
    if (first_missing_) return std::unexpected(std::move(*first_missing_));
    return {};
}

}  // namespace support::json
