// A small proto3 codec driven by per-message field tables.
//
// A message is a plain struct that names itself and lists its fields in number order:
//
//   struct PeerDown {
//       support::Bytes peer_id;
//       std::uint32_t gen = 0;
//       bool operator==(const PeerDown&) const = default;
//       static constexpr std::string_view proto_name = "PeerDown";
//       static constexpr auto proto_fields() {
//           using namespace support::protobuf;
//           return std::tuple{field<1, Kind::bytes>("peer_id", &PeerDown::peer_id),
//                             field<2, Kind::uint32>("gen", &PeerDown::gen)};
//       }
//   };
//
// The member's C++ type gives the cardinality: a plain member has implicit presence (left out
// when default), std::optional<T> has explicit presence, std::vector<T> is repeated (numeric
// kinds written packed, read packed or unpacked), std::map<K, V> is a map, and message fields
// are std::optional<M> or Box<M> (Box for recursive types). A oneof is a std::variant whose
// first alternative is std::monostate, described by `oneof(...)` with one `alt<N, Kind>` per
// further alternative. Bytes fields may be held as Bytes or std::string.
//
// Output is deterministic: fields in number order, defaults left out, map entries in key
// order, so that signed and relayed bytes stay stable. Decoding merges like every proto3
// reader (last scalar wins, repeated fields append, messages merge), skips unknown fields and
// reports the first failure with the path of the failing field, innermost first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace support::protobuf {

enum class WireType : std::uint8_t {
    varint = 0,
    sixty_four_bit = 1,
    length_delimited = 2,
    start_group = 3,
    end_group = 4,
    thirty_two_bit = 5,
};

enum class Kind : std::uint8_t {
    int32,
    int64,
    uint32,
    uint64,
    sint32,
    sint64,
    boolean,
    enumeration,  // held as std::int32_t or an enum type; unknown numbers are kept
    fixed32,
    fixed64,
    sfixed32,
    sfixed64,
    float32,
    float64,
    string,
    bytes,
    message,
};

// Deeper nesting than this many messages fails with "recursion limit reached".
inline constexpr int kRecursionLimit = 100;

// ---- errors ------------------------------------------------------------------------------

class DecodeError {
  public:
    struct PathEntry {
        std::string_view message;
        std::string_view field;
    };

    explicit DecodeError(std::string description) : description_(std::move(description)) {}

    // Called on the way out, so the innermost field comes first.
    void push(std::string_view message, std::string_view field) {
        path_.push_back({message, field});
    }
    const std::string& description() const { return description_; }
    const std::vector<PathEntry>& path() const { return path_; }

    // "failed to decode Protobuf message: Inner.field: Outer.field: buffer underflow"
    std::string message() const;

  private:
    std::string description_;
    std::vector<PathEntry> path_;
};

using Result = std::expected<void, DecodeError>;

// ---- field descriptors -------------------------------------------------------------------

template <std::uint32_t N, Kind K, class Owner, class Member>
struct Field {
    std::string_view name;
    Member Owner::*ptr;
};

template <std::uint32_t N, Kind K, class Owner, class Member>
constexpr Field<N, K, Owner, Member> field(std::string_view name, Member Owner::*ptr) {
    return {name, ptr};
}

template <std::uint32_t N, Kind KeyKind, Kind ValueKind, class Owner, class Member>
struct MapField {
    std::string_view name;
    Member Owner::*ptr;
};

template <std::uint32_t N, Kind KeyKind, Kind ValueKind, class Owner, class Member>
constexpr MapField<N, KeyKind, ValueKind, Owner, Member> map_field(std::string_view name,
                                                                   Member Owner::*ptr) {
    return {name, ptr};
}

// One member of a oneof; its name documents the table (errors name the oneof).
template <std::uint32_t N, Kind K>
struct Alt {
    static constexpr std::uint32_t number = N;
    static constexpr Kind kind = K;
    std::string_view name;
};

template <std::uint32_t N, Kind K>
constexpr Alt<N, K> alt(std::string_view name) {
    return {name};
}

template <class Owner, class Variant, class... Alts>
struct Oneof {
    std::string_view name;
    Variant Owner::*ptr;
    std::tuple<Alts...> alts;
};

