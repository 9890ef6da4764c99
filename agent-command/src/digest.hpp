// SHA-256, which names the attention-command lease files.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace agent_command {

// 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex(std::string_view data);

}  // namespace agent_command
