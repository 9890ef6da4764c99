#include "sign_out/sign_out.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sign_out {

namespace {
std::string errno_text(const fs::path& path) {
    return path.string() + ": " + std::strerror(errno);
}
}  // namespace

std::expected<LockFile, std::string> LockFile::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(path));
    LockFile l;
    l.fd_ = fd;
    l.path_ = path;
    return l;
}

std::expected<LockFile, std::string> LockFile::open_read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(path));
    LockFile l;
    l.fd_ = fd;
    l.path_ = path;
    return l;
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, std::string> LockFile::try_lock(Mode mode) {
    int op = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(fd_, op) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return std::unexpected(errno_text(path_));
    }
    return true;
}

Outcome LockFile::lock_blocking(Mode mode) {
    int op = mode == Mode::shared ? LOCK_SH : LOCK_EX;
    while (::flock(fd_, op) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(path_));
    }
    return {};
}

Outcome LockFile::unlock() {
    if (::flock(fd_, LOCK_UN) != 0) return std::unexpected(errno_text(path_));
    return {};
}

bool wait_for(LockFile& lock, LockFile::Mode mode, const Timing& timing) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto r = lock.try_lock(mode);
        if (r && *r) return true;
        if (std::chrono::steady_clock::now() - start >= timing.limit) return false;
        std::this_thread::sleep_for(timing.poll);
    }
}

}  // namespace sign_out