template <class Owner, class Variant, class... Alts>
constexpr Oneof<Owner, Variant, Alts...> oneof(std::string_view name, Variant Owner::*ptr,
                                               Alts... alts) {
    static_assert(std::variant_size_v<Variant> == sizeof...(Alts) + 1,
                  "a oneof variant holds std::monostate and one type per member");
    static_assert(std::is_same_v<std::variant_alternative_t<0, Variant>, std::monostate>);
    return {name, ptr, std::tuple<Alts...>{alts...}};
}

// A copyable owning pointer for message fields of recursive messages.
template <class T>
class Box {
  public:
    Box() = default;
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T& emplace() {
        p_ = std::make_unique<T>();
        return *p_;
    }
    void reset() { p_.reset(); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

  private:
    std::unique_ptr<T> p_;
};

// ---- low-level reading and writing --------------------------------------------------------

namespace detail {

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Up to ten bytes; a tenth byte above 1 or a missing terminator is "invalid varint".
inline bool read_varint(Reader& r, std::uint64_t& out) {
    std::size_t n = r.remaining() < 10 ? r.remaining() : 10;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = r.p[i];
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
            if (i == 9 && b > 1) return false;
            r.p += i + 1;
            out = v;
            return true;
        }
    }
    return false;
}

inline constexpr std::size_t varint_len(std::uint64_t v) {
    return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

inline void put_varint(std::uint8_t*& p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
}

inline void put_key(std::uint8_t*& p, std::uint32_t number, WireType wt) {
    put_varint(p, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wt));
}

inline constexpr std::size_t key_len(std::uint32_t number) {
    return varint_len(static_cast<std::uint64_t>(number) << 3);
}

DecodeError error(const char* description);
DecodeError wire_type_error(WireType actual, WireType expected);
// Reads a key and checks it the way every reader does: fits 32 bits, wire type 0 to 5,
// field number not 0.
Result read_key(Reader& r, std::uint32_t& number, WireType& wt);
// Skips one field of an unknown number (groups included), within the nesting budget.
Result skip_field(Reader& r, WireType wt, std::uint32_t number, int budget);

inline Result check_wire(WireType actual, WireType expected) {
    if (actual != expected) return std::unexpected(wire_type_error(actual, expected));
    return {};
}

// Reads a length prefix and checks that the bytes are there.
inline Result read_length(Reader& r, std::size_t& len) {
    std::uint64_t v = 0;
    if (!read_varint(r, v)) return std::unexpected(error("invalid varint"));
    if (v > r.remaining()) return std::unexpected(error("buffer underflow"));
    len = static_cast<std::size_t>(v);
    return {};
}

// ---- member type traits ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

// A repeated field is a vector of something other than the bytes of one bytes value.
template <Kind K, class M>
constexpr bool is_repeated() {
    if constexpr (!is_vector<M>::value) {
        return false;
    } else {
        return !(K == Kind::bytes && std::is_same_v<typename M::value_type, std::uint8_t>);
    }
}

template <Kind K>
constexpr WireType wire_of() {
    switch (K) {
        case Kind::fixed32:
        case Kind::sfixed32:
        case Kind::float32:
            return WireType::thirty_two_bit;
        case Kind::fixed64:
        case Kind::sfixed64:
        case Kind::float64:
            return WireType::sixty_four_bit;
        case Kind::string:
        case Kind::bytes:
        case Kind::message:
            return WireType::length_delimited;
        default:
            return WireType::varint;
    }
}

template <Kind K>
constexpr bool is_packable() {
    return wire_of<K>() != WireType::length_delimited;
}

template <class T>
constexpr std::int64_t as_i64(T v) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v));
    } else {
        return static_cast<std::int64_t>(v);
    }
}

