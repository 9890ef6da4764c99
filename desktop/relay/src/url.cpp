#include "relay/url.hpp"

#include <array>
#include <cctype>
#include <charconv>

namespace relay {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Characters a path and query may carry as they are (RFC 3986 pchar, "/", "?" and "%").
bool target_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
    static constexpr std::string_view ok = "-._~!$&'()*+,;=:@/?%";
    return ok.find(c) != std::string_view::npos;
}

struct Parts {
    std::string scheme;
    std::string_view authority;
    std::string_view rest;  // path, query and fragment
};

Outcome<Parts> split(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0
        || std::isalpha(static_cast<unsigned char>(text[0])) == 0)
        return std::unexpected(std::string(kInvalidOrigin));
    Parts p;
    for (char c : text.substr(0, colon)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
            return std::unexpected(std::string(kInvalidOrigin));
        p.scheme += lower(c);
    }
    std::string_view after = text.substr(colon + 1);
    if (!after.starts_with("//")) return std::unexpected(std::string(kInvalidOrigin));
    after.remove_prefix(2);
    const auto end = after.find_first_of("/?#");
    p.authority = after.substr(0, end);
    p.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return p;
}

// Host and port of an authority without user information.
Outcome<void> read_host(std::string_view authority, Url& url) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string(kInvalidOrigin));
        host = authority.substr(0, close + 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::unexpected(std::string(kInvalidOrigin));
            port = tail.substr(1);
        }
        for (char c : host.substr(1, host.size() - 2))
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.')
                return std::unexpected(std::string(kInvalidOrigin));
    } else {
        const auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        for (char c : host)
            if (!host_char(c)) return std::unexpected(std::string(kInvalidOrigin));
    }
    if (host.empty() || host == "[]") return std::unexpected(std::string(kInvalidOrigin));
    url.host.clear();
    for (char c : host)
        url.host += lower(c);
    const std::uint16_t fallback = url.scheme == "https" ? 443 : 80;
    url.port = fallback;
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port)
            if (!is_digit(c)) return std::unexpected(std::string(kInvalidOrigin));
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535) return std::unexpected(std::string(kInvalidOrigin));
        url.port = static_cast<std::uint16_t>(value);
    }
    url.default_port = url.port == fallback;
    return {};
}

bool lower_hex_run(std::string_view s) {
    for (char c : s)
        if (!is_digit(c) && (c < 'a' || c > 'f')) return false;
    return true;
}

bool lower_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !lower_hex_run(s.substr(i, 1))) return false;
    }
    return true;
}

}  // namespace

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (!default_port) out += ":" + std::to_string(port);
    return out;
}

std::string Url::text() const {
    return origin() + target;
}

std::string_view Url::path() const {
    const std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view Url::bare_host() const {
    std::string_view h = host;
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    return h;
}

Outcome<Url> Url::parse(std::string_view text) {
    auto parts = split(text);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->scheme != "https" && parts->scheme != "http")
        return std::unexpected(std::string(kInvalidOrigin));
    if (parts->authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string(kInvalidOrigin));
    Url url;
    url.scheme = parts->scheme;
    if (auto h = read_host(parts->authority, url); !h) return std::unexpected(h.error());
    std::string_view rest = parts->rest.substr(0, parts->rest.find('#'));
    for (char c : rest)
        if (!target_char(c)) return std::unexpected(std::string(kInvalidPath));
    url.target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
    return url;
}

Outcome<Url> origin(std::string_view community) {
    if (community.size() > 2048) return std::unexpected(std::string(kOriginRequirements));
    auto parts = split(community);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->scheme != "https") {
        // Other schemes still have to read as URLs before the requirement is named.
        if (parts->authority.empty()) return std::unexpected(std::string(kInvalidOrigin));
        return std::unexpected(std::string(kOriginRequirements));
    }
    Url url;
    url.scheme = "https";
    std::string_view authority = parts->authority;
    const bool credentials = authority.find('@') != std::string_view::npos;
    if (credentials) authority = authority.substr(authority.rfind('@') + 1);
    if (auto h = read_host(authority, url); !h) return std::unexpected(h.error());
    if (credentials || (!parts->rest.empty() && parts->rest != "/"))
        return std::unexpected(std::string(kOriginRequirements));
    url.target = "/";
    return url;
}

bool invite_list(std::string_view path) {
    constexpr std::string_view base = "/api/invites";
    if (path == base) return true;
    constexpr std::string_view before = "/api/invites?before=";
    if (!path.starts_with(before)) return false;
    std::string_view rest = path.substr(before.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos || underscore == 0 || underscore > 20) return false;
    for (char c : rest.substr(0, underscore))
        if (!is_digit(c)) return false;
    return lower_uuid(rest.substr(underscore + 1));
}

Outcome<Url> request_url(std::string_view community, std::string_view path,
                         std::string_view method) {
    static constexpr std::array<std::string_view, 2> gets = {"/", "/api/join-policy"};
    static constexpr std::array<std::string_view, 10> posts = {
        "/query",
        "/events",
        "/api/invites",
        "/gifs/search",
        "/profiles/search",
        "/api/invites/claim",
        "/api/invites/revoke",
        "/api/model-connections",
        "/api/vada-vovivu-settings",
        "/api/invites/accept-policy",
    };
    bool admitted = false;
    if (method == "GET") {
        for (auto p : gets)
            admitted = admitted || p == path;
        admitted = admitted || invite_list(path);
    } else if (method == "POST") {
        for (auto p : posts)
            admitted = admitted || p == path;
    }
    if (!admitted) return std::unexpected(std::string(kUnsupportedRequest));
    auto url = origin(community);
    if (!url) return url;
    for (char c : path)
        if (!target_char(c)) return std::unexpected(std::string(kInvalidPath));
    url->target = std::string(path);
    return url;
}

}  // namespace relay
