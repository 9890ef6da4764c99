// Recursive-descent JSON parser. Error texts and positions follow serde_json's reader: an error
// found "at" a character reports the column of that character, one found after consuming
// input reports the column of the last consumed character.
#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_internal.hpp"
#include "json_number.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace support::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Bytes that end the fast scan of a string: quote, backslash, control characters, non-ASCII.
constexpr bool is_special(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

struct SpecialTable {
    bool t[256];
    constexpr SpecialTable() : t{} {
        for (int i = 0; i < 256; ++i)
            t[i] = is_special(static_cast<unsigned char>(i));
    }
};
constexpr SpecialTable kSpecial{};

inline bool is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Eight ASCII digits at once (SWAR): the check and the conversion of a little-endian load.
inline std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline bool all_eight_digits(std::uint64_t v) {
    return (
        ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4))
        == 0x3333333333333333ull);
}
inline std::uint64_t eight_digits_value(std::uint64_t v) {
    v -= 0x3030303030303030ull;
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull)
         + (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull))
        >> 32;
    return v;
}

inline bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 if ill-formed.
std::size_t utf8_sequence(const char* p, const char* end) {
    return utf8::sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
}

}  // namespace

// Line and column of the byte index `i` the way serde_json counts: the column is the number of
// bytes since the last newline before `i`.
static void position_of(std::string_view text, std::size_t i, std::size_t& line,
                        std::size_t& column) {
    i = std::min(i, text.size());
    line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + i, '\n'));
    std::size_t start = text.rfind('\n', i == 0 ? std::string_view::npos : i - 1);
    if (i == 0) start = std::string_view::npos;
    column = start == std::string_view::npos ? i : i - start - 1;
}

class Parser {
  public:
    Parser(std::string_view text, const ParseOptions& opt, std::vector<Value>& values,
           std::vector<Member>& members)
        : values_(values),
          members_(members),
          text_(text),
          p_(text.data()),
          end_(text.data() + text.size()),
          remaining_depth_(opt.max_depth == 0 ? 1 : opt.max_depth) {}

    Result<Value> run() {
        Value v;
        if (!parse_value(v)) return std::unexpected(std::move(err_));
        skip_ws();
        if (p_ != end_) {
            peek_error(kTrailingChars, Category::syntax);
            return std::unexpected(std::move(err_));
        }
        return v;
    }

  private:
    std::size_t index() const { return static_cast<std::size_t>(p_ - text_.data()); }

