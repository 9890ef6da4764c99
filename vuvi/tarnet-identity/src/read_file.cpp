#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "fs_util.hpp"

namespace tarnet_identity::detail {

std::expected<std::string, CryptoError> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CryptoError::io(IoError::from_errno(errno)));
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A directory opens for reading and only fails here (EISDIR).
            int err = errno;
            ::close(fd);
            sodium_memzero(buf, sizeof buf);
            return std::unexpected(CryptoError::io(IoError::from_errno(err)));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The text may hold key material; the caller owns the only copy.
    sodium_memzero(buf, sizeof buf);
    if (!tarnet_types::text::is_valid_utf8(text))
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument, "stream did not contain valid UTF-8")));
    return text;
}

}  // namespace tarnet_identity::detail
