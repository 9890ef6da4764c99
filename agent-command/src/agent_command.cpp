// The agent command program. Everything here is deliberately self-contained: its own loopback
// HTTP/1.1 client, JSON reader and writer, URL parser, SHA-256 and file helpers, so the program
// stays one small binary that shares no code with the desktop application.
#include "agent_command/agent_command.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace agent_command {

// =============================================================================================
// Errors

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

Error Error::os(int err) {
    return Error{ErrorKind::Os, os_error_text(err), err};
}

Error Error::status(int http_status) {
    return Error{ErrorKind::Status,
                 fmt::format("Wendle answered {} {}", http_status, reason_phrase(http_status)),
                 http_status};
}

std::string_view reason_phrase(int status) {
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"}};
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return phrase;
    return "<unknown status code>";
}

namespace {

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0 when it is invalid.
std::size_t decode_one(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return 0;
    cp = n == 0 ? c : c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n + 1;
}

bool valid_utf8(std::string_view s) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Decodes UTF-8, replacing invalid sequences with U+FFFD.
std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode_one(s, i, cp);
        if (n == 0) {
            out += U'\uFFFD';
            ++i;
        } else {
            out += static_cast<char32_t>(cp);
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// =============================================================================================
// JSON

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

// Describes a value the way the record reader's type errors name it.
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

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Error at the current position (bytes consumed so far on this line).
    Error fail(std::string_view what) const { return fail_at(what, pos_); }
    Error fail_at(std::string_view what, std::size_t consumed) const {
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
    // Error pointing at the next (peeked) byte.
    Error fail_peek(std::string_view what) const { return fail_at(what, pos_ + 1); }

    void skip_ws() {
        while (pos_ < s_.size()
               && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void bump() { ++pos_; }
    std::size_t pos() const { return pos_; }

    Result<void> finish() {
        skip_ws();
        if (!at_end()) return std::unexpected(fail_peek("trailing characters"));
        return {};
    }

    Result<Json> value(int depth = 0) {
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

    // Object helpers shared with the record reader.
    Result<std::string> key() {
        skip_ws();
        if (at_end()) return std::unexpected(fail("EOF while parsing an object"));
        if (peek() != '"') {
            if (peek() == '}') return std::unexpected(fail_peek("trailing comma"));
            return std::unexpected(fail_peek("key must be a string"));
        }
        return string();
    }
    Result<void> colon() {
        skip_ws();
        if (at_end()) return std::unexpected(fail("EOF while parsing an object"));
        if (peek() != ':') return std::unexpected(fail_peek("expected `:`"));
        bump();
        return {};
    }
    // After a member: true when another member follows, false at the closing brace.
    Result<bool> object_next() {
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

    Result<std::string> string() {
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

  private:
    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return std::unexpected(fail("EOF while parsing a string"));
            char c = peek();
            bump();
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::unexpected(fail("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    Result<Json> ident(std::string_view word, Json v) {
        for (char w : word) {
            if (at_end()) return std::unexpected(fail("EOF while parsing a value"));
            if (peek() != w) return std::unexpected(fail_peek("expected ident"));
            bump();
        }
        return v;
    }

    Result<Json> number() {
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

    std::string_view s_;
    std::size_t pos_ = 0;
};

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
    Reader r(text);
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

// =============================================================================================
// URL

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
           || scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

void percent_encode_into(std::string& out, std::string_view s, bool (*in_set)(unsigned char)) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
}
bool fragment_set(unsigned char c) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool special_query_set(unsigned char c) {
    return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool query_set(unsigned char c) {
    return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
           || (c >= '[' && c <= ']') || c == '|';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0
            && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One IPv4 number part; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already too large
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()
        && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0'
           && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto bad = [] { return std::unexpected(Error::message("invalid IPv4 address")); };
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return bad();
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        if (p.empty()) return bad();
        auto n = ipv4_number(p);
        if (!n) return bad();
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return bad();
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return bad();
    std::uint64_t addr = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        addr += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255,
                       addr & 255);
}

Result<std::string> parse_ipv6(std::string_view in) {
    auto bad = [] { return std::unexpected(Error::message("invalid IPv6 address")); };
    std::array<std::uint16_t, 8> a{};
    int piece = 0, compress = -1;
    std::size_t i = 0;
    if (i < in.size() && in[i] == ':') {
        if (in.size() < 2 || in[1] != ':') return bad();
        i = 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return bad();
        if (in[i] == ':') {
            if (compress != -1) return bad();
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
            ++i;
            ++length;
        }
        if (i < in.size() && in[i] == '.') {
            if (length == 0 || piece > 6) return bad();
            i -= static_cast<std::size_t>(length);
            int seen = 0;
            while (i < in.size()) {
                if (seen > 0) {
                    if (in[i] == '.' && seen < 4)
                        ++i;
                    else
                        return bad();
                }
                if (i >= in.size() || in[i] < '0' || in[i] > '9') return bad();
                int v = -1;
                while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
                    if (v == 0) return bad();
                    v = (v < 0 ? 0 : v * 10) + (in[i] - '0');
                    if (v > 255) return bad();
                    ++i;
                }
                a[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 256 + v);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return bad();
            break;
        }
        if (i < in.size() && in[i] == ':') {
            ++i;
            if (i >= in.size()) return bad();
        } else if (i < in.size()) {
            return bad();
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<std::size_t>(piece)],
                      a[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    // Serialize with the longest run of zeros (length > 1) compressed.
    int best = -1, best_len = 1;
    for (int s = 0; s < 8;) {
        int e = s;
        while (e < 8 && a[static_cast<std::size_t>(e)] == 0)
            ++e;
        if (e - s > best_len) {
            best = s;
            best_len = e - s;
        }
        s = e == s ? s + 1 : e;
    }
    std::string out = "[";
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += k == 0 ? "::" : ":";
            k += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", a[static_cast<std::size_t>(k)]);
        if (k != 7) out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::unexpected(Error::message("invalid IPv6 address"));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input) {
            if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos)
                return std::unexpected(Error::message("invalid domain character"));
        }
        std::string out;
        percent_encode_into(out, input, [](unsigned char) { return false; });
        return out;
    }
    std::string domain = percent_decode(input);
    // Domain to ASCII: ASCII labels are lower-cased; labels beyond ASCII are kept as given, which
    // never yields the loopback address, so such endpoints are refused as not loopback.
    for (auto& c : domain) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!valid_utf8(domain))
        return std::unexpected(Error::message("invalid international domain name"));
    if (domain.empty()) return std::unexpected(Error::message("empty host"));
    for (char ch : domain) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '%'
            || std::string_view("#/:<>?@[\\]^|").find(ch) != std::string_view::npos)
            return std::unexpected(Error::message("invalid domain character"));
    }
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    std::string l(s);
    for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

Result<Url> parse_url(std::string_view raw) {
    if (raw.size() >= (std::uint64_t{1} << 32))
        return std::unexpected(Error::message("URLs more than 4 GB are not supported"));
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string in;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    auto relative = [] { return std::unexpected(Error::message("relative URL without a base")); };
    if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0]))) return relative();
    std::size_t i = 0;
    while (i < in.size()
           && (std::isalnum(static_cast<unsigned char>(in[i])) || in[i] == '+' || in[i] == '-'
               || in[i] == '.'))
        ++i;
    if (i >= in.size() || in[i] != ':') return relative();
    url.scheme = in.substr(0, i);
    for (auto& c : url.scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++i;
    const bool special = is_special(url.scheme);
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

    std::string_view rest(in);
    rest.remove_prefix(i);
    bool has_authority = false;
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?' && rest[end] != '#')
            ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            auto colon = info.find(':');
            percent_encode_into(url.username, info.substr(0, colon), userinfo_set);
            if (colon != std::string_view::npos) {
                std::string pw;
                percent_encode_into(pw, info.substr(colon + 1), userinfo_set);
                if (!pw.empty()) url.password = pw;
            }
            if (authority.empty()) return std::unexpected(Error::message("empty host"));
        }
        std::string_view host_text = authority, port_text;
        bool has_port = false;
        std::size_t search_from = 0;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            search_from = close == std::string_view::npos ? authority.size() : close;
        }
        auto colon = authority.find(':', search_from);
        if (colon != std::string_view::npos) {
            host_text = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        if (host_text.empty()) {
            if (special && url.scheme != "file")
                return std::unexpected(Error::message("empty host"));
            if (has_port) return std::unexpected(Error::message("empty host"));
            url.host = "";
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::unexpected(host.error());
            url.host = *host;
        }
        if (has_port && !port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (c < '0' || c > '9')
                    return std::unexpected(Error::message("invalid port number"));
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::unexpected(Error::message("invalid port number"));
            }
            if (default_port(url.scheme) != static_cast<std::uint16_t>(port))
                url.port = static_cast<std::uint16_t>(port);
        }
    }

    // Path, then query and fragment.
    std::size_t qpos = rest.find_first_of("?#");
    std::string_view path_text = rest.substr(0, qpos);
    if (qpos != std::string_view::npos)
        rest.remove_prefix(qpos);
    else
        rest = {};
    if (special || has_authority) {
        std::vector<std::string> segments;
        std::size_t s = 0;
        if (!path_text.empty() && is_sep(path_text[0])) s = 1;
        bool trailing_dir = false;
        for (std::size_t k = s; k <= path_text.size(); ++k) {
            if (k == path_text.size() || is_sep(path_text[k])) {
                std::string_view seg = path_text.substr(s, k - s);
                bool last = k == path_text.size();
                trailing_dir = false;
                if (is_double_dot(seg)) {
                    if (!segments.empty()) segments.pop_back();
                    trailing_dir = true;
                } else if (is_single_dot(seg)) {
                    trailing_dir = true;
                } else {
                    std::string enc;
                    percent_encode_into(enc, seg, path_set);
                    segments.push_back(enc);
                }
                s = k + 1;
                if (last) break;
            }
        }
        if (path_text.empty() && !special) {
            url.path = "";
        } else {
            for (auto& seg : segments)
                url.path += "/" + seg;
            if (trailing_dir || url.path.empty()) url.path += "/";
        }
    } else {
        percent_encode_into(url.path, path_text, [](unsigned char) { return false; });
    }
    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        auto hash = rest.find('#');
        std::string q;
        percent_encode_into(q, rest.substr(0, hash), special ? special_query_set : query_set);
        url.query = q;
        if (hash != std::string_view::npos)
            rest.remove_prefix(hash);
        else
            rest = {};
    }
    if (!rest.empty() && rest.front() == '#') {
        std::string f;
        percent_encode_into(f, rest.substr(1), fragment_set);
        url.fragment = f;
    }
    return url;
}

