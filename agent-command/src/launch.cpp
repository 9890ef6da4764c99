// Launch of agent commands: a session of the command's own, a copy of this program named
// "wendle" first on its PATH, and the command as a child in the launcher's process group.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "posix_io.hpp"
#include "session.hpp"

extern char** environ;

namespace agent_command {

namespace {

Result<void> copy_self(const std::string& dest) {
    Fd in(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(Error::os(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(Error::os(errno));
    Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  st.st_mode & 07777));
    if (out.get() < 0) return std::unexpected(Error::os(errno));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
            return w;
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(Error::os(errno));
    return {};
}

// Finds a program word along a PATH value the way execvp does.
Result<std::string> resolve_program(const std::string& word, const std::string& path) {
    if (word.find('/') != std::string::npos) return word;
    if (word.empty()) return std::unexpected(Error::os(ENOENT));
    int err = ENOENT;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != ':') continue;
        std::string dir = path.substr(start, i - start);
        start = i + 1;
        std::string candidate = dir.empty() ? word : dir + "/" + word;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        err = EACCES;
    }
    return std::unexpected(Error::os(err));
}

struct CopyDirectory {
    std::string path;
    ~CopyDirectory() {
        if (path.empty()) return;
        // The command may have left files of its own here; links are removed, never followed.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

Result<int> Session::launch(std::span<const std::string> command) {
    if (command.empty()) return std::unexpected(Error::message("A command is required"));
    Json::Object client;
    client["name"] = Json("wendle-agent-command");
    client["version"] = Json("1");
    Json::Object params;
    params["capabilities"] = Json(Json::Object{});
    params["clientInfo"] = Json(std::move(client));
    params["protocolVersion"] = Json(std::string(kProtocolVersion));
    if (auto r = rpc("initialize", Json(std::move(params)), false); !r)
        return std::unexpected(r.error());
    if (headers.find("mcp-session-id") == nullptr)
        return std::unexpected(Error::message("The agent connection did not provide a session"));
    if (auto r = rpc("notifications/initialized", Json(Json::Object{}), true); !r)
        return std::unexpected(r.error());

    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    CopyDirectory dir;
    const std::string dir_path = base + "/.wendle-" + random_name(10);
    if (::mkdir(dir_path.c_str(), 0700) != 0)
        return std::unexpected(
            Error::message(os_error_text(errno) + " at path " + quote_path(dir_path)));
    dir.path = dir_path;
    if (auto c = copy_self(dir_path + "/wendle"); !c) return std::unexpected(c.error());

    auto record = connection();
    if (!record) return std::unexpected(record.error());
    if (dir_path.find(':') != std::string::npos)
        return std::unexpected(Error::message("path segment contains separator `:`"));
    const char* path_env = std::getenv("PATH");
    const std::string child_path = dir_path + ":" + (path_env != nullptr ? path_env : "");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with("WENDLE_AGENT_CONNECTION=") || entry.starts_with("PATH=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("WENDLE_AGENT_CONNECTION=" + *record);
    env.push_back("PATH=" + child_path);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words(command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    auto program = resolve_program(words[0], child_path);
    if (!program) return std::unexpected(program.error());
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), envp.data());
        rc != 0)
        return std::unexpected(Error::os(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(Error::os(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace agent_command
