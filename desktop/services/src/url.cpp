// Absolute URLs in the WHATWG manner, restricted to what the application needs: no relative
// references, no IDNA (a host with non-ASCII characters is refused) and IPv6 hosts kept as
// written between their brackets.
#include <zivazozud_desktop/url.hpp>

#include <support/utf8.hpp>

#include <array>
#include <charconv>
#include <vector>

namespace zivazozud_desktop::url {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
           || scheme == "ftp" || scheme == "file";
}

enum class Set : std::uint8_t { fragment, query, special_query, path, userinfo, opaque };

bool needs_escape(unsigned char c, Set set) {
    if (c < 0x20 || c >= 0x7f) return true;
    switch (set) {
        case Set::opaque:
            return false;
        case Set::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case Set::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`'
                   || c == '{' || c == '}';
        case Set::userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`'
                   || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '='
                   || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

std::string encode(std::string_view s, Set set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (needs_escape(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Resolves "." and ".." segments of a path that begins with "/".
std::string normalise_path(std::string_view path, bool special) {
    std::vector<std::string_view> out;
    std::size_t i = 1;  // after the leading '/'
    bool trailing = false;
    while (i <= path.size()) {
        std::size_t end = path.size();
        for (std::size_t j = i; j < path.size(); ++j) {
            if (path[j] == '/' || (special && path[j] == '\\')) {
                end = j;
                break;
            }
        }
        std::string_view seg = path.substr(i, end - i);
        bool last = end == path.size();
        auto lower_eq = [](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (lower(a[k]) != b[k]) return false;
            return true;
        };
        bool dot = seg == "." || lower_eq(seg, "%2e");
        bool dotdot = seg == ".." || lower_eq(seg, ".%2e") || lower_eq(seg, "%2e.")
                      || lower_eq(seg, "%2e%2e");
        if (dotdot) {
            if (!out.empty()) out.pop_back();
            trailing = true;
        } else if (dot) {
            trailing = true;
        } else {
            out.push_back(seg);
            trailing = false;
        }
        if (last) break;
        i = end + 1;
    }
    std::string result;
    for (auto seg : out) {
        result += '/';
        result += seg;
    }
    if (trailing || result.empty()) result += '/';
    return result;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (text.empty()) return special ? std::nullopt : std::optional<std::string>(std::string());
    if (text.front() == '[') {
        if (text.back() != ']' || text.size() < 3) return std::nullopt;
        for (char c : text.substr(1, text.size() - 2)) {
            if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
        }
        std::string out;
        for (char c : text)
            out += lower(c);
        return out;
    }
    if (!special) {
        // Opaque hosts keep their case; forbidden code points refuse the URL.
        for (unsigned char c : text) {
            if (c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?'
                || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|'
                || c >= 0x7f)
                return std::nullopt;
        }
        return std::string(text);
    }
    auto decoded = percent_decode(text, true);
    if (!decoded || decoded->empty()) return std::nullopt;
    std::string out;
    for (unsigned char c : *decoded) {
        if (c <= 0x20 || c >= 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<'
            || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^'
            || c == '|')
            return std::nullopt;
        out += lower(static_cast<char>(c));
    }
    return out;
}

}  // namespace

bool Url::special() const {
    return is_special(scheme);
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t colon = 0;
    while (colon < input.size()
           && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+'
               || input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':') return std::nullopt;
    Url u;
    for (std::size_t i = 0; i < colon; ++i)
        u.scheme += lower(input[i]);
    std::string_view rest = std::string_view(input).substr(colon + 1);
    bool special = u.special();

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.fragment = encode(rest.substr(hash + 1), Set::fragment);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = encode(rest.substr(q + 1), special ? Set::special_query : Set::query);
        rest = rest.substr(0, q);
    }

    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (special) {
        // Special URLs always carry an authority; any run of slashes introduces it.
        std::size_t n = 0;
        while (n < rest.size() && slash(rest[n]))
            ++n;
        if (u.scheme != "file" && n == 0) return std::nullopt;
        rest = rest.substr(n);
    } else if (rest.starts_with("//")) {
        rest = rest.substr(2);
    } else {
        // Opaque path ("mailto:x", "data:...") or a path without an authority.
        if (!rest.empty() && rest.front() == '/') {
            u.path = normalise_path(encode(rest, Set::path), false);
        } else {
            u.path = encode(rest, Set::opaque);
        }
        return u;
    }

    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end]))
        ++end;
    std::string_view authority = rest.substr(0, end);
    std::string_view path = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto c = info.find(':');
        u.username = encode(info.substr(0, c), Set::userinfo);
        if (c != std::string_view::npos) u.password = encode(info.substr(c + 1), Set::userinfo);
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    if (auto pc = authority.rfind(':');
        pc != std::string_view::npos && authority.find(']', pc) == std::string_view::npos) {
        host_text = authority.substr(0, pc);
        port_text = authority.substr(pc + 1);
        has_port = true;
    }
    if (u.scheme == "file") {
        if (has_port) return std::nullopt;
        u.host = host_text == "localhost" ? std::string() : std::string(host_text);
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        u.host = std::move(*host);
    }
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        for (char c : port_text)
            if (!is_digit(c)) return std::nullopt;
        auto [p, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || value > 65535) return std::nullopt;
        if (default_port(u.scheme) != static_cast<std::uint16_t>(value))
            u.port = static_cast<std::uint16_t>(value);
    }
    if (path.empty()) {
        u.path = special ? "/" : "";
    } else {
        u.path = normalise_path(encode(path, Set::path), special);
    }
    return u;
}

std::optional<std::string> percent_decode(std::string_view text, bool require_utf8) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (require_utf8 && !support::utf8::is_valid(out)) return std::nullopt;
    return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        if (k == key) {
            std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            for (char& c : v)
                if (c == '+') c = ' ';
            return percent_decode(v, false);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace zivazozud_desktop::url
