// Small system facts and one switch: keeping the computer awake while agents work, the locale's
// hour cycle, the user's idle time, the source revision of the build, and the native MCP
// facility that this build does not contain.
#pragma once

#include <webshell/app.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zivazozud_desktop {

namespace keep_awake {

// The system facility that keeps the computer awake (Linux: a logind "idle" inhibitor).
class Power {
  public:
    virtual ~Power() = default;
    // Takes one hold; its id, or the refusal's text.
    virtual std::expected<std::uint32_t, std::string> acquire() = 0;
    virtual void release(std::uint32_t id) = 0;
};
std::shared_ptr<Power> system_power();

inline constexpr std::string_view reason = "ZIVAZozud keeps this computer awake for its agents";

}  // namespace keep_awake

// The one hold the application may have.
class KeepAwake {
  public:
    explicit KeepAwake(std::shared_ptr<keep_awake::Power> power = keep_awake::system_power())
        : power_(std::move(power)) {}
    // Holds or releases; a second hold while one is held does nothing.
    std::expected<void, std::string> set(bool hold);
    [[nodiscard]] bool held() const;

  private:
    mutable std::mutex mu_;
    std::optional<std::uint32_t> id_;
    std::shared_ptr<keep_awake::Power> power_;
};

namespace system_clock {
// "h23" for the first unquoted H or k of a date-format pattern, "h12" for h or K, else none.
std::optional<std::string> hour_cycle_of(std::string_view pattern);
// The hour cycle of the user's current locale.
std::optional<std::string> system_hour_cycle();
}  // namespace system_clock

// Seconds since the last user input, or none when the system does not say.
std::optional<std::uint64_t> os_idle_seconds();

namespace build_identity::source {
enum class SourceState : std::uint8_t { clean, dirty, unknown };
struct BuildIdentity {
    std::optional<std::string> revision;
    SourceState state = SourceState::unknown;
    // {"revision": ..., "state": ...}, compact.
    [[nodiscard]] std::string to_json() const;
};
// From the two build inputs: a revision of 40 or 64 hexadecimal digits (white space trimmed)
// and the state "clean" or "dirty".
BuildIdentity compiled(std::optional<std::string_view> revision,
                       std::optional<std::string_view> state);
// The identity this executable was built with.
BuildIdentity of_this_build();
}  // namespace build_identity::source

namespace native_mcp {
// None without a port; with one (even empty), the refusal: this build has no native MCP.
std::expected<std::optional<webshell::Plugin>, std::string> plugin(
    std::optional<std::string> port, std::optional<std::string> dev_viewer);
}  // namespace native_mcp

}  // namespace zivazozud_desktop
