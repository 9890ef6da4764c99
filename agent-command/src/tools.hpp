// Tool requests: command-line words to a tool name and arguments, the tool catalogue of every
// reachable session, and the call of one tool.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "session.hpp"

namespace agent_command {

struct ToolRequest {
    std::string name;
    Json arguments;
};

// The first description in a tools/list result's "tools" array whose "name" is `name`.
const Json* find_tool(const Json& listing, std::string_view name);

// Reads the tool request words (argument 1 onward) against a tools/list result: the tool name
// and its arguments object, from --field value pairs or from "call <tool> <JSON object>".
Result<ToolRequest> arguments(std::span<const std::string> words, const Json& tools);

// Prints the catalogue for the single word "tools", else calls the tool on the first session
// that offers it and prints its text content; status 1 when the tool reported an error.
Result<int> run(std::vector<std::pair<Session, Json>> listings, std::span<const std::string> words,
                std::ostream& out);

}  // namespace agent_command
