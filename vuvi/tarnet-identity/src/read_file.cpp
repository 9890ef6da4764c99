#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "support/fs.hpp"
#include "support/propagate.hpp"
#include "support/utf8.hpp"

namespace tarnet_identity::detail {

std::expected<std::string, CryptoError> read_utf8(int fd) {
    auto text = support::fs::read_fd(fd, kMaxStateFileBytes);
    if (!text) return io_failure(text.error());
    if (!support::utf8::is_valid(*text)) {
        sodium_memzero(text->data(), text->size());
        return std::unexpected(CryptoError::io(
            IoError::custom(std::errc::invalid_argument, "stream did not contain valid UTF-8")));
    }
    return std::move(*text);
}

std::expected<std::string, CryptoError> read_text_file(const std::filesystem::path& path) {
    auto file = support::fs::open_read(path, support::fs::Links::follow);
    if (!file) return io_failure(file.error());
    // A directory keeps the system's own error, as reading it would give.
    if (S_ISDIR(file->status.st_mode)) return io_failure(support::IoError::from_errno(EISDIR));
    if (!S_ISREG(file->status.st_mode))
        return std::unexpected(CryptoError::io(IoError::custom(
            std::errc::invalid_argument, fmt::format("{} is not a regular file", display(path)))));
    return read_utf8(file->fd.get());
}

}  // namespace tarnet_identity::detail
