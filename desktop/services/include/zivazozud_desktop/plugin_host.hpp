// The plugin host's processes, MCP servers, host calls, forward server and managed files, as
// the desktop shell starts, resets and stops them.
#pragma once

#include <webshell/app.hpp>

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace zivazozud_desktop {

namespace host_command {
// Captures the user's login-shell environment for the processes plugins start.
void load_login_shell_environment(const webshell::App& app);
// The process group of the login-shell probe; 0 or less when there is none.
extern std::atomic<pid_t> LOGIN_SHELL_PROBE_GROUP;
}  // namespace host_command

// Child processes that plugins started, with their process groups.
class HostProcesses {
  public:
    virtual ~HostProcesses() = default;
    // Stops the plugin processes of the current document.
    virtual void stop_all();
    // stop_all, then SIGKILL to every process group still recorded; never fails.
    virtual void shutdown();

  protected:
    std::mutex mu_;
    std::vector<pid_t> groups_;  // guarded by mu_
};

class HostMcpServers {
  public:
    virtual ~HostMcpServers() = default;
    virtual void stop_all() {}
};

namespace host_mcp::pairing {
// Revokes the MCP pairings.
std::expected<void, std::string> revoke();
}  // namespace host_mcp::pairing

// The per-page registry of plugin host calls.
class HostCalls {
  public:
    virtual ~HostCalls() = default;
    virtual void page_load() {}
};

// The loopback forward server of harness sessions.
class HostForward {
  public:
    virtual ~HostForward() = default;
    virtual void stop_all() {}
};

// Files that plugins keep through the host.
class ManagedFiles {
  public:
    virtual ~ManagedFiles() = default;
};

}  // namespace zivazozud_desktop
