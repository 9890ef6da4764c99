// JSON text output: compact and pretty layouts, string escaping, shortest float texts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_number.hpp"
#include "support/json.hpp"

namespace support::json {

namespace {

// 0 = copy as is; otherwise the escape letter ('u' for \u00XX).
struct EscapeTable {
    char t[256];
    constexpr EscapeTable() : t{} {
        for (int i = 0; i < 0x20; ++i)
            t[i] = 'u';
        t[0x08] = 'b';
        t[0x09] = 't';
        t[0x0a] = 'n';
        t[0x0c] = 'f';
        t[0x0d] = 'r';
        t[0x22] = '"';
        t[0x5c] = '\\';
    }
};
constexpr EscapeTable kEscape{};

// Appends to a string through a raw cursor: the string is grown ahead and trimmed to the
// written length when the sink goes away, so small writes need no per-call bookkeeping.
class Sink {
  public:
    explicit Sink(std::string& s, std::size_t hint = 64) : s_(s) {
        std::size_t used = s_.size();
        extend(used + hint);
        cur_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); }

    char* need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void done(char* p) { cur_ = p; }
    void put(char c) {
        need(1);
        *cur_++ = c;
    }
    void put(const char* p, std::size_t n) {
        need(n);
        std::memcpy(cur_, p, n);
        cur_ += n;
    }
    void put(std::string_view v) { put(v.data(), v.size()); }

  private:
    // The room past the cursor is written before it is kept, so it is not cleared first.
    void extend(std::size_t size) {
        s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    void grow(std::size_t n) {
        std::size_t used = static_cast<std::size_t>(cur_ - s_.data());
        extend(std::max(s_.size() * 2, used + n + 256));
        cur_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    std::string& s_;
    char* cur_;
    char* end_;
};

// Lays out shortest digits the way ryu's pretty printer does, into `buf` (at least 40 bytes);
// returns the end. `digits` holds the significant digits, `kk` the position of the decimal
// point relative to them (value = 0.d1d2... * 10^kk).
char* layout(char* buf, bool negative, const char* digits, int length, int kk, int max_fixed,
             int min_fixed) {
    char* o = buf;
    if (negative) *o++ = '-';
    const int k = kk - length;
    if (0 <= k && kk <= max_fixed) {
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
        std::memset(o, '0', static_cast<std::size_t>(k));
        o += k;
        *o++ = '.';
        *o++ = '0';
    } else if (0 < kk && kk <= max_fixed) {
        std::memcpy(o, digits, static_cast<std::size_t>(kk));
        o += kk;
        *o++ = '.';
        std::memcpy(o, digits + kk, static_cast<std::size_t>(length - kk));
        o += length - kk;
    } else if (min_fixed < kk && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<std::size_t>(-kk));
        o += -kk;
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
    } else {
        *o++ = digits[0];
        if (length > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(length - 1));
            o += length - 1;
        }
        *o++ = 'e';
        o = std::to_chars(o, o + 8, kk - 1).ptr;
    }
    return o;
}

template <class F>
void float_to(Sink& out, F value, int max_fixed, int min_fixed) {
    if (!std::isfinite(value)) {
        out.put("null", 4);
        return;
    }
    bool negative = std::signbit(value);
    if (value == 0) {
        out.put(negative ? std::string_view("-0.0") : std::string_view("0.0"));
        return;
    }
    const detail::Decimal d = detail::shortest_decimal(negative ? -value : value);
    char digits[24];
    const int length = detail::write_digits(digits, d.digits);
    char* o = out.need(64);
    out.done(layout(o, negative, digits, length, d.exponent + length, max_fixed, min_fixed));
}

void integer_to(Sink& out, std::uint64_t n) {
    char* o = out.need(24);
    out.done(o + detail::write_digits(o, n));
}
void integer_to(Sink& out, std::int64_t n) {
    char* o = out.need(24);
    if (n < 0) *o++ = '-';
    const std::uint64_t magnitude =
        n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    out.done(o + detail::write_digits(o, magnitude));
}

void string_to(Sink& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    // Room for every remaining byte unescaped plus the quotes; an escape asks for more.
    char* o = out.need(s.size() + 2);
    *o++ = '"';
    while (p != end) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while nothing needs escaping.
        while (end - p >= 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
            __m128i bslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
            // Unsigned c < 0x20: saturating subtract of 0x1f leaves zero exactly for c <= 0x1f.
            __m128i ctrl =
                _mm_cmpeq_epi8(_mm_subs_epu8(chunk, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
            int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, bslash), ctrl));
            // The room reserved covers all sixteen bytes even when only some are kept.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chunk);
            if (mask != 0) {
                int k = __builtin_ctz(static_cast<unsigned>(mask));
                o += k;
                p += k;
                break;
            }
            o += 16;
            p += 16;
        }
        if (p == end) break;
        if (end - p < 16) {
            // Fewer than sixteen bytes left: test them together, through the last sixteen
            // bytes of the text when it is that long, else through a padded copy.
            const auto r = static_cast<int>(end - p);
            __m128i chunk;
            int keep;
            if (s.size() >= 16) {
                chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
                keep = 16 - r;
            } else {
                alignas(16) char tmp[16] = {};
                std::memcpy(tmp, p, static_cast<std::size_t>(r));
                chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
                keep = 0;
            }
            __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
            __m128i bslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
            __m128i ctrl =
                _mm_cmpeq_epi8(_mm_subs_epu8(chunk, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, bslash), ctrl)));
            mask = (mask >> keep) & ((1u << r) - 1);
            const int clean = mask == 0 ? r : __builtin_ctz(mask);
            std::memcpy(o, p, static_cast<std::size_t>(clean));
            o += clean;
            p += clean;
            if (p == end) break;
        }