    // Error at the current index (after the last consumed byte).
    [[gnu::cold, gnu::noinline]] bool error(std::string_view msg, Category cat) {
        return fail_at(index(), msg, cat);
    }
    // Error at the byte about to be read.
    [[gnu::cold, gnu::noinline]] bool peek_error(std::string_view msg, Category cat) {
        return fail_at(std::min(index() + 1, text_.size()), msg, cat);
    }
    bool fail_at(std::size_t i, std::string_view msg, Category cat) {
        err_.message = std::string(msg);
        err_.category = cat;
        err_.offset = static_cast<std::uint32_t>(std::min<std::size_t>(i, Error::no_offset - 1));
        position_of(text_, i, err_.line, err_.column);
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(*p_))
            ++p_;
    }

    std::uint32_t offset_here() const {
        std::size_t i = index();
        return i < Error::no_offset ? static_cast<std::uint32_t>(i) : Error::no_offset - 1;
    }

    bool ident(const char* rest) {
        for (; *rest; ++rest) {
            if (p_ == end_) return error(kEofValue, Category::eof);
            if (*p_++ != *rest) return error(kExpectedIdent, Category::syntax);
        }
        return true;
    }

    bool parse_value(Value& out) {
        skip_ws();
        if (p_ == end_) return peek_error(kEofValue, Category::eof);
        std::uint32_t start = offset_here();
        switch (*p_) {
            case 'n':
                ++p_;
                if (!ident("ull")) return false;
                break;
            case 't':
                ++p_;
                if (!ident("rue")) return false;
                out.kind_ = Kind::boolean;
                out.u_.b = true;
                break;
            case 'f':
                ++p_;
                if (!ident("alse")) return false;
                out.kind_ = Kind::boolean;
                out.u_.b = false;
                break;
            case '-':
                ++p_;
                if (int r = plain_integer(out, true); r < 0 || (r == 0 && !parse_number(out, true)))
                    return false;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (int r = plain_integer(out, false);
                    r < 0 || (r == 0 && !parse_number(out, false)))
                    return false;
                break;
            case '"':
                ++p_;
                if (!parse_string(scratch_)) return false;
                set_string(out);
                break;
            case '[':
                if (--remaining_depth_ == 0) return peek_error(kRecursion, Category::syntax);
                ++p_;
                if (!parse_array(out)) return false;
                ++remaining_depth_;
                break;
            case '{':
                if (--remaining_depth_ == 0) return peek_error(kRecursion, Category::syntax);
                ++p_;
                if (!parse_object(out)) return false;
                ++remaining_depth_;
                break;
            default:
                return peek_error(kExpectedValue, Category::syntax);
        }
        out.pos_ = start;
        return true;
    }

    // `out` is null on entry everywhere below, so values are stored without a release step.
    void set_string(Value& out) {
        out.kind_ = Kind::string;
        if (str_len_ <= sizeof(out.u_.small)) {
            out.small_len_ = static_cast<std::uint8_t>(str_len_ + 1);
            if (str_len_) std::memcpy(out.u_.small, str_ptr_, str_len_);
        } else {
            out.u_.s = detail::StrRep::make(std::string_view(str_ptr_, str_len_));
        }
    }
    static void set_u64(Value& out, std::uint64_t n) {
        out.kind_ = Kind::unsigned_integer;
        out.u_.u = n;
    }
    static void set_i64(Value& out, std::int64_t n) {
        out.kind_ = Kind::negative_integer;
        out.u_.i = n;
    }
    static void set_f64(Value& out, double d) {
        out.kind_ = Kind::floating;
        out.u_.d = d;
    }

    // Elements and members collect on parser-wide stacks, so each container is allocated once
    // at its final size instead of growing.
    bool parse_array(Value& out) {
        skip_ws();
        if (p_ == end_) return peek_error(kEofList, Category::eof);
        if (*p_ == ']') {
            ++p_;
            out.kind_ = Kind::array;
            out.u_.a = new Array();
            return true;
        }
        const std::size_t base = values_.size();
        for (;;) {
            // Scalars are read in place; a nested container may grow the stack while it is
            // read, so it goes through a local first.
            if (*p_ != '[' && *p_ != '{') {
                if (!parse_value(values_.emplace_back())) return false;
            } else {
                Value item;
                if (!parse_value(item)) return false;
                values_.push_back(std::move(item));
            }
            skip_ws();
            if (p_ == end_) return peek_error(kEofList, Category::eof);
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ == end_) return peek_error(kEofValue, Category::eof);
                if (*p_ == ']') return peek_error(kTrailingComma, Category::syntax);
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return peek_error(kExpectedListEnd, Category::syntax);
        }
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
        out.kind_ = Kind::array;
        out.u_.a =
            new Array(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
        values_.erase(first, values_.end());
        return true;
    }

    bool parse_object(Value& out) {
        skip_ws();
        if (p_ == end_) return peek_error(kEofObject, Category::eof);
        const std::size_t base = members_.size();
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"') {
                    return peek_error(*p_ == '}' ? kTrailingComma : kKeyMustBeString,
                                      Category::syntax);
                }
                ++p_;
                if (!parse_string(scratch_)) return false;
                std::string key(str_ptr_, str_len_);
                skip_ws();
                if (p_ == end_) return peek_error(kEofObject, Category::eof);
                if (*p_ != ':') return peek_error(kExpectedColon, Category::syntax);
                ++p_;
                Value item;
                if (!parse_value(item)) return false;
                members_.push_back(Member{std::move(key), std::move(item)});
                skip_ws();
                if (p_ == end_) return peek_error(kEofObject, Category::eof);
                if (*p_ == ',') {
                    ++p_;
                    skip_ws();
                    if (p_ == end_) return peek_error(kEofValue, Category::eof);
                    continue;
                }
                if (*p_ == '}') break;
                return peek_error(kExpectedObjectEnd, Category::syntax);
            }
        }
        ++p_;
        auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        auto* obj = new Object();
        obj->members_.assign(std::make_move_iterator(first),
                             std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        out.kind_ = Kind::object;
        out.u_.o = obj;
        finish_object(*obj);
        return true;
    }

    // Sorts by key (most objects arrive sorted or tiny) and keeps the last of equal keys.
    static void finish_object(Object& obj) {
        auto& m = obj.members_;
        bool sorted = true;
        for (std::size_t i = 1; i < m.size(); ++i) {
            if (!(m[i - 1].key < m[i].key)) {
                sorted = false;
                break;
            }
        }
        if (sorted) return;
        std::stable_sort(m.begin(), m.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        std::vector<Member> kept;
        kept.reserve(m.size());
        auto dups = std::make_unique<std::vector<Object::Duplicate>>();
        for (std::size_t i = 0; i < m.size();) {
            std::size_t j = i + 1;
            while (j < m.size() && m[j].key == m[i].key)
                ++j;
            if (j - i > 1) {
                for (std::size_t k = i; k < j; ++k)
                    dups->push_back(Object::Duplicate{m[k].key, m[k].value.source_offset()});
            }
            kept.push_back(std::move(m[j - 1]));
            i = j;
        }
        m = std::move(kept);
        if (!dups->empty()) obj.dups_ = std::move(dups);
    }

    // Parses the rest of a string after its opening quote. On success str_ptr_/str_len_ refer
    // either into the input (no escapes) or into `buf`.
    bool parse_string(std::string& buf) {
        const char* start = p_;
        bool bad_utf8 = false;
        // Fast path: plain ASCII without escapes.
        for (;;) {
#if defined(__SSE2__)
            while (end_ - p_ >= 16) {
                __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
                __m128i bslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
                // Bytes < 0x20 or >= 0x80 (signed compare: < 0x20 catches negatives too).
                __m128i ctrl = _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20));
                int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, bslash), ctrl));
                if (mask != 0) {
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            while (p_ != end_ && !kSpecial.t[static_cast<unsigned char>(*p_)])
                ++p_;
            if (p_ == end_) return error(kEofString, Category::eof);
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                if (bad_utf8) return error(kInvalidCodePoint, Category::syntax);
                str_ptr_ = start;
                str_len_ = static_cast<std::size_t>(p_ - 1 - start);
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) {
                ++p_;
                return error(kControlChar, Category::syntax);
            }
            std::size_t n = utf8_sequence(p_, end_);
            if (n == 0) {
                bad_utf8 = true;
                n = 1;
            }
            p_ += n;
        }
        // Slow path: escapes, collected into buf.
        buf.assign(start, p_);
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && !kSpecial.t[static_cast<unsigned char>(*p_)])
                ++p_;
            buf.append(run, p_);
            if (p_ == end_) return error(kEofString, Category::eof);
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                if (bad_utf8) return error(kInvalidCodePoint, Category::syntax);
                str_ptr_ = buf.data();
                str_len_ = buf.size();
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!parse_escape(buf)) return false;
                continue;
            }
            if (c < 0x20) {
                ++p_;
                return error(kControlChar, Category::syntax);
            }
            std::size_t n = utf8_sequence(p_, end_);
            if (n == 0) {
                bad_utf8 = true;
                n = 1;
            }
            buf.append(p_, n);
            p_ += n;
        }
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) {
            p_ = end_;
            return error(kEofString, Category::eof);
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) ok = false;
            v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        p_ += 4;
        if (!ok) return error(kInvalidEscape, Category::syntax);
        out = v;
        return true;
    }

    bool parse_escape(std::string& buf) {
        if (p_ == end_) return error(kEofString, Category::eof);
        char c = *p_++;
        switch (c) {
            case '"':
                buf.push_back('"');
                return true;
            case '\\':
                buf.push_back('\\');
                return true;
            case '/':
                buf.push_back('/');
                return true;
            case 'b':
                buf.push_back('\b');
                return true;
            case 'f':
                buf.push_back('\f');
                return true;
            case 'n':
                buf.push_back('\n');
                return true;
            case 'r':
                buf.push_back('\r');
                return true;
            case 't':
                buf.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return error(kInvalidEscape, Category::syntax);
        }
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xdc00 && n <= 0xdfff) return error(kLoneSurrogate, Category::syntax);
        if (n < 0xd800 || n > 0xdbff) {
            utf8::append(buf, n);
            return true;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (p_ == end_) return error(kEofString, Category::eof);
        if (*p_ != '\\') {
            ++p_;
            return error(kEndOfHexEscape, Category::syntax);
        }
        ++p_;
        if (p_ == end_) return error(kEofString, Category::eof);
        if (*p_ != 'u') {
            ++p_;
            return error(kEndOfHexEscape, Category::syntax);
        }
        ++p_;
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xdc00 || n2 > 0xdfff) return error(kLoneSurrogate, Category::syntax);
        utf8::append(buf, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
        return true;
    }

    // The common case of a short integer that starts with 1-9 and is not followed by a fraction
    // or exponent; anything else is left to parse_number, which starts over at the same place.
    // 1: read; 0: not a plain number, use parse_number; -1: failed (error set).
    [[gnu::always_inline]] int plain_integer(Value& out, bool negative) {
        const char* p = p_;
        const char* const end = end_;
        if (p == end || *p < '1' || *p > '9') return 0;
        std::uint64_t v;
        const char* limit;
        // At most nineteen digits here; eight of them at once when they are there.
        if (end - p >= 8 && all_eight_digits(load8(p))) {
            v = eight_digits_value(load8(p));
            p += 8;
            limit = end - p > 11 ? p + 11 : end;
        } else {
            v = static_cast<std::uint64_t>(*p++ - '0');
            limit = end - p > 18 ? p + 18 : end;
        }
        while (p != limit && is_digit(*p))
            v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
        if (p != end) {
            if (is_digit(*p)) return 0;
            // A fraction or exponent continues from here without reading the digits again.
            if (*p == '.' || *p == 'e' || *p == 'E')
                return finish_number(out, negative, negative ? p_ - 1 : p_, v, false, p) ? 1 : -1;
        }
        if (negative) {
            if (v > 0x8000000000000000ull) return 0;
            set_i64(out, static_cast<std::int64_t>(0 - v));
        } else {
            set_u64(out, v);
        }
        p_ = p;
        return 1;
    }

    // After an optional '-' (already consumed when negative).
    bool parse_number(Value& out, bool negative) {
        // A local cursor keeps the digit loops in registers.
        const char* p = p_;
        const char* const end = end_;
        const char* lexeme = negative ? p - 1 : p;
        if (p == end) return p_ = p, error(kEofValue, Category::eof);
        const char* digits = p;
        char c = *p++;
        std::uint64_t significand = 0;
        bool overflow = false;
        if (c == '0') {
            if (p != end && is_digit(*p))
                return p_ = p, peek_error(kInvalidNumber, Category::syntax);
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            // Nineteen digits always fit in 64 bits; only a twentieth needs checking.
            while (p != end && is_digit(*p) && p - digits < 19) {
                significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
                ++p;
            }
            if (p != end && is_digit(*p)) {
                auto digit = static_cast<std::uint64_t>(*p - '0');
                if (significand > (UINT64_MAX - digit) / 10) {
                    overflow = true;
                } else {
                    significand = significand * 10 + digit;
                }
                ++p;
                while (p != end && is_digit(*p)) {
                    overflow = true;
                    ++p;
                }
            }
        } else {
            return p_ = p, error(kInvalidNumber, Category::syntax);
        }
        return finish_number(out, negative, lexeme, significand, overflow, p);
    }

    // The fraction and exponent after the integer digits [lexeme, p) whose value (when it
    // did not overflow) is `significand`.
    bool finish_number(Value& out, bool negative, const char* lexeme, std::uint64_t significand,
                       bool overflow, const char* p) {
        const char* const end = end_;
        bool is_float = overflow;
        // Decimal significand and exponent for the exact fast path.
        std::uint64_t mantissa = significand;
        bool exact = !overflow;
        int exponent = 0;
        if (p != end && *p == '.') {
            ++p;
            const char* frac = p;
            while (end - p >= 8 && mantissa < 1000000000ull && all_eight_digits(load8(p))) {
                mantissa = mantissa * 100000000 + eight_digits_value(load8(p));
                exponent -= 8;
                p += 8;
            }
            while (p != end && is_digit(*p)) {
                if (mantissa < 1000000000000000000ull) {
                    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
                    --exponent;
                } else {
                    exact = false;
                }
                ++p;
            }
            if (p == frac) {
                p_ = p;
                return p == end ? peek_error(kEofValue, Category::eof)
                                : peek_error(kInvalidNumber, Category::syntax);
            }
            is_float = true;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg_exp = false;
            if (p != end && (*p == '+' || *p == '-')) neg_exp = *p++ == '-';
            if (p == end) return p_ = p, error(kEofValue, Category::eof);
            char d = *p++;
            if (!is_digit(d)) return p_ = p, error(kInvalidNumber, Category::syntax);
            int e = d - '0';
            while (p != end && is_digit(*p)) {
                if (e < 100000) e = e * 10 + (*p - '0');
                ++p;
            }
            exponent += neg_exp ? -e : e;
            is_float = true;
        }
        p_ = p;
        if (!is_float) {
            if (!negative) {
                set_u64(out, significand);
                return true;
            }
            if (significand != 0 && significand <= 0x8000000000000000ull) {
                set_i64(out, static_cast<std::int64_t>(0 - significand));
                return true;
            }
            if (significand == 0) {
                set_f64(out, -0.0);
                return true;
            }
        }
        // Both the significand and the power of ten are exact doubles here, so one rounding
        // gives the correctly rounded result.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (exact && mantissa <= (1ull << 53) && exponent >= -22 && exponent <= 22) {
            double d = static_cast<double>(mantissa);
            d = exponent < 0 ? d / kPow10[-exponent] : d * kPow10[exponent];
            set_f64(out, negative ? -d : d);
            return true;
        }
        if (exact) {
            if (mantissa == 0) {
                set_f64(out, negative ? -0.0 : 0.0);
                return true;
            }
            double d = 0;
            switch (detail::decimal_to_double(mantissa, exponent, negative, d)) {
                case detail::DecimalResult::ok:
                    set_f64(out, d);
                    return true;
                case detail::DecimalResult::overflow:
                    return error(kOutOfRange, Category::syntax);
                case detail::DecimalResult::undecided:
                    break;
            }
        }
        return parse_double(out, lexeme);
    }

    bool parse_double(Value& out, const char* lexeme) {
        double d = 0;
        auto res = std::from_chars(lexeme, p_, d);
        if (res.ec == std::errc::result_out_of_range) {
            // Too large is an error; too small underflows to zero.
            if (magnitude_exponent(lexeme) > 0) return error(kOutOfRange, Category::syntax);
            d = *lexeme == '-' ? -0.0 : 0.0;
        } else if (res.ec != std::errc() || res.ptr != p_) {
            return error(kInvalidNumber, Category::syntax);
        }
        set_f64(out, d);
        return true;
    }

    // Rough decimal magnitude of the lexeme [lexeme, p_): > 0 means |x| >= 1.
    long long magnitude_exponent(const char* s) const {
        if (*s == '-') ++s;
        long long mag = 0;
        bool seen_nonzero = false;
        long long leading_fraction_zeros = 0;
        while (s != p_ && *s >= '0' && *s <= '9') {
            if (*s != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++mag;
            }
            ++s;
        }
        if (s != p_ && *s == '.') {
            ++s;
            while (s != p_ && *s >= '0' && *s <= '9') {
                if (!seen_nonzero) {
                    if (*s == '0') {
                        ++leading_fraction_zeros;
                    } else {
                        seen_nonzero = true;
                    }
                }
                ++s;
            }
        }
        if (!seen_nonzero) return -1;
        if (mag == 0) mag = -leading_fraction_zeros;
        long long exp = 0;
        if (s != p_ && (*s == 'e' || *s == 'E')) {
            ++s;
            bool neg = false;
            if (*s == '+' || *s == '-') neg = *s++ == '-';
            while (s != p_ && exp < 1000000000LL)
                exp = exp * 10 + (*s++ - '0');
            if (neg) exp = -exp;
        }
        return mag + exp;
    }

    std::vector<Value>& values_;
    std::vector<Member>& members_;
    std::string_view text_;
    const char* p_;
    const char* end_;
    std::uint32_t remaining_depth_;
    std::string scratch_;
    const char* str_ptr_ = nullptr;
    std::size_t str_len_ = 0;
    Error err_;
};

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    // The element stacks keep their capacity between parses on a thread, so a request does
    // not pay for growing them again; very large ones are given back.
    thread_local std::vector<Value> values;
    thread_local std::vector<Member> members;
    values.clear();
    members.clear();
    Parser p(text, options, values, members);
    auto r = p.run();
    values.clear();
    members.clear();
    if (values.capacity() > (1u << 20)) values = {};
    if (members.capacity() > (1u << 18)) members = {};
    return r;
}

