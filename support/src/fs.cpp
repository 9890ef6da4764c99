#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace support::fs {

namespace {

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

Error last_error() {
    return Error::from_errno(errno);
}

Status write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> read_fd(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string temp_name(const std::filesystem::path& target, unsigned attempt) {
    std::string name = target.filename().string();
    if (name.empty()) name = target.string();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long nanos =
        since.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
    return fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), nanos, attempt);
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found:
            return "not found";
        case ErrorKind::permission_denied:
            return "permission denied";
        case ErrorKind::already_exists:
            return "already exists";
        case ErrorKind::invalid_data:
            return "invalid data";
        case ErrorKind::invalid_input:
            return "invalid input";
        case ErrorKind::other:
            break;
    }
    return "other";
}

ErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return ErrorKind::not_found;
        case EACCES:
        case EPERM:
            return ErrorKind::permission_denied;
        case EEXIST:
            return ErrorKind::already_exists;
        case EINVAL:
        case ELOOP:  // O_NOFOLLOW met a symbolic link
        case ENOTDIR:
        case EISDIR:
            return ErrorKind::invalid_input;
        default:
            return ErrorKind::other;
    }
}

Error Error::from_errno(int code) {
    char buf[256];
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return Error{kind_of_errno(code), fmt::format("{} (os error {})", text, code), code};
}

Result<std::string> read_text(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(last_error());
    return read_fd(fd.fd);
}

Result<Bytes> read_bytes(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    return Bytes(text->begin(), text->end());
}

Status sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(last_error());
    if (::fsync(fd.fd) != 0) return std::unexpected(last_error());
    return {};
}

Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                    mode_t mode) {
    const std::filesystem::path dir = parent_or_dot(path);
    std::filesystem::path tmp;
    int raw = -1;
    // O_EXCL with O_NOFOLLOW: never write through a name someone else placed there.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / temp_name(path, attempt);
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) return std::unexpected(last_error());
    Fd fd(raw);
    auto fail = [&](Error e) -> Status {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // fchmod is not subject to the umask, so the file gets exactly `mode`.
    if (::fchmod(fd.fd, mode) != 0) return fail(last_error());
    if (auto st = write_all(fd.fd, data); !st) return fail(st.error());
    if (::fsync(fd.fd) != 0) return fail(last_error());
    if (::close(fd.release()) != 0) return fail(last_error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
    return sync_directory(dir);
}

Status create_private_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        // Existing ancestors may be reached through links (a linked home or data folder).
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(Error::make(
                    ErrorKind::invalid_input, fmt::format("{} is not a directory", p.string())));
            }
            break;
        }
        if (errno != ENOENT) return std::unexpected(last_error());
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // another process was faster; leave it as it is
            return std::unexpected(last_error());
        }
        // mkdir's mode is filtered by the umask; set it exactly.
        if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(last_error());
    }
    return {};
}

Status restrict_private_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(last_error());
    if (::fchmod(fd.fd, 0700) != 0) return std::unexpected(last_error());
    return {};
}

Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(
                Error::make(ErrorKind::invalid_input,
                            "path must be a regular file, not a link or a directory"));
        }
    } else if (errno != ENOENT) {
        return std::unexpected(last_error());
    }
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = create_private_dirs(parent); !made) return made;
    }
    return write_atomic(path, data, 0600);
}

Result<std::string> read_private(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "private file must be a regular file"));
    }
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        return std::unexpected(
            Error::make(ErrorKind::permission_denied,
                        "private file must be owned by the current user and inaccessible to "
                        "others"));
    }
    return read_fd(fd.fd);
}

Status remove_if_exists(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
}

}  // namespace support::fs