std::string Url::host_and_port() const {
    std::string out = host.value_or("");
    if (port) out += fmt::format(":{}", *port);
    return out;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || password) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host_and_port();
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// =============================================================================================
// Connection record

namespace {

// The type error for a value where `expected` was wanted. Containers are named at their first
// character; scalars are read first, so the position follows them.
Error wrong_type(Reader& r, std::string_view expected) {
    r.skip_ws();
    if (!r.at_end() && (r.peek() == '[' || r.peek() == '{')) {
        return r.fail_peek(fmt::format("invalid type: {}, expected {}",
                                       r.peek() == '[' ? "sequence" : "map", expected));
    }
    auto v = r.value();
    if (!v) return v.error();
    return r.fail(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
}

// Reads one object member value that must be a string.
Result<std::string> read_string_member(Reader& r) {
    r.skip_ws();
    if (!r.at_end() && r.peek() == '"') return r.string();
    return std::unexpected(wrong_type(r, "a string"));
}

Result<Header> read_header(Reader& r) {
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a value"));
    if (r.peek() != '{') return std::unexpected(wrong_type(r, "struct Header"));
    r.bump();
    std::optional<std::string> name, value;
    r.skip_ws();
    bool more = true;
    if (!r.at_end() && r.peek() == '}') {
        r.bump();
        more = false;
    }
    while (more) {
        auto k = r.key();
        if (!k) return std::unexpected(k.error());
        std::optional<std::string>* slot = *k == "name" ? &name : *k == "value" ? &value : nullptr;
        if (slot != nullptr && slot->has_value())
            return std::unexpected(r.fail(fmt::format("duplicate field `{}`", *k)));
        if (auto c = r.colon(); !c) return std::unexpected(c.error());
        if (slot != nullptr) {
            auto s = read_string_member(r);
            if (!s) return std::unexpected(s.error());
            *slot = std::move(*s);
        } else if (auto v = r.value(); !v) {
            return std::unexpected(v.error());
        }
        auto next = r.object_next();
        if (!next) return std::unexpected(next.error());
        more = *next;
    }
    if (!name) return std::unexpected(r.fail("missing field `name`"));
    if (!value) return std::unexpected(r.fail("missing field `value`"));
    return Header{std::move(*name), std::move(*value)};
}

Result<std::vector<Header>> read_headers(Reader& r) {
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a value"));
    if (r.peek() != '[') return std::unexpected(wrong_type(r, "a sequence"));
    r.bump();
    std::vector<Header> out;
    r.skip_ws();
    if (!r.at_end() && r.peek() == ']') {
        r.bump();
        return out;
    }
    for (;;) {
        auto h = read_header(r);
        if (!h) return std::unexpected(h.error());
        out.push_back(std::move(*h));
        r.skip_ws();
        if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a list"));
        if (r.peek() == ',') {
            r.bump();
            r.skip_ws();
            if (!r.at_end() && r.peek() == ']')
                return std::unexpected(r.fail_peek("trailing comma"));
            continue;
        }
        if (r.peek() == ']') {
            r.bump();
            return out;
        }
        return std::unexpected(r.fail_peek("expected `,` or `]`"));
    }
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) != 0
           || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c))
                  != std::string_view::npos;
}

}  // namespace

