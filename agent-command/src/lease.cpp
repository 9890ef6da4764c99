#include "lease.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "digest.hpp"
#include "discovery.hpp"
#include "posix_io.hpp"

namespace agent_command {

namespace {

struct WatchTarget {
    pid_t host;
    pid_t group;
};

void* watch_host(void* arg) {
    const WatchTarget target = *static_cast<WatchTarget*>(arg);
    delete static_cast<WatchTarget*>(arg);
    while (::getppid() == target.host)
        ::usleep(100 * 1000);
    ::kill(-target.group, SIGKILL);
    return nullptr;
}

}  // namespace

namespace lifetime {

Result<int> watch() {
    const char* id = std::getenv("WENDLE_ATTENTION_COMMAND");
    if (id == nullptr) return -1;
    const std::string identifier = id;
    const pid_t host = ::getppid();
    const pid_t group = ::getpgrp();
    if (host == 1 || group != ::getpid())
        return std::unexpected(
            Error::message("Attention commands need a live host and their own process group"));
    auto folder = private_directory("attention-commands");
    if (!folder) return std::unexpected(folder.error());
    auto digest = sha256_hex(identifier);
    if (!digest) return std::unexpected(digest.error());
    const std::string path = *folder + "/" + *digest + ".lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(Error::os(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(Error::message("The Attention command lease is not private"));

    pthread_t thread;
    auto* target = new WatchTarget{host, group};
    if (int rc = ::pthread_create(&thread, nullptr, watch_host, target); rc != 0) {
        delete target;
        return std::unexpected(Error::os(rc));
    }
    ::pthread_setname_np(thread, "attention-parent");
    ::pthread_detach(thread);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(Error::os(errno));
        std::fputs("Waiting for another Wendle copy to release this Attention command\n", stderr);
        std::fflush(stderr);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(Error::os(errno));
        }
    }
    int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0)
        return std::unexpected(Error::os(errno));
    return fd.release();
}

}  // namespace lifetime

}  // namespace agent_command
