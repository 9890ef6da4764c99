#include "tarnet_config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace tarnet_config::private_file {

namespace fs = std::filesystem;

FileError FileError::from_errno(int err) {
    return from_io(support::IoError::from_errno(err));
}

FileError FileError::from_io(const support::IoError& err) {
    using K = support::IoErrorKind;
    ErrorKind kind = ErrorKind::Other;
    switch (err.kind) {
        case K::not_found:
            kind = ErrorKind::NotFound;
            break;
        case K::already_exists:
            kind = ErrorKind::AlreadyExists;
            break;
        case K::permission_denied:
            kind = ErrorKind::PermissionDenied;
            break;
        case K::invalid_data:
            kind = ErrorKind::InvalidData;
            break;
        case K::invalid_input:
            // Of the system's errors only EINVAL counts as invalid input here.
            kind = err.os_code == 0 || err.os_code == EINVAL ? ErrorKind::InvalidInput
                                                             : ErrorKind::Other;
            break;
        case K::other:
            break;
    }
    return FileError{kind, err.system_text(), err.os_code};
}

namespace {

FileError own(ErrorKind kind, std::string message) {
    return FileError{kind, std::move(message), 0};
}

std::unexpected<FileError> io_failure(const support::IoError& err) {
    return std::unexpected(FileError::from_io(err));
}

std::uint32_t sub_second_nanos() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
}

constexpr std::uint32_t kTempAttempts = 16;
constexpr std::string_view kTempsExhausted = "could not create a unique temporary config file";

support::fs::TempNamer namer_for(const fs::path& target) {
    return [target](std::uint32_t attempt) {
        return temp_file_name(target, static_cast<std::uint32_t>(::getpid()), sub_second_nanos(),
                              attempt);
    };
}

// Exclusive creation of a temporary sibling; `fix_mode` also sets 0600 explicitly.
FileResult<PrivateTemp> make_temp(const fs::path& dir, const fs::path& target, bool fix_mode) {
    auto tmp =
        support::fs::create_exclusive(dir, namer_for(target), kTempAttempts, 0600, kTempsExhausted);
    if (!tmp) return io_failure(tmp.error());
    if (fix_mode && ::fchmod(tmp->fd.get(), 0600) != 0) {
        int err = errno;
        tmp->fd.reset();
        ::unlink(tmp->path.c_str());
        return std::unexpected(FileError::from_errno(err));
    }
    return PrivateTemp{std::move(tmp->path), std::move(tmp->fd)};
}

// Writes, syncs and closes the temporary, then renames it over the target; the temporary is
// removed after any failure.
FileResult<void> finish_temp(PrivateTemp tmp, const fs::path& target, std::string_view bytes) {
    if (auto r = support::fs::write_sync_close(std::move(tmp.fd), bytes); !r) {
        ::unlink(tmp.path.c_str());
        return io_failure(r.error());
    }
    if (auto r = support::fs::rename_over(tmp.path, target); !r) return io_failure(r.error());
    return {};
}

std::string last_component(const fs::path& target) {
    // The last component, as a path-component walk sees it: "a/b/" names "b".
    fs::path p = target;
    while ((p.filename().empty() || p.filename() == ".") && p.has_relative_path())
        p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") name = target.string();
    // Each byte outside a well-formed sequence becomes its own U+FFFD here (a truncated
    // three-byte sequence gives two), not one per maximal subpart as support::utf8::lossy.
    std::string lossy;
    for (std::size_t i = 0; i < name.size();) {
        if (const std::size_t n = support::utf8::sequence_length(name, i); n > 0) {
            lossy.append(name, i, n);
            i += n;
        } else {
            lossy.append(support::utf8::kReplacement);
            ++i;
        }
    }
    return lossy;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string temp_file_name(const fs::path& target, std::uint32_t pid, std::uint32_t nanos,
                           std::uint32_t attempt) {
    return "." + last_component(target) + "." + std::to_string(pid) + "." + std::to_string(nanos)
           + "." + std::to_string(attempt) + ".tmp";
}

std::optional<std::uint32_t> temp_file_writer(const fs::path& target, std::string_view name) {
    std::string prefix = "." + last_component(target) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // pid.nanos.attempt
    std::string_view parts[3];
    for (auto& part : parts) {
        auto dot = rest.find('.');
        part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        if (!all_digits(part)) return std::nullopt;
    }
    if (!rest.empty()) return std::nullopt;
    std::uint64_t pid = std::stoull(std::string(parts[0]));
    if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

FileResult<std::vector<std::uint8_t>> read_private_file(const fs::path& path) {
    auto text = support::fs::read_private(path, kMaxPrivateFileBytes);
    if (!text) return io_failure(text.error());
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

FileResult<void> create_private_dirs(const fs::path& dir) {
    if (auto r = support::fs::create_private_dirs(dir); !r) return io_failure(r.error());
    return {};
}

FileResult<PrivateTemp> create_private_temp(const fs::path& dir, const fs::path& target) {
    return make_temp(dir, target, true);
}

FileResult<void> write_private_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(FileError::from_errno(errno));
    } else if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            own(ErrorKind::InvalidInput,
                "config path must be a regular file, not a link or a directory"));
    }
    fs::path dir = support::fs::parent_or_dot(path);
    ZZ_RETURN_IF_ERROR(create_private_dirs(dir));
    // Temporaries of saves that were killed before their rename.
    support::fs::remove_stale_temps(
        dir,
        [&](std::string_view name) -> std::optional<pid_t> {
            if (auto pid = temp_file_writer(path, name)) return static_cast<pid_t>(*pid);
            return std::nullopt;
        },
        kStaleTempAge);
    ZZ_ASSIGN_OR_RETURN(auto tmp, create_private_temp(dir, path));
    return finish_temp(std::move(tmp), path, bytes);
}

