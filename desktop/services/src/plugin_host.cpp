#include <zivazozud_desktop/plugin_host.hpp>

#include <csignal>

namespace zivazozud_desktop {

namespace host_command {
std::atomic<pid_t> LOGIN_SHELL_PROBE_GROUP{0};

void load_login_shell_environment(const webshell::App&) {
    // The environment serves the processes that plugins start; no plugin process runs in this
    // build, so no login shell is started to capture it.
}
}  // namespace host_command

void HostProcesses::stop_all() {}

void HostProcesses::shutdown() {
    stop_all();
    std::lock_guard lock(mu_);
    for (pid_t g : groups_)
        if (g > 0) ::kill(-g, SIGKILL);
}

namespace host_mcp::pairing {
std::expected<void, std::string> revoke() {
    return {};
}
}  // namespace host_mcp::pairing

}  // namespace zivazozud_desktop
