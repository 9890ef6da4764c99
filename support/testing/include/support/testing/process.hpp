// Child processes for tests: running a tool with a time-out, and process ids of processes that
// are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace support::testing {

struct RunResult {
    int exit_code = -1;      // -1 when the child was killed by a signal or did not start
    bool timed_out = false;  // killed after the time-out
    std::string out, err;    // everything it wrote
};

// Runs `argv` (argv[0] looked up in PATH) with `input` on its standard input, collecting its
// output. A child still running after `timeout` is killed, so a hung tool fails its test
// instead of stalling the suite.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The id of a child that has exited and been reaped: a writer that is gone.
pid_t exited_pid();

}  // namespace support::testing