// The varint a numeric kind writes for a value.
template <Kind K, class T>
constexpr std::uint64_t to_varint(const T& v) {
    if constexpr (K == Kind::boolean) {
        return v ? 1u : 0u;
    } else if constexpr (K == Kind::int32 || K == Kind::enumeration) {
        return static_cast<std::uint64_t>(
            static_cast<std::int64_t>(static_cast<std::int32_t>(as_i64(v))));
    } else if constexpr (K == Kind::int64) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else if constexpr (K == Kind::uint32) {
        return static_cast<std::uint32_t>(v);
    } else if constexpr (K == Kind::uint64) {
        return static_cast<std::uint64_t>(v);
    } else if constexpr (K == Kind::sint32) {
        auto n = static_cast<std::int32_t>(v);
        return static_cast<std::uint32_t>((static_cast<std::uint32_t>(n) << 1)
                                          ^ static_cast<std::uint32_t>(n >> 31));
    } else {
        static_assert(K == Kind::sint64);
        auto n = static_cast<std::int64_t>(v);
        return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
    }
}

template <Kind K, class T>
constexpr T from_varint(std::uint64_t u) {
    if constexpr (K == Kind::boolean) {
        return u != 0;
    } else if constexpr (K == Kind::int32 || K == Kind::enumeration) {
        return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
    } else if constexpr (K == Kind::int64) {
        return static_cast<T>(static_cast<std::int64_t>(u));
    } else if constexpr (K == Kind::uint32) {
        return static_cast<T>(static_cast<std::uint32_t>(u));
    } else if constexpr (K == Kind::uint64) {
        return static_cast<T>(u);
    } else if constexpr (K == Kind::sint32) {
        auto x = static_cast<std::uint32_t>(u);
        return static_cast<T>(static_cast<std::int32_t>((x >> 1) ^ (0u - (x & 1))));
    } else {
        static_assert(K == Kind::sint64);
        return static_cast<T>(static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))));
    }
}

template <Kind K, class T>
constexpr std::uint64_t to_fixed(const T& v) {
    if constexpr (K == Kind::float32) {
        return std::bit_cast<std::uint32_t>(static_cast<float>(v));
    } else if constexpr (K == Kind::float64) {
        return std::bit_cast<std::uint64_t>(static_cast<double>(v));
    } else if constexpr (K == Kind::sfixed32) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    } else if constexpr (K == Kind::fixed32) {
        return static_cast<std::uint32_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

template <Kind K, class T>
constexpr T from_fixed(std::uint64_t u) {
    if constexpr (K == Kind::float32) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(u));
    } else if constexpr (K == Kind::float64) {
        return std::bit_cast<double>(u);
    } else if constexpr (K == Kind::sfixed32) {
        return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
    } else if constexpr (K == Kind::sfixed64) {
        return static_cast<T>(static_cast<std::int64_t>(u));
    } else {
        return static_cast<T>(u);
    }
}

template <class T>
std::size_t byte_size(const T& v) {
    return v.size();
}

// ---- messages: forward declarations ----

template <class M>
std::size_t body_len(const M& msg);
template <class M>
void write_body(const M& msg, std::uint8_t*& p);
template <class M>
Result merge_body(M& msg, Reader& r, int budget);
template <class M>
Result merge_body_one(M& msg, Reader& r, int budget);

// ---- one value of a kind ----

template <Kind K, class T>
bool is_default(const T& v) {
    if constexpr (K == Kind::string || K == Kind::bytes) {
        return v.empty();
    } else if constexpr (K == Kind::float32 || K == Kind::float64) {
        return v == 0;  // -0.0 counts as default as well
    } else if constexpr (K == Kind::message) {
        return false;
    } else {
        return v == T{};
    }
}

template <Kind K, class T>
std::size_t value_len(const T& v) {
    constexpr WireType wt = wire_of<K>();
    if constexpr (wt == WireType::varint) {
        return varint_len(to_varint<K>(v));
    } else if constexpr (wt == WireType::thirty_two_bit) {
        return 4;
    } else if constexpr (wt == WireType::sixty_four_bit) {
        return 8;
    } else if constexpr (K == Kind::message) {
        std::size_t n = body_len(v);
        return varint_len(n) + n;
    } else {
        std::size_t n = byte_size(v);
        return varint_len(n) + n;
    }
}

