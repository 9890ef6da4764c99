#include <zivazozud_desktop/webkit_reaper.hpp>

#include <support/io_error.hpp>
#include <support/semver.hpp>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zivazozud_desktop {

namespace webkit_reaper {

std::optional<Identity> identity_of(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name is in parentheses and may hold spaces; fields follow the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    if (start_ticks == 0) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (ec) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    Identity id;
    id.start_seconds = start_ticks / static_cast<unsigned long long>(hz);
    id.start_microseconds = (start_ticks % static_cast<unsigned long long>(hz)) * 1'000'000ull
                            / static_cast<unsigned long long>(hz);
    id.path = exe.string();
    return id;
}

std::vector<Process> check_with_grace(std::vector<Seen>& seen, std::int32_t web_pid,
                                      std::int32_t current, std::uint8_t grace,
                                      std::string_view suffix, const IdentityOf& identity) {
    if (web_pid < 1) return {};
    std::optional<Identity> now;
    if (current >= 1) {
        now = identity(current);
        if (!now || !std::string_view(now->path).ends_with(suffix)) return {};
    }
    std::vector<Process> kill_list;
    std::vector<Seen> kept;
    for (Seen s : seen) {
        if (now && s.pid == current && s.start_seconds == now->start_seconds
            && s.start_microseconds == now->start_microseconds) {
            s.misses = 0;
            kept.push_back(s);
            continue;
        }
        auto id = identity(s.pid);
        if (!id || !std::string_view(id->path).ends_with(suffix)
            || id->start_seconds != s.start_seconds
            || id->start_microseconds != s.start_microseconds)
            continue;  // gone, another program, or the id was reused
        if (++s.misses >= grace) {
            kill_list.push_back({s.start_seconds, s.start_microseconds, s.pid});
            continue;
        }
        kept.push_back(s);
    }
    seen = std::move(kept);
    if (now && std::none_of(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.pid == current && s.start_seconds == now->start_seconds
                   && s.start_microseconds == now->start_microseconds;
        }))
        seen.push_back({now->start_seconds, now->start_microseconds, current, 0});
    return kill_list;
}

void kill(const Process& p, std::string_view suffix, std::string_view label,
          const IdentityOf& identity) {
    std::string who = "WebKit " + std::string(label) + " process " + std::to_string(p.pid);
    auto id = identity(p.pid);
    if (!id || !std::string_view(id->path).ends_with(suffix) || id->start_seconds != p.start_seconds
        || id->start_microseconds != p.start_microseconds) {
        log("Skipped signaling " + who + " because its identity no longer matched");
        return;
    }
    if (::kill(p.pid, SIGKILL) == 0) {
        log("Killed " + who + " that WebKit dropped but left running");
    } else {
        log("Could not kill " + who + " that WebKit dropped: " + support::errno_text(errno));
    }
}

void log(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    if (message.find('\0') != std::string_view::npos) return;
    std::string m(message);
    ::syslog(LOG_NOTICE, "%s", m.c_str());
}

void install(void*) {
    // WebKitGTK gives no process ids of its GPU and networking helpers, so which helper is the
    // current one cannot be known.
    log("This WebKit does not report its processes; not watching its helpers");
}

}  // namespace webkit_reaper

namespace web_inspector {

bool is_beta(std::string_view version) {
    auto v = support::SemVer::parse(version);
    if (!v || v->pre.size() != 2 || v->pre[0] != "beta") return false;
    const std::string& n = v->pre[1];
    return !n.empty() && n[0] != '0'
           && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::optional<bool>, std::string> command(const webshell::Webview& caller,
                                                        std::optional<bool> enabled) {
    if (caller.window_label() != "main")
        return std::unexpected(std::string("Web Inspector is available only for the main window"));
    const std::string unavailable = "Web Inspector is unavailable in this build";
    if (!is_beta(caller.app().config().version)) {
        if (enabled) return std::unexpected(unavailable);
        return std::optional<bool>();
    }
    if (enabled) {
        if (auto s = caller.set_devtools(*enabled); !s) return std::unexpected(s.error());
    }
    auto on = caller.devtools_enabled();
    if (!on) return std::unexpected(on.error());
    return std::optional<bool>(*on);
}

}  // namespace web_inspector

}  // namespace zivazozud_desktop
