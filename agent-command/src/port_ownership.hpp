// Loopback port ownership: before a request on an advertised session, confirm that the process
// holding the server end of that very connection runs under this program's effective user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "posix_io.hpp"

namespace agent_command {

// Reads the open-files tool's field output (-Fpun): true when the server's end of the connection
// from local_port to server_port is listed in a process set of user `uid` only.
bool lsof_shows(std::string_view output, std::uint32_t uid, std::uint16_t server_port,
                std::uint16_t local_port);

// Confirms within one second of retries; hard_deadline is the request's own bound. Uses the
// open-files tool when it is installed at `tool`, else the system's socket table.
Result<void> serves_this_user(std::uint16_t server_port, std::uint16_t local_port,
                              Clock::time_point hard_deadline,
                              const std::string& tool = "/usr/sbin/lsof");

}  // namespace agent_command