Result<Connection> read_connection(std::string_view text) {
    Reader r(text);
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fail("EOF while parsing a value"));
    if (r.peek() != '{') return std::unexpected(wrong_type(r, "struct Connection"));
    r.bump();
    std::optional<std::string> url;
    std::optional<std::vector<Header>> headers;
    r.skip_ws();
    bool more = true;
    if (!r.at_end() && r.peek() == '}') {
        r.bump();
        more = false;
    }
    while (more) {
        auto k = r.key();
        if (!k) return std::unexpected(k.error());
        if ((*k == "url" && url) || (*k == "headers" && headers))
            return std::unexpected(r.fail(fmt::format("duplicate field `{}`", *k)));
        if (auto c = r.colon(); !c) return std::unexpected(c.error());
        if (*k == "url") {
            auto s = read_string_member(r);
            if (!s) return std::unexpected(s.error());
            url = std::move(*s);
        } else if (*k == "headers") {
            auto h = read_headers(r);
            if (!h) return std::unexpected(h.error());
            headers = std::move(*h);
        } else if (auto v = r.value(); !v) {
            return std::unexpected(v.error());
        }
        auto next = r.object_next();
        if (!next) return std::unexpected(next.error());
        more = *next;
    }
    if (!url) return std::unexpected(r.fail("missing field `url`"));
    if (!headers) return std::unexpected(r.fail("missing field `headers`"));
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return Connection{std::move(*url), std::move(*headers)};
}

void HeaderMap::insert(std::string name, std::string value) {
    auto [it, fresh] = index_.try_emplace(name, entries_.size());
    if (!fresh) {
        entries_[it->second].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view lower_name) const {
    auto it = index_.find(std::string(lower_name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Result<Session> Session::open(Connection record) {
    auto url = parse_url(record.url);
    if (!url) return std::unexpected(url.error());
    if (url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty()
        || url->password)
        return std::unexpected(Error::message("An app-held loopback connection is required"));
    Session session;
    session.url = std::move(*url);
    for (auto& h : record.headers) {
        if (h.name.empty()) return std::unexpected(Error::message("invalid HTTP header name"));
        std::string name;
        for (char ch : h.name) {
            auto c = static_cast<unsigned char>(ch);
            if (!is_token_char(c))
                return std::unexpected(Error::message("invalid HTTP header name"));
            name += static_cast<char>(std::tolower(c));
        }
        for (char ch : h.value) {
            auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return std::unexpected(Error::message("failed to parse header value"));
        }
        if (session.headers.find(name) == nullptr && session.headers.size() >= 32768)
            return std::unexpected(Error::message("The agent connection has too many headers"));
        session.headers.insert(std::move(name), std::move(h.value));
    }
    return session;
}

Result<std::string> Session::connection() const {
    std::string out = "{\"url\":" + json_quote(url.serialize()) + ",\"headers\":[";
    bool first = true;
    for (const auto& [name, value] : headers.entries()) {
        for (char ch : value) {
            auto c = static_cast<unsigned char>(ch);
            if (c != '\t' && (c < 0x20 || c > 0x7E))
                return std::unexpected(Error::message("failed to convert header to a str"));
        }
        if (!first) out += ',';
        first = false;
        out += "{\"name\":" + json_quote(name) + ",\"value\":" + json_quote(value) + "}";
    }
    out += "]}";
    return out;
}

// =============================================================================================
// Small POSIX helpers

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// Waits for fd to become ready; false when the deadline passed first.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = remaining_ms(deadline);
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return std::unexpected(Error::os(errno));
    }
}

Result<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// 16 characters from A-Z, a-z and 0-9, from the system's random source.
std::string random_name(std::size_t length = 16) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (out.size() < length) {
        unsigned char buf[64];
        ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf) : -1;
        if (n <= 0) {
            // No random device: fall back to a clock- and pid-seeded generator.
            static std::uint64_t state =
                static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())
                ^ (static_cast<std::uint64_t>(::getpid()) << 32);
            for (auto& b : buf) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<unsigned char>(state >> 56);
            }
            n = sizeof buf;
        }
        for (ssize_t k = 0; k < n && out.size() < length; ++k) {
            // 248 = 4 * 62: reject the tail so every character is equally likely.
            if (buf[k] < 248) out += kAlphabet[buf[k] % 62];
        }
    }
    return out;
}

}  // namespace

// =============================================================================================
// Loopback port ownership

