// URLs, parsed after the WHATWG URL Standard far enough for loopback endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace agent_command {

struct Url {
    std::string scheme;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host;    // serialized host
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const;
    // host[:port] as the serialization shows it.
    std::string host_and_port() const;
};

// Parses an absolute URL; the error texts are the standard's names of the faults ("empty host",
// "invalid port number", "relative URL without a base", ...).
Result<Url> parse_url(std::string_view input);

}  // namespace agent_command