template <Kind K, class T>
void write_value(const T& v, std::uint8_t*& p) {
    constexpr WireType wt = wire_of<K>();
    if constexpr (wt == WireType::varint) {
        put_varint(p, to_varint<K>(v));
    } else if constexpr (wt == WireType::thirty_two_bit) {
        auto x = static_cast<std::uint32_t>(to_fixed<K>(v));
        for (int i = 0; i < 4; ++i)
            *p++ = static_cast<std::uint8_t>(x >> (8 * i));
    } else if constexpr (wt == WireType::sixty_four_bit) {
        std::uint64_t x = to_fixed<K>(v);
        for (int i = 0; i < 8; ++i)
            *p++ = static_cast<std::uint8_t>(x >> (8 * i));
    } else if constexpr (K == Kind::message) {
        put_varint(p, body_len(v));
        write_body(v, p);
    } else {
        put_varint(p, v.size());
        if (!v.empty()) std::memcpy(p, v.data(), v.size());
        p += v.size();
    }
}

// Reads one value whose wire type was already checked.
template <Kind K, class T>
Result read_value(T& out, Reader& r, int budget) {
    constexpr WireType wt = wire_of<K>();
    if constexpr (wt == WireType::varint) {
        std::uint64_t u = 0;
        if (!read_varint(r, u)) return std::unexpected(error("invalid varint"));
        out = from_varint<K, T>(u);
        return {};
    } else if constexpr (wt == WireType::thirty_two_bit || wt == WireType::sixty_four_bit) {
        constexpr std::size_t n = wt == WireType::thirty_two_bit ? 4 : 8;
        if (r.remaining() < n) return std::unexpected(error("buffer underflow"));
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < n; ++i)
            x |= static_cast<std::uint64_t>(r.p[i]) << (8 * i);
        r.p += n;
        out = from_fixed<K, T>(x);
        return {};
    } else if constexpr (K == Kind::message) {
        if (budget <= 0) return std::unexpected(error("recursion limit reached"));
        std::size_t len = 0;
        if (auto ok = read_length(r, len); !ok) return ok;
        const std::uint8_t* limit = r.p + len;
        // Fields are read against the whole input and the length checked afterwards, so a
        // field that runs past its message reads as "delimited length exceeded".
        Reader inner{r.p, r.end};
        while (inner.p < limit) {
            if (auto ok = merge_body_one(out, inner, budget - 1); !ok) return ok;
        }
        if (inner.p != limit) return std::unexpected(error("delimited length exceeded"));
        r.p = inner.p;
        return {};
    } else {
        std::size_t len = 0;
        if (auto ok = read_length(r, len); !ok) return ok;
        if constexpr (K == Kind::string) {
            if (!utf8::is_valid(std::string_view(reinterpret_cast<const char*>(r.p), len))) {
                out.clear();
                return std::unexpected(error("invalid string value: data is not UTF-8 encoded"));
            }
        }
        out.assign(reinterpret_cast<const typename T::value_type*>(r.p),
                   reinterpret_cast<const typename T::value_type*>(r.p + len));
        r.p += len;
        return {};
    }
}

// Reads one element of a repeated field: a packed run for numeric kinds, else one value.
template <Kind K, class V>
Result read_repeated(std::vector<V>& out, WireType wt, Reader& r, int budget) {
    if constexpr (is_packable<K>()) {
        if (wt == WireType::length_delimited) {
            std::size_t len = 0;
            if (auto ok = read_length(r, len); !ok) return ok;
            const std::uint8_t* limit = r.p + len;
            if constexpr (wire_of<K>() != WireType::varint) {
                out.reserve(out.size() + len / (wire_of<K>() == WireType::thirty_two_bit ? 4 : 8));
            }
            while (r.p < limit) {
                V v{};
                if (auto ok = read_value<K>(v, r, budget); !ok) return ok;
                out.push_back(v);
            }
            if (r.p != limit) return std::unexpected(error("delimited length exceeded"));
            return {};
        }
    }
    if (auto ok = check_wire(wt, wire_of<K>()); !ok) return ok;
    V v{};
    if (auto ok = read_value<K>(v, r, budget); !ok) return ok;
    out.push_back(std::move(v));
    return {};
}

// ---- descriptors: length, writing, reading ----

