#include "json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "text.hpp"

namespace agent_command {

const Json* Json::get(std::string_view key) const {
    const auto* o = object();
    if (o == nullptr) return nullptr;
    auto it = o->find(std::string(key));
    return it == o->end() ? nullptr : &it->second;
}

namespace {

std::string format_double(double d) {
    if (!std::isfinite(d)) return "null";
    std::string s = fmt::format("{}", d);
    auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

void write_into(std::string& out, const Json& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                out += "null";
            else if constexpr (std::is_same_v<T, bool>)
                out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                out += fmt::format("{}", x);
            else if constexpr (std::is_same_v<T, double>)
                out += format_double(x);
            else if constexpr (std::is_same_v<T, std::string>)
                out += json_quote(x);
            else if constexpr (std::is_same_v<T, Json::Array>) {
                out += '[';
                bool first = true;
                for (const auto& e : x) {
                    if (!first) out += ',';
                    first = false;
                    write_into(out, e);
                }
                out += ']';
            } else {
                out += '{';
                bool first = true;
                for (const auto& [k, e] : x) {
                    if (!first) out += ',';
                    first = false;
                    out += json_quote(k);
                    out += ':';
                    write_into(out, e);
                }
                out += '}';
            }
        },
        v.v);
}

}  // namespace

std::string describe(const Json& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return "null";
            else if constexpr (std::is_same_v<T, bool>)
                return fmt::format("boolean `{}`", x);
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                return fmt::format("integer `{}`", x);
            else if constexpr (std::is_same_v<T, double>)
                return fmt::format("floating point `{}`", format_double(x));
            else if constexpr (std::is_same_v<T, std::string>)
                return "string " + json_quote(x);
            else if constexpr (std::is_same_v<T, Json::Array>)
                return "sequence";
            else
                return "map";
        },
        v.v);
}

Error JsonReader::fail_at(std::string_view what, std::size_t consumed) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < consumed && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return Error{ErrorKind::Json, fmt::format("{} at line {} column {}", what, line, col)};
}

