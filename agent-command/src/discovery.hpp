// Advertised connections: sessions published in a private folder for other processes of the same
// user, and the discovery client that finds them when no connection is handed to the program.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace agent_command {

// The private folder `name` under .wendle-foundation in the home directory, made or repaired.
Result<std::string> private_directory(std::string_view name);

// Publishes the session of this connection text as a new record file; status 0.
Result<int> advertise(std::string_view connection_text);

struct DiscoveryEntry {
    std::chrono::system_clock::time_point modified;
    std::string path;
};
// The usable record files, newest first.
Result<std::vector<DiscoveryEntry>> discovered();

// Asks the advertised sessions for their tools (stopping at the first that offers `tool`, when
// one is named) and runs the tool request over those that answered.
Result<int> discover_and_run(std::optional<std::string> tool, std::span<const std::string> words,
                             std::ostream& out);

}  // namespace agent_command
