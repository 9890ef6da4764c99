#include "sign_out/sign_out.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sign_out {

namespace {

constexpr std::string_view kSignIn = "com.zivazozud.foundation.identity";
constexpr std::string_view kInstalled = "com.zivazozud.desktop";
constexpr std::string_view kDevelopment = "com.zivazozud.desktop.dev";
constexpr std::string_view kBefore1 = "com.zivazozud.foundation";

std::string io_text(const fs::path& path, const std::error_code& ec) {
    return path.string() + ": " + ec.message();
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::vector<fs::path> sorted_unique(std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::string marker_name(std::string_view identifier) {
    return "." + std::string(identifier) + "--" + std::string(kSignIn) + ".sign-out-pending";
}

}  // namespace

const std::vector<KeepRow>& kept_agent_files() {
    static const std::vector<KeepRow> rows = {
        {"agents", {"identities.json", "memberships.json", "protection.json"}},
        {"agents2", {"identities.json"}},
        {"agent-controller", {"agents.json", "defaults.json"}},
    };
    return rows;
}

std::optional<Paths> Paths::resolve(std::string_view identifier) {
    std::optional<fs::path> home = absolute_env("HOME");
    if (!home) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
            home = fs::path(pw->pw_dir);
    }
    if (!home || !home->is_absolute()) return std::nullopt;
    Folders f;
    f.data = absolute_env("XDG_DATA_HOME").value_or(*home / ".local/share");
    f.cache = absolute_env("XDG_CACHE_HOME").value_or(*home / ".cache");
    f.config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
    // The key backup belongs to the account, not to whoever set HOME.
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr || pw->pw_dir == nullptr || !fs::path(pw->pw_dir).is_absolute())
        return std::nullopt;
    f.user_home = pw->pw_dir;
    return from(identifier, f);
}

Paths Paths::from(std::string_view identifier, const Folders& f) {
    Paths p;
    p.identifier = std::string(identifier);
    p.marker = f.data / marker_name(identifier);
    p.finished = f.data / (std::string(".") + std::string(kSignIn) + ".sign-outs-finished");
    p.desktop_lock = f.data / ".com.zivazozud.desktop.instance.lock";
    p.identity_lock = f.data / (std::string(".") + std::string(kSignIn) + ".instance.lock");
    p.ownership = f.data / "dev.local.wendle.agent-ownership";
    p.root = f.data / identifier;
    p.backup = f.user_home / ".zivazozud" / "nsec-backups" / kSignIn;
    // The web views keep their data inside the data folder here, so the other per-identifier
    // folders are the cache's and the configuration's.
    for (const fs::path& c : {f.cache / identifier, f.config / identifier}) {
        if (c == p.root) continue;
        if (!p.clear.empty() && p.clear.back() == c) continue;
        p.clear.push_back(c);
    }
    p.media = f.cache / identifier / "media";
    if (identifier == kInstalled) {
        for (const fs::path& d : sorted_unique({f.data, f.cache, f.config})) {
            p.moves.emplace_back(d / (std::string(kBefore1) + ".sign-out-trash"),
                                 d / (std::string(kInstalled) + ".sign-out-trash"));
            p.moves.emplace_back(d / kBefore1, d / kInstalled);
        }
        p.moves.emplace_back(f.data / marker_name(kBefore1), p.marker);
    } else if (identifier == kDevelopment) {
        p.moves.emplace_back(f.data / marker_name(kBefore1), p.marker);
        std::vector<fs::path> others;
        for (const fs::path& d : {f.cache, f.config})
            if (d != f.data) others.push_back(d);
        p.seed_roots = sorted_unique(std::move(others));
        p.seed_roots.push_back(f.data);
    }
    return p;
}

std::vector<WipeEntry> Paths::wipe_list(bool wipe, bool remove_agents) const {
    std::vector<WipeEntry> list;
    if (!wipe) return list;
    list.push_back({root, remove_agents ? std::vector<KeepRow>{} : kept_agent_files()});
    for (const auto& c : clear)
        list.push_back({c, {}});
    list.push_back({backup, {}});
    return list;
}

Outcome Paths::unlinked(bool wipe, bool remove_agents) const {
    auto check = [](const fs::path& p) -> std::expected<Dir, std::string> { return real_dir(p); };
    if (remove_agents) {
        for (const char* name : {"agents", "agents2", "agent-controller"})
            if (auto r = check(root / name); !r) return std::unexpected(r.error());
    }
    if (!wipe) return {};
    for (const fs::path& p : {backup, backup.parent_path(), backup.parent_path().parent_path()})
        if (auto r = check(p); !r) return std::unexpected(r.error());
    for (const auto& [folder, keep] : wipe_list(wipe, remove_agents)) {
        for (const fs::path& f : {folder, trash(folder)}) {
            auto r = check(f);
            if (!r) return std::unexpected(r.error());
            if (*r == Dir::absent || keep.empty()) continue;
            for (const auto& row : keep)
                if (auto inner = check(f / row.folder); !inner)
                    return std::unexpected(inner.error());
        }
    }
    return {};
}

std::expected<Dir, std::string> real_dir(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return Dir::absent;
        return std::unexpected(io_text(path, ec));
    }
    if (st.type() == fs::file_type::not_found) return Dir::absent;
    if (st.type() == fs::file_type::directory) return Dir::real;
    return std::unexpected(path.string() + " is a link or not a folder");
}

fs::path trash(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty()) {
        // A path ending in a separator names its last component as its folder.
        fs::path trimmed = path.parent_path();
        if (!trimmed.filename().empty()) return trash(trimmed);
        return path / ".sign-out-trash";
    }
    return path.parent_path() / (name.string() + ".sign-out-trash");
}

