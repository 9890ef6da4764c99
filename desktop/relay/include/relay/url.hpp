// Community addresses: a community's HTTPS origin and the relay endpoints the application may
// call on it, as absolute URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace relay {

template <class T>
using Outcome = std::expected<T, std::string>;

// The failure `text` as an Outcome of any type.
template <class T = void>
Outcome<T> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

inline constexpr std::string_view kInvalidOrigin = "Invalid relay origin";
inline constexpr std::string_view kOriginRequirements =
    "Relay access requires an HTTPS origin without credentials or a path";
inline constexpr std::string_view kUnsupportedRequest = "Unsupported relay request";
inline constexpr std::string_view kInvalidPath = "Invalid relay path";

// An absolute http(s) URL: lower-case scheme and host, the port only when it is not the
// scheme's default, and the path with its query.
struct Url {
    std::string scheme;
    std::string host;  // IPv6 addresses keep their brackets
    std::uint16_t port = 443;
    bool default_port = true;
    std::string target = "/";

    // "https://host[:port]/path?query".
    [[nodiscard]] std::string text() const;
    // "https://host[:port]".
    [[nodiscard]] std::string origin() const;
    // The target without its query.
    [[nodiscard]] std::string_view path() const;
    // The host as a resolver takes it (IPv6 without brackets).
    [[nodiscard]] std::string_view bare_host() const;

    // Any absolute http or https URL (for the transport and tests); a sentence on failure.
    static Outcome<Url> parse(std::string_view text);
};

// The community's origin: at most 2,048 bytes, "https", a host, no user name or password,
// path "/" and neither query nor fragment.
Outcome<Url> origin(std::string_view community);

// The relay endpoint for one admitted (method, path) pair on the community's origin.
Outcome<Url> request_url(std::string_view community, std::string_view path,
                         std::string_view method);

// "/api/invites", or that followed by "?before=", 1 to 20 digits, "_" and a lower-case UUID.
bool invite_list(std::string_view path);

}  // namespace relay