bool lsof_shows(std::string_view output, std::uint32_t uid, std::uint16_t server_port,
                std::uint16_t local_port) {
    const std::string expected =
        fmt::format("n127.0.0.1:{}->127.0.0.1:{}", server_port, local_port);
    bool users = false, found = false;
    while (!output.empty()) {
        auto nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == 'p') {
            users = false;
        } else if (line[0] == 'u') {
            std::string_view digits = line.substr(1);
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            if (digits.empty()) return false;
            std::uint64_t v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
                if (v > 0xFFFFFFFFull) return false;
            }
            if (v != uid) return false;
            users = true;
        } else if (line == expected) {
            if (!users) return false;
            found = true;
        }
    }
    return found;
}

namespace {

const Error kTimeout = Error::message("Wendle did not answer within a minute");

enum class Probe { Confirmed, NotConfirmed };

// One run of the open-files tool.
Result<Probe> lsof_attempt(const std::string& tool, std::uint32_t uid, std::uint16_t server_port,
                           std::uint16_t local_port, Clock::time_point hard_deadline) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(Error::os(errno));
    Fd rd(pipefd[0]), wr(pipefd[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {tool,
                                      "-a",
                                      "-u",
                                      std::to_string(uid),
                                      "-nP",
                                      "-w",
                                      "-sTCP:ESTABLISHED",
                                      "-Fpun",
                                      fmt::format("-iTCP@127.0.0.1:{}", local_port)};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return std::unexpected(
            Error::message("Could not check the advertised server: " + os_error_text(rc)));
    wr.reset();
    auto reap = [&] {
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    };
    const auto tool_deadline = std::min(Clock::now() + std::chrono::seconds(10), hard_deadline);
    std::string output;
    char buf[4096];
    for (;;) {
        auto ready = wait_ready(rd.get(), POLLIN, tool_deadline);
        if (!ready) {
            reap();
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            reap();
            if (Clock::now() >= hard_deadline) return std::unexpected(kTimeout);
            return Probe::NotConfirmed;
        }
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            reap();
            return std::unexpected(Error::os(err));
        }
        if (n == 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    // The tool closed its output; its exit follows at once, still bounded by the deadlines.
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
        if (Clock::now() >= tool_deadline) {
            reap();
            if (Clock::now() >= hard_deadline) return std::unexpected(kTimeout);
            return Probe::NotConfirmed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Probe::NotConfirmed;
    return lsof_shows(output, uid, server_port, local_port) ? Probe::Confirmed
                                                            : Probe::NotConfirmed;
}

// The same rule read from the system's socket table: the server end of this very connection,
// established, held by a process running under this effective user id.
Probe socket_table_attempt(std::uint32_t uid, std::uint16_t server_port, std::uint16_t local_port) {
    auto table = read_file("/proc/net/tcp");
    if (!table) return Probe::NotConfirmed;
    const std::string loop = fmt::format("{:08X}", htonl(INADDR_LOOPBACK));
    const std::string want_local = fmt::format("{}:{:04X}", loop, server_port);
    const std::string want_remote = fmt::format("{}:{:04X}", loop, local_port);
    std::string inode;
    std::string_view rest = *table;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::vector<std::string_view> f;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ')
                ++j;
            if (j > i) f.push_back(line.substr(i, j - i));
            i = j;
        }
        if (f.size() > 9 && f[1] == want_local && f[2] == want_remote && f[3] == "01") {
            inode = std::string(f[9]);
            break;
        }
    }
    if (inode.empty() || inode == "0") return Probe::NotConfirmed;
    const std::string target = "socket:[" + inode + "]";
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return Probe::NotConfirmed;
    while (dirent* e = ::readdir(proc)) {
        std::string_view pid = e->d_name;
        if (pid.empty()
            || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (dirent* fe = ::readdir(fds)) {
            if (fe->d_name[0] == '.') continue;
            char link[128];
            std::string path = fd_dir + "/" + fe->d_name;
            ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        auto status = read_file(fmt::format("/proc/{}/status", pid));
        std::optional<std::uint64_t> euid;
        if (status) {
            auto at = status->find("\nUid:");
            if (at != std::string::npos) {
                unsigned long long real = 0, eff = 0;
                if (std::sscanf(status->c_str() + at + 5, "%llu %llu", &real, &eff) == 2)
                    euid = eff;
            }
        }
        if (!euid || *euid != uid) {
            found = false;
            break;
        }
        found = true;
    }
    ::closedir(proc);
    return found ? Probe::Confirmed : Probe::NotConfirmed;
}

}  // namespace

Result<void> serves_this_user(std::uint16_t server_port, std::uint16_t local_port,
                              Clock::time_point hard_deadline, const std::string& tool) {
    const std::uint32_t uid = ::geteuid();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    struct stat st {};
    const bool use_tool = ::stat(tool.c_str(), &st) == 0;
    for (;;) {
        Probe p = Probe::NotConfirmed;
        if (use_tool) {
            auto r = lsof_attempt(tool, uid, server_port, local_port, hard_deadline);
            if (!r) return std::unexpected(r.error());
            p = *r;
        } else {
            p = socket_table_attempt(uid, server_port, local_port);
        }
        if (p == Probe::Confirmed) return {};
        if (Clock::now() >= deadline)
            return std::unexpected(Error::message(
                "Could not confirm that this user's Wendle serves an advertised port"));
        if (Clock::now() + std::chrono::milliseconds(10) >= hard_deadline)
            return std::unexpected(kTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// =============================================================================================
// HTTP/1.1 over loopback and the MCP session

namespace {

Error http_error(std::string text) {
    return Error{ErrorKind::Http, std::move(text)};
}

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
};

class Conn {
  public:
    Conn(Fd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

    Result<void> send(std::string_view data) {
        while (!data.empty()) {
            auto ready = wait_ready(fd_.get(), POLLOUT, deadline_);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(kTimeout);
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(Error::os(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Reads more bytes into the buffer; false at end of stream.
    Result<bool> fill() {
        char buf[16384];
        for (;;) {
            auto ready = wait_ready(fd_.get(), POLLIN, deadline_);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(kTimeout);
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(Error::os(errno));
            }
            if (n == 0) return false;
            buf_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Reads up to and including CRLF; the line without it.
    Result<std::string> line() {
        for (;;) {
            auto nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return l;
            }
            if (buf_.size() > (1u << 20))
                return std::unexpected(http_error("message head is too large"));
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more)
                return std::unexpected(http_error("connection closed before message completed"));
        }
    }

    Result<std::string> exact(std::size_t n) {
        while (buf_.size() < n) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more)
                return std::unexpected(http_error("connection closed before message completed"));
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    Result<std::string> to_end() {
        for (;;) {
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
        }
        return std::exchange(buf_, {});
    }

  private:
    Fd fd_;
    Clock::time_point deadline_;
    std::string buf_;
};

Result<Reply> read_head(Conn& c) {
    for (;;) {
        auto status_line = c.line();
        if (!status_line) return std::unexpected(status_line.error());
        Reply r;
        const std::string& sl = *status_line;
        if (sl.size() < 12 || !(sl.starts_with("HTTP/1.1 ") || sl.starts_with("HTTP/1.0 "))
            || !std::isdigit(static_cast<unsigned char>(sl[9]))
            || !std::isdigit(static_cast<unsigned char>(sl[10]))
            || !std::isdigit(static_cast<unsigned char>(sl[11]))
            || (sl.size() > 12 && sl[12] != ' '))
            return std::unexpected(http_error("invalid HTTP status line"));
        r.status = (sl[9] - '0') * 100 + (sl[10] - '0') * 10 + (sl[11] - '0');
        if (r.status < 100) return std::unexpected(http_error("invalid HTTP status code"));
        for (;;) {
            auto hl = c.line();
            if (!hl) return std::unexpected(hl.error());
            if (hl->empty()) break;
            auto colon = hl->find(':');
            if (colon == std::string::npos || colon == 0)
                return std::unexpected(http_error("invalid HTTP header parsed"));
            std::string name = hl->substr(0, colon);
            for (auto& ch : name) {
                auto u = static_cast<unsigned char>(ch);
                if (!is_token_char(u))
                    return std::unexpected(http_error("invalid HTTP header parsed"));
                ch = static_cast<char>(std::tolower(u));
            }
            std::string value = hl->substr(colon + 1);
            // Values are kept in the session and sent again; a control character (a bare line
            // feed above all) would let a reply smuggle extra header lines into later requests.
            for (char ch : value) {
                auto u = static_cast<unsigned char>(ch);
                if ((u < 0x20 && u != '\t') || u == 0x7F)
                    return std::unexpected(http_error("invalid HTTP header parsed"));
            }
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        // Interim replies (100 Continue and the like) precede the real one.
        if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
        return r;
    }
}

Result<std::string> read_body(Conn& c, const Reply& r) {
    if (r.status == 204 || r.status == 304) return std::string();
    if (const auto* te = r.header("transfer-encoding")) {
        std::string lower = *te;
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("chunked") != std::string::npos) {
            std::string body;
            for (;;) {
                auto size_line = c.line();
                if (!size_line) return std::unexpected(size_line.error());
                std::size_t size = 0, digits = 0;
                for (char ch : *size_line) {
                    int d = hex_value(ch);
                    if (d < 0) break;
                    if (size > (std::size_t{1} << 40))
                        return std::unexpected(http_error("invalid chunk size"));
                    size = size * 16 + static_cast<std::size_t>(d);
                    ++digits;
                }
                if (digits == 0) return std::unexpected(http_error("invalid chunk size line"));
                if (size == 0) {
                    for (;;) {  // trailers
                        auto t = c.line();
                        if (!t) return std::unexpected(t.error());
                        if (t->empty()) return body;
                    }
                }
                auto data = c.exact(size + 2);
                if (!data) return std::unexpected(data.error());
                if (!data->ends_with("\r\n"))
                    return std::unexpected(http_error("invalid chunk end"));
                body.append(*data, 0, size);
            }
        }
    }
    if (const auto* cl = r.header("content-length")) {
        if (cl->empty() || cl->size() > 18
            || !std::all_of(cl->begin(), cl->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::unexpected(http_error("invalid content-length parsed"));
        return c.exact(static_cast<std::size_t>(std::stoull(*cl)));
    }
    return c.to_end();
}

Result<Fd> connect_loopback(std::uint16_t port, Clock::time_point deadline) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(Error::os(errno));
        auto ready = wait_ready(fd.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(kTimeout);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return std::unexpected(Error::os(errno));
        if (err != 0) return std::unexpected(Error::os(err));
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Result<Json> Session::rpc(std::string_view method, const Json& params, bool notification) {
    Json::Object message;
    if (!notification) message["id"] = Json(1);
    message["jsonrpc"] = Json("2.0");
    message["method"] = Json(std::string(method));
    message["params"] = params;
    const std::string body = write_json(Json(std::move(message)));

    HeaderMap request_headers;
    request_headers.insert("host", url.host_and_port());
    request_headers.insert("content-type", "application/json");
    request_headers.insert("accept", "application/json, text/event-stream");
    for (const auto& [n, v] : headers.entries())
        request_headers.insert(n, v);
    std::string target = url.path.empty() ? "/" : url.path;
    if (url.query) target += "?" + *url.query;
    std::string head = "POST " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : request_headers.entries()) {
        if (n == "content-length") continue;
        head += n + ": " + v + "\r\n";
    }
    head += fmt::format("content-length: {}\r\n\r\n", body.size());

    const auto deadline = Clock::now() + timeout;
    const std::uint16_t port = url.port.value_or(80);
    auto fd = connect_loopback(port, deadline);
    if (!fd) return std::unexpected(fd.error());
    if (advertised) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return std::unexpected(Error::os(errno));
        auto probe = serves_this_user(port, ntohs(local.sin_port), deadline);
        if (!probe) return std::unexpected(probe.error());
        if (Clock::now() >= deadline) return std::unexpected(kTimeout);
    }
    Conn conn(std::move(*fd), deadline);
    if (auto s = conn.send(head + body); !s) return std::unexpected(s.error());
    auto reply = read_head(conn);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(Error::status(reply->status));
    if (const auto* sid = reply->header("mcp-session-id")) {
        headers.insert("mcp-session-id", *sid);
        headers.insert("mcp-protocol-version", std::string(kProtocolVersion));
    }
    auto text = read_body(conn, *reply);
    if (!text) return std::unexpected(text.error());

    if (text->empty()) return Json(Json::Object{});
    auto value = parse_json(*text);
    if (!value) return std::unexpected(value.error());
    if (const auto* err = value->get("error"))
        return std::unexpected(Error::message(write_json(*err)));
    if (const auto* result = value->get("result")) return *result;
    return std::unexpected(Error::message("Missing MCP result"));
}

// =============================================================================================
// Tools

Result<ToolRequest> arguments(std::span<const std::string> words, const Json& tools) {
    const bool call_form = !words.empty() && words[0] == "call";
    const std::size_t name_at = call_form ? 1 : 0;
    if (words.size() <= name_at)
        return std::unexpected(Error::message("Name a tool; --help shows the usage"));
    const std::string& name = words[name_at];
    const Json* description = nullptr;
    if (const auto* list = tools.get("tools"); list != nullptr && list->array() != nullptr) {
        for (const auto& t : *list->array()) {
            const auto* n = t.get("name");
            if (n != nullptr && n->string() != nullptr && *n->string() == name) {
                description = &t;
                break;
            }
        }
    }
    if (description == nullptr)
        return std::unexpected(Error::message(
            "Unknown agent tool. This is the agent MCP helper; run wendle tools to list commands"));
    auto rest = words.subspan(name_at + 1);
    if (call_form) {
        if (rest.size() != 1) return std::unexpected(Error::message("Expected one JSON object"));
        auto value = parse_json(rest[0]);
        if (!value) return std::unexpected(value.error());
        if (!value->is_object())
            return std::unexpected(Error::message("Tool arguments must be a JSON object"));
        return ToolRequest{name, std::move(*value)};
    }
    if (rest.size() % 2 != 0)
        return std::unexpected(Error::message("Expected --field value pairs"));
    Json::Object args;
    const Json* schema = description->get("inputSchema");
    const Json* properties = schema != nullptr ? schema->get("properties") : nullptr;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        const std::string& field = rest[i];
        if (field.size() < 2 || !field.starts_with("--"))
            return std::unexpected(Error::message("Expected --field value"));
        std::string key = field.substr(2);
        std::replace(key.begin(), key.end(), '-', '_');
        const Json* property = properties != nullptr ? properties->get(key) : nullptr;
        if (property == nullptr) return std::unexpected(Error::message("Unknown tool field"));
        const Json* type = property->get("type");
        if (type != nullptr && type->string() != nullptr && *type->string() == "string") {
            args.insert_or_assign(key, Json(rest[i + 1]));
        } else {
            auto value = parse_json(rest[i + 1]);
            if (!value) return std::unexpected(value.error());
            args.insert_or_assign(key, std::move(*value));
        }
    }
    return ToolRequest{name, Json(std::move(args))};
}

Result<int> run(std::vector<std::pair<Session, Json>> listings, std::span<const std::string> words,
                std::ostream& out) {
    Json::Array catalogue;
    std::set<std::string> seen;
    for (const auto& [session, listing] : listings) {
        const auto* tools = listing.get("tools");
        if (tools == nullptr || tools->array() == nullptr) continue;
        for (const auto& t : *tools->array()) {
            const auto* name = t.get("name");
            std::string key = name != nullptr ? write_json(*name) : "null";
            if (!seen.insert(key).second) continue;
            catalogue.push_back(t);
        }
    }
    if (words.size() == 1 && words[0] == "tools") {
        out << write_json(Json(std::move(catalogue))) << '\n';
        out.flush();
        return 0;
    }
    Json::Object holder;
    holder["tools"] = Json(std::move(catalogue));
    auto request = arguments(words, Json(std::move(holder)));
    if (!request) return std::unexpected(request.error());
    Session* chosen = nullptr;
    for (auto& [session, listing] : listings) {
        const auto* tools = listing.get("tools");
        if (tools == nullptr || tools->array() == nullptr) continue;
        for (const auto& t : *tools->array()) {
            const auto* name = t.get("name");
            if (name != nullptr && name->string() != nullptr && *name->string() == request->name) {
                chosen = &session;
                break;
            }
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) return std::unexpected(Error::message("Unknown agent tool"));
    Json::Object params;
    params["arguments"] = std::move(request->arguments);
    params["name"] = Json(request->name);
    auto result = chosen->rpc("tools/call", Json(std::move(params)), false);
    if (!result) return std::unexpected(result.error());
    if (const auto* content = result->get("content"); content != nullptr && content->array()) {
        for (const auto& item : *content->array()) {
            const auto* text = item.get("text");
            if (text != nullptr && text->string() != nullptr) out << *text->string() << '\n';
        }
    }
    out.flush();
    const auto* is_error = result->get("isError");
    return is_error != nullptr && *is_error == Json(true) ? 1 : 0;
}

Result<int> Session::call(std::span<const std::string> words, std::ostream& out) {
    if (headers.find("mcp-session-id") == nullptr)
        return std::unexpected(Error::message("Run wendle inside an agent command"));
    auto listing = rpc("tools/list", Json(Json::Object{}), false);
    if (!listing) return std::unexpected(listing.error());
    std::vector<std::pair<Session, Json>> listings;
    listings.emplace_back(std::move(*this), std::move(*listing));
    return run(std::move(listings), words, out);
}

// =============================================================================================
// Advertised connections and discovery

Result<std::string> private_directory(std::string_view name) {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr
            && found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    if (home.empty()) return std::unexpected(Error::message("No home directory"));
    const std::string foundation = home + "/.wendle-foundation";
    const std::string folder = foundation + "/" + std::string(name);
    // Create every missing component, new ones private.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Error::os(errno));
    }
    const Error not_private = Error::message("The agent connection directory is not private");
    struct stat own {};
    if (::lstat(folder.c_str(), &own) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISDIR(own.st_mode)) return std::unexpected(not_private);
    struct stat home_st {};
    if (::stat(home.c_str(), &home_st) != 0) return std::unexpected(Error::os(errno));
    if (home_st.st_uid != own.st_uid) return std::unexpected(not_private);
    if ((own.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(Error::os(errno));
    return folder;
}

Result<int> advertise(std::string_view connection_text) {
    auto record = read_connection(connection_text);
    if (!record) return std::unexpected(record.error());
    auto session = Session::open(std::move(*record));
    if (!session) return std::unexpected(session.error());
    if (session->headers.find("mcp-session-id") == nullptr)
        return std::unexpected(
            Error::message("Advertise an app-held session from inside an agent command"));
    auto folder = private_directory("agent-connections");
    if (!folder) return std::unexpected(folder.error());
    const std::string stem = random_name();
    const std::string pending = *folder + "/." + stem;
    Fd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return std::unexpected(
            Error::message(os_error_text(errno) + " at path " + quote_path(pending)));
    auto text = session->connection();
    if (!text) {
        ::unlink(pending.c_str());
        return std::unexpected(text.error());
    }
    if (auto w = write_all(fd.get(), *text); !w) {
        ::unlink(pending.c_str());
        return std::unexpected(w.error());
    }
    const std::string final_path = *folder + "/" + stem + ".json";
    if (::rename(pending.c_str(), final_path.c_str()) != 0) {
        int err = errno;
        ::unlink(pending.c_str());
        return std::unexpected(
            Error::message("failed to persist temporary file: " + os_error_text(err)));
    }
    return 0;
}

Result<std::vector<DiscoveryEntry>> discovered() {
    auto folder = private_directory("agent-connections");
    if (!folder) return std::unexpected(folder.error());
    struct stat dir_st {};
    if (::stat(folder->c_str(), &dir_st) != 0) return std::unexpected(Error::os(errno));
    DIR* dir = ::opendir(folder->c_str());
    if (dir == nullptr) return std::unexpected(Error::os(errno));
    std::vector<DiscoveryEntry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = *folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (st.st_uid != dir_st.st_uid || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!valid_utf8(name) || name.size() < 5 || !name.ends_with(".json") || name[0] == '.')
            continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec)
                + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back({modified, std::move(path)});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.modified > b.modified; });
    return entries;
}

Result<int> discover_and_run(std::optional<std::string> tool, std::span<const std::string> words,
                             std::ostream& out) {
    auto entries = discovered();
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<Session, Json>> candidates;
    std::optional<Error> last_failure;
    for (const auto& entry : *entries) {
        auto bytes = read_file(entry.path);
        if (!bytes) continue;
        auto record = read_connection(*bytes);
        if (!record) continue;
        auto session = Session::open(std::move(*record));
        if (!session) continue;
        session->advertised = true;
        if (session->headers.find("mcp-session-id") == nullptr) continue;
        auto listing = session->rpc("tools/list", Json(Json::Object{}), false);
        if (!listing) {
            const Error& e = listing.error();
            if ((e.kind == ErrorKind::Status && e.code == 404)
                || (e.kind == ErrorKind::Os && e.code == ECONNREFUSED)) {
                ::unlink(entry.path.c_str());
            } else {
                last_failure = Error::message("Could not reach Wendle: " + e.innermost());
            }
            continue;
        }
        bool offers = false;
        if (tool) {
            if (const auto* tools = listing->get("tools"); tools != nullptr && tools->array()) {
                for (const auto& t : *tools->array()) {
                    const auto* n = t.get("name");
                    if (n != nullptr && n->string() != nullptr && *n->string() == *tool)
                        offers = true;
                }
            }
        }
        candidates.emplace_back(std::move(*session), std::move(*listing));
        if (offers) break;
    }
    if (candidates.empty()) {
        if (last_failure) return std::unexpected(*last_failure);
        return std::unexpected(
            Error::message("No running Wendle offers agent tools to this user's agents"));
    }
    return run(std::move(candidates), words, out);
}

// =============================================================================================
// SHA-256 (lease file names)

std::string sha256_hex(std::string_view data) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string msg(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    msg += static_cast<char>(0x80);
    while (msg.size() % 64 != 56)
        msg += '\0';
    for (int i = 7; i >= 0; --i)
        msg += static_cast<char>((bits >> (8 * i)) & 0xFF);
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t off = 0; off < msg.size(); off += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
            w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16)
                   | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        }
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            std::uint32_t ch = (e & f) ^ (~e & g);
            std::uint32_t t1 = hh + s1 + ch + k[i] + w[i];
            std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            std::uint32_t t2 = s0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    std::string out;
    for (auto v : h)
        out += fmt::format("{:08x}", v);
    return out;
}

// =============================================================================================
// Attention-command leases and host watch

namespace {

struct WatchTarget {
    pid_t host;
    pid_t group;
};

void* watch_host(void* arg) {
    const WatchTarget target = *static_cast<WatchTarget*>(arg);
    delete static_cast<WatchTarget*>(arg);
    while (::getppid() == target.host)
        ::usleep(100 * 1000);
    ::kill(-target.group, SIGKILL);
    return nullptr;
}

}  // namespace

namespace lifetime {

Result<int> watch() {
    const char* id = std::getenv("WENDLE_ATTENTION_COMMAND");
    if (id == nullptr) return -1;
    const std::string identifier = id;
    const pid_t host = ::getppid();
    const pid_t group = ::getpgrp();
    if (host == 1 || group != ::getpid())
        return std::unexpected(
            Error::message("Attention commands need a live host and their own process group"));
    auto folder = private_directory("attention-commands");
    if (!folder) return std::unexpected(folder.error());
    const std::string path = *folder + "/" + sha256_hex(identifier) + ".lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(Error::message("The Attention command lease is not private"));

    pthread_t thread;
    auto* target = new WatchTarget{host, group};
    if (int rc = ::pthread_create(&thread, nullptr, watch_host, target); rc != 0) {
        delete target;
        return std::unexpected(Error::os(rc));
    }
    ::pthread_setname_np(thread, "attention-parent");
    ::pthread_detach(thread);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(Error::os(errno));
        std::fputs("Waiting for another Wendle copy to release this Attention command\n", stderr);
        std::fflush(stderr);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(Error::os(errno));
        }
    }
    int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0)
        return std::unexpected(Error::os(errno));
    return fd.release();
}

}  // namespace lifetime

// =============================================================================================
// Launch of agent commands

namespace {

Result<void> copy_self(const std::string& dest) {
    Fd in(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(Error::os(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(Error::os(errno));
    Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  st.st_mode & 07777));
    if (out.get() < 0) return std::unexpected(Error::os(errno));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
            return w;
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(Error::os(errno));
    return {};
}

// Finds a program word along a PATH value the way execvp does.
Result<std::string> resolve_program(const std::string& word, const std::string& path) {
    if (word.find('/') != std::string::npos) return word;
    if (word.empty()) return std::unexpected(Error::os(ENOENT));
    int err = ENOENT;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != ':') continue;
        std::string dir = path.substr(start, i - start);
        start = i + 1;
        std::string candidate = dir.empty() ? word : dir + "/" + word;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        err = EACCES;
    }
    return std::unexpected(Error::os(err));
}

struct CopyDirectory {
    std::string path;
    ~CopyDirectory() {
        if (path.empty()) return;
        // The command may have left files of its own here; links are removed, never followed.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

Result<int> Session::launch(std::span<const std::string> command) {
    if (command.empty()) return std::unexpected(Error::message("A command is required"));
    Json::Object client;
    client["name"] = Json("wendle-agent-command");
    client["version"] = Json("1");
    Json::Object params;
    params["capabilities"] = Json(Json::Object{});
    params["clientInfo"] = Json(std::move(client));
    params["protocolVersion"] = Json(std::string(kProtocolVersion));
    if (auto r = rpc("initialize", Json(std::move(params)), false); !r)
        return std::unexpected(r.error());
    if (headers.find("mcp-session-id") == nullptr)
        return std::unexpected(Error::message("The agent connection did not provide a session"));
    if (auto r = rpc("notifications/initialized", Json(Json::Object{}), true); !r)
        return std::unexpected(r.error());

    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    CopyDirectory dir;
    const std::string dir_path = base + "/.wendle-" + random_name(10);
    if (::mkdir(dir_path.c_str(), 0700) != 0)
        return std::unexpected(
            Error::message(os_error_text(errno) + " at path " + quote_path(dir_path)));
    dir.path = dir_path;
    if (auto c = copy_self(dir_path + "/wendle"); !c) return std::unexpected(c.error());

    auto record = connection();
    if (!record) return std::unexpected(record.error());
    if (dir_path.find(':') != std::string::npos)
        return std::unexpected(Error::message("path segment contains separator `:`"));
    const char* path_env = std::getenv("PATH");
    const std::string child_path = dir_path + ":" + (path_env != nullptr ? path_env : "");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with("WENDLE_AGENT_CONNECTION=") || entry.starts_with("PATH=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("WENDLE_AGENT_CONNECTION=" + *record);
    env.push_back("PATH=" + child_path);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words(command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    auto program = resolve_program(words[0], child_path);
    if (!program) return std::unexpected(program.error());
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), envp.data());
        rc != 0)
        return std::unexpected(Error::os(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(Error::os(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// =============================================================================================
// Entry

bool short_name_mode(std::string_view argv0) {
    while (argv0.size() > 1 && argv0.back() == '/')
        argv0.remove_suffix(1);
    auto slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return valid_utf8(stem) && stem == "wendle";
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string usage_text(const std::vector<std::string>& args) {
    std::string name;
    if (!args.empty()) {
        if (short_name_mode(args[0])) {
            name = "wendle";
        } else {
            auto decoded = decode_lossy(args[0]);
            name = std::any_of(decoded.begin(), decoded.end(), is_white_space) ? "'" + args[0] + "'"
                                                                               : args[0];
        }
    }
    return fmt::format(
        "Usage: {0} tools | {0} <tool> --field value | {0} call <tool> '<JSON object>'\n", name);
}

int entry(const std::vector<std::string>& args) {
    int lease = -1;
    auto finish = [&](const Result<int>& outcome) {
        int code = 0;
        if (outcome) {
            code = *outcome;
        } else {
            std::cout.flush();
            std::string line = "Wendle agent command: " + outcome.error().text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            code = 1;
        }
        std::cout.flush();
        if (lease >= 0) ::close(lease);
        return code;
    };
    const std::string* mode = args.size() > 1 ? &args[1] : nullptr;
    if (mode != nullptr && *mode == "--launch") {
        auto w = lifetime::watch();
        if (!w) return finish(std::unexpected(w.error()));
        lease = *w;
    }
    if (mode != nullptr && *mode == "--shell") {
        std::vector<std::string> words = {"/bin/bash", "-p", "-c"};
        words.insert(words.end(), args.begin() + 2, args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv("/bin/bash", argv.data());
        return finish(std::unexpected(Error::os(errno)));
    }
    std::optional<std::string> connection_text;
    if (const char* c = std::getenv("WENDLE_AGENT_CONNECTION"); c != nullptr && valid_utf8(c))
        connection_text = c;
    const bool short_name = !args.empty() && short_name_mode(args[0]);
    if (mode == nullptr || *mode == "-h" || *mode == "--help") {
        std::cout << usage_text(args);
        return finish(0);
    }
    const Error need_connection = Error::message("An app-held agent connection is required");
    auto open_session = [&]() -> Result<Session> {
        auto record = read_connection(*connection_text);
        if (!record) return std::unexpected(record.error());
        return Session::open(std::move(*record));
    };
    if (!short_name && *mode == "--launch") {
        if (!connection_text) return finish(std::unexpected(need_connection));
        auto session = open_session();
        if (!session) return finish(std::unexpected(session.error()));
        return finish(session->launch(std::span(args).subspan(2)));
    }
    if (!short_name && *mode == "--advertise") {
        if (!connection_text) return finish(std::unexpected(need_connection));
        return finish(advertise(*connection_text));
    }
    auto words = std::span(args).subspan(1);
    if (connection_text) {
        auto session = open_session();
        if (!session) return finish(std::unexpected(session.error()));
        return finish(session->call(words, std::cout));
    }
    std::optional<std::string> tool;
    if (!(words.size() == 1 && words[0] == "tools")) {
        std::size_t at = words[0] == "call" ? 1 : 0;
        if (at < words.size()) tool = words[at];
    }
    return finish(discover_and_run(tool, words, std::cout));
}

}  // namespace agent_command
