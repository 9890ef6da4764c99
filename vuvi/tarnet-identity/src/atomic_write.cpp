#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "fs_util.hpp"
#include "sodium_init.hpp"
#include "tarnet_identity/keystore.hpp"
#include "tarnet_types/text.hpp"

namespace tarnet_identity::detail {

std::expected<void, CryptoError> atomic_write(const std::filesystem::path& path,
                                              std::string_view bytes, std::string_view label) {
    namespace fs = std::filesystem;
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument,
                            fmt::format("{} {} has no parent directory", label, path.string()))));
    fs::path parent = path.parent_path();
    fs::path name = path.filename();
    if (name.empty() || name == ".." || name == ".")
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument,
                            fmt::format("{} {} has no file name", label, path.string()))));

    ensure_sodium();
    std::uint64_t rnd = 0;
    randombytes_buf(&rnd, sizeof rnd);
    fs::path tmp = parent
                   / fmt::format(".{}.tmp-{}-{}", tarnet_types::text::lossy_utf8(name.native()),
                                 ::getpid(), rnd);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(CryptoError::io(IoError::from_errno(errno)));
    auto fail = [&](int err) -> std::expected<void, CryptoError> {
        ::unlink(tmp.c_str());
        return std::unexpected(CryptoError::io(IoError::from_errno(err)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    // An empty parent means the current directory.
    fs::path dir = parent.empty() ? fs::path(".") : parent;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(errno);
    if (::fsync(dfd) != 0) {
        int err = errno;
        ::close(dfd);
        return fail(err);
    }
    ::close(dfd);
    return {};
}

}  // namespace tarnet_identity::detail
