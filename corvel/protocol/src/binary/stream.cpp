#include "corvel_protocol/binary/stream.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/propagate.hpp"

namespace corvel_protocol::binary {

Status read_exact(ByteSource& in, std::span<std::uint8_t> out) {
    std::size_t have = 0;
    while (have < out.size()) {
        ZZ_ASSIGN_OR_RETURN(std::size_t n, in.read_some(out.subspan(have)), stream_failure);
        if (n == 0) return std::unexpected(unexpected_eof());
        have += n;
    }
    return {};
}

Status write_all(ByteSink& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    ZZ_RETURN_IF_ERROR(out.write_all(bytes), stream_failure);
    return {};
}

std::expected<std::size_t, support::IoError> MemorySource::read_some(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n != 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<void, support::IoError> VectorSink::write_all(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<std::size_t, support::IoError> PrefixedSource::read_some(
    std::span<std::uint8_t> out) {
    if (pos_ < prefix_.size()) {
        std::size_t n = std::min(out.size(), prefix_.size() - pos_);
        std::memcpy(out.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    return rest_.read_some(out);
}

std::expected<std::size_t, support::IoError> FdStream::read_some(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(support::IoError::from_errno(errno));
    }
}

// Sockets are written with send() so that a peer that went away yields EPIPE, not SIGPIPE.
FdStream::FdStream(int fd) : fd_(fd) {
    struct stat st {};
    socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::expected<void, support::IoError> FdStream::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = socket_ ? ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                            : ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(support::IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace corvel_protocol::binary
