#include "sign_out/sign_out.hpp"

#include <support/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace sign_out {

namespace json = support::json;

namespace {

using Clock = std::chrono::steady_clock;

void diag(const std::string& line) {
    std::fprintf(stderr, "wendle: %s\n", line.c_str());
    std::fflush(stderr);
}

std::unexpected<std::string> didnt_finish() {
    return std::unexpected(std::string(kDidntFinish));
}

std::unexpected<std::string> not_finished(const std::string& reason) {
    diag("sign out did not finish: " + reason);
    return didnt_finish();
}

std::string io_text(const fs::path& path, const std::error_code& ec) {
    return path.string() + ": " + ec.message();
}

std::string errno_text(const fs::path& path) {
    return path.string() + ": " + std::strerror(errno);
}

// The whole file, none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno_text(path));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = errno_text(path);
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20)) {
            ::close(fd);
            return std::unexpected(path.string() + ": file is too large");
        }
    }
    ::close(fd);
    return out;
}

// Retries `attempt` every poll until it succeeds or the limit has passed.
template <class F>
bool retry(const Timing& t, F&& attempt) {
    auto start = Clock::now();
    for (;;) {
        if (attempt()) return true;
        if (Clock::now() - start >= t.limit) return false;
        std::this_thread::sleep_for(t.poll);
    }
}

bool legacy_work_needed(const Paths& paths) {
    auto d = legacy_identifier::due(paths.moves);
    if (!d || !d->empty()) return true;
    auto s = legacy_identifier::seeding(paths.seed_roots);
    return !s || *s;
}

// Moves storage of earlier builds, or seeds a development build, under the exclusive desktop
// lock.
Outcome legacy_storage(const Paths& paths, LockFile& desktop, const Timing& t) {
    bool needed = true;
    bool locked = retry(t, [&] {
        needed = legacy_work_needed(paths);
        if (!needed) return true;
        auto r = desktop.try_lock(LockFile::Mode::exclusive);
        return r && *r;
    });
    if (!needed) return {};
    if (!locked)
        return std::unexpected(std::string(
            "Quit every other ZIVAZozud window, then open ZIVAZozud again to finish moving its "
            "storage. Nothing was moved."));
    auto work = [&]() -> Outcome {
        auto d = legacy_identifier::due(paths.moves);
        if (!d) return std::unexpected(d.error());
        if (d->empty()) {
            auto s = legacy_identifier::seeding(paths.seed_roots);
            if (!s) return std::unexpected(s.error());
            if (!*s) return {};
        }
        if (!retry(t, [&] { return agents_stopped(paths.ownership).has_value(); }))
            return std::unexpected(std::string(
                "An agent is still stopping. Open ZIVAZozud again in a moment to finish moving "
                "its storage."));
        d = legacy_identifier::due(paths.moves);
        if (!d) return std::unexpected(d.error());
        for (const auto& [from, to] : *d) {
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec) return std::unexpected(legacy_identifier::failed(io_text(from, ec)));
        }
        auto s = legacy_identifier::seeding(paths.seed_roots);
        if (!s) return std::unexpected(s.error());
        if (*s) {
            if (auto r = legacy_identifier::seed(paths.seed_roots); !r)
                return std::unexpected(legacy_identifier::failed(r.error()));
        }
        return {};
    };
    Outcome result = work();
    if (auto r = desktop.unlock(); !r) {
        std::string m = legacy_identifier::failed(r.error());
        if (result) result = std::unexpected(m);
    }
    return result;
}

