#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include "support/propagate.hpp"

namespace support {

std::string_view to_string(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::not_found:
            return "not found";
        case IoErrorKind::permission_denied:
            return "permission denied";
        case IoErrorKind::already_exists:
            return "already exists";
        case IoErrorKind::invalid_data:
            return "invalid data";
        case IoErrorKind::invalid_input:
            return "invalid input";
        case IoErrorKind::other:
            break;
    }
    return "other";
}

IoErrorKind io_error_kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return IoErrorKind::not_found;
        case EACCES:
        case EPERM:
            return IoErrorKind::permission_denied;
        case EEXIST:
            return IoErrorKind::already_exists;
        case EINVAL:
        case ELOOP:  // O_NOFOLLOW met a symbolic link
        case ENOTDIR:
        case EISDIR:
            return IoErrorKind::invalid_input;
        default:
            return IoErrorKind::other;
    }
}

std::string errno_text(int code) {
    char buf[256];
    return ::strerror_r(code, buf, sizeof buf);
}

IoError IoError::from_errno(int code) {
    return IoError{io_error_kind_of_errno(code),
                   fmt::format("{} (os error {})", errno_text(code), code), code};
}

std::string IoError::system_text() const {
    return os_code != 0 ? errno_text(os_code) : message;
}

}  // namespace support

namespace support::fs {

namespace {

Error last_error() {
    return Error::from_errno(errno);
}

std::unexpected<Error> fail_errno() {
    return std::unexpected(last_error());
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return fail_errno();
    return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string default_temp_name(const std::filesystem::path& target, std::uint32_t attempt) {
    std::string name = target.filename().string();
    if (name.empty()) name = target.string();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long nanos =
        since.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
    return fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), nanos, attempt);
}

// ---- reading ----

Result<OpenedFile> open_read(const std::filesystem::path& path, Links links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    OpenedFile f{UniqueFd(::open(path.c_str(), flags)), {}};
    if (!f.fd) return fail_errno();
    if (::fstat(f.fd.get(), &f.status) != 0) return fail_errno();
    return f;
}

Result<std::string> read_fd(int fd, std::size_t max_bytes, std::string_view what) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
    char buf[65536];
    // The buffer may have held key material; it is cleared on every way out.
    struct Clear {
        char* p;
        std::size_t n;
        ~Clear() { ::explicit_bzero(p, n); }
    } clear{buf, sizeof buf};
    for (;;) {
        // One byte past the limit tells a file of exactly max_bytes from a longer one.
        std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            return std::unexpected(Error::make(
                ErrorKind::invalid_data, fmt::format("{} exceeds {} bytes", what, max_bytes)));
        }
    }
    return out;
}

Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                 Links links, std::string_view what) {
    ZZ_ASSIGN_OR_RETURN(auto f, open_read(path, links));
    if (!S_ISREG(f.status.st_mode)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, fmt::format("{} must be a regular file", what)));
    }
    return read_fd(f.fd.get(), max_bytes, what);
}

Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_regular(path, max_bytes);
}

Result<Bytes> read_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
    ZZ_ASSIGN_OR_RETURN(auto text, read_text(path, max_bytes));
    return Bytes(text.begin(), text.end());
}

Result<std::string> read_private(const std::filesystem::path& path, std::size_t max_bytes) {
    ZZ_ASSIGN_OR_RETURN(auto f, open_read(path, Links::refuse));
    if (!S_ISREG(f.status.st_mode)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "private file must be a regular file"));
    }
    if ((f.status.st_mode & 077) != 0 || f.status.st_uid != ::geteuid()) {
        return std::unexpected(
            Error::make(ErrorKind::permission_denied,
                        "private file must be owned by the current user and inaccessible to "
                        "others"));
    }
    return read_fd(f.fd.get(), max_bytes, "private file");
}

// ---- writing ----

