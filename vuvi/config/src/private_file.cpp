#include "tarnet_config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "unicode_util.hpp"

namespace tarnet_config::private_file {

namespace fs = std::filesystem;

FileError FileError::from_errno(int err) {
    FileError e;
    e.os_error = err;
    e.message = std::strerror(err);
    switch (err) {
        case ENOENT:
            e.kind = ErrorKind::NotFound;
            break;
        case EEXIST:
            e.kind = ErrorKind::AlreadyExists;
            break;
        case EACCES:
        case EPERM:
            e.kind = ErrorKind::PermissionDenied;
            break;
        case EINVAL:
            e.kind = ErrorKind::InvalidInput;
            break;
        default:
            e.kind = ErrorKind::Other;
            break;
    }
    return e;
}

namespace {

FileError own(ErrorKind kind, std::string message) {
    return FileError{kind, std::move(message), 0};
}

fs::path parent_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

FileResult<void> write_all_sync_close(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(FileError::from_errno(err));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(FileError::from_errno(err));
    }
    if (::close(fd) != 0) return std::unexpected(FileError::from_errno(errno));
    return {};
}

std::uint32_t sub_second_nanos() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
}

// Exclusive creation of a temporary sibling; `fix_mode` also sets 0600 explicitly.
FileResult<PrivateTemp> make_temp(const fs::path& dir, const fs::path& target, bool fix_mode) {
    for (std::uint32_t attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = dir
                       / temp_file_name(target, static_cast<std::uint32_t>(::getpid()),
                                        sub_second_nanos(), attempt);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(FileError::from_errno(errno));
        }
        if (fix_mode && ::fchmod(fd, 0600) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(FileError::from_errno(err));
        }
        return PrivateTemp{tmp, fd};
    }
    return std::unexpected(
        own(ErrorKind::AlreadyExists, "could not create a unique temporary config file"));
}

}  // namespace

std::string temp_file_name(const fs::path& target, std::uint32_t pid, std::uint32_t nanos,
                           std::uint32_t attempt) {
    // The last component, as a path-component walk sees it: "a/b/" names "b".
    fs::path p = target;
    while ((p.filename().empty() || p.filename() == ".") && p.has_relative_path())
        p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") name = target.string();
    std::string lossy;
    for (char32_t c : unicode_util::decode_utf8(name))
        unicode_util::append_utf8(lossy, c);
    name = std::move(lossy);
    return "." + name + "." + std::to_string(pid) + "." + std::to_string(nanos) + "."
           + std::to_string(attempt) + ".tmp";
}

FileResult<std::vector<std::uint8_t>> read_private_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(FileError::from_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(own(ErrorKind::InvalidInput, "private file must be a regular file"));
    }
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(
            own(ErrorKind::PermissionDenied,
                "private file must be owned by the current user and inaccessible to others"));
    }
    std::vector<std::uint8_t> out(kMaxPrivateFileBytes + 1);
    std::size_t total = 0;
    while (total < out.size()) {
        ssize_t n = ::read(fd, out.data() + total, out.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(FileError::from_errno(err));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (total > kMaxPrivateFileBytes)
        return std::unexpected(own(ErrorKind::InvalidData, "private file exceeds 1024 bytes"));
    out.resize(total);
    return out;
}

FileResult<void> create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    fs::path cur = dir;
    while (true) {
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) break;
        missing.push_back(cur);
        fs::path parent = cur.parent_path();
        if (parent.empty() || parent == cur) break;
        cur = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(FileError::from_errno(errno));
        }
        if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(FileError::from_errno(errno));
    }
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
    fs::path dir = parent_of(path);
    if (auto r = create_private_dirs(dir); !r) return r;
    auto tmp = create_private_temp(dir, path);
    if (!tmp) return std::unexpected(tmp.error());
    if (auto r = write_all_sync_close(tmp->fd, bytes); !r) {
        ::unlink(tmp->path.c_str());
        return r;
    }
    if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->path.c_str());
        return std::unexpected(FileError::from_errno(err));
    }
    return {};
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
    fs::path dir = parent_of(path);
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
    auto tmp = make_temp(dir, path, false);
    if (!tmp) return std::unexpected(tmp.error());
    // The list first, then the bits: setting a list rewrites the group bits from its mask.
    FileResult<void> carried;
    if (access) carried = access->apply_to(tmp->fd);
    if (carried && have_mode && ::fchmod(tmp->fd, mode) != 0)
        carried = std::unexpected(FileError::from_errno(errno));
    if (!carried) {
        ::close(tmp->fd);
        ::unlink(tmp->path.c_str());
        return carried;
    }
    if (auto r = write_all_sync_close(tmp->fd, bytes); !r) {
        ::unlink(tmp->path.c_str());
        return r;
    }
    if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->path.c_str());
        return std::unexpected(FileError::from_errno(err));
    }
    return {};
}

FileResult<void> create_private_file_if_absent(const fs::path& path, std::string_view bytes) {
    fs::path dir = parent_of(path);
    if (auto r = create_private_dirs(dir); !r) return r;
    auto tmp = create_private_temp(dir, path);
    if (!tmp) return std::unexpected(tmp.error());
    FileResult<void> result = write_all_sync_close(tmp->fd, bytes);
    if (result && ::link(tmp->path.c_str(), path.c_str()) != 0)
        result = std::unexpected(FileError::from_errno(errno));
    if (::unlink(tmp->path.c_str()) != 0) return std::unexpected(FileError::from_errno(errno));
    return result;
}

}  // namespace tarnet_config::private_file
