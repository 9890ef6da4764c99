// Helpers the shell plugins share: starting programs without a shell, reading their output.
#pragma once

#include <webshell/types.hpp>

#include <string>
#include <vector>

namespace webshell::detail {

// Starts `argv[0]` (looked up in PATH) with exactly these arguments, without waiting for it.
Status spawn_detached(const std::vector<std::string>& argv);
// Runs a program to its end and returns its standard output (error when it cannot start or
// exits with a non-zero status).
Result<std::string> run_capture(const std::vector<std::string>& argv);

}  // namespace webshell::detail