template <std::uint32_t N, Kind K, class O, class M>
constexpr std::uint32_t min_number(const Field<N, K, O, M>&) {
    return N;
}
template <std::uint32_t N, Kind K, class O, class M>
constexpr std::uint32_t max_number(const Field<N, K, O, M>&) {
    return N;
}
template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
constexpr std::uint32_t min_number(const MapField<N, KK, VK, O, M>&) {
    return N;
}
template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
constexpr std::uint32_t max_number(const MapField<N, KK, VK, O, M>&) {
    return N;
}
template <class O, class V, class... A>
constexpr std::uint32_t min_number(const Oneof<O, V, A...>&) {
    std::uint32_t n = UINT32_MAX;
    ((n = A::number < n ? A::number : n), ...);
    return n;
}
template <class O, class V, class... A>
constexpr std::uint32_t max_number(const Oneof<O, V, A...>&) {
    std::uint32_t n = 0;
    ((n = A::number > n ? A::number : n), ...);
    return n;
}

template <class M>
constexpr bool fields_in_order() {
    constexpr auto fs = M::proto_fields();
    return std::apply(
        [](const auto&... f) {
            [[maybe_unused]] std::uint32_t prev = 0;  // unread for a message without fields
            bool ok = true;
            ((ok = ok && min_number(f) > prev && min_number(f) <= max_number(f),
              prev = max_number(f)),
             ...);
            return ok;
        },
        fs);
}

template <class M>
inline constexpr auto fields_of = M::proto_fields();

// Bytes of the values of a packed run, without key and length.
template <Kind K, class V>
std::size_t packed_body_len(const std::vector<V>& values) {
    if constexpr (wire_of<K>() == WireType::varint) {
        std::size_t n = 0;
        for (const auto& v : values)
            n += value_len<K>(v);
        return n;
    } else {
        return values.size() * (wire_of<K>() == WireType::thirty_two_bit ? 4 : 8);
    }
}

// Plain, optional and repeated fields.
template <std::uint32_t N, Kind K, class O, class M>
std::size_t field_len(const Field<N, K, O, M>& f, const O& msg) {
    const M& m = msg.*(f.ptr);
    constexpr std::size_t kl = key_len(N);
    if constexpr (is_optional<M>::value || is_box<M>::value) {
        return m.has_value() ? kl + value_len<K>(*m) : 0;
    } else if constexpr (is_repeated<K, M>()) {
        if (m.empty()) return 0;
        if constexpr (is_packable<K>()) {
            std::size_t n = packed_body_len<K>(m);
            return kl + varint_len(n) + n;
        } else {
            std::size_t n = 0;
            for (const auto& v : m)
                n += kl + value_len<K>(v);
            return n;
        }
    } else {
        static_assert(K != Kind::message, "message fields are std::optional, Box or repeated");
        return is_default<K>(m) ? 0 : kl + value_len<K>(m);
    }
}

template <std::uint32_t N, Kind K, class O, class M>
void write_field(const Field<N, K, O, M>& f, const O& msg, std::uint8_t*& p) {
    const M& m = msg.*(f.ptr);
    if constexpr (is_optional<M>::value || is_box<M>::value) {
        if (!m.has_value()) return;
        put_key(p, N, wire_of<K>());
        write_value<K>(*m, p);
    } else if constexpr (is_repeated<K, M>()) {
        if (m.empty()) return;
        if constexpr (is_packable<K>()) {
            std::size_t n = packed_body_len<K>(m);
            put_key(p, N, WireType::length_delimited);
            put_varint(p, n);
            for (const auto& v : m)
                write_value<K>(v, p);
        } else {
            for (const auto& v : m) {
                put_key(p, N, wire_of<K>());
                write_value<K>(v, p);
            }
        }
    } else {
        if (is_default<K>(m)) return;
        put_key(p, N, wire_of<K>());
        write_value<K>(m, p);
    }
}

template <std::uint32_t N, Kind K, class O, class M>
bool field_matches(const Field<N, K, O, M>&, std::uint32_t number) {
    return number == N;
}

