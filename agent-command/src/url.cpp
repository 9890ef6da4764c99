#include "url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace agent_command {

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

// The dot-separated labels of a host, empty ones included.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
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
    std::vector<std::string_view> parts = split_dots(host);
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
    std::transform(domain.begin(), domain.end(), domain.begin(), ascii_lower);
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
    std::transform(l.begin(), l.end(), l.begin(), ascii_lower);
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

}  // namespace agent_command
