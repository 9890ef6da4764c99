// The command line: short-name mode and the usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent_command {

// True when the file stem of argument 0 is exactly "wendle" (the copy on an agent's PATH).
bool short_name_mode(std::string_view argv0);
std::string usage_text(const std::vector<std::string>& args);

}  // namespace agent_command