// Step one of an erase: the folder goes to its trash, then the kept agent files come back.
Outcome move_aside(const WipeEntry& e) {
    fs::path t = trash(e.folder);
    std::error_code ec;
    auto rt = real_dir(t);
    if (!rt) return std::unexpected(rt.error());
    if (*rt == Dir::absent) {
        auto rf = real_dir(e.folder);
        if (!rf) return std::unexpected(rf.error());
        fs::rename(e.folder, t, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(io_text(e.folder, ec));
        ec.clear();
    }
    for (const auto& row : e.keep) {
        auto rtn = real_dir(t / row.folder);
        if (!rtn) return std::unexpected(rtn.error());
        if (*rtn == Dir::absent) continue;
        auto rf = real_dir(e.folder);
        if (!rf) return std::unexpected(rf.error());
        if (*rf == Dir::real) {
            auto rfn = real_dir(e.folder / row.folder);
            if (!rfn) return std::unexpected(rfn.error());
            if (*rfn == Dir::real) continue;
        }
        fs::create_directories(e.folder, ec);
        if (ec) return std::unexpected(io_text(e.folder, ec));
        fs::rename(t / row.folder, e.folder / row.folder, ec);
        if (ec) return std::unexpected(io_text(t / row.folder, ec));
    }
    return {};
}

Outcome clean_up(const WipeEntry& e) {
    fs::path t = trash(e.folder);
    std::error_code ec;
    auto rt = real_dir(t);
    if (!rt) return std::unexpected(rt.error());
    if (*rt == Dir::real) {
        for (const auto& row : e.keep)
            if (auto r = real_dir(t / row.folder); !r) return std::unexpected(r.error());
        fs::remove_all(t, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(io_text(t, ec));
        ec.clear();
    }
    if (!e.keep.empty()) {
        std::vector<std::string> names;
        for (const auto& row : e.keep)
            names.push_back(row.folder);
        if (auto r = clear_except(e.folder, names); !r) return r;
        for (const auto& row : e.keep)
            if (auto r = clear_except(e.folder / row.folder, row.files); !r) return r;
        return {};
    }
    auto rf = real_dir(e.folder);
    if (!rf) return std::unexpected(rf.error());
    if (*rf == Dir::real) {
        fs::remove_all(e.folder, ec);
        if (ec) return std::unexpected(io_text(e.folder, ec));
    }
    return {};
}

// Puts every moved folder back under its own name, last first.
void roll_back(const std::vector<WipeEntry>& moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const WipeEntry& e = *it;
        fs::path t = trash(e.folder);
        auto restore = [&]() -> Outcome {
            std::error_code ec;
            auto rt = real_dir(t);
            if (!rt) return std::unexpected(rt.error());
            if (*rt == Dir::absent) return {};
            for (const auto& row : e.keep) {
                auto f = legacy_identifier::present(e.folder / row.folder);
                if (!f) return std::unexpected(f.error());
                auto tn = legacy_identifier::present(t / row.folder);
                if (!tn) return std::unexpected(tn.error());
                if (*f == legacy_identifier::Presence::present
                    && *tn == legacy_identifier::Presence::absent) {
                    fs::rename(e.folder / row.folder, t / row.folder, ec);
                    if (ec) return std::unexpected(io_text(e.folder / row.folder, ec));
                }
            }
            auto f = legacy_identifier::present(e.folder);
            if (!f) return std::unexpected(f.error());
            if (*f == legacy_identifier::Presence::present) {
                if (::rmdir(e.folder.c_str()) != 0 && errno != ENOENT)
                    return std::unexpected(errno_text(e.folder));
            }
            fs::rename(t, e.folder, ec);
            if (ec) return std::unexpected(io_text(t, ec));
            return {};
        };
        if (auto r = restore(); !r)
            diag("could not restore " + e.folder.string() + ": " + r.error());
    }
}

Outcome append_finished(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(path));
    ssize_t n;
    do {
        n = ::write(fd, ".", 1);
    } while (n < 0 && errno == EINTR);
    auto e = n == 1 ? std::string() : errno_text(path);
    if (::close(fd) != 0 && e.empty()) e = errno_text(path);
    if (!e.empty()) return std::unexpected(e);
    return {};
}

}  // namespace

std::optional<Choices> Choices::parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    if (!o.duplicates().empty() || o.size() != 2) return std::nullopt;
    Choices c;
    bool wipe = false, remove = false;
    for (const auto& [k, value] : o) {
        if (!value.is_bool()) return std::nullopt;
        if (k == "wipe") {
            c.wipe = value.as_bool();
            wipe = true;
        } else if (k == "removeAgents") {
            c.remove_agents = value.as_bool();
            remove = true;
        } else {
            return std::nullopt;
        }
    }
    if (!wipe || !remove) return std::nullopt;
    return c;
}

std::string Choices::to_json() const {
    return std::string("{\"wipe\":") + (wipe ? "true" : "false")
           + ",\"removeAgents\":" + (remove_agents ? "true" : "false") + "}";
}