#endif
        auto c = static_cast<unsigned char>(*p++);
        char esc = kEscape.t[c];
        if (esc == 0) {
            *o++ = static_cast<char>(c);
            continue;
        }
        out.done(o);
        o = out.need(6 + static_cast<std::size_t>(end - p) + 1);
        *o++ = '\\';
        *o++ = esc;
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 0xf];
        }
    }
    *o++ = '"';
    out.done(o);
}

void newline_indent(Sink& out, int indent) {
    std::size_t n = static_cast<std::size_t>(indent) * 2;
    char* o = out.need(n + 1);
    *o++ = '\n';
    std::memset(o, ' ', n);
    out.done(o + n);
}

void value_to(Sink& out, const Value& v, int indent, bool pretty);

void container_to(Sink& out, const Value& v, int indent, bool pretty) {
    if (v.is_array()) {
        const Array& a = v.as_array();
        out.put('[');
        bool first = true;
        for (const Value& item : a) {
            if (!first) out.put(',');
            first = false;
            if (pretty) newline_indent(out, indent + 1);
            value_to(out, item, indent + 1, pretty);
        }
        if (pretty && !a.empty()) newline_indent(out, indent);
        out.put(']');
        return;
    }
    const Object& o = v.as_object();
    out.put('{');
    bool first = true;
    for (const auto& [key, item] : o) {
        if (!first) out.put(',');
        first = false;
        if (pretty) newline_indent(out, indent + 1);
        string_to(out, key);
        if (pretty) {
            out.put(": ", 2);
        } else {
            out.put(':');
        }
        value_to(out, item, indent + 1, pretty);
    }
    if (pretty && !o.empty()) newline_indent(out, indent);
    out.put('}');
}

void value_to(Sink& out, const Value& v, int indent, bool pretty) {
    switch (v.kind()) {
        case Kind::null:
            out.put("null", 4);
            return;
        case Kind::boolean:
            if (v.as_bool()) {
                out.put("true", 4);
            } else {
                out.put("false", 5);
            }
            return;
        case Kind::unsigned_integer:
            integer_to(out, v.as_u64());
            return;
        case Kind::negative_integer:
            integer_to(out, v.as_i64());
            return;
        case Kind::floating:
            if (v.is_f32()) {
                float_to(out, static_cast<float>(v.as_double()), 13, -6);
            } else {
                float_to(out, v.as_double(), 16, -5);
            }
            return;
        case Kind::string:
            string_to(out, v.as_string());
            return;
        case Kind::array:
        case Kind::object:
            container_to(out, v, indent, pretty);
            return;
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    Sink sink(out, s.size() + 2);
    string_to(sink, s);
}

void write_f64(std::string& out, double d) {
    Sink sink(out);
    float_to(sink, d, 16, -5);
}
void write_f32(std::string& out, float f) {
    Sink sink(out);
    float_to(sink, f, 13, -6);
}

std::string format_f64(double d) {
    std::string s;
    write_f64(s, d);
    return s;
}
std::string format_f32(float f) {
    std::string s;
    write_f32(s, f);
    return s;
}

void write(std::string& out, const Value& v) {
    Sink sink(out, 256);
    value_to(sink, v, 0, false);
}
void write_pretty(std::string& out, const Value& v) {
    Sink sink(out, 256);
    value_to(sink, v, 0, true);
}

namespace {
// Texts are built in a buffer that keeps its capacity between calls on a thread and copied
// out at their final size, so a large text is not regrown and recopied on every call; very
// large buffers are given back.
std::string text_of(const Value& v, bool pretty) {
    thread_local std::string buffer;
    buffer.clear();
    {
        Sink sink(buffer, 256);
        value_to(sink, v, 0, pretty);
    }
    std::string s(buffer);
    if (buffer.capacity() > (std::size_t{1} << 23)) buffer = {};
    return s;
}
}  // namespace

std::string to_string(const Value& v) {
    return text_of(v, false);
}
std::string to_string_pretty(const Value& v) {
    return text_of(v, true);
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (style_ == Style::pretty) {
        Sink sink(out_);
        newline_indent(sink, static_cast<int>(first_.size()));
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    bool empty = first_.back();
    first_.pop_back();
    if (style_ == Style::pretty && !empty) {
        Sink sink(out_);
        newline_indent(sink, static_cast<int>(first_.size()));
    }
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    bool empty = first_.back();
    first_.pop_back();
    if (style_ == Style::pretty && !empty) {
        Sink sink(out_);
        newline_indent(sink, static_cast<int>(first_.size()));
    }
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    write_string(out_, k);
    out_.append(style_ == Style::pretty ? ": " : ":");
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    write_string(out_, s);
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    write_f64(out_, d);
    return *this;
}

Writer& Writer::value(float f) {
    before_value();
    write_f32(out_, f);
    return *this;
}

Writer& Writer::value(const Value& v) {
    before_value();
    Sink sink(out_, 256);
    value_to(sink, v, static_cast<int>(first_.size()), style_ == Style::pretty);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
    before_value();
    Sink sink(out_);
    integer_to(sink, n);
    return *this;
}

Writer& Writer::signed_integer(std::int64_t n) {
    before_value();
    Sink sink(out_);
    integer_to(sink, n);
    return *this;
}

}  // namespace support::json
