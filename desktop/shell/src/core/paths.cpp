#include <webshell/app.hpp>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace webshell {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// An XDG base variable counts only when it names an absolute path.
Result<fs::path> xdg(const char* var, const Result<fs::path>& home, const char* fallback) {
    if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (!home) return fail(home.error());
    return *home / fallback;
}

}  // namespace

Result<fs::path> Paths::home_dir() const {
    if (auto h = env("HOME")) return fs::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return fs::path(pw->pw_dir);
    }
    return fail("the home directory could not be determined");
}

Result<fs::path> Paths::config_dir() const {
    return xdg("XDG_CONFIG_HOME", home_dir(), ".config");
}
Result<fs::path> Paths::data_dir() const {
    return xdg("XDG_DATA_HOME", home_dir(), ".local/share");
}
Result<fs::path> Paths::cache_dir() const {
    return xdg("XDG_CACHE_HOME", home_dir(), ".cache");
}

Result<fs::path> Paths::runtime_dir() const {
    if (auto v = env("XDG_RUNTIME_DIR"); v && fs::path(*v).is_absolute()) return fs::path(*v);
    return fail("XDG_RUNTIME_DIR is not set");
}

Result<fs::path> Paths::download_dir() const {
    auto home = home_dir();
    if (!home) return home;
    // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
    auto config = config_dir();
    if (config) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
            if (!line.starts_with(key) || line.back() != '"') continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
            if (fs::path(value).is_absolute()) return fs::path(value);
        }
    }
    return *home / "Downloads";
}

Result<fs::path> Paths::temp_dir() const {
    if (auto t = env("TMPDIR"); t && fs::path(*t).is_absolute()) return fs::path(*t);
    return fs::path("/tmp");
}

Result<fs::path> Paths::resource_dir() const {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the executable's path could not be read: " + ec.message());
    return exe.parent_path();
}

Result<fs::path> Paths::app_config_dir() const {
    auto d = config_dir();
    if (!d) return d;
    return *d / id_;
}
Result<fs::path> Paths::app_data_dir() const {
    auto d = data_dir();
    if (!d) return d;
    return *d / id_;
}
Result<fs::path> Paths::app_local_data_dir() const {
    return app_data_dir();
}
Result<fs::path> Paths::app_cache_dir() const {
    auto d = cache_dir();
    if (!d) return d;
    return *d / id_;
}
Result<fs::path> Paths::app_log_dir() const {
    auto d = app_data_dir();
    if (!d) return d;
    return *d / "logs";
}

}  // namespace webshell