template <std::uint32_t N, Kind K, class O, class M>
Result merge_field(const Field<N, K, O, M>& f, O& msg, std::uint32_t, WireType wt, Reader& r,
                   int budget) {
    M& m = msg.*(f.ptr);
    if constexpr (is_repeated<K, M>()) {
        return read_repeated<K>(m, wt, r, budget);
    } else {
        if (auto ok = check_wire(wt, wire_of<K>()); !ok) return ok;
        if constexpr (is_optional<M>::value || is_box<M>::value) {
            if (!m.has_value()) m.emplace();
            return read_value<K>(*m, r, budget);
        } else {
            return read_value<K>(m, r, budget);
        }
    }
}

// Maps: each entry a message of key (1) and value (2); default scalars are left out of the
// entry, message values always written.
template <Kind KK, Kind VK, class Key, class Val>
std::size_t entry_len(const Key& k, const Val& v) {
    std::size_t n = 0;
    if (!is_default<KK>(k)) n += 1 + value_len<KK>(k);
    if (VK == Kind::message || !is_default<VK>(v)) n += 1 + value_len<VK>(v);
    return n;
}

template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
std::size_t field_len(const MapField<N, KK, VK, O, M>& f, const O& msg) {
    std::size_t n = 0;
    for (const auto& [k, v] : msg.*(f.ptr)) {
        std::size_t e = entry_len<KK, VK>(k, v);
        n += key_len(N) + varint_len(e) + e;
    }
    return n;
}

template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
void write_field(const MapField<N, KK, VK, O, M>& f, const O& msg, std::uint8_t*& p) {
    for (const auto& [k, v] : msg.*(f.ptr)) {
        put_key(p, N, WireType::length_delimited);
        put_varint(p, entry_len<KK, VK>(k, v));
        if (!is_default<KK>(k)) {
            put_key(p, 1, wire_of<KK>());
            write_value<KK>(k, p);
        }
        if (VK == Kind::message || !is_default<VK>(v)) {
            put_key(p, 2, wire_of<VK>());
            write_value<VK>(v, p);
        }
    }
}

template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
bool field_matches(const MapField<N, KK, VK, O, M>&, std::uint32_t number) {
    return number == N;
}

template <std::uint32_t N, Kind KK, Kind VK, class O, class M>
Result merge_field(const MapField<N, KK, VK, O, M>& f, O& msg, std::uint32_t, WireType wt,
                   Reader& r, int budget) {
    if (auto ok = check_wire(wt, WireType::length_delimited); !ok) return ok;
    if (budget <= 0) return std::unexpected(error("recursion limit reached"));
    typename M::key_type key{};
    typename M::mapped_type value{};
    std::size_t len = 0;
    if (auto ok = read_length(r, len); !ok) return ok;
    const std::uint8_t* limit = r.p + len;
    while (r.p < limit) {
        std::uint32_t number = 0;
        WireType ewt{};
        if (auto ok = read_key(r, number, ewt); !ok) return ok;
        Result ok;
        if (number == 1) {
            ok = check_wire(ewt, wire_of<KK>());
            if (ok) ok = read_value<KK>(key, r, budget - 1);
        } else if (number == 2) {
            ok = check_wire(ewt, wire_of<VK>());
            if (ok) ok = read_value<VK>(value, r, budget - 1);
        } else {
            ok = skip_field(r, ewt, number, budget - 1);
        }
        if (!ok) return ok;
    }
    if (r.p != limit) return std::unexpected(error("delimited length exceeded"));
    (msg.*(f.ptr)).insert_or_assign(std::move(key), std::move(value));
    return {};
}

// Oneofs: the variant's alternative I + 1 is member I of the table.
template <class Alts, class V>
std::size_t oneof_len(const V& v) {
    std::size_t n = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((v.index() == I + 1
                    ? (n = key_len(std::tuple_element_t<I, Alts>::number)
                           + value_len<std::tuple_element_t<I, Alts>::kind>(std::get<I + 1>(v)),
                       true)
                    : false)
               || ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Alts>>{});
    return n;
}

template <class Alts, class V>
void oneof_write(const V& v, std::uint8_t*& p) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((v.index() == I + 1 ? (
                    put_key(p, std::tuple_element_t<I, Alts>::number,
                            wire_of<std::tuple_element_t<I, Alts>::kind>()),
                    write_value<std::tuple_element_t<I, Alts>::kind>(std::get<I + 1>(v), p), true)
                                   : false)
               || ...);
    }
    (std::make_index_sequence<std::tuple_size_v<Alts>>{});
}

