#include "discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "connection.hpp"
#include "posix_io.hpp"
#include "session.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace agent_command {

Result<std::string> private_directory(std::string_view name) {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr
            && found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    if (home.empty()) return std::unexpected(Error::message("No home directory"));
    const std::string foundation = home + "/.wendle-foundation";
    const std::string folder = foundation + "/" + std::string(name);
    // Create every missing component, new ones private.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Error::os(errno));
    }
    const Error not_private = Error::message("The agent connection directory is not private");
    struct stat own {};
    if (::lstat(folder.c_str(), &own) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISDIR(own.st_mode)) return std::unexpected(not_private);
    struct stat home_st {};
    if (::stat(home.c_str(), &home_st) != 0) return std::unexpected(Error::os(errno));
    if (home_st.st_uid != own.st_uid) return std::unexpected(not_private);
    if ((own.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(Error::os(errno));
    return folder;
}

Result<int> advertise(std::string_view connection_text) {
    auto record = read_connection(connection_text);
    if (!record) return std::unexpected(record.error());
    auto session = Session::open(std::move(*record));
    if (!session) return std::unexpected(session.error());
    if (session->headers.find("mcp-session-id") == nullptr)
        return std::unexpected(
            Error::message("Advertise an app-held session from inside an agent command"));
    auto folder = private_directory("agent-connections");
    if (!folder) return std::unexpected(folder.error());
    const std::string stem = random_name();
    const std::string pending = *folder + "/." + stem;
    Fd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return std::unexpected(
            Error::message(os_error_text(errno) + " at path " + quote_path(pending)));
    auto text = session->connection();
    if (!text) {
        ::unlink(pending.c_str());
        return std::unexpected(text.error());
    }
    if (auto w = write_all(fd.get(), *text); !w) {
        ::unlink(pending.c_str());
        return std::unexpected(w.error());
    }
    const std::string final_path = *folder + "/" + stem + ".json";
    if (::rename(pending.c_str(), final_path.c_str()) != 0) {
        int err = errno;
        ::unlink(pending.c_str());
        return std::unexpected(
            Error::message("failed to persist temporary file: " + os_error_text(err)));
    }
    return 0;
}

Result<std::vector<DiscoveryEntry>> discovered() {
    auto folder = private_directory("agent-connections");
    if (!folder) return std::unexpected(folder.error());
    struct stat dir_st {};
    if (::stat(folder->c_str(), &dir_st) != 0) return std::unexpected(Error::os(errno));
    DIR* dir = ::opendir(folder->c_str());
    if (dir == nullptr) return std::unexpected(Error::os(errno));
    std::vector<DiscoveryEntry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = *folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (st.st_uid != dir_st.st_uid || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!valid_utf8(name) || name.size() < 5 || !name.ends_with(".json") || name[0] == '.')
            continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec)
                + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back({modified, std::move(path)});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.modified > b.modified; });
    return entries;
}

Result<int> discover_and_run(std::optional<std::string> tool, std::span<const std::string> words,
                             std::ostream& out) {
    auto entries = discovered();
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<Session, Json>> candidates;
    std::optional<Error> last_failure;
    for (const auto& entry : *entries) {
        auto bytes = read_file(entry.path);
        if (!bytes) continue;
        auto record = read_connection(*bytes);
        if (!record) continue;
        auto session = Session::open(std::move(*record));
        if (!session) continue;
        session->advertised = true;
        if (session->headers.find("mcp-session-id") == nullptr) continue;
        auto listing = session->rpc("tools/list", Json(Json::Object{}), false);
        if (!listing) {
            const Error& e = listing.error();
            if ((e.kind == ErrorKind::Status && e.code == 404)
                || (e.kind == ErrorKind::Os && e.code == ECONNREFUSED)) {
                ::unlink(entry.path.c_str());
            } else {
                last_failure = Error::message("Could not reach Wendle: " + e.innermost());
            }
            continue;
        }
        const bool offers = tool && find_tool(*listing, *tool) != nullptr;
        candidates.emplace_back(std::move(*session), std::move(*listing));
        if (offers) break;
    }
    if (candidates.empty()) {
        if (last_failure) return std::unexpected(*last_failure);
        return std::unexpected(
            Error::message("No running Wendle offers agent tools to this user's agents"));
    }
    return run(std::move(candidates), words, out);
}

}  // namespace agent_command