void JsonReader::skip_ws() {
    while (pos_ < s_.size()
           && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
        ++pos_;
}

Result<void> JsonReader::finish() {
    skip_ws();
    if (!at_end()) return std::unexpected(fail_peek("trailing characters"));
    return {};
}

Result<Json> JsonReader::value(int depth) {
    skip_ws();
    if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
    if (depth > 128) return std::unexpected(fail_peek("recursion limit exceeded"));
    char c = peek();
    switch (c) {
        case 'n':
            return ident("null", Json(nullptr));
        case 't':
            return ident("true", Json(true));
        case 'f':
            return ident("false", Json(false));
        case '"': {
            auto s = string();
            if (!s) return std::unexpected(s.error());
            return Json(std::move(*s));
        }
        case '[': {
            bump();
            Json::Array arr;
            skip_ws();
            if (!at_end() && peek() == ']') {
                bump();
                return Json(std::move(arr));
            }
            for (;;) {
                auto v = value(depth + 1);
                if (!v) return v;
                arr.push_back(std::move(*v));
                skip_ws();
                if (at_end()) return std::unexpected(fail("EOF while parsing a list"));
                if (peek() == ',') {
                    bump();
                    skip_ws();
                    if (!at_end() && peek() == ']')
                        return std::unexpected(fail_peek("trailing comma"));
                    continue;
                }
                if (peek() == ']') {
                    bump();
                    return Json(std::move(arr));
                }
                return std::unexpected(fail_peek("expected `,` or `]`"));
            }
        }
        case '{': {
            bump();
            Json::Object obj;
            skip_ws();
            if (!at_end() && peek() == '}') {
                bump();
                return Json(std::move(obj));
            }
            for (;;) {
                auto k = key();
                if (!k) return std::unexpected(k.error());
                auto col = colon();
                if (!col) return std::unexpected(col.error());
                auto v = value(depth + 1);
                if (!v) return v;
                obj.insert_or_assign(std::move(*k), std::move(*v));
                auto more = object_next();
                if (!more) return std::unexpected(more.error());
                if (!*more) return Json(std::move(obj));
            }
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number();
            return std::unexpected(fail_peek("expected value"));
    }
}

Result<std::string> JsonReader::key() {
    skip_ws();
    if (at_end()) return std::unexpected(fail("EOF while parsing an object"));
    if (peek() != '"') {
        if (peek() == '}') return std::unexpected(fail_peek("trailing comma"));
        return std::unexpected(fail_peek("key must be a string"));
    }
    return string();
}

Result<void> JsonReader::colon() {
    skip_ws();
    if (at_end()) return std::unexpected(fail("EOF while parsing an object"));
    if (peek() != ':') return std::unexpected(fail_peek("expected `:`"));
    bump();
    return {};
}

// After a member: true when another member follows, false at the closing brace.
Result<bool> JsonReader::object_next() {
    skip_ws();
    if (at_end()) return std::unexpected(fail("EOF while parsing an object"));
    if (peek() == ',') {
        bump();
        return true;
    }
    if (peek() == '}') {
        bump();
        return false;
    }
    return std::unexpected(fail_peek("expected `,` or `}`"));
}

Result<std::string> JsonReader::string() {
    bump();  // opening quote
    std::string out;
    std::size_t raw_from = 0;  // start of the bytes copied since the last escape
    for (;;) {
        if (at_end()) return std::unexpected(fail("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(peek());
        bump();
        if (c == '"' || c == '\\') {
            // JSON text is UTF-8; bytes from a file or a reply may not be.
            if (!valid_utf8(std::string_view(out).substr(raw_from)))
                return std::unexpected(fail_at("invalid unicode code point", pos_ - 1));
        }
        if (c == '"') return out;
        if (c < 0x20)
            return std::unexpected(
                fail("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (at_end()) return std::unexpected(fail("EOF while parsing a string"));
        char e = peek();
        bump();
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto hi = hex4();
                if (!hi) return std::unexpected(hi.error());
                std::uint32_t cp = *hi;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(fail("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        return std::unexpected(fail("unexpected end of hex escape"));
                    pos_ += 2;
                    auto lo = hex4();
                    if (!lo) return std::unexpected(lo.error());
                    if (*lo < 0xDC00 || *lo > 0xDFFF)
                        return std::unexpected(fail("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return std::unexpected(fail("invalid escape"));
        }
        raw_from = out.size();
    }
}

Result<std::uint32_t> JsonReader::hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(fail("EOF while parsing a string"));
        char c = peek();
        bump();
        int d = hex_value(c);
        if (d < 0) return std::unexpected(fail("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

Result<Json> JsonReader::ident(std::string_view word, Json v) {
    for (char w : word) {
        if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
        if (peek() != w) return std::unexpected(fail_peek("expected ident"));
        bump();
    }
    return v;
}

Result<Json> JsonReader::number() {
    std::size_t start = pos_;
    bool neg = false, is_float = false;
    if (peek() == '-') {
        neg = true;
        bump();
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) {
        if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
        return std::unexpected(fail_peek("invalid number"));
    }
    if (peek() == '0') {
        bump();
        if (digit()) return std::unexpected(fail_peek("invalid number"));
    } else {
        while (digit())
            bump();
    }
    if (!at_end() && peek() == '.') {
        is_float = true;
        bump();
        if (!digit()) {
            if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
            return std::unexpected(fail_peek("invalid number"));
        }
        while (digit())
            bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        bump();
        if (!at_end() && (peek() == '+' || peek() == '-')) bump();
        if (!digit()) {
            if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
            return std::unexpected(fail_peek("invalid number"));
        }
        while (digit())
            bump();
    }
    std::string text(s_.substr(start, pos_ - start));
    if (!is_float) {
        errno = 0;
        if (neg) {
            long long v = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == 0) return Json(static_cast<std::int64_t>(v));
        } else {
            unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == 0) return Json(static_cast<std::uint64_t>(v));
        }
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return std::unexpected(fail("number out of range"));
    return Json(d);
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

Result<Json> parse_json(std::string_view text) {
    JsonReader r(text);
    auto v = r.value();
    if (!v) return v;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return v;
}

std::string write_json(const Json& value) {
    std::string out;
    write_into(out, value);
    return out;
}

}  // namespace agent_command
