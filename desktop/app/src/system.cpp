#include "platform.hpp"

#include <zivazozud_desktop/system.hpp>

#include <support/json.hpp>

#include "build_inputs.hpp"

namespace zivazozud_desktop {

namespace json = support::json;

namespace keep_awake {

namespace {
class LogindPower final : public Power {
  public:
    std::expected<std::uint32_t, std::string> acquire() override {
        auto fd = platform::inhibit_idle("ZIVAZozud", reason);
        if (!fd)
            return std::unexpected("The system refused the keep-awake request (" + fd.error()
                                   + ")");
        return static_cast<std::uint32_t>(*fd);
    }
    void release(std::uint32_t id) override { platform::release_inhibitor(static_cast<int>(id)); }
};
}  // namespace

std::shared_ptr<Power> system_power() {
    return std::make_shared<LogindPower>();
}

}  // namespace keep_awake

std::expected<void, std::string> KeepAwake::set(bool hold) {
    std::lock_guard lock(mu_);
    if (!hold) {
        if (id_) {
            power_->release(*id_);
            id_.reset();
        }
        return {};
    }
    if (id_) return {};
    auto id = power_->acquire();
    if (!id) return std::unexpected(id.error());
    id_ = *id;
    return {};
}

bool KeepAwake::held() const {
    std::lock_guard lock(mu_);
    return id_.has_value();
}

namespace system_clock {

std::optional<std::string> hour_cycle_of(std::string_view pattern) {
    bool quoted = false;
    for (char c : pattern) {
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (c == 'H' || c == 'k') return "h23";
        if (c == 'h' || c == 'K') return "h12";
    }
    return std::nullopt;
}

std::optional<std::string> system_hour_cycle() {
    auto pattern = platform::hour_pattern();
    if (!pattern) return std::nullopt;
    return hour_cycle_of(*pattern);
}

}  // namespace system_clock

std::optional<std::uint64_t> os_idle_seconds() {
    auto ms = platform::idle_milliseconds();
    if (!ms) return std::nullopt;
    return *ms / 1000;
}

namespace build_identity::source {

std::string BuildIdentity::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("revision", revision);
    w.member("state", state == SourceState::clean   ? "clean"
                      : state == SourceState::dirty ? "dirty"
                                                    : "unknown");
    w.end_object();
    return out;
}

BuildIdentity compiled(std::optional<std::string_view> revision,
                       std::optional<std::string_view> state) {
    if (!revision) return {};
    std::string_view r = *revision;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!r.empty() && space(r.front()))
        r.remove_prefix(1);
    while (!r.empty() && space(r.back()))
        r.remove_suffix(1);
    if (r.size() != 40 && r.size() != 64) return {};
    for (char c : r) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return {};
    }
    BuildIdentity b;
    b.revision = std::string(r);
    b.state = state == "clean"   ? SourceState::clean
              : state == "dirty" ? SourceState::dirty
                                 : SourceState::unknown;
    return b;
}

BuildIdentity of_this_build() {
    std::optional<std::string_view> revision, state;
    if (*build_inputs::revision) revision = build_inputs::revision;
    if (*build_inputs::state) state = build_inputs::state;
    return compiled(revision, state);
}

}  // namespace build_identity::source

namespace native_mcp {

std::expected<std::optional<webshell::Plugin>, std::string> plugin(std::optional<std::string> port,
                                                                   std::optional<std::string>) {
    if (!port) return std::optional<webshell::Plugin>();
    return std::unexpected(
        std::string("the native MCP facility needs a debug build with the native MCP build "
                    "feature, and this build has neither"));
}

}  // namespace native_mcp

}  // namespace zivazozud_desktop
