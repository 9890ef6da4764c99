// The agent connection record: where the desktop application's MCP endpoint for one agent listens
// and which headers every request to it carries. JSON {url, headers: [{name, value}]}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace agent_command {

struct Header {
    std::string name;
    std::string value;
};

struct Connection {
    std::string url;
    std::vector<Header> headers;
};

// Reads one record; unknown members are skipped, missing, repeated or mistyped ones are refused
// with the reader's text and position.
Result<Connection> read_connection(std::string_view text);

}  // namespace agent_command