Outcome clear_except(const fs::path& folder, const std::vector<std::string>& keep) {
    auto d = real_dir(folder);
    if (!d) return std::unexpected(d.error());
    if (*d == Dir::absent) return {};
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) doomed.push_back(it->path());
    }
    if (ec) return std::unexpected(io_text(folder, ec));
    for (const auto& p : doomed) {
        auto st = fs::symlink_status(p, ec);
        if (ec) return std::unexpected(io_text(p, ec));
        if (st.type() == fs::file_type::directory) {
            fs::remove_all(p, ec);
        } else {
            fs::remove(p, ec);
        }
        if (ec) return std::unexpected(io_text(p, ec));
    }
    return {};
}

std::expected<std::uint64_t, std::string> finished(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        return std::unexpected(io_text(path, std::error_code(errno, std::generic_category())));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

namespace legacy_identifier {

std::expected<Presence, std::string> present(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_text(path, ec));
    if (ec || st.type() == fs::file_type::not_found) return Presence::absent;
    return Presence::present;
}

std::string failed(std::string_view error) {
    std::fprintf(stderr, "wendle: move legacy storage: %.*s\n", static_cast<int>(error.size()),
                 error.data());
    return "ZIVAZozud couldn't finish moving its storage. Open ZIVAZozud again to retry.";
}

std::expected<std::vector<std::pair<fs::path, fs::path>>, std::string> due(
    const std::vector<std::pair<fs::path, fs::path>>& moves) {
    std::vector<std::pair<fs::path, fs::path>> list;
    std::string conflict;
    for (const auto& [legacy, current] : moves) {
        auto l = present(legacy);
        if (!l) return std::unexpected(failed(l.error()));
        auto c = present(current);
        if (!c) return std::unexpected(failed(c.error()));
        if (*l == Presence::present && *c == Presence::absent) list.emplace_back(legacy, current);
        if (*l == Presence::present && *c == Presence::present)
            conflict += "\n" + legacy.string() + " beside " + current.string();
    }
    if (!conflict.empty())
        return std::unexpected("ZIVAZozud found storage from before 1.0 beside this version's:"
                               + conflict
                               + "\nMove one of each pair elsewhere, then open ZIVAZozud again. "
                                 "Nothing was moved.");
    return list;
}

std::expected<bool, std::string> seeding(const std::vector<fs::path>& roots) {
    if (roots.empty()) return false;
    const fs::path& b = roots.back();
    auto dev = present(b / kDevelopment);
    if (!dev) return std::unexpected(failed(dev.error()));
    if (*dev == Presence::present) return false;
    for (const fs::path& m : {b / marker_name(kInstalled), b / marker_name(kBefore1)}) {
        auto r = present(m);
        if (!r) return std::unexpected(failed(r.error()));
        if (*r == Presence::present)
            return std::unexpected(std::string(
                "Open the installed Wendle to finish signing out, then open this build again. "
                "Nothing was copied."));
    }
    std::error_code ec;
    return fs::exists(b / kInstalled, ec) || fs::exists(b / kBefore1, ec);
}

Outcome copy(const fs::path& source, const fs::path& target,
             const std::optional<std::string>& skip) {
    std::error_code ec;
    auto st = fs::symlink_status(source, ec);
    if (ec) return std::unexpected(io_text(source, ec));
    if (st.type() == fs::file_type::regular) {
        fs::copy_file(source, target, ec);
        if (ec) return std::unexpected(io_text(target, ec));
        return {};
    }
    if (st.type() != fs::file_type::directory) {
        std::fprintf(stderr, "wendle: copy development storage: left out %s\n", source.c_str());
        return {};
    }
    if (::mkdir(target.c_str(), 0777) != 0)
        return std::unexpected(io_text(target, std::error_code(errno, std::generic_category())));
    fs::permissions(target, st.permissions() | fs::perms::owner_all, ec);
    if (ec) return std::unexpected(io_text(target, ec));
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return std::unexpected(io_text(source, ec));
    for (const auto& e : entries) {
        if (skip && e.filename() == *skip) continue;
        if (auto r = legacy_identifier::copy(e, target / e.filename(), std::nullopt); !r) return r;
    }
    return {};
}

Outcome seed(const std::vector<fs::path>& roots) {
    std::error_code ec;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const fs::path& r = roots[i];
        std::optional<fs::path> source;
        for (const fs::path& s : {r / kInstalled, r / kBefore1}) {
            if (fs::exists(s, ec)) {
                source = s;
                break;
            }
        }
        if (!source) continue;
        auto dev = present(r / kDevelopment);
        if (!dev) return std::unexpected(dev.error());
        if (*dev == Presence::present) continue;
        fs::path staging = r / (std::string(kDevelopment) + ".seeding");
        fs::remove_all(staging, ec);
        if (ec) return std::unexpected(io_text(staging, ec));
        fs::path canonical = fs::canonical(*source, ec);
        if (ec) return std::unexpected(io_text(*source, ec));
        // The data folder's archive stays the installed build's own.
        std::optional<std::string> skip;
        if (i + 1 == roots.size()) skip = "archive";
        if (auto c = legacy_identifier::copy(canonical, staging, skip); !c) return c;
        fs::rename(staging, r / kDevelopment, ec);
        if (ec) return std::unexpected(io_text(staging, ec));
    }
    return {};
}

fs::path agents(std::string_view identifier, const fs::path& root) {
    if (identifier != kDevelopment) return root / "agents";
    fs::path installed = root.parent_path() / kInstalled;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed / "agents";
    if (fs::exists(root.parent_path() / kBefore1, ec)) return root / "agents";
    return installed / "agents";
}

}  // namespace legacy_identifier

}  // namespace sign_out
