// The agent command program `wendle-agent-command`: launcher of agent processes and, inside an
// agent, its tool client. The rest of the program's pieces are internal (src/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent_command {

// Runs one mode for the argument list (argument 0 first) and returns the process exit status.
// --shell replaces the process with Bash and returns only when that fails.
int entry(const std::vector<std::string>& args);

// Writes the failure line "Wendle agent command: <text>" to standard error and returns the
// failure status 1. Allocates nothing, so it serves after memory ran out.
int report_failure(std::string_view text) noexcept;

}  // namespace agent_command
