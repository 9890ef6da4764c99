// WebKit helper processes (GPU, networking) that WebKit replaced but left running are killed
// after a grace period, checking each time that the process is still the same program and the
// same process instance. And the Web Inspector command of beta builds.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivazozud_desktop {

namespace webkit_reaper {

struct Seen {
    std::uint64_t start_seconds = 0;
    std::uint64_t start_microseconds = 0;
    std::int32_t pid = 0;
    std::uint8_t misses = 0;
};
struct Process {
    std::uint64_t start_seconds = 0;
    std::uint64_t start_microseconds = 0;
    std::int32_t pid = 0;
};
// A process as the kernel reports it: its start time and its executable's path.
struct Identity {
    std::uint64_t start_seconds = 0;
    std::uint64_t start_microseconds = 0;
    std::string path;
};
using IdentityOf = std::function<std::optional<Identity>(std::int32_t pid)>;
// From /proc: the start time (since boot) and the executable.
std::optional<Identity> identity_of(std::int32_t pid);

struct Family {
    std::string_view label;   // "GPU", "Networking"
    std::string_view suffix;  // of the helper's executable path
    std::uint8_t grace;       // ticks
};
inline constexpr Family gpu{"GPU", "/WebKitGPUProcess", 2};
inline constexpr Family networking{"Networking", "/WebKitNetworkProcess", 10};

// One tick for one family: updates the list and returns the helpers to kill.
std::vector<Process> check_with_grace(std::vector<Seen>& seen, std::int32_t web_pid,
                                      std::int32_t current, std::uint8_t grace,
                                      std::string_view suffix, const IdentityOf& identity);
// Re-checks one helper and kills it when it is still the same process.
void kill(const Process& p, std::string_view suffix, std::string_view label,
          const IdentityOf& identity);
// Standard error and the system log.
void log(std::string_view message);
// Starts the watch of the main web view (the native WebKitWebView*).
void install(void* webview);

}  // namespace webkit_reaper

namespace web_inspector {
// A beta build's version: pre-release "beta.N" with N a number not starting with 0.
bool is_beta(std::string_view version);
// Command `web_inspector`: true, false or none.
std::expected<std::optional<bool>, std::string> command(const webshell::Webview& caller,
                                                        std::optional<bool> enabled);
}  // namespace web_inspector

}  // namespace zivazozud_desktop