// ---------------------------------------------------------------------------------------------
// Locating errors found on a parsed tree

namespace {
// Index just past the (valid) JSON value starting at i.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return t.size();
    char c = t[i];
    if (c == '"') {
        ++i;
        while (i < t.size() && t[i] != '"')
            i += t[i] == '\\' ? 2 : 1;
        return std::min(i + 1, t.size());
    }
    if (c == '[' || c == '{') {
        int depth = 0;
        while (i < t.size()) {
            char d = t[i];
            if (d == '"') {
                i = skip_value(t, i);
                continue;
            }
            if (d == '[' || d == '{') ++depth;
            if (d == ']' || d == '}') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return t.size();
    }
    // Literal or number.
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}')
        ++i;
    return i;
}
}  // namespace

Error& Error::locate(std::string_view source_text) {
    if (line != 0 || offset == no_offset || offset > source_text.size()) return *this;
    std::size_t i = offset;
    switch (anchor) {
        case Anchor::value_begin:
            break;
        case Anchor::value_end:
            i = skip_value(source_text, i);
            break;
        case Anchor::key_end:
            // Back over the colon and whitespace to just past the key's closing quote.
            while (i > 0 && source_text[i - 1] != '"')
                --i;
            break;
    }
    position_of(source_text, i, line, column);
    return *this;
}

}  // namespace support::json
