// JSON text output: compact and pretty layouts, string escaping, shortest float texts.
#include <charconv>
#include <cmath>
#include <cstring>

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

// Lays out shortest digits the way ryu's pretty printer does. `digits` holds the significant
// digits, `exp10` the decimal exponent of the first digit (value = 0.d1d2... * 10^(exp10+1)).
void layout(std::string& out, bool negative, std::string_view digits, int exp10, int max_fixed,
            int min_fixed) {
    if (negative) out.push_back('-');
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point
    const int k = kk - length;
    if (0 <= k && kk <= max_fixed) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (0 < kk && kk <= max_fixed) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (min_fixed < kk && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
        out.append(buf, r.ptr);
    }
}

template <class F>
void write_float(std::string& out, F value, int max_fixed, int min_fixed) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    bool negative = std::signbit(value);
    if (value == 0) {
        out.append(negative ? "-0.0" : "0.0");
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, negative ? -value : value,
                           std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    char digits[32];
    std::size_t n = 0;
    for (std::size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits[n++] = s[i];
    int exp10 = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
    layout(out, negative, std::string_view(digits, n), exp10, max_fixed, min_fixed);
}

void write_u64(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_scalar_or_container(std::string& out, const Value& v, int indent, bool pretty);

void newline_indent(std::string& out, int indent) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_container(std::string& out, const Value& v, int indent, bool pretty) {
    if (v.is_array()) {
        const Array& a = v.as_array();
        out.push_back('[');
        bool first = true;
        for (const Value& item : a) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline_indent(out, indent + 1);
            write_scalar_or_container(out, item, indent + 1, pretty);
        }
        if (pretty && !a.empty()) newline_indent(out, indent);
        out.push_back(']');
        return;
    }
    const Object& o = v.as_object();
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, indent + 1);
        write_string(out, key);
        out.append(pretty ? ": " : ":");
        write_scalar_or_container(out, item, indent + 1, pretty);
    }
    if (pretty && !o.empty()) newline_indent(out, indent);
    out.push_back('}');
}

void write_scalar_or_container(std::string& out, const Value& v, int indent, bool pretty) {
    switch (v.kind()) {
        case Kind::null:
            out.append("null");
            return;
        case Kind::boolean:
            out.append(v.as_bool() ? "true" : "false");
            return;
        case Kind::unsigned_integer:
            write_u64(out, v.as_u64());
            return;
        case Kind::negative_integer:
            write_i64(out, v.as_i64());
            return;
        case Kind::floating:
            if (v.is_f32()) {
                write_f32(out, static_cast<float>(v.as_double()));
            } else {
                write_f64(out, v.as_double());
            }
            return;
        case Kind::string:
            write_string(out, v.as_string());
            return;
        case Kind::array:
        case Kind::object:
            write_container(out, v, indent, pretty);
            return;
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p != end) {
        char esc = kEscape.t[static_cast<unsigned char>(*p)];
        if (esc == 0) {
            ++p;
            continue;
        }
        out.append(run, p);
        out.push_back('\\');
        out.push_back(esc);
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(*p);
            out.append("00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
        run = ++p;
    }
    out.append(run, end);
    out.push_back('"');
}

void write_f64(std::string& out, double d) {
    write_float(out, d, 16, -5);
}
void write_f32(std::string& out, float f) {
    write_float(out, f, 13, -6);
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
    write_scalar_or_container(out, v, 0, false);
}
void write_pretty(std::string& out, const Value& v) {
    write_scalar_or_container(out, v, 0, true);
}

std::string to_string(const Value& v) {
    std::string s;
    write(s, v);
    return s;
}
std::string to_string_pretty(const Value& v) {
    std::string s;
    write_pretty(s, v);
    return s;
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
    if (style_ == Style::pretty) newline_indent(out_, static_cast<int>(first_.size()));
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
    if (style_ == Style::pretty && !empty) newline_indent(out_, static_cast<int>(first_.size()));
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
    if (style_ == Style::pretty && !empty) newline_indent(out_, static_cast<int>(first_.size()));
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
    write_scalar_or_container(out_, v, static_cast<int>(first_.size()), style_ == Style::pretty);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
    before_value();
    write_u64(out_, n);
    return *this;
}

Writer& Writer::signed_integer(std::int64_t n) {
    before_value();
    write_i64(out_, n);
    return *this;
}

}  // namespace support::json