Status write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status write_sync_close(UniqueFd fd, std::span<const std::uint8_t> data) {
    ZZ_RETURN_IF_ERROR(write_all(fd.get(), data));
    if (::fdatasync(fd.get()) != 0) return fail_errno();
    return fd.close();
}

Result<TempFile> create_exclusive(const std::filesystem::path& dir, const TempNamer& name_of,
                                  std::uint32_t attempts, mode_t create_mode,
                                  std::string_view exhausted) {
    int last = EEXIST;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
        std::filesystem::path tmp = dir / name_of(attempt);
        // O_EXCL with O_NOFOLLOW: never write through a name someone else placed there.
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (fd) return TempFile{std::move(tmp), std::move(fd)};
        last = errno;
        if (last != EEXIST) break;
    }
    if (last == EEXIST && !exhausted.empty())
        return std::unexpected(Error::make(ErrorKind::already_exists, std::string(exhausted)));
    return std::unexpected(Error::from_errno(last));
}

Status rename_over(const std::filesystem::path& tmp, const std::filesystem::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto err = last_error();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(err));
    }
    return {};
}

Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                    const AtomicWriteOptions& options) {
    const std::filesystem::path dir = parent_or_dot(path);
    TempNamer fallback = [&](std::uint32_t attempt) { return default_temp_name(path, attempt); };
    ZZ_ASSIGN_OR_RETURN(auto tmp,
                        create_exclusive(dir, options.temp_name ? options.temp_name : fallback,
                                         options.attempts, 0600, options.exhausted));
    auto fail = [&](Error e) -> Status {
        ::unlink(tmp.path.c_str());
        return std::unexpected(std::move(e));
    };
    // fchmod is not subject to the umask, so the file gets exactly `mode`.
    if (options.set_mode && ::fchmod(tmp.fd.get(), options.mode) != 0) return fail(last_error());
    if (auto st = write_sync_close(std::move(tmp.fd), data); !st) return fail(st.error());
    ZZ_RETURN_IF_ERROR(rename_over(tmp.path, path));
    if (options.sync_directory) return sync_directory(dir);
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
        return fail_errno();
    }
    if (auto parent = path.parent_path(); !parent.empty()) {
        ZZ_RETURN_IF_ERROR(create_private_dirs(parent));
    }
    return write_atomic(path, data, 0600);
}

// ---- directories ----

Status sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_errno();
    if (::fsync(fd.get()) != 0) return fail_errno();
    return {};
}

Status create_private_dirs(const std::filesystem::path& dir) {
    // Walk up while nothing is there (whatever the reason); existing ancestors may be reached
    // through links (a linked home or data folder) and are never changed.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // another process was faster; leave it as it is
            return fail_errno();
        }
        // mkdir's mode is filtered by the umask; set it exactly.
        if (::chmod(it->c_str(), 0700) != 0) return fail_errno();
    }
    return {};
}

Status restrict_private_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_errno();
    if (::fchmod(fd.get(), 0700) != 0) return fail_errno();
    return {};
}

Status remove_if_exists(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
    return {};
}

// ---- temporaries left behind ----

bool process_is_running(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::size_t remove_stale_temps(
    const std::filesystem::path& dir,
    const std::function<std::optional<pid_t>(std::string_view)>& writer_of,
    std::chrono::seconds max_age) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return 0;
    DIR* listing = ::fdopendir(::dup(dfd.get()));
    if (listing == nullptr) return 0;
    std::vector<std::string> stale;
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        auto pid = writer_of(name);
        if (!pid) continue;
        struct stat st {};
        if (::fstatat(dfd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec)
                + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        bool writer_gone = *pid != ::getpid() && !process_is_running(*pid);
        if (writer_gone || now - changed > max_age) stale.emplace_back(name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& name : stale)
        removed += ::unlinkat(dfd.get(), name.c_str(), 0) == 0 ? 1 : 0;
    return removed;
}

}  // namespace support::fs
