// A URL parser for the absolute URLs the application meets (web links, media URIs, deep
// links): scheme, credentials, host, port, path, query and fragment, written back in the
// normalised form that browsers use (lower-case scheme and special hosts, default ports
// dropped, dot segments resolved, unsafe characters percent-encoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop::url {

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    std::optional<std::string> host;  // none for URLs without an authority ("mailto:x")
    std::optional<std::uint16_t> port;
    std::string path;  // "/a/b" for hierarchical URLs, the opaque rest otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] bool special() const;  // http, https, ws, wss, ftp, file
    [[nodiscard]] std::string serialize() const;
};

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse(std::string_view text);

// Decodes %XX escapes; none when an escape is malformed or the result is not UTF-8 and
// `require_utf8` is set.
std::optional<std::string> percent_decode(std::string_view text, bool require_utf8 = true);

// The value of the first query parameter named `key` ("a=1&b=2"), decoded; none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace zivazozud_desktop::url