Outcome agents_stopped(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    auto other = [&](const std::string& e) -> Outcome {
        diag("agent ownership: " + e);
        return didnt_finish();
    };
    if (ec) return other(io_text(folder, ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return other(io_text(folder, ec));
        if (it->path().extension() != ".lock") continue;
        auto l = LockFile::open_read(it->path());
        if (!l) return other(l.error());
        auto got = l->try_lock(LockFile::Mode::exclusive);
        if (!got) return other(got.error());
        if (!*got)
            return std::unexpected(std::string(
                "Erasing didn't finish because an agent is still stopping; nothing was removed. "
                "Open ZIVAZozud again to retry."));
    }
    if (ec) return other(io_text(folder, ec));
    return {};
}

namespace migrate_agents {

Outcome migrate(const Paths& paths, LockFile& desktop, const Timing& t) {
    auto could_not = [](const std::string& e) {
        return std::unexpected("Could not migrate agent storage: " + e);
    };
    fs::path old_dir = paths.root / "agents2";
    fs::path new_dir = paths.root / "agents";
    auto o = real_dir(old_dir);
    if (!o) return could_not(o.error());
    if (*o == Dir::absent) return {};
    if (auto r = desktop.unlock(); !r) return could_not(r.error());
    if (!wait_for(desktop, LockFile::Mode::exclusive, t))
        return std::unexpected(std::string(
            "Close other ZIVAZozud copies, then reopen ZIVAZozud to migrate agent storage. "
            "Nothing was moved."));
    o = real_dir(old_dir);
    if (!o) return could_not(o.error());
    if (*o == Dir::real) {
        auto n = real_dir(new_dir);
        if (!n) return could_not(n.error());
        if (*n == Dir::real)
            return std::unexpected(std::string(
                "Both agents and agents2 storage exist. Resolve the conflicting folders before "
                "reopening ZIVAZozud; nothing was moved."));
        std::error_code ec;
        fs::rename(old_dir, new_dir, ec);
        if (ec) return could_not(io_text(old_dir, ec));
    }
    if (auto r = desktop.unlock(); !r) return could_not(r.error());
    if (!wait_for(desktop, LockFile::Mode::shared, t))
        return std::unexpected(std::string(kSigningOutElsewhere));
    return {};
}

}  // namespace migrate_agents

std::expected<std::shared_ptr<Instance>, std::string> boot(const Paths& paths,
                                                           const RemoveAgentKeys& remove_agent_keys,
                                                           const ForgetIdentity& forget_identity,
                                                           const Timing& t) {
    using Mode = LockFile::Mode;
    std::error_code ec;
    fs::create_directories(paths.desktop_lock.parent_path(), ec);
    if (ec) {
        diag("could not create user data folder: " + io_text(paths.desktop_lock.parent_path(), ec));
        return didnt_finish();
    }
    auto identity = LockFile::open(paths.identity_lock);
    if (!identity) {
        diag("could not open instance lock: " + identity.error());
        return didnt_finish();
    }
    auto desktop = LockFile::open(paths.desktop_lock);
    if (!desktop) {
        diag("could not open instance lock: " + desktop.error());
        return didnt_finish();
    }
    if (auto r = legacy_storage(paths, *desktop, t); !r) return std::unexpected(r.error());

    auto lock_error = [](const std::string& e) {
        diag("instance lock: " + e);
        return didnt_finish();
    };
    for (;;) {
        if (!wait_for(*identity, Mode::shared, t) || !wait_for(*desktop, Mode::shared, t))
            return std::unexpected(std::string(kSigningOutElsewhere));
        auto text = read_text(paths.marker);
        if (!text) return lock_error(text.error());
        if (!*text) {
            if (auto r = migrate_agents::migrate(paths, *desktop, t); !r)
                return std::unexpected(r.error());
            auto count = finished(paths.finished);
            if (!count) return lock_error(count.error());
            return std::make_shared<Instance>(paths.marker, paths.finished, std::move(*identity),
                                              std::move(*desktop), *count, t);
        }
        // A marker that does not read asks for the most: an erase.
        auto first = Choices::parse(**text);
        bool erase = first ? first->wipe : true;
        if (auto r = desktop->unlock(); !r) return lock_error(r.error());
        if (auto r = identity->unlock(); !r) return lock_error(r.error());

        bool identity_was_obstacle = true;
        std::optional<std::string> release_error;
        bool exclusive = retry(t, [&] {
            auto got = identity->try_lock(Mode::exclusive);
            if (!got || !*got) {
                identity_was_obstacle = true;
                return false;
            }
            if (!erase) return true;
            auto d = desktop->try_lock(Mode::exclusive);
            if (d && *d) return true;
            identity_was_obstacle = false;
            if (auto r = identity->unlock(); !r) {
                release_error = r.error();
                return true;
            }
            return false;
        });
        if (release_error) return lock_error(*release_error);
        if (!exclusive) {
            if (identity_was_obstacle)
                return std::unexpected(std::string(
                    "Another ZIVAZozud window using this sign-in is still open. Quit it, then "
                    "open ZIVAZozud again to finish signing out."));
            return std::unexpected(std::string(
                "Another ZIVAZozud window is still open. Quit every ZIVAZozud window, then open "
                "ZIVAZozud again to finish erasing."));
        }
        bool desktop_held = erase;
        auto release = [&]() -> Outcome {
            if (desktop_held) {
                if (auto r = desktop->unlock(); !r) return r;
            }
            return identity->unlock();
        };

        auto again = read_text(paths.marker);
        if (again && !*again) {
            if (auto r = release(); !r) return lock_error(r.error());
            continue;
        }
        if (!again) return not_finished(again.error());
        auto choices = Choices::parse(**again);
        if (!choices)
            return not_finished(paths.marker.string() + ": the sign-out request is malformed");
        if (choices->wipe && !desktop_held) {
            if (auto r = identity->unlock(); !r) return lock_error(r.error());
            continue;
        }
        if (choices->wipe) {
            if (auto r = agents_stopped(paths.ownership); !r) return std::unexpected(r.error());
        }
        if (auto r = paths.unlinked(choices->wipe, choices->remove_agents); !r)
            return not_finished("check wipe folders: " + r.error());
        if (choices->remove_agents) {
            if (auto r = remove_agent_keys(paths.root); !r)
                return not_finished("remove agent keys: " + r.error());
        }
        auto list = paths.wipe_list(choices->wipe, choices->remove_agents);
        std::vector<WipeEntry> moved;
        std::optional<std::string> failure;
        for (const auto& e : list) {
            moved.push_back(e);
            if (auto r = move_aside(e); !r) {
                failure = "move " + e.folder.string() + " aside: " + r.error();
                break;
            }
        }
        if (!failure) {
            if (auto r = forget_identity(); !r) failure = r.error();
        }
        if (failure) {
            roll_back(moved);
            return not_finished(*failure);
        }
        for (const auto& e : list) {
            if (auto r = clean_up(e); !r)
                return not_finished("delete wiped " + e.folder.string() + ": " + r.error());
        }
        fs::remove_all(paths.media, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return not_finished("delete saved images: " + io_text(paths.media, ec));
        ec.clear();
        if (auto r = append_finished(paths.finished); !r)
            return not_finished("record finished: " + r.error());
        if (::unlink(paths.marker.c_str()) != 0)
            return not_finished("remove marker: " + errno_text(paths.marker));
        if (auto r = release(); !r) return lock_error(r.error());
    }
}

Outcome reconcile_sign_outs(Instance& instance, const Paths& paths,
                            const RemoveCurrentKey& remove_current_key) {
    const fs::path dir = paths.finished.parent_path();
    const fs::path seen = dir / ".com.zivazozud.foundation.identity.sign-outs-seen";
    const fs::path seen_lock = dir / ".com.zivazozud.foundation.identity.sign-outs-seen.lock";
    const fs::path staged = dir / ".com.zivazozud.foundation.identity.sign-outs-seen.staged";
    auto io_failure = [&](const std::string& e) {
        diag("sign out did not finish: " + seen.string() + ": " + e);
        return didnt_finish();
    };
    auto lock = LockFile::open(seen_lock);
    if (!lock) return io_failure(lock.error());
    if (auto r = lock->lock_blocking(LockFile::Mode::exclusive); !r) return io_failure(r.error());

    const std::uint64_t c = instance.finished_count();
    auto text = read_text(seen);
    if (!text) return io_failure(text.error());
    bool write = true;
    if (*text) {
        std::string_view s = **text;
        auto is_space = [](char ch) {
            return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
        };
        while (!s.empty() && is_space(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && is_space(s.back()))
            s.remove_suffix(1);
        if (s.starts_with('+')) s.remove_prefix(1);
        std::uint64_t n = 0;
        auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
        bool parsed = !s.empty() && err == std::errc() && end == s.data() + s.size();
        if (parsed) {
            if (n < c) {
                std::error_code ec;
                fs::remove_all(paths.media, ec);
                if (ec && ec != std::errc::no_such_file_or_directory) {
                    diag("sign out did not finish: delete saved images: "
                         + io_text(paths.media, ec));
                    return didnt_finish();
                }
                if (auto r = remove_current_key(); !r) return not_finished(r.error());
            } else if (n == c) {
                write = false;
            }
        }
    }
    if (write) {
        int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return io_failure(errno_text(staged));
        std::string digits = std::to_string(c);
        bool ok = ::write(fd, digits.data(), digits.size()) == static_cast<ssize_t>(digits.size())
                  && ::fsync(fd) == 0;
        std::string e = ok ? std::string() : errno_text(staged);
        if (::close(fd) != 0 && ok) {
            ok = false;
            e = errno_text(staged);
        }
        if (!ok) return io_failure(e);
        std::error_code ec;
        fs::rename(staged, seen, ec);
        if (ec) return io_failure(io_text(staged, ec));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return io_failure(errno_text(dir));
    bool synced = ::fsync(dfd) == 0;
    std::string e = synced ? std::string() : errno_text(dir);
    ::close(dfd);
    if (!synced) return io_failure(e);
    return {};
}

}  // namespace sign_out