FileResult<void> restrict_private_directory(const fs::path& dir) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(FileError::from_errno(errno));
    return {};
}

namespace {
constexpr const char* kAccessAclAttr = "system.posix_acl_access";

bool not_supported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}
}  // namespace

FileResult<Acl> Acl::of(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(own(ErrorKind::InvalidInput, "path contains an interior NUL byte"));
    Acl acl;
    while (true) {
        ssize_t size = ::getxattr(path.c_str(), kAccessAclAttr, nullptr, 0);
        if (size < 0) {
            int err = errno;
            // No list of its own (or no file at all), or no lists on this file system.
            if (err == ENODATA || err == ENOENT || not_supported(err)) return acl;
            return std::unexpected(FileError::from_errno(err));
        }
        std::string buf(static_cast<std::size_t>(size), '\0');
        ssize_t got = ::getxattr(path.c_str(), kAccessAclAttr, buf.data(), buf.size());
        if (got < 0) {
            int err = errno;
            if (err == ERANGE) continue;  // the list grew between the two calls
            if (err == ENODATA || err == ENOENT || not_supported(err)) return acl;
            return std::unexpected(FileError::from_errno(err));
        }
        buf.resize(static_cast<std::size_t>(got));
        acl.state_ = State::Read;
        acl.encoded_ = std::move(buf);
        return acl;
    }
}

FileResult<void> Acl::apply_to(int fd) const {
    if (state_ == State::Read) {
        if (::fsetxattr(fd, kAccessAclAttr, encoded_.data(), encoded_.size(), 0) != 0)
            return std::unexpected(FileError::from_errno(errno));
        return {};
    }
    if (::fremovexattr(fd, kAccessAclAttr) != 0 && errno != ENODATA && !not_supported(errno))
        return std::unexpected(FileError::from_errno(errno));
    return {};
}

FileResult<void> replace_file_keeping_access(const fs::path& path, std::string_view bytes) {
    fs::path dir = support::fs::parent_or_dot(path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(FileError::from_errno(ec.value()));
    bool have_mode = false;
    mode_t mode = 0;
    std::optional<Acl> access;
    auto acl = Acl::of(path);
    if (!acl && acl.error().kind != ErrorKind::NotFound) return std::unexpected(acl.error());
    if (acl) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            have_mode = true;
            mode = st.st_mode & 07777;
            access = std::move(*acl);
        } else if (errno != ENOENT) {
            return std::unexpected(FileError::from_errno(errno));
        }
    }
    ZZ_ASSIGN_OR_RETURN(auto tmp, make_temp(dir, path, false));
    // The list first, then the bits: setting a list rewrites the group bits from its mask.
    FileResult<void> carried;
    if (access) carried = access->apply_to(tmp.fd.get());
    if (carried && have_mode && ::fchmod(tmp.fd.get(), mode) != 0)
        carried = std::unexpected(FileError::from_errno(errno));
    if (!carried) {
        tmp.fd.reset();
        ::unlink(tmp.path.c_str());
        return carried;
    }
    return finish_temp(std::move(tmp), path, bytes);
}

FileResult<void> create_private_file_if_absent(const fs::path& path, std::string_view bytes) {
    fs::path dir = support::fs::parent_or_dot(path);
    ZZ_RETURN_IF_ERROR(create_private_dirs(dir));
    ZZ_ASSIGN_OR_RETURN(auto tmp, create_private_temp(dir, path));
    FileResult<void> result;
    if (auto w = support::fs::write_sync_close(std::move(tmp.fd), bytes); !w)
        result = io_failure(w.error());
    if (result && ::link(tmp.path.c_str(), path.c_str()) != 0)
        result = std::unexpected(FileError::from_errno(errno));
    if (::unlink(tmp.path.c_str()) != 0) return std::unexpected(FileError::from_errno(errno));
    return result;
}

}  // namespace tarnet_config::private_file