template <class O, class V, class... A>
std::size_t field_len(const Oneof<O, V, A...>& f, const O& msg) {
    return oneof_len<std::tuple<A...>>(msg.*(f.ptr));
}

template <class O, class V, class... A>
void write_field(const Oneof<O, V, A...>& f, const O& msg, std::uint8_t*& p) {
    oneof_write<std::tuple<A...>>(msg.*(f.ptr), p);
}

// The same member merges into the held value; another member starts from its default.
template <std::size_t I, Kind K, class V>
Result merge_alt(V& v, WireType wt, Reader& r, int budget) {
    if (auto ok = check_wire(wt, wire_of<K>()); !ok) return ok;
    if (v.index() == I + 1) return read_value<K>(std::get<I + 1>(v), r, budget);
    std::variant_alternative_t<I + 1, V> owned{};
    if (auto ok = read_value<K>(owned, r, budget); !ok) return ok;
    v.template emplace<I + 1>(std::move(owned));
    return {};
}

template <class O, class V, class... A>
bool field_matches(const Oneof<O, V, A...>&, std::uint32_t number) {
    return ((A::number == number) || ...);
}

template <class O, class V, class... A>
Result merge_field(const Oneof<O, V, A...>& f, O& msg, std::uint32_t number, WireType wt, Reader& r,
                   int budget) {
    V& v = msg.*(f.ptr);
    Result result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((A::number == number ? (result = merge_alt<I, A::kind>(v, wt, r, budget), true)
                                    : false)
               || ...);
    }
    (std::index_sequence_for<A...>{});
    return result;
}

// ---- messages ----

template <class M>
std::size_t body_len(const M& msg) {
    return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + field_len(f, msg)); },
                      fields_of<M>);
}

template <class M>
void write_body(const M& msg, std::uint8_t*& p) {
    static_assert(fields_in_order<M>(), "list a message's fields in number order");
    std::apply([&](const auto&... f) { (write_field(f, msg, p), ...); }, fields_of<M>);
}

// Reads one key and merges its field into the message.
template <class M>
Result merge_body_one(M& msg, Reader& r, int budget) {
    std::uint32_t number = 0;
    WireType wt{};
    if (auto ok = read_key(r, number, wt); !ok) return ok;
    bool matched = false;
    Result result;
    auto one = [&](const auto& f) {
        if (!field_matches(f, number)) return false;
        matched = true;
        result = merge_field(f, msg, number, wt, r, budget);
        if (!result) result.error().push(M::proto_name, f.name);
        return true;
    };
    std::apply([&](const auto&... f) { (void)(one(f) || ...); }, fields_of<M>);
    if (!matched) return skip_field(r, wt, number, budget);
    return result;
}

template <class M>
Result merge_body(M& msg, Reader& r, int budget) {
    while (r.p < r.end) {
        if (auto ok = merge_body_one(msg, r, budget); !ok) return ok;
    }
    return {};
}

}  // namespace detail

// ---- public operations -------------------------------------------------------------------

template <class M>
std::size_t encoded_len(const M& msg) {
    return detail::body_len(msg);
}

// Appends the message's encoding to `out`.
template <class M>
void encode_to(const M& msg, Bytes& out) {
    std::size_t start = out.size();
    out.resize(start + detail::body_len(msg));
    std::uint8_t* p = out.data() + start;
    detail::write_body(msg, p);
}

template <class M>
Bytes encode(const M& msg) {
    Bytes out;
    encode_to(msg, out);
    return out;
}

// Merges the encoded fields into an existing message (a failed merge may leave it partly
// changed; `decode` discards such a message).
template <class M>
Result merge(M& msg, std::span<const std::uint8_t> bytes) {
    detail::Reader r{bytes.data(), bytes.data() + bytes.size()};
    return detail::merge_body(msg, r, kRecursionLimit);
}

template <class M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
    M msg{};
    if (auto ok = merge(msg, bytes); !ok) return std::unexpected(std::move(ok.error()));
    return msg;
}

template <class M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
    return decode<M>(as_bytes(bytes));
}

}  // namespace support::protobuf
